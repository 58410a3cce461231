/*
 * Lists the devices discovery knows, sends a chosen package to the ticked ones and shows how each
 * transfer stands. The device key in column 0 ties a row to its device record and to its transfer,
 * so rows can be rebuilt at each show and hide while the runner keeps the progress. OnStart turns
 * ticked rows into targets for the runner, and a timer polls the runner and writes the results
 * into the rows. The runner's notices go the other way and are posted to the window's thread
 * before they open a box.
 */
#include "upgrade/ui/up_load_dialog.h"

#include <QHeaderView>
#include <QPushButton>

#include "core/text_ids.h"
#include "devicelist/device_columns.h"
#include "platform/codepage.h"
#include "platform/visible_text.h"
#include "upgrade/upload_failure.h"
#include "upgrade/upload_package.h"

namespace {

// Template 135, dialog units; the device list is the window's own.
constexpr int kTemplateId = 135, kWidthUnits = 633, kHeightUnits = 334, kFontPoints = 8;
using dialog_template::ControlSpec;
using dialog_template::Kind;
// The list is the one Custom entry, so the factory given to the base class in the constructor
// makes it. A second Custom control would become a CProcessList too.
constexpr ControlSpec kControls[] = {
    {CUpLoadDialog::kList, Kind::Custom, L"", {7, 7, 619, 306}},
    {CUpLoadDialog::kSelectAll, Kind::PushButton, L"全选", {7, 316, 61, 14}},
    {CUpLoadDialog::kInvert, Kind::PushButton, L"反选", {71, 317, 61, 14}},
    {CUpLoadDialog::kCancel, Kind::PushButton, L"取消升级", {399, 316, 70, 14}},
    {CUpLoadDialog::kChoose, Kind::PushButton, L"选择文件", {474, 316, 70, 14}},
    {CUpLoadDialog::kStart, Kind::PushButton, L"开始升级", {549, 316, 70, 14}},
};
// One width for each of the four columns the constructor sets up; the widest holds the progress
// bar with its ending.
constexpr int kColumnWidths[] = {150, 150, 150, 450};
constexpr int kFilterTypes = 0;
// Pairs of label and pattern separated by bars, with a double bar closing the list.
constexpr const wchar_t* kFilter = L"安装包(*.bin)|*.bin|配置文件(*.cfg)|*.cfg|所有文件(*.*)|*.*||";
constexpr const wchar_t* kCaption = L"强制升级";
constexpr const wchar_t* kThreadFailed = L"创建线程失败";
constexpr const wchar_t* kReadErrorCaption = L"文件读取错误";

// Resizable, though nothing follows a resize; tab order as the controls were made.
constexpr dialog_template::Template kTemplate = {
    kTemplateId,
    kCaption,
    kWidthUnits,
    kHeightUnits,
    kFontPoints,
    dialog_template::Frame::Dialog,
    dialog_template::Sizing::Resizable,
    {dialog_template::LabelAlign::Top, dialog_template::LabelText::Auto, dialog_template::ButtonDefault::Auto,
     dialog_template::DropDownHeight::Closed, dialog_template::TabOrder::Creation},
    kControls,
};

// The language text of a failure's reason.
int FailureText(UploadFailure failure, UploadStage at) {
  // There is no default, so a compiler can warn when a new failure has no text here. None and
  // InvalidReply leave the switch and share the invalid reply text.
  switch (failure) {
    case UploadFailure::NoConnection: return text_ids::kUpgradeNoConnection;
    case UploadFailure::ConnectTimedOut:
    case UploadFailure::ReplyTimedOut: return text_ids::kUpgradeTimedOut;
    case UploadFailure::PackageUnreadable: return text_ids::kUpgradePackageUnreadable;
    case UploadFailure::PackageNotRegular: return text_ids::kUpgradePackageNotRegular;
    case UploadFailure::PackageTooLarge: return text_ids::kUpgradePackageTooLarge;
    case UploadFailure::PackageReadError: return text_ids::kUpgradePackageReadError;
    case UploadFailure::PackageChanged: return text_ids::kUpgradePackageChanged;
    case UploadFailure::Refused:
      // Refused is the one failure whose text depends on the stage. Any stage but Start and End
      // gets the data text, whose %u OnProgressTimer fills with the byte reached.
      return at == UploadStage::Start ? text_ids::kUpgradeRefusedStart
             : at == UploadStage::End ? text_ids::kUpgradeRefusedEnd
                                      : text_ids::kUpgradeRefusedData;
    case UploadFailure::ConnectionLost: return text_ids::kUpgradeConnectionLost;
    case UploadFailure::None:
    case UploadFailure::InvalidReply: break;
  }
  return text_ids::kUpgradeInvalidReply;
}

RowState ToRowState(UploadState s) {
  switch (s) {
    case UploadState::Running: return RowState::Running;
    case UploadState::Completed: return RowState::Completed;
    case UploadState::Failed: return RowState::Failed;
    case UploadState::Cancelled: return RowState::Cancelled;
    // A state without a case here shows as a row with no transfer.
    default: return RowState::None;
  }
}

}  // namespace

// discovery may be null: the list then stays empty and OnStart finds no records. runner may not,
// since it is used without a check here and by the destructor.
CUpLoadDialog::CUpLoadDialog(const LanguageTable& texts, Prompt& prompt, DeviceDiscovery* discovery,
                             std::unique_ptr<TransferRunner> runner, QWidget* parent)
    : CTemplateWindow(
          kTemplate, [](const ControlSpec&, QWidget* parent) { return new CProcessList(parent); }, parent),
      texts_(texts),
      prompt_(prompt),
      discovery_(discovery),
      runner_(std::move(runner)) {
  (void)kFilterTypes;
  // Modeless, so the other windows stay usable while transfers run.
  setModal(false);

  // The cast holds because the factory above makes a CProcessList for the Custom control; change
  // both together.
  list_ = static_cast<CProcessList*>(Control(kList));
  Button(kStart)->setDefault(true);
  connect(Button(kStart), &QPushButton::clicked, this, &CUpLoadDialog::OnStart);
  connect(Button(kCancel), &QPushButton::clicked, this, &CUpLoadDialog::OnCancelUpgrade);
  connect(Button(kChoose), &QPushButton::clicked, this, &CUpLoadDialog::OnChoosePackage);
  connect(Button(kSelectAll), &QPushButton::clicked, this, &CUpLoadDialog::OnSelectAll);
  connect(Button(kInvert), &QPushButton::clicked, this, &CUpLoadDialog::OnInvert);

  // Initialisation: columns, texts, the timer.
  for (int c = 0; c < 4; ++c) {
    list_->setHorizontalHeaderItem(c, new QTableWidgetItem(Text(text_ids::kUpgradeHeadings[c])));
    list_->setColumnWidth(c, kColumnWidths[c]);
  }
  setWindowTitle(QString::fromStdWString(texts_.CtrlText(text_ids::kUpgradeCaption)));
  ApplyControlTexts(texts_, text_ids::kUpgradeControls);
  progressTimer_.setInterval(1000);
  connect(&progressTimer_, &QTimer::timeout, this, &CUpLoadDialog::OnProgressTimer);
  // Runs on while the window is hidden. FillList empties the progress cells, and the next tick,
  // within about a second, fills them again from the runner.
  progressTimer_.start();

  TransferRunner::Notices notices;
  // The text is captured by value because the posted call runs later, when the worker's string may
  // be gone.
  notices.notRecorded = [this](const std::string& why) {
    windowThread_.Post([this, why] {
      prompt_.Warn(
          Text(text_ids::kLedgerNotRecorded).replace(QStringLiteral("%s"), QString::fromStdString(why)).toStdWString());
    });
  };
  notices.outcomeNotRecorded = [this](const std::string& why) {
    windowThread_.Post([this, why] {
      prompt_.Warn(Text(text_ids::kLedgerOutcomeNotRecorded)
                       .replace(QStringLiteral("%s"), QString::fromStdString(why))
                       .toStdWString());
    });
  };
  notices.noThread = [this] { windowThread_.Post([this] { prompt_.Warn(kThreadFailed); }); };
  // The transfer has already failed when this comes; the box only tells the operator,
  // from the window's thread, and the worker goes on.
  notices.readError = [this](const std::string& path, const std::string& text) {
    windowThread_.Post([this, path, text] { ShowReadError(path, text); });
  };
  // Set before any Start, so no transfer runs without its notices.
  runner_->SetNotices(std::move(notices));
}

// The order matters: the notices capture this window and post to windowThread_, so the transfers
// are stopped before it is released.
CUpLoadDialog::~CUpLoadDialog() {
  StopTransfers();
  windowThread_.Release();
}

QPushButton* CUpLoadDialog::Button(int id) const { return ControlAs<QPushButton>(id); }

QString CUpLoadDialog::Text(int n) const { return QString::fromStdWString(texts_.String(n)); }

int CUpLoadDialog::RunningTransfers() const { return runner_->Unfinished(); }

void CUpLoadDialog::StopTransfers() { runner_->Stop(); }

void CUpLoadDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FillList();
}

// Rebuilding on hide as well drops the ticks and endings the operator left, so whatever needs the
// ticks has to read them before the window hides.
void CUpLoadDialog::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  FillList();
}

// Starts from an empty list, so devices gone from discovery disappear. Each row goes in at the
// top, which puts the device visited last first.
void CUpLoadDialog::FillList() {
  list_->setRowCount(0);
  if (!discovery_) return;
  discovery_->ForEachDevice([this](const std::string& key, const DeviceRecord& record) {
    list_->InsertRowAtTop(QString::fromStdString(key),
                          QString::fromStdWString(VisibleText(FromCodePage(record.FirmwareVersion()))));
  });
}

void CUpLoadDialog::OnSelectAll() {
  for (int r = 0; r < list_->rowCount(); ++r) list_->SetTicked(r, true);
}

void CUpLoadDialog::OnInvert() {
  for (int r = 0; r < list_->rowCount(); ++r) list_->SetTicked(r, !list_->IsTicked(r));
}

void CUpLoadDialog::OnChoosePackage() {
  std::wstring path = packagePath_;
  // The dialog works on a copy that starts as the current path, so a cancelled choice keeps the
  // earlier package. The code below then inspects that one again, as it may have changed on disk.
  if (prompt_.OpenFile(kFilter, path)) packagePath_ = path;
  if (packagePath_.empty()) return;
  QString caption = QString::fromWCharArray(kCaption);
  // Opened as a transfer opens it: a FIFO chosen here must not hang the window.
  const upgrade::OpenedPackage package = upgrade::InspectPackage(ToUtf8(packagePath_));
  // The version is the reader's; the caption names it only for a package longer than
  // its 36-byte head, while a transfer's row shows whatever bytes of it exist.
  const bool opened = package.error == upgrade::PackageError::None || package.error == upgrade::PackageError::TooLarge;
  // A package of exactly 36 bytes is all head and gets no version in the caption; one of 37 does.
  // One that is too large still has its version named.
  if (opened && package.size > 36)
    caption += QStringLiteral("(已选版本:") + QString::fromStdWString(VisibleText(FromCodePage(package.version))) +
               QStringLiteral(")");
  setWindowTitle(caption);
}

void CUpLoadDialog::OnStart() {
  if (packagePath_.empty()) {
    prompt_.Warn(texts_.String(text_ids::kUpgradeNoPackage));
    return;
  }
  std::vector<TransferRunner::Target> targets;
  // Refusals count for one start only: a device whose address is acceptable now must get its
  // progress shown again.
  refused_.clear();
  for (int r = 0; r < list_->rowCount(); ++r) {
    if (!list_->IsTicked(r)) continue;
    const std::string key = list_->Text(r, 0).toStdString();
    // Looked up afresh, since the list dates from the last show or hide. A device that has gone
    // since is passed over without a message.
    const std::optional<DeviceRecord> record = discovery_ ? discovery_->FindDevice(key) : std::nullopt;
    if (!record) continue;
    // An address no command may go to (this PC's own, claimed from elsewhere) gets no
    // transfer, and its row says why.
    if (const DeviceAddressProblem problem = record->AddressProblem(); problem != DeviceAddressProblem::None) {
      // OnProgressTimer skips these keys; otherwise progress the runner still holds from an
      // earlier transfer could overwrite the refusal.
      refused_.insert(key);
      list_->SetText(r, CProcessList::kProgressColumn, QStringLiteral("0%"));
      list_->SetState(r, RowState::Failed, Text(text_ids::kUpgradeFailed),
                      QString::fromStdWString(RefusedAddressText(FromCodePage(record->IpAddress()), problem, &texts_)));
      continue;
    }
    // The device's own bytes, read as the list reads them.
    targets.push_back({key, record->IpAddress(), ToUtf8(FromCodePage(record->FirmwareVersion()))});
  }
  // The targets may be empty here, when nothing is ticked or each ticked device was passed over or
  // refused.
  runner_->Start(std::move(targets), ToUtf8(packagePath_));
}

void CUpLoadDialog::ShowReadError(const std::string& path, const std::string& text) {
  // A pulled stick fails every transfer of the batch at once: one box at a time, the
  // rows tell the rest.
  if (readErrorShown_) return;
  // A notice that runs while the box is open returns at the check above and is dropped, not kept
  // for later. A plain flag is enough because the notices reach this method through the window's
  // thread.
  readErrorShown_ = true;
  // The system's words alone ("Input/output error") made a box too narrow for its
  // caption; the sentence and the file's name say more and keep the caption whole.
  std::wstring message = texts_.String(text_ids::kUpgradePackageReadError);
  const auto at = message.find(L"%s");
  // The 2 is the length of %s. A language text without the placeholder is shown unchanged, without
  // the system's words.
  if (at != std::wstring::npos) message.replace(at, 2, FromCodePage(text));
  prompt_.Error(message + L"\n" + FromCodePage(path), kReadErrorCaption);
  readErrorShown_ = false;
}

void CUpLoadDialog::OnCancelUpgrade() {
  // Devices not yet started stay unstarted.
  std::vector<std::string> keys;
  for (int r = 0; r < list_->rowCount(); ++r)
    if (list_->IsTicked(r)) keys.push_back(list_->Text(r, 0).toStdString());
  // The keys are gathered and cancelled before hide, because hiding rebuilds the list and loses
  // the ticks. Unticked devices keep their transfers.
  runner_->Cancel(keys);
  hide();
}

// Qt calls this for Escape and for closing the window, so both cancel the ticked transfers just as
// the button does.
void CUpLoadDialog::reject() { OnCancelUpgrade(); }

void CUpLoadDialog::OnProgressTimer() {
  for (int r = 0; r < list_->rowCount(); ++r) {
    const std::string key = list_->Text(r, 0).toStdString();
    if (refused_.count(key)) continue;
    const std::optional<UploadProgress> progress = runner_->Progress(key);
    // The runner knows no transfer for this device, so its row stays as it is.
    if (!progress) continue;
    const UploadProgress& p = *progress;
    list_->SetText(r, CProcessList::kProgressColumn,
                   QString::asprintf("%d%%", UploadPercent(p.bytesSent, p.packageLength)));
    list_->SetText(r, 2, QString::fromStdWString(VisibleText(FromCodePage(p.version))));
    const RowState state = ToRowState(p.state);
    QString word, detail;
    switch (state) {
      case RowState::Completed: word = Text(text_ids::kUpgradeCompleted); break;
      case RowState::Cancelled: word = Text(text_ids::kUpgradeCancelled); break;
      case RowState::Failed: {
        word = Text(text_ids::kUpgradeFailed);
        // The reason is found in two steps: ClassifyUpload names the failure from the progress,
        // then FailureText picks its text, looking at the stage only for a refusal.
        const int why = FailureText(ClassifyUpload(p), p.failedAt);
        detail = Text(why);
        // Placeholders are filled by text id, as just these two texts are given a value: a refusal
        // at byte 4096 puts 4096 in place of %u, a read error puts the system's words in place of
        // %s.
        if (why == text_ids::kUpgradeRefusedData) detail.replace(QStringLiteral("%u"), QString::number(p.failedAtByte));
        if (why == text_ids::kUpgradePackageReadError)
          detail.replace(QStringLiteral("%s"), QString::fromStdWString(FromCodePage(p.error)));
        break;
      }
      default: break;
    }
    // Also called while a transfer runs, with word and detail empty, so a restarted device loses
    // the ending of its previous attempt.
    list_->SetState(r, state, word, detail);
  }
}
