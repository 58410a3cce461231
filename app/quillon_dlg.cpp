#include "app/quillon_dlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QPixmap>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include "app/main_window_template.h"
#include "core/text_ids.h"
#include "devicelist/ui/device_list_view.h"
#include "platform/codepage.h"
#include "platform/network_adapters.h"
#include "platform/resources.h"
#include "app/window_upgrades.h"
#include "upgrade/ui/up_load_dialog.h"

namespace {

QPixmap ResourcePixmap(const char* type, int id) {
  const std::vector<std::uint8_t> bytes = LoadResource(type, id);
  QPixmap p;
  p.loadFromData(bytes.data(), static_cast<uint>(bytes.size()));
  return p;
}

}  // namespace

// The lambda makes the lists as CLineColorListCtrl objects, which ConnectControls relies on when
// it casts them.
CQuillonDlg::CQuillonDlg(const LanguageTable& texts, Prompt& prompt, std::unique_ptr<DeviceSource> devices,
                         QWidget* parent)
    : CTemplateWindow(
          main_window::kTemplate,
          [](const main_window::ControlSpec&, QWidget* parent) { return new CLineColorListCtrl(parent); }, parent),
      texts_(texts),
      prompt_(prompt),
      devices_(std::move(devices)) {
  ConnectControls();
  auto upgrades = std::make_unique<WindowUpgrades>();
  // The plain pointer is taken before ownership moves to the dialog, so that SetLedger can still
  // reach the transfers.
  upgrades_ = upgrades.get();
  upgradeDialog_ = new CUpLoadDialog(texts_, prompt_, devices_->Discovery(), std::move(upgrades), this);
  InitDialog();
}

CQuillonDlg::~CQuillonDlg() {
  // Transfers end before the device table they were started from.
  upgradeDialog_->StopTransfers();
  // Does nothing if done() has already stopped them; it matters when the window is destroyed
  // without being closed.
  StopDevices();
}

void CQuillonDlg::ConnectControls() {
  using namespace main_window;
  deviceList_ = static_cast<CLineColorListCtrl*>(Control(kDeviceList));
  wifiList_ = static_cast<CLineColorListCtrl*>(Control(kWifiList));

  auto button = [this](int id) { return ControlAs<QPushButton>(id); };
  connect(button(kReboot), &QPushButton::clicked, this, &CQuillonDlg::OnReboot);
  connect(button(kSimpleRestore), &QPushButton::clicked, this, &CQuillonDlg::OnSimpleRestore);
  connect(button(kSyncTime), &QPushButton::clicked, this, &CQuillonDlg::OnSyncTime);
  connect(button(kRefreshWifi), &QPushButton::clicked, this, &CQuillonDlg::OnRefreshWifi);
  connect(button(kSpeaker), &QPushButton::clicked, this, &CQuillonDlg::OnSpeakerTest);
  connect(button(kSetUid), &QPushButton::clicked, this, &CQuillonDlg::SetUidFromPool);
  connect(button(kUpgrade), &QPushButton::clicked, this, &CQuillonDlg::OnShowUpgrade);
  connect(button(kEncoding), &QPushButton::clicked, this, &CQuillonDlg::OnEncodingConfig);
  connect(button(kOsd), &QPushButton::clicked, this, &CQuillonDlg::OnOsdConfig);
  // 1022 "刷新列表" has no operation.
  connect(deviceList_, &CLineColorListCtrl::ItemClicked, this, &CQuillonDlg::OnDeviceListClick);
  connect(deviceList_, &CLineColorListCtrl::ItemDoubleClicked, this, &CQuillonDlg::OnDeviceListDoubleClick);
  connect(deviceList_, &CLineColorListCtrl::ItemSelected, this, [this](int row) { currentItem_ = row; });
}

void CQuillonDlg::InitDialog() {
  using namespace main_window;
  const QPixmap icon = ResourcePixmap("ICON", kIconId);
  setWindowIcon(QIcon(icon));

  auto* speaker = ControlAs<QPushButton>(kSpeaker);
  const QPixmap bitmap = ResourcePixmap("BITMAP", kSpeakerBitmapId);
  speaker->setIcon(QIcon(bitmap));
  speaker->setIconSize(bitmap.size());

  BindLayout();

  adapterCount_ = NetworkAdapterCount();
  SetupDeviceList(*deviceList_, texts_);
  SetupWifiList(*wifiList_, texts_);
  ApplyControlTexts(texts_, text_ids::kMainWindowControls);

  // The owner is set before the start, so that the first update has a receiver, and by then the
  // lists are set up.
  devices_->SetOwner(this);
  devices_->Start();
}

void CQuillonDlg::SetLedger(ledger::Ledger* ledger) {
  ledger_ = ledger;
  upgrades_->SetLedger(ledger);
  // The timer is made once; a later call only swaps the ledger and refreshes the title.
  if (!ledgerTimer_) {
    ledgerTimer_ = new QTimer(this);
    connect(ledgerTimer_, &QTimer::timeout, this, &CQuillonDlg::ShowLedgerState);
    ledgerTimer_->start(1000);
  }
  ShowLedgerState();
}

QString CQuillonDlg::LedgerNote() const {
  if (!ledger_) return QString::fromStdWString(texts_.String(text_ids::kLedgerOff));
  const ledger::State state = ledger_->CurrentState();
  if (state.mode == ledger::State::Mode::Unavailable)
    return QString::fromStdWString(texts_.String(text_ids::kLedgerRefusing));
  if (state.mode != ledger::State::Mode::LocalOnly) return QString();
  // UIDs are not given while the shared history cannot be read: said with the rest.
  return QString::fromStdWString(texts_.String(text_ids::kLedgerLocalOnly))
             .replace(QStringLiteral("%s"), QString::number(state.waiting)) +
         QString::fromStdWString(texts_.String(text_ids::kLedgerUidsWait));
}

void CQuillonDlg::ShowLedgerState() {
  const QString caption = QString::fromWCharArray(main_window::kCaption);
  const QString note = LedgerNote();
  // Built from the constant caption each time, so notes do not pile up from one tick to the next.
  setWindowTitle(note.isEmpty() ? caption : caption + QStringLiteral(" — ") + note);
}

int CQuillonDlg::FocusedRow() const { return deviceList_->FocusedRow(); }

void CQuillonDlg::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // A focused button leaves Enter to the base class. Elsewhere accept() leads on to done(), so
  // running transfers are still asked about.
  if (enter && qobject_cast<QPushButton*>(focusWidget()) == nullptr) {
    // Enter away from a push button ends the window, as the dialog's default OK.
    accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CQuillonDlg::contextMenuEvent(QContextMenuEvent* event) {
  // From the keyboard the event's position is not where the user looks.
  OnContextMenu(event->reason() == QContextMenuEvent::Keyboard ? CurrentRowMenuPosition(event->globalPos())
                                                               : event->globalPos());
}

// QDialog's accept() and reject() both end here, so Enter, Escape and the close button share the
// question. Answering no returns before anything is stopped.
void CQuillonDlg::done(int result) {
  // Closing in the middle of transfers leaves devices half-flashed: ask first, then
  // abort them at the devices before the program goes.
  if (upgradeDialog_->RunningTransfers() > 0 && !prompt_.Ask(texts_.String(text_ids::kUpgradeCloseWhileRunning)))
    return;
  upgradeDialog_->StopTransfers();
  StopDevices();
  QDialog::done(result);
}

void CQuillonDlg::StopDevices() {
  // Both done() and the destructor come here, and the second call returns at once. Joining before
  // the release could deadlock, with this thread waiting for a worker that waits for this thread.
  if (windowThread_.Released()) return;
  // Workers that wait for the window are let go before they are joined; device work
  // under way is given up at once, and what was not begun is dropped.
  windowThread_.Release();
  changes_.Stop();
  reads_.Stop();
  devices_->Stop();
}

void CQuillonDlg::OnDeviceUpdate(DeviceUpdate what, const std::string& macKey) {
  // Capturing macKey by reference depends on Call not returning while the lambda can still run.
  windowThread_.Call([this, what, &macKey] { HandleDeviceUpdate(what, macKey); });
}

int CQuillonDlg::HandleDeviceUpdate(DeviceUpdate what, const std::string& macKey) {
  const int result = ApplyDeviceUpdate(
      *deviceList_, what, macKey, [this](const std::string& key) { return devices_->FindRow(key); }, prompt_,
      &deviceRows_, &texts_);
  listPacer_.Touched(*deviceList_);
  if (result == 0 && what != DeviceUpdate::Removed && !awaitedAddresses_.empty()) ShowAwaitedDevice(macKey);
  return result;
}

int CQuillonDlg::CollectSelectedRows(std::vector<int>& rows) {
  // The leading :: is needed because the member of the same name hides the free function.
  return ::CollectSelectedRows(*deviceList_, rows, texts_, prompt_);
}
