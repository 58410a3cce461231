#include "app/quillon_dlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include "core/ui/dialog_font.h"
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

QRect ToQRect(const DlgRect& r) { return QRect(r.x, r.y, r.w, r.h); }
DlgRect ToDlg(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

}  // namespace

CQuillonDlg::CQuillonDlg(const LanguageTable& texts, Prompt& prompt, std::unique_ptr<DeviceSource> devices,
                         QWidget* parent)
    : QDialog(parent), texts_(texts), prompt_(prompt), devices_(std::move(devices)) {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  QFont f = font();
  f.setPointSize(main_window::kFontPoints);
  setFont(f);
  units_ = BaseUnitsOf(font());
  setWindowTitle(QString::fromWCharArray(main_window::kCaption));
  CreateControls();
  auto upgrades = std::make_unique<WindowUpgrades>();
  upgrades_ = upgrades.get();
  upgradeDialog_ = new CUpLoadDialog(texts_, prompt_, devices_->Discovery(), std::move(upgrades), this);
  InitDialog();
}

CQuillonDlg::~CQuillonDlg() {
  // Transfers end before the device table they were started from.
  upgradeDialog_->StopTransfers();
  StopDevices();
}

void CQuillonDlg::CreateControls() {
  using namespace main_window;
  resize(DlgToPixelsX(kWidthUnits, units_), DlgToPixelsY(kHeightUnits, units_));
  for (const ControlSpec& c : kControls) {
    const QString text = QString::fromWCharArray(c.text);
    QWidget* w = nullptr;
    switch (c.kind) {
      case ControlKind::PushButton: w = new QPushButton(text, this); break;
      case ControlKind::BitmapButton: w = new QPushButton(this); break;
      case ControlKind::StaticText: {
        auto* label = new QLabel(text, this);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setTextFormat(Qt::PlainText);  // language texts are never markup
        w = label;
        break;
      }
      case ControlKind::ListView: w = new CLineColorListCtrl(this); break;
    }
    w->setObjectName(QString::number(c.id));
    w->setGeometry(ToQRect(MapDialogRect(c.rect, units_)));
    controls_[c.id] = w;
  }
  deviceList_ = static_cast<CLineColorListCtrl*>(controls_.at(kDeviceList));
  wifiList_ = static_cast<CLineColorListCtrl*>(controls_.at(kWifiList));
  // Tab order follows the template.
  QWidget* prev = nullptr;
  for (const ControlSpec& c : kControls) {
    if (prev) setTabOrder(prev, controls_.at(c.id));
    prev = controls_.at(c.id);
  }

  auto button = [this](int id) { return static_cast<QPushButton*>(controls_.at(id)); };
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

  auto* speaker = static_cast<QPushButton*>(controls_.at(kSpeaker));
  const QPixmap bitmap = ResourcePixmap("BITMAP", kSpeakerBitmapId);
  speaker->setIcon(QIcon(bitmap));
  speaker->setIconSize(bitmap.size());

  initialClient_ = rect();
  for (const auto& [id, w] : controls_) initialRects_[id] = w->geometry();

  adapterCount_ = NetworkAdapterCount();
  SetupDeviceList(*deviceList_, texts_);
  SetupWifiList(*wifiList_, texts_);
  layoutBound_ = true;
  for (int id : text_ids::kMainWindowControls) {
    const QString text = QString::fromStdWString(texts_.CtrlText(id));
    if (auto* b = qobject_cast<QPushButton*>(controls_.at(id))) b->setText(text);
    else if (auto* l = qobject_cast<QLabel*>(controls_.at(id))) l->setText(text);
  }

  devices_->SetOwner(this);
  devices_->Start();
}

void CQuillonDlg::SetLedger(ledger::Ledger* ledger) {
  ledger_ = ledger;
  upgrades_->SetLedger(ledger);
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
  return QString::fromStdWString(texts_.String(text_ids::kLedgerLocalOnly))
      .replace(QStringLiteral("%s"), QString::number(state.waiting));
}

void CQuillonDlg::ShowLedgerState() {
  const QString caption = QString::fromWCharArray(main_window::kCaption);
  const QString note = LedgerNote();
  setWindowTitle(note.isEmpty() ? caption : caption + QStringLiteral(" — ") + note);
}

QWidget* CQuillonDlg::Control(int id) const {
  const auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

int CQuillonDlg::FocusedRow() const { return deviceList_->FocusedRow(); }

void CQuillonDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  if (!layoutBound_) return;
  const int dW = width() - initialClient_.width();
  const int dH = height() - initialClient_.height();
  for (const main_window::ControlSpec& c : main_window::kControls)
    controls_.at(c.id)->setGeometry(ToQRect(main_window::Relayout(ToDlg(initialRects_.at(c.id)), c.anchor, dW, dH)));
  update();
}

void CQuillonDlg::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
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
  if (windowThread_.Released()) return;
  // Workers that wait for the window are let go before they are joined; device work
  // under way is given up at once, and what was not begun is dropped.
  windowThread_.Release();
  changes_.Stop();
  reads_.Stop();
  devices_->Stop();
}

void CQuillonDlg::OnDeviceUpdate(DeviceUpdate what, const std::string& macKey) {
  windowThread_.Call([this, what, &macKey] { HandleDeviceUpdate(what, macKey); });
}

int CQuillonDlg::HandleDeviceUpdate(DeviceUpdate what, const std::string& macKey) {
  const int result = ApplyDeviceUpdate(
      *deviceList_, what, macKey, [this](const std::string& key) { return devices_->FindRow(key); }, prompt_,
      &deviceRows_);
  listPacer_.Touched(*deviceList_);
  if (result == 0 && what != DeviceUpdate::Removed && !awaitedAddresses_.empty()) ShowAwaitedDevice(macKey);
  return result;
}

int CQuillonDlg::CollectSelectedRows(std::vector<int>& rows) {
  return ::CollectSelectedRows(*deviceList_, rows, texts_, prompt_);
}
