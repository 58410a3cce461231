#pragma once
// The encoding parameters of one channel of one device (template 369). It always
// opens with fixed defaults; what the device runs now is not read.
#include <QString>
#include <string>

#include "command/command_client.h"
#include "settings/ui/template_dialog.h"

class LanguageTable;

class CDeviceStreamConfig : public CTemplateDialog {
  Q_OBJECT

 public:
  // `channelCount` entries make the channel list; 0 leaves it empty.
  CDeviceStreamConfig(const LanguageTable& texts, int channelCount, QWidget* parent = nullptr);

  // Shows the device the settings go to, so the operator sees it before pressing OK.
  void ShowTarget(const std::string& macKey, const std::string& address);

  // The thirteen values read on confirm; all 0 until then. A bitrate field that holds
  // no bitrate (setting_values::BitrateFromText) keeps the dialog open and says so.
  const StreamEncodeParams& Result() const { return result_; }
  int ChannelCount() const { return channelCount_; }

 private slots:
  void OnConfirm();
  void OnBitrateTypeChange();

 private:
  void InitDialog();

  const LanguageTable& texts_;
  int channelCount_;
  StreamEncodeParams result_;
};

// The channel count of a device's list row: the number its text starts with, kept
// within the one byte a device reports it in.
int ChannelCountFromText(const QString& text);
// The decimal number at the start of `text` after blanks and a sign, as a 32-bit
// value held at its limits; 0 when there is none.
std::int32_t LeadingInteger(const QString& text);
