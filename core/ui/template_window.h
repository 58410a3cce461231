#pragma once
// A window built from its template (core/dialog_template.h): the controls made in
// table order and placed in dialog units of the window's own font, found again by
// their numbers, moved by their anchors when the window is resized, and given the
// language's texts.
#include <QDialog>
#include <QRect>
#include <QSize>
#include <QString>
#include <functional>
#include <map>

#include "core/dialog_template.h"
#include "core/dialog_units.h"
#include "core/language_table.h"

class CTemplateWindow : public QDialog {
  Q_OBJECT

 public:
  // Makes a Kind::Custom control as a child of `parent`; the window names and places
  // it. Called from the constructor, before the derived window's members exist.
  using CustomControl = std::function<QWidget*(const dialog_template::ControlSpec&, QWidget* parent)>;

  // `window` is copied; its control table must outlive the window.
  CTemplateWindow(const dialog_template::Template& window, const CustomControl& custom, QWidget* parent);

  // The control with that number, or null.
  QWidget* Control(int id) const;
  template <typename T>
  T* ControlAs(int id) const {
    return qobject_cast<T*>(Control(id));
  }
  DialogBaseUnits BaseUnits() const { return units_; }

 protected:
  // The text of a label, group box or button; other controls keep theirs.
  void SetControlText(int id, const QString& text);
  // Each control of `ids` gets the language's text of its own number.
  template <typename Ids>
  void ApplyControlTexts(const LanguageTable& texts, const Ids& ids) {
    for (int id : ids) SetControlText(id, QString::fromStdWString(texts.CtrlText(id)));
  }

  // Records the client area and every control's rectangle; from then on a resize
  // moves each control from there by its anchor, then repaints the whole window.
  // Before it, a resize moves nothing.
  void BindLayout();
  void resizeEvent(QResizeEvent* event) override;

 private:
  dialog_template::Template window_;
  DialogBaseUnits units_;
  std::map<int, QWidget*> controls_;
  bool bound_ = false;
  QSize boundClient_;
  std::map<int, QRect> boundRects_;
};
