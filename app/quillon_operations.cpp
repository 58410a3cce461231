// The main window's operations on devices. Each runs on the window thread and
// takes its devices from the list rows.
#include <arpa/inet.h>

#include <algorithm>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>

#include "app/main_window_template.h"
#include "app/quillon_dlg.h"
#include "app/text_ids.h"
#include "command/command_client.h"
#include "command/endpoint.h"
#include "command/replies.h"
#include "devicelist/device_columns.h"
#include "devicelist/uid_pool.h"
#include "liveview/qrcode_dlg.h"
#include "platform/codepage.h"
#include "platform/files.h"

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

void CQuillonDlg::OnShowUpgrade() {}

void CQuillonDlg::OnEncodingConfig() {}

void CQuillonDlg::OnOsdConfig() {}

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
  // The command runs after the menu has closed, as a menu command reaches the window.
  QAction* chosen = menu.exec(globalPos);
  for (const Item& item : kItems)
    if (chosen != nullptr && chosen == actions[item.command]) (this->*item.handler)();
}

int CQuillonDlg::OpenLivePreview(int /*row*/) { return -1; }

void CQuillonDlg::OnLivePreview() {
  if (!MenuCommandAllowed()) return;
  OpenLivePreview(currentItem_);
}

void CQuillonDlg::OnShowUidQrCode() {
  if (!MenuCommandAllowed()) return;
  const QString uid = deviceList_->GetItemText(currentItem_, device_column::kP2pUid);
  if (uid.isEmpty()) return;
  // Built without a parent: a top-level window of its own.
  CQrcodeDlg dlg(texts_, prompt_);
  dlg.SetUidText(uid.toUtf8().toStdString());
  dlg.exec();
}

void CQuillonDlg::OnCopyUid() {
  if (!MenuCommandAllowed()) return;
  QGuiApplication::clipboard()->setText(deviceList_->GetItemText(currentItem_, device_column::kP2pUid));
}

void CQuillonDlg::OnCopyMac() {
  if (!MenuCommandAllowed()) return;
  QGuiApplication::clipboard()->setText(deviceList_->GetItemText(currentItem_, device_column::kMac));
}
