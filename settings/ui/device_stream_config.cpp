/*
 * Runs the dialog that collects the encoding settings of one channel's main and sub streams. The
 * constructor fills the lists and sets the defaults, the bitrate type decides whether the bitrate
 * or the quality is visible, and OnConfirm turns the selections into result_. Most lists carry no
 * codes of their own: a position is looked up in the setting_values tables or sent as it is, so
 * list order and table order must stay the same.
 */
#include "settings/ui/device_stream_config.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <climits>
#include <iterator>

#include "core/language_table.h"
#include "core/text_ids.h"
#include "platform/visible_text.h"
#include "settings/ui/edit_refusal.h"
#include "settings/ui/stream_config_template.h"

using namespace stream_config;

namespace {

// A device reports its channel count in one byte.
constexpr int kMaxChannels = 255;

int ClampChannels(int n) { return std::clamp(n, 0, kMaxChannels); }

QString Str(const LanguageTable& texts, int number) { return QString::fromStdWString(texts.String(number)); }

// The value of the list's selection, or `unchanged` when nothing is selected.
template <std::size_t N>
std::int32_t ValueAt(const QComboBox* list, const setting_values::Choice (&choices)[N], std::int32_t unchanged) {
  // The position indexes the table directly, so entries must be added to the list in table order.
  // Position 0 of the bitrate types is "vbr" and gives 1.
  const int at = list->currentIndex();
  return at >= 0 && static_cast<std::size_t>(at) < N ? choices[at].value : unchanged;
}

std::int32_t FrameRateAt(const QComboBox* list, std::int32_t unchanged) {
  const int at = list->currentIndex();
  // Position 0 gives 100, position 23 gives 2400 and position 24, the full rate, gives 2500.
  return at < 0 ? unchanged : setting_values::FrameRateAtPosition(at);
}

void FillFrameRates(QComboBox* list, const LanguageTable& texts) {
  for (int f = 1; f <= setting_values::kFrameRateSteps; ++f) list->addItem(QString::number(f));
  list->addItem(Str(texts, text_ids::kFullFrameRate));
}

}  // namespace

// Out-of-range counts are clamped, not refused: "300" gives 255, while "-5" and "abc" give 0.
int ChannelCountFromText(const QString& text) { return ClampChannels(LeadingInteger(text)); }

// Reads blanks, an optional sign and then digits, and stops at the first other character: "12abc"
// gives 12, and a text without leading digits gives 0.
std::int32_t LeadingInteger(const QString& text) {
  int i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i].unicode() - u'0');
    // Held at 2147483648, one above INT32_MAX, so a long number cannot overflow and the lowest
    // negative value can still be reached. A positive value at this cap is brought down to
    // INT32_MAX below.
    if (value > static_cast<long long>(INT32_MAX) + 1) value = static_cast<long long>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<std::int32_t>(value);
}

CDeviceStreamConfig::CDeviceStreamConfig(const LanguageTable& texts, int channelCount, QWidget* parent)
    : CTemplateDialog(Window(), nullptr, parent), texts_(texts), channelCount_(ClampChannels(channelCount)) {
  // Runs before the connections are made, so filling and selecting in the lists does not trigger
  // OnBitrateTypeChange; InitDialog calls that itself once the defaults are in.
  InitDialog();
  connect(ControlAs<QPushButton>(kConfirm), &QPushButton::clicked, this, &CDeviceStreamConfig::OnConfirm);
  connect(ControlAs<QPushButton>(kCancel), &QPushButton::clicked, this, &QDialog::reject);
  connect(ControlAs<QComboBox>(kBitrateType), &QComboBox::currentIndexChanged, this,
          &CDeviceStreamConfig::OnBitrateTypeChange);
}

void CDeviceStreamConfig::InitDialog() {
  auto* mainResolution = ControlAs<QComboBox>(kMainResolution);
  for (int number : text_ids::kMainResolutions) mainResolution->addItem(Str(texts_, number));
  for (int id : {kMainCodec, kSubCodec})
    for (const wchar_t* word : kCodecWords) ControlAs<QComboBox>(id)->addItem(QString::fromWCharArray(word));
  FillFrameRates(ControlAs<QComboBox>(kMainFrameRate), texts_);
  const QString channel = Str(texts_, text_ids::kChannel);
  // Channel numbers are padded to two digits: 3 is shown as "03", and 100 stays "100".
  for (int n = 1; n <= channelCount_; ++n)
    ControlAs<QComboBox>(kChannel)->addItem(channel + QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')));
  for (const wchar_t* word : kBitrateTypeWords)
    ControlAs<QComboBox>(kBitrateType)->addItem(QString::fromWCharArray(word));
  for (int number : text_ids::kQualities) ControlAs<QComboBox>(kQuality)->addItem(Str(texts_, number));
  for (int number : text_ids::kSubResolutions) ControlAs<QComboBox>(kSubResolution)->addItem(Str(texts_, number));
  FillFrameRates(ControlAs<QComboBox>(kSubFrameRate), texts_);

  mainResolution->setCurrentIndex(0);
  // The steps take positions 0 to 23, so this index is the entry after them, the full rate.
  ControlAs<QComboBox>(kMainFrameRate)->setCurrentIndex(setting_values::kFrameRateSteps);
  ControlAs<QComboBox>(kBitrateType)->setCurrentIndex(setting_values::kCbrPosition);
  ControlAs<QLineEdit>(kMainBitrate)->setText(QString::number(setting_values::kDefaultMainBitrate));
  ControlAs<QComboBox>(kSubResolution)->setCurrentIndex(0);
  ControlAs<QComboBox>(kSubFrameRate)->setCurrentIndex(setting_values::kFrameRateSteps);
  ControlAs<QLineEdit>(kSubBitrate)->setText(QString::number(setting_values::kDefaultSubBitrate));
  ControlAs<QComboBox>(kMainCodec)->setCurrentIndex(0);
  ControlAs<QComboBox>(kSubCodec)->setCurrentIndex(0);
  // Without channels nothing is selected, and OnConfirm would then store -1 as the channel.
  ControlAs<QComboBox>(kChannel)->setCurrentIndex(channelCount_ > 0 ? 0 : -1);
  ControlAs<QComboBox>(kQuality)->setCurrentIndex(0);

  OnBitrateTypeChange();

  setWindowTitle(QString::fromStdWString(texts_.CtrlText(text_ids::kEncodingCaption)));
  ApplyControlTexts(texts_, text_ids::kEncodingControls);
  ControlAs<QPushButton>(kConfirm)->setDefault(true);
  for (int id : {kMainBitrate, kSubBitrate}) WatchRefusals(ControlAs<QLineEdit>(id), QString());
  // A MAC key and an address take more than one line of the dialog's width.
  ControlAs<QLabel>(kTarget)->setWordWrap(true);

  result_ = StreamEncodeParams{};
}

// Fills the translated text's placeholders in order, the MAC key before the address. Hidden
// characters in either value are spelled out, and a text with no placeholder left is not changed.
void CDeviceStreamConfig::ShowTarget(const std::string& macKey, const std::string& address) {
  QString text = Str(texts_, text_ids::kEncodingTarget);
  for (const std::string& value : {macKey, address}) {
    const qsizetype at = text.indexOf(QStringLiteral("%s"));
    if (at >= 0) text.replace(at, 2, QString::fromStdString(VisibleUtf8(value)));
  }
  SetControlText(kTarget, text);
}

// With VBR the quality controls are shown, otherwise the main bitrate's. Each change puts both
// back to their defaults, so a typed bitrate is lost on switching. The reset matters for
// OnConfirm, which checks the bitrate field even while it is hidden: an invalid entry there would
// block the dialog with a field the operator cannot see.
void CDeviceStreamConfig::OnBitrateTypeChange() {
  const bool vbr = ControlAs<QComboBox>(kBitrateType)->currentIndex() == setting_values::kVbrPosition;
  for (int id : {kMainBitrateLabel, kMainKbpsUnit, kMainBitrate}) Control(id)->setVisible(!vbr);
  for (int id : {kQualityLabel, kQuality}) Control(id)->setVisible(vbr);
  ControlAs<QComboBox>(kQuality)->setCurrentIndex(0);
  ControlAs<QLineEdit>(kMainBitrate)->setText(QString::number(setting_values::kDefaultMainBitrate));
}

void CDeviceStreamConfig::OnConfirm() {
  // The rule sorbeckctl keeps: a bitrate is a whole number of Kbps, never "-5".
  std::int32_t bitrates[2] = {};
  const int fields[2] = {kMainBitrate, kSubBitrate};
  // Both fields are checked before result_ is touched, so a refusal leaves the earlier result
  // whole and the dialog open.
  for (int i = 0; i < 2; ++i) {
    auto* edit = ControlAs<QLineEdit>(fields[i]);
    const std::optional<std::int32_t> kbps = setting_values::BitrateFromText(edit->text().toStdString());
    if (!kbps) {
      // Focus and selection go to the refused field, so typing replaces the wrong entry at once.
      edit->setFocus();
      edit->selectAll();
      ShowRefusal(edit, Str(texts_, text_ids::kBitrateRefused));
      return;
    }
    bitrates[i] = *kbps;
  }
  StreamEncodeParams& r = result_;
  // The channel is stored counting from zero: the entry "01" gives 0.
  r.channel = ControlAs<QComboBox>(kChannel)->currentIndex();
  r.mainResolution = ValueAt(ControlAs<QComboBox>(kMainResolution), setting_values::kMainResolutions, r.mainResolution);
  r.mainFrameRate = FrameRateAt(ControlAs<QComboBox>(kMainFrameRate), r.mainFrameRate);
  r.mainBitrateType = ValueAt(ControlAs<QComboBox>(kBitrateType), setting_values::kBitrateTypes, r.mainBitrateType);
  // With VBR this is the default of 2048 that OnBitrateTypeChange left in the hidden field.
  r.mainBitrate = bitrates[0];
  // For quality and codec the list position is itself the value sent, so no table is consulted;
  // with no selection the earlier value stays.
  if (const int q = ControlAs<QComboBox>(kQuality)->currentIndex(); q >= 0) r.mainQuality = q;
  if (const int c = ControlAs<QComboBox>(kMainCodec)->currentIndex(); c >= 0) r.mainCodec = c;
  r.subResolution = ValueAt(ControlAs<QComboBox>(kSubResolution), setting_values::kSubResolutions, r.subResolution);
  r.subFrameRate = FrameRateAt(ControlAs<QComboBox>(kSubFrameRate), r.subFrameRate);
  // The dialog offers no choice for these two, so the sub stream gets fixed values whatever is
  // selected for the main stream.
  r.subBitrateType = setting_values::kSubBitrateType;
  r.subBitrate = bitrates[1];
  r.subQuality = setting_values::kSubQuality;
  if (const int c = ControlAs<QComboBox>(kSubCodec)->currentIndex(); c >= 0) r.subCodec = c;
  accept();
}
