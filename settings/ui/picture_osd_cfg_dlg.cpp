/*
 * Fills the on-screen display dialog with its defaults, shows coordinate edits where a custom
 * position is chosen, and turns the controls into an OsdParams record on confirm. The constructor
 * runs InitDialog before it connects any slot of its own to the lists, so InitDialog sets the
 * first visibility itself. After that each list change goes to ShowTextCoordinates or
 * ShowTimeCoordinates. OnConfirm reads every overlay through ReadPosition into result_ and then
 * accepts.
 */
#include "settings/ui/picture_osd_cfg_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QValidator>
#include <charconv>
#include <cmath>

#include "core/language_table.h"
#include "core/text_ids.h"
#include "settings/ui/edit_refusal.h"
#include "settings/ui/osd_template.h"

using namespace osd_config;

namespace {

// Refuses any text longer than a name may be, typed or pasted, rather than cutting
// it: a cut name could end halfway through what the operator meant. The length of the
// text last refused is kept, for the edit to say so.
class NameLengthValidator : public QValidator {
 public:
  using QValidator::QValidator;
  // Invalid makes the line edit drop the change and keep its former text. The length is stored
  // first, because the inputRejected handler asks for it after this call and the edit no longer
  // holds the refused text.
  State validate(QString& input, int& /*pos*/) const override {
    if (static_cast<std::size_t>(input.size()) <= setting_values::kMaxNameUnits) return Acceptable;
    refusedLength_ = input.size();
    return Invalid;
  }
  qsizetype RefusedLength() const { return refusedLength_; }

 private:
  // Mutable because QValidator declares validate as const.
  mutable qsizetype refusedLength_ = 0;
};

// Puts the values in place of "%s" from left to right, each taking the first one still left:
// "%s/%s" with 8 and 9 becomes "8/9". Values beyond the last "%s" are dropped, and a "%s" without
// a value stays in the text.
QString Fill(QString text, std::initializer_list<QString> values) {
  for (const QString& v : values) {
    const qsizetype at = text.indexOf(QStringLiteral("%s"));
    if (at >= 0) text.replace(at, 2, v);
  }
  return text;
}

}  // namespace

float LeadingReal(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  const char* p = bytes.constData();
  const char* end = p + bytes.size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // from_chars accepts a minus sign but no plus, so a leading plus is stepped over here.
  if (p < end && *p == '+') ++p;
  float value = 0;
  const std::from_chars_result read = std::from_chars(p, end, value);
  // Text after the number is no error: "12.5px" gives 12.5. Empty text, or a number out of a
  // float's range, sets an error code and gives 0. from_chars also reads "inf" and "nan" without
  // error, which is why isfinite is asked too.
  if (read.ec != std::errc() || !std::isfinite(value)) return 0;
  return value;
}

CPictureOSDCfgDLg::CPictureOSDCfgDLg(const LanguageTable& texts, QWidget* parent)
    : CTemplateDialog(Window(), nullptr, parent), texts_(texts) {
  InitDialog();
  connect(ControlAs<QPushButton>(kConfirm), &QPushButton::clicked, this, &CPictureOSDCfgDLg::OnConfirm);
  connect(ControlAs<QPushButton>(kCancel), &QPushButton::clicked, this, &QDialog::reject);
  // The six lists share one slot that goes over all the overlays, so it need not know which list
  // changed.
  for (int n = 1; n <= kOverlays; ++n)
    connect(ControlAs<QComboBox>(PositionId(n)), &QComboBox::currentIndexChanged, this,
            &CPictureOSDCfgDLg::ShowTextCoordinates);
  connect(ControlAs<QComboBox>(kTimePosition), &QComboBox::currentIndexChanged, this,
          &CPictureOSDCfgDLg::ShowTimeCoordinates);
}

void CPictureOSDCfgDLg::InitDialog() {
  const auto str = [this](int number) { return QString::fromStdWString(texts_.String(number)); };
  const auto ctrl = [this](int number) { return QString::fromStdWString(texts_.CtrlText(number)); };

  for (int n = 1; n <= kOverlays; ++n) {
    // Overlay 1 alone starts switched on, and it is also the one that gets a name below.
    ControlAs<QCheckBox>(SwitchId(n))->setChecked(n == 1);
    auto* name = ControlAs<QLineEdit>(NameId(n));
    // The edit is the validator's parent and deletes it, so the pointer captured below lasts as
    // long as the edit that emits the signal.
    auto* validator = new NameLengthValidator(name);
    name->setValidator(validator);
    // A refused paste would vanish without a word: the edit says why.
    const QString limit = QString::number(setting_values::kMaxNameUnits);
    WatchRefusals(name, Fill(str(text_ids::kOsdNameLimit), {limit}));
    connect(name, &QLineEdit::inputRejected, this, [this, name, validator, limit] {
      ShowRefusal(name, Fill(QString::fromStdWString(texts_.String(text_ids::kOsdNameRefused)),
                             {limit, QString::number(validator->RefusedLength())}));
    });
    name->setText(n == 1 ? QStringLiteral("CH01") : QString());
    auto* position = ControlAs<QComboBox>(PositionId(n));
    for (int number : text_ids::kOsdPositions) position->addItem(str(number));
    // An index here is a place in the list just filled, so the items must be added first and in
    // the order of kOsdPositions.
    position->setCurrentIndex(setting_values::kTopLeftPosition);
    ControlAs<QLineEdit>(XId(n))->setText(QStringLiteral("0"));
    ControlAs<QLineEdit>(YId(n))->setText(QStringLiteral("0"));
  }
  ShowTextCoordinates();

  ControlAs<QCheckBox>(kTimeShown)->setChecked(true);
  auto* format = ControlAs<QComboBox>(kTimeFormat);
  for (int number : text_ids::kTimeFormats) format->addItem(str(number));
  format->setCurrentIndex(0);
  // The devices' OSD command carries no format: say so where the choice is made.
  format->setToolTip(str(text_ids::kOsdTimeFormatNote));
  auto* timePosition = ControlAs<QComboBox>(kTimePosition);
  for (int number : text_ids::kOsdPositions) timePosition->addItem(str(number));
  timePosition->setCurrentIndex(setting_values::kTopRightPosition);
  // These coordinates stay hidden and unread while the preset position is selected. They become
  // the starting values once the operator picks the custom position.
  ControlAs<QLineEdit>(kTimeX)->setText(QStringLiteral("703"));
  ControlAs<QLineEdit>(kTimeY)->setText(QStringLiteral("0"));
  ShowTimeCoordinates();

  setWindowTitle(ctrl(text_ids::kOsdCaption));
  ApplyControlTexts(texts_, text_ids::kOsdNameLabels);
  for (int n = 1; n <= kOverlays; ++n) SetControlText(PositionLabelId(n), ctrl(text_ids::kOsdPositionLabel));
  for (int n = 1; n <= kOverlays; ++n) SetControlText(GroupId(n), ctrl(text_ids::kOsdGroupBoxKeys[n - 1]));
  ApplyControlTexts(texts_, text_ids::kOsdControls);
  // Makes Enter confirm the dialog, since the template's buttons do not become the default by
  // taking the focus.
  ControlAs<QPushButton>(kConfirm)->setDefault(true);

  result_ = OsdParams{};
}

// Hiding an edit leaves its text alone, so going to a preset and back to the custom position
// brings the typed coordinates back.
void CPictureOSDCfgDLg::ShowTextCoordinates() {
  for (int n = 1; n <= kOverlays; ++n) {
    const bool custom = ControlAs<QComboBox>(PositionId(n))->currentIndex() == setting_values::kCustomPosition;
    for (int id : {XId(n), YId(n), XLabelId(n), YLabelId(n)}) Control(id)->setVisible(custom);
  }
}

void CPictureOSDCfgDLg::ShowTimeCoordinates() {
  const bool custom = ControlAs<QComboBox>(kTimePosition)->currentIndex() == setting_values::kCustomPosition;
  for (int id : {kTimeX, kTimeY, kTimeXLabel, kTimeYLabel}) Control(id)->setVisible(custom);
}

// Index 0 is the custom position, so the presets are shifted by one: index 3 reads
// kPresetPoints[2]. A list with nothing selected reports -1, matches neither branch and yields 0
// for both coordinates.
void CPictureOSDCfgDLg::ReadPosition(int listId, int xId, int yId, float* x, float* y) const {
  const int at = ControlAs<QComboBox>(listId)->currentIndex();
  float px = 0;
  float py = 0;
  if (at == setting_values::kCustomPosition) {
    px = LeadingReal(ControlAs<QLineEdit>(xId)->text());
    py = LeadingReal(ControlAs<QLineEdit>(yId)->text());
  } else if (at > 0 && at <= static_cast<int>(std::size(setting_values::kPresetPoints))) {
    px = setting_values::kPresetPoints[at - 1].x;
    py = setting_values::kPresetPoints[at - 1].y;
  }
  *x = px / setting_values::kPictureWidth;
  *y = py / setting_values::kPictureHeight;
}

// Overlays that are switched off are read as well, so their names and positions reach the record
// with enabled at 0. accept comes last, so that result_ is complete when the dialog closes.
void CPictureOSDCfgDLg::OnConfirm() {
  for (int n = 1; n <= kOverlays; ++n) {
    // Control ids count overlays from 1 and the record from 0, so overlay 6 goes to text[5].
    OsdTextEntry& e = result_.text[n - 1];
    e.enabled = ControlAs<QCheckBox>(SwitchId(n))->isChecked() ? 1 : 0;
    // The edit takes no more than a name may hold, so the name always fits.
    setting_values::CopyOsdName(ControlAs<QLineEdit>(NameId(n))->text().toStdU16String(), e.text);
    ReadPosition(PositionId(n), XId(n), YId(n), &e.x, &e.y);
  }
  result_.time.enabled = ControlAs<QCheckBox>(kTimeShown)->isChecked() ? 1 : 0;
  // Kept in the record though the document has no place for it.
  result_.time.unused = ControlAs<QComboBox>(kTimeFormat)->currentIndex();
  ReadPosition(kTimePosition, kTimeX, kTimeY, &result_.time.x, &result_.time.y);
  accept();
}
