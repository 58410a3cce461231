#pragma once
// A modal settings dialog built from a template: controls placed in dialog units of
// the dialog's own font, found again by their numbers.
#include <QDialog>
#include <map>
#include <vector>

#include "core/dialog_units.h"

class LanguageTable;

namespace settings_template {

enum class Kind { Label, GroupBox, DropDownList, Edit, CheckBox, PushButton };

struct ControlSpec {
  int id;
  Kind kind;
  const wchar_t* text;  // template text; a language text may replace it
  DlgRect rect;         // dialog units; a drop-down list's height is its closed height
};

}  // namespace settings_template

class QLineEdit;

// An edit that refused what it was given says why: a red frame, and the reason as its
// tool tip, shown beside it at once. The mark goes with the next edit, and the tool tip
// back to `standing` (WatchRefusals, once per edit).
void WatchRefusals(QLineEdit* edit, const QString& standing);
void ShowRefusal(QLineEdit* edit, const QString& why);
bool RefusalShown(const QLineEdit* edit);

class CTemplateDialog : public QDialog {
  Q_OBJECT

 public:
  // Creates the controls of `controls` in their order, so group boxes listed first
  // stay behind the controls they frame.
  CTemplateDialog(const wchar_t* caption, int widthUnits, int heightUnits,
                  const std::vector<settings_template::ControlSpec>& controls, QWidget* parent);

  QWidget* Control(int id) const;
  template <typename T>
  T* ControlAs(int id) const {
    return qobject_cast<T*>(Control(id));
  }
  DialogBaseUnits BaseUnits() const { return units_; }

 protected:
  // The text of a label, group box, check box or push button.
  void SetControlText(int id, const QString& text);

 private:
  DialogBaseUnits units_;
  std::map<int, QWidget*> controls_;
};
