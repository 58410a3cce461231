#pragma once
// The on-screen display of the selected devices (template 368): six text overlays
// and the time overlay. It always opens with fixed defaults; what the devices show
// now is not read.
#include <QString>

#include "command/command_client.h"
#include "settings/ui/template_dialog.h"

class LanguageTable;

class CPictureOSDCfgDLg : public CTemplateDialog {
  Q_OBJECT

 public:
  explicit CPictureOSDCfgDLg(const LanguageTable& texts, QWidget* parent = nullptr);

  // The overlays read on confirm; all zero until then.
  const OsdParams& Result() const { return result_; }

 private slots:
  void OnConfirm();
  void ShowTextCoordinates();
  void ShowTimeCoordinates();

 private:
  void InitDialog();
  // X and Y of the list's position: its preset point, or for the custom position the
  // numbers in the two edits; each divided by the picture's size.
  void ReadPosition(int listId, int xId, int yId, float* x, float* y) const;

  const LanguageTable& texts_;
  OsdParams result_;
};

// The number `text` starts with after blanks, decimal with a fraction and an
// exponent allowed; 0 when it starts with none or is not finite.
float LeadingReal(const QString& text);
