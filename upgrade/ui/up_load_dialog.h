#pragma once
// The upgrade window (template 135): every device of the discovery table with its
// versions and transfer progress; one package sent to the ticked devices at once.
// Modeless, created hidden with the main window and living as long as it.
#include <QTimer>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/language_table.h"
#include "core/ui/template_window.h"
#include "discovery/device_discovery.h"
#include "platform/prompt.h"
#include "upgrade/ui/process_list.h"
#include "upgrade/upload_registry.h"

class QPushButton;

// How transfers go on record; the main window gives the ledger's. All on the window
// thread.
struct TransferRecording {
  // Once per start, with the package about to be sent to the devices.
  std::function<void(const std::string& packagePath)> package;
  // Before a transfer begins: an id for it, or empty to keep it from beginning (`error`
  // then says why).
  std::function<std::string(const std::string& mac, const std::string& address, const std::string& firmware,
                            std::string* error)>
      begin;
  // Once, when the transfer with that id ended (a transfer replaced by a new one ends
  // cancelled).
  std::function<void(const std::string& id, const UploadProgress& progress)> end;
};

class CUpLoadDialog : public CTemplateWindow {
  Q_OBJECT

 public:
  static constexpr int kList = 1021, kSelectAll = 1023, kInvert = 1026, kCancel = 1408, kChoose = 1025, kStart = 1409;

  // `discovery` may be null (the list stays empty); it must outlive the dialog.
  CUpLoadDialog(const LanguageTable& texts, Prompt& prompt, DeviceDiscovery* discovery, QWidget* parent = nullptr);
  ~CUpLoadDialog() override;  // aborts running transfers and joins their workers

  // Transfer settings; only before the first start (tests, the benchmark).
  void SetTransferSettings(UploadTimeouts timeouts, std::uint16_t port);
  // Where transfers go on record; empty hooks record nothing.
  void SetRecording(TransferRecording recording) { recording_ = std::move(recording); }

  CProcessList& List() { return *list_; }
  QPushButton* Button(int id) const;
  const std::wstring& PackagePath() const { return packagePath_; }
  // The registry, created when first needed.
  UploadRegistry& Registry();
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
  struct Pending {
    std::string key;
    std::string address;
    std::string firmware;
  };
  // A transfer on record: its id, and the transfer count of its thread before it began.
  struct Recorded {
    std::string id;
    std::uint64_t before = 0;
  };
  void RecordEnds();
  void FillList();
  void StartNext();
  void ShowReadError(const std::string& path, const std::string& text);
  void Begin(UploadThread& thread, const std::string& address, const std::string& firmware, bool created);
  QString Text(int n) const;

  const LanguageTable& texts_;
  Prompt& prompt_;
  DeviceDiscovery* discovery_;
  CProcessList* list_ = nullptr;
  std::wstring packagePath_;
  std::unique_ptr<UploadRegistry> registry_;
  UploadTimeouts timeouts_;
  std::uint16_t port_ = upgrade::kUpgradePort;
  QTimer progressTimer_;
  // New workers are started one per afterCreate pause from the event loop, so a
  // large batch never blocks the window.
  std::deque<Pending> pending_;
  std::string pendingPath_;
  QTimer startTimer_;
  bool readErrorShown_ = false;
  TransferRecording recording_;
  std::map<std::string, Recorded> recorded_;  // by device key, until the transfer ended
  bool recordWarned_ = false;
};
