// The main window's operations on devices. Each takes its devices from the list rows
// on the window thread and hands the talking to the operations layer's workers.
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <algorithm>

#include "app/main_window_template.h"
#include "app/device_history_dlg.h"
#include "app/quillon_dlg.h"
#include "core/text_ids.h"
#include "command/endpoint.h"
#include "command/replies.h"
#include "devicelist/device_columns.h"
#include "devicelist/uid_pool.h"
#include "operations/settings.h"
#include "operations/uids.h"
#include "liveview/ui/camera_preview_dlg.h"
#include "qr/ui/qrcode_dlg.h"
#include "platform/codepage.h"
#include "platform/diagnostics.h"
#include "platform/files.h"
#include "platform/visible_text.h"
#include "settings/ui/device_stream_config.h"
#include "settings/ui/picture_osd_cfg_dlg.h"
#include "upgrade/ui/up_load_dialog.h"

namespace {

// The first "%s" of a text replaced by `value`; the text is never used as a format.
std::wstring Substitute(std::wstring text, const std::wstring& value) {
  const std::size_t at = text.find(L"%s");
  if (at != std::wstring::npos) text.replace(at, 2, value);
  return text;
}

// The pool entries that were passed over, one a line with the reason, so the operator
// can clear them out of the pool.
std::wstring SkippedFilesText(const LanguageTable& texts, const UidTakeResult& taken) {
  std::wstring list;
  for (const UidSkipped& s : taken.skipped) {
    const int reason = text_ids::kUidSkipReasons[static_cast<int>(s.reason)];
    list += L"\n" + VisibleText(FromCodePage(s.name)) + L": " + texts.String(reason);
  }
  if (taken.skippedCount > taken.skipped.size())
    list += L"\n" + Substitute(texts.String(text_ids::kUidMoreSkipped),
                               std::to_wstring(taken.skippedCount - taken.skipped.size()));
  return Substitute(texts.String(text_ids::kUidSkippedFiles), list);
}

}  // namespace

ops::Device CQuillonDlg::DeviceOfRow(int row) const {
  if (row < 0 || row >= deviceList_->GetItemCount()) return {};
  return {deviceList_->GetItemText(row, device_column::kMac).toUtf8().toStdString(),
          deviceList_->GetItemData(row, device_column::kIp).toUtf8().toStdString(),
          deviceList_->GetItemData(row, device_column::kFirmware).toUtf8().toStdString(),
          deviceList_->GetItemData(row, device_column::kP2pUid).toUtf8().toStdString()};
}

void CQuillonDlg::EnableChangeButtons(bool enabled) {
  using namespace main_window;
  for (int id : {kReboot, kSimpleRestore, kSyncTime, kSpeaker, kSetUid, kEncoding, kOsd})
    if (QWidget* button = Control(id)) button->setEnabled(enabled);
}

void CQuillonDlg::PostChange(ops::Operation op, ops::Params params, std::vector<ops::Device> devices) {
  if (devices.empty()) return;
  if (pendingChanges_++ == 0) EnableChangeButtons(false);
  // What a batch tells at its end, once however many devices it held: a change kept
  // from them for want of a record, and one whose end the ledger lacks.
  struct Batch {
    std::size_t left;
    std::string notRecorded, noOutcome;
  };
  const auto batch = std::make_shared<Batch>(Batch{devices.size(), {}, {}});
  // The ledger of the click: the batch records where it was begun.
  ledger::Ledger* const ledger = ledger_;
  for (const ops::Device& device : devices) {
    ops::Job job;
    job.operation = op;
    job.key = device.mac;
    job.run = [op, ledger, params, device](ops::JobContext& context) {
      return ops::Run(op, params, device, {&context.CancelFlag(), ledger});
    };
    changes_.Post(std::move(job), [this, op, batch](const ops::JobEvent& e) {
      if (e.kind != ops::JobEvent::Kind::Ended) return;
      const ops::Outcome& o = *e.outcome;
      if (o.cause != ExchangeCause::Cancelled || o.requests > 0) LogOutcome(op, o);
      if (o.notRecorded && batch->notRecorded.empty()) batch->notRecorded = o.ledgerError;
      if (!o.notRecorded && !o.ledgerError.empty() && batch->noOutcome.empty()) batch->noOutcome = o.ledgerError;
      if (--batch->left > 0) return;
      if (--pendingChanges_ == 0) EnableChangeButtons(true);
      if (!batch->notRecorded.empty())
        prompt_.Warn(Substitute(texts_.String(text_ids::kLedgerNotRecorded), FromCodePage(batch->notRecorded)));
      if (!batch->noOutcome.empty())
        prompt_.Warn(Substitute(texts_.String(text_ids::kLedgerOutcomeNotRecorded), FromCodePage(batch->noOutcome)));
    });
  }
}

void CQuillonDlg::PostRead(ops::Operation op, ops::Device device, std::function<void(const ops::Outcome&)> show) {
  ++pendingReads_;
  ops::Job job;
  job.operation = op;
  job.key = device.mac;
  job.run = [op, device](ops::JobContext& context) {
    return ops::Run(op, {}, device, {&context.CancelFlag(), nullptr});
  };
  reads_.Post(std::move(job), [this, show = std::move(show)](const ops::JobEvent& e) {
    if (e.kind != ops::JobEvent::Kind::Ended) return;
    --pendingReads_;
    show(*e.outcome);
  });
}

void CQuillonDlg::LogOutcome(ops::Operation op, const ops::Outcome& o) {
  const char* how = o.notRecorded     ? "not sent, not on record"
                    : o.ok            ? "ok"
                    : o.refused       ? "refused"
                    : o.answered == 0 ? "not answered"
                                      : "partly answered";
  // The first request that was not answered says why, in the words of sorbeckctl's reports.
  const std::string why = o.cause == ExchangeCause::Answered ? "" : " (" + ops::CauseWords(o.cause, o.causeText) + ")";
  const std::string line = std::string(ops::LogWord(op)) + " " + o.device.mac + " " + o.device.ip + ": " + how + ", " +
                           std::to_string(o.answered) + " of " + std::to_string(o.requests) + " requests answered" +
                           why;
  log_.Append("%s\n", line.c_str());
  // Beside the other diagnostics, for an operator who started the program from a terminal.
  Diag(DiagLevel::Info, "%s\n", DiagPrintable(line).c_str());
}

int CQuillonDlg::GetDeviceEndpoint(int row, char* buf) const {
  if (!buf) return -1;
  return GetDeviceEndpointForIp(
      DeviceAddressOrNothing(deviceList_->GetItemData(row, device_column::kIp).toUtf8().toStdString()), buf);
}

int CQuillonDlg::ShowSdCardInfo(int row) {
  PostRead(ops::Operation::SdCard, DeviceOfRow(row), [this](const ops::Outcome& o) {
    if (o.sd.status == ReplyStatus::Success && o.sd.hasFigures) {
      if (auto* label = qobject_cast<QLabel*>(Control(main_window::kSdInfo)))
        label->setText(QString::fromStdString(o.sd.Text(ToUtf8(texts_.String(text_ids::kSdFigureUnreadable)))));
    }
    emit sdCardInfoShown(o.sd.status == ReplyStatus::Failure ? -1 : 0);
  });
  return 0;
}

int CQuillonDlg::RefreshWifiList(int row) {
  // Emptied first, so a query that fails leaves it empty.
  wifiList_->Clear();
  PostRead(ops::Operation::Wifi, DeviceOfRow(row), [this](const ops::Outcome& o) {
    wifiList_->Clear();
    if (o.wifi.status != ReplyStatus::Failure) {
      for (const auto& [ssid, signal] : o.wifi.networks) {
        const int r = wifiList_->AppendItem(QString::fromStdWString(VisibleText(FromCodePage(ssid))));
        wifiList_->SetItemText(r, 1, QString::fromStdWString(VisibleText(FromCodePage(signal))));
      }
    }
    emit wifiListShown(o.wifi.status == ReplyStatus::Failure ? -1 : 0);
  });
  return 0;
}

namespace {

// The selected rows' devices, in row order; none after the "select a device" message.
std::vector<ops::Device> SelectedDevices(CQuillonDlg& dlg, const std::function<ops::Device(int)>& deviceOf) {
  std::vector<int> rows;
  std::vector<ops::Device> devices;
  if (dlg.CollectSelectedRows(rows) != 0) return devices;
  for (int row : rows) devices.push_back(deviceOf(row));
  return devices;
}

}  // namespace

void CQuillonDlg::OnReboot() {
  PostChange(ops::Operation::Reboot, {}, SelectedDevices(*this, [this](int r) { return DeviceOfRow(r); }));
}

void CQuillonDlg::OnSimpleRestore() {
  PostChange(ops::Operation::Restore, {}, SelectedDevices(*this, [this](int r) { return DeviceOfRow(r); }));
}

void CQuillonDlg::OnSyncTime() {
  // Each device gets the clock as it reads at its own request.
  PostChange(ops::Operation::SyncTime, {}, SelectedDevices(*this, [this](int r) { return DeviceOfRow(r); }));
}

void CQuillonDlg::OnRefreshWifi() {
  std::vector<int> rows;
  if (CollectSelectedRows(rows) != 0) return;
  // Without a focused row this asks an empty address, which fails and leaves the list empty.
  RefreshWifiList(FocusedRow());
}

void CQuillonDlg::OnSpeakerTest() {
  std::vector<int> rows;
  if (CollectSelectedRows(rows) != 0) return;
  const int row = FocusedRow();
  if (row < 0 || row >= deviceList_->GetItemCount()) return;
  PostChange(ops::Operation::Sound, {}, {DeviceOfRow(row)});
}

void CQuillonDlg::OnDeviceListClick(int row) {
  if (auto* label = qobject_cast<QLabel*>(Control(main_window::kSdInfo))) label->setText(QStringLiteral("0.0/0.0 GB"));
  if (row != -1) ShowSdCardInfo(row);
}

void CQuillonDlg::OnDeviceListDoubleClick(int row) {
  // Unlike the menu commands, neither the current item nor the adapter count matters here.
  if (row >= 0) OpenLivePreview(row);
}

void CQuillonDlg::SetUidFromPool() {
  std::vector<int> rows;
  if (CollectSelectedRows(rows) != 0) return;
  // One device per click: the focused row, whatever else is selected.
  const int row = FocusedRow();
  if (row < 0 || row >= deviceList_->GetItemCount()) return;
  // The device is held by its key and address, not by its row: rows move while the
  // question stands open, and a UID must reach the device the operator confirmed.
  const QString mac = deviceList_->GetItemText(row, device_column::kMac);
  const QString ip = deviceList_->GetItemData(row, device_column::kIp);
  auto rowOfDevice = [&] {
    for (int r = 0; r < deviceList_->GetItemCount(); ++r)
      if (deviceList_->GetItemText(r, device_column::kMac) == mac)
        return deviceList_->GetItemData(r, device_column::kIp) == ip ? r : -1;
    return -1;
  };

  // A device that reports a UID the ledger has for another device gets none.
  if (ledger_) {
    const ops::Device device = DeviceOfRow(row);
    const UidCheck reported = ops::CheckReportedUid(*ledger_, device.mac, device.uid, false);
    if (reported.verdict != UidCheck::Verdict::Give) {
      const bool refused = reported.verdict == UidCheck::Verdict::SetAside;
      prompt_.Warn(Substitute(texts_.String(refused ? text_ids::kUidReportedElsewhere : text_ids::kUidNotChecked),
                              FromCodePage(reported.why)));
      return;
    }
  }
  const std::string base = ops::ResolveSettings({"", uidPoolBase_, "", ""}).pool.value;
  UidTakeSteps steps;
  steps.confirm = [&](const UidPoolFile& file) {
    return prompt_.Ask(Substitute(L"当前序列号：%s\r\n是否使用？", VisibleText(FromCodePage(file.serial))));
  };
  steps.targetStillValid = [&] { return rowOfDevice() >= 0; };
  // The UID is used up once confirmed and moved, whether or not the device takes it;
  // with a ledger it goes on record before it leaves the pool.
  const ops::UidTake take = ops::TakeUid(
      base, steps, [&] { return DeviceOfRow(rowOfDevice()); }, ledger_);
  const UidTakeResult& taken = take.taken;
  const std::wstring name = VisibleText(FromCodePage(taken.file.name));
  switch (taken.status) {
    case UidTakeStatus::Taken: {
      PostChange(ops::Operation::SetUid, ops::UidParams(take), {DeviceOfRow(rowOfDevice())});
      break;
    }
    case UidTakeStatus::NotRecorded:
      prompt_.Warn(Substitute(texts_.String(text_ids::kLedgerNotRecorded), FromCodePage(take.ledgerError)));
      break;
    case UidTakeStatus::NoPoolFolder: prompt_.Warn(L"目录不存在"); return;
    case UidTakeStatus::PoolUnreadable: prompt_.Warn(texts_.String(text_ids::kUidPoolUnreadable)); return;
    case UidTakeStatus::NoFile:
    case UidTakeStatus::NotConfirmed: break;
    case UidTakeStatus::TargetChanged:
      prompt_.Warn(Substitute(texts_.String(text_ids::kUidTargetChanged), name));
      break;
    case UidTakeStatus::MoveFailed: prompt_.Warn(Substitute(texts_.String(text_ids::kUidNotMoved), name)); break;
    case UidTakeStatus::Changed: prompt_.Warn(Substitute(texts_.String(text_ids::kUidChanged), name)); break;
    case UidTakeStatus::SetAside: prompt_.Warn(Substitute(texts_.String(text_ids::kUidSetAside), name)); break;
    case UidTakeStatus::NotChecked:
      prompt_.Warn(Substitute(texts_.String(text_ids::kUidNotChecked), FromCodePage(taken.reason)));
      break;
  }
  if (taken.skippedCount > 0) prompt_.Warn(SkippedFilesText(texts_, taken));
}

void CQuillonDlg::OnShowUpgrade() { upgradeDialog_->show(); }

// Endpoints are read before a settings dialog opens: discovery may remove or move
// rows while it is shown, and the settings must reach the devices they were made for.
void CQuillonDlg::OnEncodingConfig() {
  std::vector<int> rows;
  if (CollectSelectedRows(rows) != 0) return;
  // One device: the focused row, whatever else is selected.
  const int row = FocusedRow();
  if (row < 0 || row >= deviceList_->GetItemCount()) return;
  const ops::Device device = DeviceOfRow(row);
  CDeviceStreamConfig dlg(texts_, ChannelCountFromText(deviceList_->GetItemText(row, device_column::kChannels)), this);
  dlg.ShowTarget(device.mac, device.ip);
  if (dlg.exec() != QDialog::Accepted) return;
  ops::Params params;
  params.encode = dlg.Result();
  PostChange(ops::Operation::Encode, std::move(params), {device});
}

void CQuillonDlg::OnOsdConfig() {
  std::vector<int> rows;
  if (CollectSelectedRows(rows) != 0) return;
  std::vector<ops::Device> devices;
  for (int row : rows) devices.push_back(DeviceOfRow(row));
  CPictureOSDCfgDLg dlg(texts_, this);
  if (dlg.exec() != QDialog::Accepted) return;
  ops::Params params;
  params.osd = dlg.Result();
  PostChange(ops::Operation::Osd, std::move(params), std::move(devices));
}

QPoint CQuillonDlg::CurrentRowMenuPosition(const QPoint& fallback) const {
  const int row = currentItem_;
  if (row < 0 || row >= deviceList_->GetItemCount()) return fallback;
  // The row's lower left corner, kept inside the visible part of the list.
  const QRect cell = deviceList_->visualRect(deviceList_->model()->index(row, 0));
  const QRect view = deviceList_->viewport()->rect();
  const QPoint at(std::clamp(cell.left(), view.left(), view.right()),
                  std::clamp(cell.bottom(), view.top(), view.bottom()));
  return deviceList_->viewport()->mapToGlobal(at);
}

bool CQuillonDlg::MenuCommandAllowed() const {
  return currentItem_ >= 0 && currentItem_ < deviceList_->GetItemCount() && adapterCount_ != 0;
}

void CQuillonDlg::OnContextMenu(const QPoint& globalPos) {
  // Menu 129: built afresh for each request, in the order of its template.
  struct Item {
    int command;
    const wchar_t* text;  // the template's text, replaced from the language file
    void (CQuillonDlg::*handler)();
  };
  static const Item kItems[] = {
      {kCmdLivePreview, L"视频预览", &CQuillonDlg::OnLivePreview},
      {kCmdCopyUid, L"复制UID", &CQuillonDlg::OnCopyUid},
      {kCmdCopyMac, L"复制MAC地址", &CQuillonDlg::OnCopyMac},
      {kCmdShowUidQrCode, L"显示UID二维码", &CQuillonDlg::OnShowUidQrCode},
  };
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("129"));
  std::map<int, QAction*> actions;
  for (const Item& item : kItems) {
    QAction* action = menu.addAction(QString::fromWCharArray(item.text));
    action->setObjectName(QString::number(item.command));
    actions[item.command] = action;
  }
  for (int command : text_ids::kContextMenuCommands) {
    const auto it = actions.find(command);
    if (it != actions.end()) it->second->setText(QString::fromStdWString(texts_.CtrlText(command)));
  }
  menu.addSeparator();
  QAction* history = menu.addAction(QString::fromStdWString(texts_.String(text_ids::kHistoryMenu)));
  history->setObjectName(QString::number(kCmdDeviceHistory));
  // The window's own commands.
  static const Item kWindowItems[] = {
      {kCmdAddByAddress, nullptr, &CQuillonDlg::OnAddByAddress},
      {kCmdProbeList, nullptr, &CQuillonDlg::OnProbeList},
      {kCmdExportAll, nullptr, &CQuillonDlg::OnExportAll},
      {kCmdExportSelected, nullptr, &CQuillonDlg::OnExportSelected},
  };
  const int windowTexts[] = {text_ids::kAddByAddressMenu, text_ids::kProbeListMenu, text_ids::kExportAllMenu,
                             text_ids::kExportSelectedMenu};
  menu.addSeparator();
  for (std::size_t i = 0; i < std::size(kWindowItems); ++i) {
    QAction* action = menu.addAction(QString::fromStdWString(texts_.String(windowTexts[i])));
    action->setObjectName(QString::number(kWindowItems[i].command));
    actions[kWindowItems[i].command] = action;
  }
  // The command runs after the menu has closed, as a menu command reaches the window.
  QAction* chosen = menu.exec(globalPos);
  for (const Item& item : kItems)
    if (chosen != nullptr && chosen == actions[item.command]) (this->*item.handler)();
  if (chosen != nullptr && chosen == history) OnDeviceHistory();
  for (const Item& item : kWindowItems)
    if (chosen != nullptr && chosen == actions[item.command]) (this->*item.handler)();
}

void CQuillonDlg::OnDeviceHistory() {
  if (!MenuCommandAllowed()) return;
  const QString mac = deviceList_->GetItemText(currentItem_, device_column::kMac);
  if (!ledger_) {
    CDeviceHistoryDlg(texts_, mac, {}, QString::fromStdWString(texts_.String(text_ids::kLedgerOff)),
                      ledger::Source::File, this)
        .exec();
    return;
  }
  // A server's ledger may take its time to answer: asked off the window thread.
  ++pendingReads_;
  ledger::Ledger* ledger = ledger_;
  auto answer = std::make_shared<ledger::Answer<ledger::Entry>>();
  ops::Job job;
  job.key = mac.toStdString();
  job.run = [ledger, mac, answer](ops::JobContext&) {
    ledger::HistoryFilter filter;
    filter.mac = mac.toStdString();
    *answer = ledger->History(filter);
    return ops::Outcome{};
  };
  reads_.Post(std::move(job), [this, mac, answer](const ops::JobEvent& e) {
    if (e.kind != ops::JobEvent::Kind::Ended) return;
    --pendingReads_;
    CDeviceHistoryDlg dlg(texts_, mac, answer->rows, QString::fromStdString(answer->error.message), answer->source,
                          this);
    dlg.exec();
  });
}

int CQuillonDlg::OpenLivePreview(int row) {
  const std::string uid = deviceList_->GetItemData(row, device_column::kP2pUid).toUtf8().toStdString();
  if (!UidAllowsPreview(uid)) return -1;
  CCameraPreviewDlg dlg(texts_, CCameraPreviewDlg::Vlc(), this);
  GetDeviceEndpoint(row, dlg.Endpoint());
  // A camera's login is kept for the device, whatever address it has next time.
  dlg.SetDevice(deviceList_->GetItemText(row, device_column::kMac).toStdString());
  // Its pan/tilt steps and sound test go to the device it was opened for, as every change
  // goes: on the change worker, logged, the sound test on record.
  dlg.SetCommandSender([this, device = DeviceOfRow(row)](const PreviewCommand& command) {
    ops::Params params;
    params.ptzIndex = command.ptzIndex;
    const bool sound = command.kind == PreviewCommand::Kind::Sound;
    PostChange(sound ? ops::Operation::Sound : ops::Operation::Ptz, std::move(params), {device});
  });
  // Like the endpoint, the stream address is only ever a dotted IPv4 address: a
  // device's text with a port, a user or a path would send the player elsewhere.
  dlg.Streams() = MakePreviewStreams(
      DeviceAddressOrNothing(deviceList_->GetItemData(row, device_column::kIp).toUtf8().toStdString()));
  dlg.exec();
  return 0;
}

void CQuillonDlg::OnLivePreview() {
  if (!MenuCommandAllowed()) return;
  OpenLivePreview(currentItem_);
}

void CQuillonDlg::OnShowUidQrCode() {
  if (!MenuCommandAllowed()) return;
  const QString uid = deviceList_->GetItemData(currentItem_, device_column::kP2pUid);
  if (uid.isEmpty()) return;
  const std::string utf8 = uid.toUtf8().toStdString();
  if (!qr::UidFits(utf8)) {
    prompt_.Warn(Substitute(Substitute(texts_.String(text_ids::kQrUidTooLong), std::to_wstring(utf8.size())),
                            std::to_wstring(qr::kMaxUidBytes)));
    return;
  }
  // Built without a parent: a top-level window of its own.
  CQrcodeDlg dlg(texts_, prompt_);
  dlg.SetUidText(utf8);
  dlg.exec();
}

void CQuillonDlg::OnCopyUid() {
  if (!MenuCommandAllowed()) return;
  QGuiApplication::clipboard()->setText(deviceList_->GetItemData(currentItem_, device_column::kP2pUid));
}

void CQuillonDlg::OnCopyMac() {
  if (!MenuCommandAllowed()) return;
  QGuiApplication::clipboard()->setText(deviceList_->GetItemText(currentItem_, device_column::kMac));
}
