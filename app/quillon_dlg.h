#pragma once
// The main window: template 202 with its controls, the device and Wi-Fi lists, the
// device table behind them, and the operations started from its buttons and menu.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/window_jobs.h"
#include "core/language_table.h"
#include "core/operation_log.h"
#include "core/ui/template_window.h"
#include "core/ui/window_thread.h"
#include "devicelist/ui/device_list_view.h"
#include "devicelist/device_source.h"
#include "devicelist/ui/line_color_list_ctrl.h"
#include "discovery/probe_list.h"
#include "operations/device_operations.h"
#include "operations/job_engine.h"
#include "platform/prompt.h"

class QLabel;
class QTimer;
class QPushButton;
class CUpLoadDialog;
class WindowUpgrades;

class CQuillonDlg : public CTemplateWindow, public DeviceUpdateSink {
  Q_OBJECT

 public:
  // `devices` is started at the end of the initialisation and stopped when the
  // window closes or is destroyed.
  CQuillonDlg(const LanguageTable& texts, Prompt& prompt, std::unique_ptr<DeviceSource> devices,
              QWidget* parent = nullptr);
  ~CQuillonDlg() override;

  // Table notifications, from any thread. A worker waits until the window thread
  // has updated the list; once the window closes, waiting workers are let go and
  // later calls return at once.
  void OnDeviceUpdate(DeviceUpdate what, const std::string& macKey) override;
  // WM_DEVICE_UPDATE on the window thread: 0, or -1 when the record has gone.
  int HandleDeviceUpdate(DeviceUpdate what, const std::string& macKey);

  // The selection check of every button operation: 0 with the selected rows in
  // ascending order, or -44 after the "select a device" message.
  int CollectSelectedRows(std::vector<int>& rows);
  // The row most recently selected; kept when it is deselected or removed.
  int CurrentItem() const { return currentItem_; }
  // The row with the list's keyboard focus, or -1.
  int FocusedRow() const;

  // "http://<ip>:80/Service" of the row's device (its IP column) into a 256-byte
  // buffer: 0, or -1 without a buffer. A row that does not exist gives an empty address.
  int GetDeviceEndpoint(int row, char* buf) const;
  // Ask the row's device and show its answer in the SD-card text or the Wi-Fi list when
  // it comes; sdCardInfoShown / wifiListShown then tell 0, or -1 when the device
  // answered with a failure. Returns 0.
  int ShowSdCardInfo(int row);
  int RefreshWifiList(int row);

  // Device work runs off the window thread, so a silent device never freezes it: changes
  // (batches and single commands) one after another, in order, on one worker; reads (SD
  // card, Wi-Fi) on another. The buttons that change devices stay disabled while a
  // change runs. Whether any of it is still to run or to be shown:
  bool DeviceWorkPending() const { return pendingChanges_ + pendingReads_ > 0; }
  // One line per device and change: what it was and how it ended.
  const OperationLog& Log() const { return log_; }

  // Where changes are put on record; none: they are made unrecorded, and the title
  // says so. A ledger::Unavailable one refuses every change, and the title says that.
  // A batch records in the ledger it was begun with. The ledger outlives the window.
  void SetLedger(ledger::Ledger* ledger);
  // The title's note on the ledger, refreshed once a second: empty while it records
  // (or is still connecting to its server).
  QString LedgerNote() const;
  // The live preview of the row's device, modal: 0 after it closed, -1 when the row
  // does not qualify.
  int OpenLivePreview(int row);

  // The folder holding the UID pool ("Encrypts", "UsedEncrypts"); empty, the default,
  // means $SORBECK_UID_POOL or else the executable's folder.
  void SetUidPoolBase(std::string folder) { uidPoolBase_ = std::move(folder); }

  // Commands of context menu 129.
  static constexpr int kCmdLivePreview = 32777, kCmdShowUidQrCode = 32778, kCmdCopyUid = 32779, kCmdCopyMac = 32780;
  // After a separator, so the four above keep their places.
  static constexpr int kCmdDeviceHistory = 32790;
  // The window's own commands, after another separator: they act on the list, not on
  // the current item.
  static constexpr int kCmdAddByAddress = 32791, kCmdProbeList = 32792, kCmdExportAll = 32793,
                       kCmdExportSelected = 32794;

  // The file the addresses to probe are kept in (one a line, as sorbeckctl --probe-file
  // reads it); read now and probed from now on. A missing file is an empty list; a bad
  // one is said and not used.
  void SetProbeListFile(std::string path);
  // What is probed by unicast now: the file's addresses and those added by address.
  ProbeList ProbedAddresses() const;

  int AdapterCount() const { return adapterCount_; }
  void SetAdapterCount(int count) { adapterCount_ = count; }

  CLineColorListCtrl& DeviceList() { return *deviceList_; }
  CLineColorListCtrl& WifiList() { return *wifiList_; }
  const LanguageTable& Texts() const { return texts_; }
  Prompt& Prompter() const { return prompt_; }
  DeviceSource& Devices() { return *devices_; }
  CUpLoadDialog& UpgradeDialog() { return *upgradeDialog_; }

 signals:
  void sdCardInfoShown(int status);
  void wifiListShown(int status);

 public slots:
  // Operations behind the controls; each is connected to its control.
  void OnReboot();                  // 1016
  void OnSimpleRestore();           // 1017
  void OnSyncTime();                // 1020
  void OnRefreshWifi();             // 1410
  void OnSpeakerTest();             // 1401
  void OnDeviceListClick(int row);  // click in 1007; -1 on empty space
  void OnDeviceListDoubleClick(int row);
  void SetUidFromPool();    // 1048
  void OnShowUpgrade();     // 1018
  void OnEncodingConfig();  // 1033
  void OnOsdConfig();       // 1035
  // The context menu at a screen position, and its commands 32777 to 32780. The commands
  // act on the current item, and only while it is a row and the PC has a network adapter.
  void OnContextMenu(const QPoint& globalPos);
  void OnLivePreview();    // 32777
  void OnShowUidQrCode();  // 32778
  void OnCopyUid();        // 32779
  void OnCopyMac();        // 32780
  void OnDeviceHistory();  // the current item's changes, from the ledger
  // One device by its address: probed from now until the window closes, and shown
  // (scrolled to) once it answers.
  void OnAddByAddress();
  void OnProbeList();  // edit, save and probe the file's addresses
  // Every row, or the selected ones, to a CSV file the user names, written whole or
  // not at all; the columns and rules of sorbeckctl discover --csv.
  void OnExportAll();
  void OnExportSelected();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 public:
  void done(int result) override;

 private:
  void ConnectControls();
  void InitDialog();
  void StopDevices();
  ops::Device DeviceOfRow(int row) const;
  // Runs `op` on each device in order on the change worker; each outcome is logged.
  void PostChange(ops::Operation op, ops::Params params, std::vector<ops::Device> devices);
  void PostRead(ops::Operation op, ops::Device device, std::function<void(const ops::Outcome&)> show);
  void LogOutcome(ops::Operation op, const ops::Outcome& outcome);
  void EnableChangeButtons(bool enabled);
  void ShowLedgerState();
  bool MenuCommandAllowed() const;
  void ApplyProbeTargets();
  void ExportRows(const std::vector<int>& rows);
  void ShowAwaitedDevice(const std::string& macKey);
  // Where a menu asked for from the keyboard opens: at the current row when it is one.
  QPoint CurrentRowMenuPosition(const QPoint& fallback) const;

  const LanguageTable& texts_;
  Prompt& prompt_;
  CLineColorListCtrl* deviceList_ = nullptr;
  CLineColorListCtrl* wifiList_ = nullptr;
  int currentItem_ = 0;
  int adapterCount_ = 0;
  std::string uidPoolBase_;
  std::unique_ptr<DeviceSource> devices_;
  CUpLoadDialog* upgradeDialog_ = nullptr;  // a child window: destroyed with this one
  WindowUpgrades* upgrades_ = nullptr;      // its transfers, owned by it
  // Device rows by MAC key, and the list's repaints paced during bursts.
  DeviceRowIndex deviceRows_;
  RepaintPacer listPacer_;

  // Work handed to the window thread by the discovery and operation workers; released
  // when the window closes.
  WindowThread windowThread_{this};
  // Changes run one device after the other, in the order posted; reads beside them.
  ops::Engine changeEngine_{1};
  ops::Engine readEngine_{1};
  WindowJobs changes_{changeEngine_, windowThread_};
  WindowJobs reads_{readEngine_, windowThread_};
  int pendingChanges_ = 0;  // posted and not yet finished on the window thread
  int pendingReads_ = 0;
  OperationLog log_;
  ledger::Ledger* ledger_ = nullptr;
  QTimer* ledgerTimer_ = nullptr;

  std::string probeListPath_;
  QString probeText_;                       // the file's text, comments and all
  ProbeList savedProbes_;                   // its addresses
  ProbeList addedProbes_;                   // added by address, for this window's life
  std::set<std::string> awaitedAddresses_;  // added and not yet answered
};
