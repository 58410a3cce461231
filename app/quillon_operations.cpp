// The main window's operations on devices. Each runs on the window thread and
// takes its devices from the list rows.
#include <arpa/inet.h>

#include <QLabel>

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
#include "upgrade/up_load_dialog.h"

namespace {

constexpr std::size_t kEndpointSize = 256;

// The first "%s" of a text replaced by `value`; the text is never used as a format.
std::wstring Substitute(std::wstring text, const std::wstring& value) {
  const std::size_t at = text.find(L"%s");
  if (at != std::wstring::npos) text.replace(at, 2, value);
  return text;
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

  const std::string base = uidPoolBase_.empty() ? ToUtf8(ExecutableDirectory()) : uidPoolBase_;
  UidPoolFile file;
  switch (FindUidPoolFile(base, &file)) {
    case UidFindStatus::NoPoolFolder:
      prompt_.Warn(L"目录不存在");
      return;
    case UidFindStatus::NoFile:
      return;
    case UidFindStatus::Found:
      break;
  }
  if (!prompt_.Ask(Substitute(L"当前序列号：%s\r\n是否使用？", FromCodePage(file.serial)))) return;

  // The UID is used up once confirmed and moved, whether or not the device takes it.
  // It is sent only after the move succeeded: a file left in the pool would be
  // offered again and could reach a second device.
  const UidTakeResult taken = TakeUidPoolFile(base, file);
  const std::wstring name = FromCodePage(file.name);
  switch (taken.status) {
    case UidTakeStatus::TooLarge:
      prompt_.Warn(Substitute(texts_.String(text_ids::kUidTooLarge), name));
      return;
    case UidTakeStatus::ReadFailed:
      prompt_.Warn(Substitute(texts_.String(text_ids::kUidUnreadable), name));
      return;
    case UidTakeStatus::MoveFailed:
      prompt_.Warn(Substitute(texts_.String(text_ids::kUidNotMoved), name));
      return;
    case UidTakeStatus::Taken:
      break;
  }
  char endpoint[kEndpointSize];
  GetDeviceEndpoint(row, endpoint);
  CommandClient client(endpoint);
  client.SetUidData(taken.base64.c_str(), static_cast<int>(taken.base64.size()));
}

void CQuillonDlg::OnShowUpgrade() { upgradeDialog_->show(); }

void CQuillonDlg::OnEncodingConfig() {}

void CQuillonDlg::OnOsdConfig() {}

void CQuillonDlg::OnContextMenu(const QPoint& /*globalPos*/) {}

int CQuillonDlg::OpenLivePreview(int /*row*/) { return -1; }

void CQuillonDlg::OnLivePreview() {}

void CQuillonDlg::OnShowUidQrCode() {}

void CQuillonDlg::OnCopyUid() {}

void CQuillonDlg::OnCopyMac() {}
