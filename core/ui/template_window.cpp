/*
 * Turns a template's control table into live Qt widgets and keeps them in place as the window is
 * resized. The constructor sets the font first, takes the base units from it, then makes, names,
 * places and chains the controls in table order. The map from number to widget filled there serves
 * Control, SetControlText and BindLayout. Once BindLayout has stored the starting geometry,
 * resizeEvent works out every position from that geometry and the template's anchors.
 */
#include "core/ui/template_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "core/ui/dialog_font.h"

using namespace dialog_template;

namespace {

// Returns null for a Custom control when no factory was given or the factory made none; the
// constructor then skips that entry. The parent owns what is made.
QWidget* MakeControl(const ControlSpec& c, const Conventions& conventions, const CTemplateWindow::CustomControl& custom,
                     QWidget* parent) {
  const QString text = QString::fromWCharArray(c.text);
  switch (c.kind) {
    case Kind::Label: {
      auto* label = new QLabel(text, parent);
      label->setAlignment(Qt::AlignLeft |
                          (conventions.labelAlign == LabelAlign::Top ? Qt::AlignTop : Qt::AlignVCenter));
      // A QLabel otherwise detects rich text by itself, and a text that looks like markup would be
      // rendered instead of shown as written.
      if (conventions.labelText == LabelText::Plain) label->setTextFormat(Qt::PlainText);
      return label;
    }
    case Kind::GroupBox: {
      // The title sits on the frame line, so the template's first row below it keeps
      // clear of the frame.
      auto* group = new QGroupBox(text, parent);
      group->setStyleSheet(
          QStringLiteral("QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 0.5em; }"
                         "QGroupBox::title { subcontrol-origin: margin; left: 6px; padding: 0 2px; }"));
      return group;
    }
    case Kind::DropDownList: return new QComboBox(parent);
    case Kind::Edit: return new QLineEdit(text, parent);
    case Kind::CheckBox: return new QCheckBox(text, parent);
    case Kind::PushButton:
    case Kind::BitmapButton: {
      // A bitmap button is made without the template's text.
      auto* button = c.kind == Kind::PushButton ? new QPushButton(text, parent) : new QPushButton(parent);
      // Push buttons in a QDialog are auto-default, so Enter could press one that the user never
      // chose.
      if (conventions.buttons == ButtonDefault::Never) button->setAutoDefault(false);
      return button;
    }
    case Kind::Custom: return custom ? custom(c, parent) : nullptr;
  }
  return nullptr;
}

}  // namespace

CTemplateWindow::CTemplateWindow(const Template& window, const CustomControl& custom, QWidget* parent)
    : QDialog(parent), window_(window) {
  if (window.frame == Frame::MainWindow)
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
  else setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setObjectName(QString::number(window.id));
  QFont f = font();
  f.setPointSize(window.fontPoints);
  setFont(f);
  // Must follow setFont: all sizes and positions below are scaled by these units.
  units_ = BaseUnitsOf(font());
  setWindowTitle(QString::fromWCharArray(window.caption));
  const int w = DlgToPixelsX(window.widthUnits, units_), h = DlgToPixelsY(window.heightUnits, units_);
  if (window.sizing == Sizing::Fixed) setFixedSize(w, h);
  else resize(w, h);

  const Conventions& conventions = window.conventions;
  QWidget* prev = nullptr;
  for (const ControlSpec& c : window.controls) {
    QWidget* control = MakeControl(c, conventions, custom, this);
    // A skipped entry gets no place in the map or the tab order, so Control returns null for its
    // number.
    if (!control) continue;
    control->setObjectName(QString::number(c.id));
    const DlgRect r = MapDialogRect(c.rect, units_);
    // With the Open convention the template's height is not used for a drop-down list; the combo
    // box gets its own preferred height instead.
    const bool open = c.kind == Kind::DropDownList && conventions.dropDownHeight == DropDownHeight::Open;
    control->setGeometry(r.x, r.y, r.w, open ? control->sizeHint().height() : r.h);
    controls_[c.id] = control;
    // Table chains every control, Focusable leaves out labels and group boxes, and any other value
    // keeps Qt's own order.
    const bool inOrder = conventions.tabOrder == TabOrder::Table || (conventions.tabOrder == TabOrder::Focusable &&
                                                                     c.kind != Kind::Label && c.kind != Kind::GroupBox);
    if (inOrder) {
      if (prev) setTabOrder(prev, control);
      prev = control;
    }
  }
}

QWidget* CTemplateWindow::Control(int id) const {
  const auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void CTemplateWindow::SetControlText(int id, const QString& text) {
  QWidget* w = Control(id);
  // A null from Control fails all three casts, so an unknown number is ignored, as is an edit
  // field or a combo box.
  if (auto* label = qobject_cast<QLabel*>(w)) label->setText(text);
  else if (auto* group = qobject_cast<QGroupBox*>(w)) group->setTitle(text);
  else if (auto* button = qobject_cast<QAbstractButton*>(w)) button->setText(text);
}

void CTemplateWindow::BindLayout() {
  boundClient_ = size();
  for (const auto& [id, w] : controls_) boundRects_[id] = w->geometry();
  bound_ = true;
}

void CTemplateWindow::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // Setting the size in the constructor can already lead here, before there are rectangles to move
  // from.
  if (!bound_) return;
  // Measured from the bound size, not the previous one, so rounding cannot add up over many
  // resizes: bound at 400 wide, a window now 460 wide gives 60, whatever widths came between.
  const int dW = width() - boundClient_.width();
  const int dH = height() - boundClient_.height();
  for (const ControlSpec& c : window_.controls) {
    const auto it = boundRects_.find(c.id);
    if (it == boundRects_.end()) continue;
    const QRect& r = it->second;
    const DlgRect moved = Relayout({r.x(), r.y(), r.width(), r.height()}, c.anchor, dW, dH);
    // at() finds the control because boundRects_ was filled from controls_.
    controls_.at(c.id)->setGeometry(moved.x, moved.y, moved.w, moved.h);
  }
  update();
}
