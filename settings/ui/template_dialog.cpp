/*
 * Builds a fixed-size dialog from a list of control records and finds the controls again by
 * number. The constructor sets the font, derives the dialog units from it, then creates, places
 * and registers one widget per record in controls_. Control looks widgets up there, and
 * SetControlText relies on it to replace their texts. The refusal functions work apart from the
 * dialog and keep their state in properties of the edit.
 */
#include "settings/ui/template_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolTip>

#include "core/ui/dialog_font.h"

namespace {

// The templates' font, measured the way the main window measures its own.
constexpr int kFontPoints = 9;

constexpr char kRefused[] = "sorbeckRefused";
constexpr char kStandingTip[] = "sorbeckStandingTip";

}  // namespace

void WatchRefusals(QLineEdit* edit, const QString& standing) {
  edit->setProperty(kStandingTip, standing);
  edit->setToolTip(standing);
  // The edit is also the connection's context object, so the handler goes away with it and never
  // runs on a deleted edit.
  QObject::connect(edit, &QLineEdit::textEdited, edit, [edit] {
    if (!RefusalShown(edit)) return;
    edit->setProperty(kRefused, false);
    edit->setStyleSheet(QString());
    edit->setToolTip(edit->property(kStandingTip).toString());
  });
}

void ShowRefusal(QLineEdit* edit, const QString& why) {
  edit->setProperty(kRefused, true);
  edit->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid #d00000; }"));
  edit->setToolTip(why);
  // A tool tip by itself waits for the mouse to hover, so the reason is also shown at once, from
  // the edit's lower left corner.
  QToolTip::showText(edit->mapToGlobal(QPoint(0, edit->height())), why, edit);
}

bool RefusalShown(const QLineEdit* edit) { return edit->property(kRefused).toBool(); }

CTemplateDialog::CTemplateDialog(const wchar_t* caption, int widthUnits, int heightUnits,
                                 const std::vector<settings_template::ControlSpec>& controls, QWidget* parent)
    : QDialog(parent) {
  using settings_template::Kind;
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  QFont f = font();
  f.setPointSize(kFontPoints);
  setFont(f);
  // Must follow setFont: the units come from the font in use, and both the dialog's size and each
  // control's place are computed from them.
  units_ = BaseUnitsOf(font());
  setWindowTitle(QString::fromWCharArray(caption));
  setFixedSize(DlgToPixelsX(widthUnits, units_), DlgToPixelsY(heightUnits, units_));

  QWidget* prev = nullptr;
  // All the widgets are direct children of the dialog, group boxes included, so every rectangle is
  // relative to the dialog. Later siblings stack above earlier ones, so a group box has to come
  // before the controls it frames.
  for (const settings_template::ControlSpec& c : controls) {
    const QString text = QString::fromWCharArray(c.text);
    QWidget* w = nullptr;
    switch (c.kind) {
      case Kind::Label: {
        auto* label = new QLabel(text, this);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        w = label;
        break;
      }
      case Kind::GroupBox: {
        // The title sits on the frame line, so the template's first row below it
        // keeps clear of the frame.
        auto* group = new QGroupBox(text, this);
        group->setStyleSheet(
            QStringLiteral("QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 0.5em; }"
                           "QGroupBox::title { subcontrol-origin: margin; left: 6px; padding: 0 2px; }"));
        w = group;
        break;
      }
      // A list starts empty and the record's text is not used for it.
      case Kind::DropDownList: w = new QComboBox(this); break;
      case Kind::Edit: w = new QLineEdit(text, this); break;
      case Kind::CheckBox: w = new QCheckBox(text, this); break;
      case Kind::PushButton: {
        auto* button = new QPushButton(text, this);
        // Push buttons inside a QDialog are auto-default unless told otherwise, and would then
        // take over Enter when focused.
        button->setAutoDefault(false);
        w = button;
        break;
      }
    }
    w->setObjectName(QString::number(c.id));
    const DlgRect r = MapDialogRect(c.rect, units_);
    w->setGeometry(r.x, r.y, r.w, r.h);
    // Ids must be distinct within a template: a repeated one would replace the earlier entry,
    // leaving that widget visible but out of Control's reach.
    controls_[c.id] = w;
    // Tab order follows the template, as on the desktop the templates come from.
    if (c.kind != Kind::Label && c.kind != Kind::GroupBox) {
      // Each focusable control is chained to the one before it, and the first has none to follow.
      if (prev) setTabOrder(prev, w);
      prev = w;
    }
  }
}

QWidget* CTemplateDialog::Control(int id) const {
  const auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

// An unknown id gives a null widget, which every cast passes on as null, so nothing happens. The
// last cast covers push buttons and check boxes alike through their common base. Edits and lists
// match no branch and keep their content.
void CTemplateDialog::SetControlText(int id, const QString& text) {
  QWidget* w = Control(id);
  if (auto* label = qobject_cast<QLabel*>(w)) label->setText(text);
  else if (auto* group = qobject_cast<QGroupBox*>(w)) group->setTitle(text);
  else if (auto* button = qobject_cast<QAbstractButton*>(w)) button->setText(text);
}
