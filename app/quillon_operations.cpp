// The main window's operations on devices. Each runs on the window thread and
// takes its devices from the list rows.
#include <arpa/inet.h>

#include <QLabel>
#include <array>

#include "app/main_window_template.h"
#include "app/quillon_dlg.h"
#include "app/text_ids.h"
#include "command/command_client.h"
#include "command/endpoint.h"
#include "command/replies.h"
#include "devicelist/device_columns.h"
#include "devicelist/uid_pool.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "settings/device_stream_config.h"
#include "settings/picture_osd_cfg_dlg.h"

namespace {

constexpr std::size_t kEndpointSize = 256;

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
    list += L"\n" + FromCodePage(s.name) + L": " + texts.String(reason);
  }
  if (taken.skippedCount > taken.skipped.size())
    list += L"\n" + Substitute(texts.String(text_ids::kUidMoreSkipped),
                                std::to_wstring(taken.skippedCount - taken.skipped.size()));
  return Substitute(texts.String(text_ids::kUidSkippedFiles), list);
}

struct DeviceReply {
  std::unique_ptr<char[]> text;
  int length = 0;
};

// One query with a reply, through a client of its own for the row's device.
DeviceReply AskDevice(const CQuillonDlg& dlg, int row,
                      void (CommandClient::*query)(std::unique_ptr<char[]>*, int*)) {
  char endpoint[kEndpointSize];
  dlg.GetDeviceEndpoint(row, endpoint);
  DeviceReply reply;
  CommandClient client(endpoint);
  (client.*query)(&reply.text, &reply.length);
  return reply;
}

}  // namespace

int CQuillonDlg::GetDeviceEndpoint(int row, char* buf) const {
  if (!buf) return -1;
  std::string ip = deviceList_->GetItemText(row, device_column::kIp).toUtf8().toStdString();
  // The address is a device's own text; anything but a dotted IPv4 address (a port or
  // a path slipped in) would send the command elsewhere, so it gives no address.
  in_addr parsed{};
  if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) ip.clear();
  return GetDeviceEndpointForIp(ip, buf);
}

int CQuillonDlg::ShowSdCardInfo(int row) {
  const DeviceReply reply = AskDevice(*this, row, &CommandClient::GetSdCardInfo);
  const SdCardReply sd = ReadSdCardReply(reply.text.get(), reply.length);
  if (sd.status == ReplyStatus::Failure) return -1;
  if (sd.status == ReplyStatus::Success && sd.hasFigures) {
    if (auto* label = qobject_cast<QLabel*>(Control(main_window::kSdInfo)))
      label->setText(QString::fromStdString(sd.Text()));
  }
  return 0;
}

int CQuillonDlg::RefreshWifiList(int row) {
  // Emptied first, so a query that fails leaves it empty.
  wifiList_->Clear();
  const DeviceReply reply = AskDevice(*this, row, &CommandClient::GetWifiList);
  const WifiReply wifi = ReadWifiReply(reply.text.get(), reply.length);
  if (wifi.status == ReplyStatus::Failure) return -1;
  for (const auto& [ssid, signal] : wifi.networks) {
    const int r = wifiList_->AppendItem(QString::fromStdWString(FromCodePage(ssid)));
    wifiList_->SetItemText(r, 1, QString::fromStdWString(FromCodePage(signal)));
  }
  return 0;
}

namespace {

// Runs `send` with a fresh client for each selected row, in row order.
template <typename Send>
void ForEachSelectedDevice(CQuillonDlg& dlg, Send send) {
  std::vector<int> rows;
  if (dlg.CollectSelectedRows(rows) != 0) return;
  for (int row : rows) {
    char endpoint[kEndpointSize];
    dlg.GetDeviceEndpoint(row, endpoint);
    CommandClient client(endpoint);
    send(client);
  }
}

}  // namespace

void CQuillonDlg::OnReboot() {
  ForEachSelectedDevice(*this, [](CommandClient& c) { c.RebootDevice(); });
}

void CQuillonDlg::OnSimpleRestore() {
  ForEachSelectedDevice(*this, [](CommandClient& c) { c.RestoreSimple(); });
}

void CQuillonDlg::OnSyncTime() {
  // Each device gets the clock as it reads at its own request.
  ForEachSelectedDevice(*this, [](CommandClient& c) { c.SyncTime(); });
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
  char endpoint[kEndpointSize];
  GetDeviceEndpoint(row, endpoint);
  SendSoundClip(endpoint);
}

void CQuillonDlg::OnDeviceListClick(int row) {
  if (auto* label = qobject_cast<QLabel*>(Control(main_window::kSdInfo)))
    label->setText(QStringLiteral("0.0/0.0 GB"));
  if (row != -1) ShowSdCardInfo(row);
}

void CQuillonDlg::OnDeviceListDoubleClick(int /*row*/) {}

void CQuillonDlg::SetUidFromPool() {
  std::vector<int> rows;
  if (CollectSelectedRows(rows) != 0) return;
  // One device per click: the focused row, whatever else is selected.
  const int row = FocusedRow();
  if (row < 0 || row >= deviceList_->GetItemCount()) return;
  // The device is held by its key and address, not by its row: rows move while the
  // question stands open, and a UID must reach the device the operator confirmed.
  const QString mac = deviceList_->GetItemText(row, device_column::kMac);
  const QString ip = deviceList_->GetItemText(row, device_column::kIp);
  auto rowOfDevice = [&] {
    for (int r = 0; r < deviceList_->GetItemCount(); ++r)
      if (deviceList_->GetItemText(r, device_column::kMac) == mac)
        return deviceList_->GetItemText(r, device_column::kIp) == ip ? r : -1;
    return -1;
  };

  const std::string base = UidPoolFolder(uidPoolBase_);
  UidTakeSteps steps;
  steps.confirm = [&](const UidPoolFile& file) {
    return prompt_.Ask(Substitute(L"当前序列号：%s\r\n是否使用？", FromCodePage(file.serial)));
  };
  steps.targetStillValid = [&] { return rowOfDevice() >= 0; };
  // The UID is used up once confirmed and moved, whether or not the device takes it.
  const UidTakeResult taken = TakeUidFromPool(base, steps);
  const std::wstring name = FromCodePage(taken.file.name);
  switch (taken.status) {
    case UidTakeStatus::Taken: {
      char endpoint[kEndpointSize];
      GetDeviceEndpoint(rowOfDevice(), endpoint);
      CommandClient client(endpoint);
      client.SetUidData(taken.base64.c_str(), static_cast<int>(taken.base64.size()));
      break;
    }
    case UidTakeStatus::NoPoolFolder:
      prompt_.Warn(L"目录不存在");
      return;
    case UidTakeStatus::PoolUnreadable:
      prompt_.Warn(texts_.String(text_ids::kUidPoolUnreadable));
      return;
    case UidTakeStatus::NoFile:
    case UidTakeStatus::NotConfirmed:
      break;
    case UidTakeStatus::TargetChanged:
      prompt_.Warn(Substitute(texts_.String(text_ids::kUidTargetChanged), name));
      break;
    case UidTakeStatus::MoveFailed:
      prompt_.Warn(Substitute(texts_.String(text_ids::kUidNotMoved), name));
      break;
    case UidTakeStatus::Changed:
      prompt_.Warn(Substitute(texts_.String(text_ids::kUidChanged), name));
      break;
  }
  if (taken.skippedCount > 0) prompt_.Warn(SkippedFilesText(texts_, taken));
}

void CQuillonDlg::OnShowUpgrade() {}

// Endpoints are read before a settings dialog opens: discovery may remove or move
// rows while it is shown, and the settings must reach the devices they were made for.
void CQuillonDlg::OnEncodingConfig() {
  std::vector<int> rows;
  if (CollectSelectedRows(rows) != 0) return;
  // One device: the focused row, whatever else is selected.
  const int row = FocusedRow();
  if (row < 0 || row >= deviceList_->GetItemCount()) return;
  char endpoint[kEndpointSize];
  GetDeviceEndpoint(row, endpoint);
  CDeviceStreamConfig dlg(texts_, ChannelCountFromText(deviceList_->GetItemText(row, device_column::kChannels)),
                          this);
  if (dlg.exec() != QDialog::Accepted) return;
  CommandClient client(endpoint);
  client.SetStreamConfig(dlg.Result());
}

void CQuillonDlg::OnOsdConfig() {
  std::vector<int> rows;
  if (CollectSelectedRows(rows) != 0) return;
  std::vector<std::array<char, kEndpointSize>> endpoints(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) GetDeviceEndpoint(rows[i], endpoints[i].data());
  CPictureOSDCfgDLg dlg(texts_, this);
  if (dlg.exec() != QDialog::Accepted) return;
  for (const auto& endpoint : endpoints) {
    CommandClient client(endpoint.data());
    client.SetOsdConfig(dlg.Result());
  }
}

void CQuillonDlg::OnContextMenu(const QPoint& /*globalPos*/) {}

int CQuillonDlg::OpenLivePreview(int /*row*/) { return -1; }

void CQuillonDlg::OnLivePreview() {}

void CQuillonDlg::OnShowUidQrCode() {}

void CQuillonDlg::OnCopyUid() {}

void CQuillonDlg::OnCopyMac() {}
