#pragma once
// The upgrade window (template 135): every device of the discovery table with its
// versions and transfer progress; one package sent to the ticked devices at once.
// Modeless, created hidden with the main window and living as long as it.
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/language_table.h"
#include "core/ui/template_window.h"
#include "core/ui/window_thread.h"
#include "discovery/device_discovery.h"
#include "platform/prompt.h"
#include "upgrade/ui/process_list.h"
#include "upgrade/upload_thread.h"

class QPushButton;

// Who runs the window's transfers, off its thread: the main window gives the operations
// layer's upgrader, which also puts them on record. Every call returns at once.
class TransferRunner {
 public:
  struct Target {
    std::string key;       // the MAC key
    std::string address;   // where the package goes
    std::string firmware;  // as discovery saw it, UTF-8
  };
  // What the window tells the operator, called from other threads; none may block.
  struct Notices {
    // Once per start that kept devices from their transfer: the ledger cannot record them.
    std::function<void(const std::string& why)> notRecorded;
    // Once per start whose transfers ended without their end on record.
    std::function<void(const std::string& why)> outcomeNotRecorded;
    std::function<void()> noThread;  // a transfer thread could not be created
    // A transfer failed reading its package (`text`: the system's words).
    std::function<void(const std::string& path, const std::string& text)> readError;
  };
  virtual ~TransferRunner() = default;
  virtual void SetNotices(Notices notices) = 0;  // before the first start
  // Devices still waiting from an earlier start are dropped; a device whose transfer is
  // under way begins again from 0.
  virtual void Start(std::vector<Target> targets, const std::string& package) = 0;
  // Devices still waiting stay unstarted; the transfers of `keys` are aborted.
  virtual void Cancel(const std::vector<std::string>& keys) = 0;
  virtual std::optional<UploadProgress> Progress(const std::string& key) const = 0;
  // Devices waiting, and transfers not yet ended.
  virtual int Unfinished() const = 0;
  // Aborts every running transfer and joins every worker (bounded; see UploadThread).
  virtual void Stop() = 0;
};

class CUpLoadDialog : public CTemplateWindow {
  Q_OBJECT

 public:
  static constexpr int kList = 1021, kSelectAll = 1023, kInvert = 1026, kCancel = 1408, kChoose = 1025, kStart = 1409;

  // `discovery` may be null (the list stays empty); it must outlive the dialog.
  CUpLoadDialog(const LanguageTable& texts, Prompt& prompt, DeviceDiscovery* discovery,
                std::unique_ptr<TransferRunner> runner, QWidget* parent = nullptr);
  ~CUpLoadDialog() override;  // aborts running transfers and joins their workers

  CProcessList& List() { return *list_; }
  QPushButton* Button(int id) const;
  const std::wstring& PackagePath() const { return packagePath_; }
  // Transfers running now, and devices still waiting to start.
  int RunningTransfers() const;
  // Aborts every running transfer and joins every worker (bounded; see UploadThread).
  void StopTransfers();

 public slots:
  void OnStart();          // 1409
  void OnCancelUpgrade();  // 1408, Esc, close box
  void OnChoosePackage();  // 1025
  void OnSelectAll();      // 1023
  void OnInvert();         // 1026
  void OnProgressTimer();  // timer 1

 public:
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void FillList();
  void ShowReadError(const std::string& path, const std::string& text);
  QString Text(int n) const;

  const LanguageTable& texts_;
  Prompt& prompt_;
  DeviceDiscovery* discovery_;
  std::unique_ptr<TransferRunner> runner_;
  CProcessList* list_ = nullptr;
  std::wstring packagePath_;
  QTimer progressTimer_;
  bool readErrorShown_ = false;
  // Devices of the last start whose address no transfer may go to: their rows say so,
  // not an earlier transfer's progress.
  std::set<std::string> refused_;
  // The runner's notices reach the window here.
  WindowThread windowThread_{this};
};
