#pragma once
// A window as data, the way the desktop's dialog templates hold one: its size in
// dialog units, font and frame, and its controls with their numbers, kinds, texts,
// places and how each follows a resize. CTemplateWindow (core/ui/template_window.h)
// builds the window; the tables themselves need no widgets.
#include <cstddef>
#include <vector>

#include "core/dialog_units.h"

namespace dialog_template {

enum class Kind {
  Label,
  GroupBox,
  DropDownList,
  Edit,
  CheckBox,
  PushButton,
  BitmapButton,  // a push button that shows a picture and no text
  Custom,        // a widget of the window's own, made by its factory
};

// How a control follows a resize by (dW, dH).
enum class Anchor {
  None,          // keeps its place
  Right,         // x + dW
  Stretch,       // w + dW, h + dH
  Bottom,        // y + dH
  BottomRight,   // x + dW, y + dH
  RightStretchV  // x + dW, h + dH
};

struct ControlSpec {
  int id;
  Kind kind;
  const wchar_t* text;  // template text; a language text may replace it
  DlgRect rect;         // dialog units
  Anchor anchor = Anchor::None;
};

// The controls of a template in creation order, so a group box listed first stays
// behind what it frames. A view: the array or vector outlives it.
class ControlTable {
 public:
  template <std::size_t N>
  constexpr ControlTable(const ControlSpec (&controls)[N]) : begin_(controls), end_(controls + N) {}
  ControlTable(const std::vector<ControlSpec>& controls)
      : begin_(controls.data()), end_(controls.data() + controls.size()) {}
  constexpr const ControlSpec* begin() const { return begin_; }
  constexpr const ControlSpec* end() const { return end_; }

 private:
  const ControlSpec* begin_;
  const ControlSpec* end_;
};

// A dialog has a caption, a system menu and a close box; the main window is a
// top-level window that also has minimise and maximise boxes.
enum class Frame { Dialog, MainWindow };
// A resizable window starts at its template size; controls follow their anchors
// once the window has bound its layout.
enum class Sizing { Fixed, Resizable };

// Where the windows have differed from each other; each keeps its own look.
enum class LabelAlign { Top, VCenter };    // the text's place in a label's height
enum class LabelText { Auto, Plain };      // Plain: a text is never read as markup
enum class ButtonDefault { Auto, Never };  // Auto: a push button with the focus is the default one
// What a drop-down list's template height measures: the closed list, or the list
// open (the closed list then takes the style's height).
enum class DropDownHeight { Closed, Open };
// Creation: the toolkit's order of creation. Table: set along every control.
// Focusable: set along the controls other than labels and group boxes.
enum class TabOrder { Creation, Table, Focusable };

struct Conventions {
  LabelAlign labelAlign;
  LabelText labelText;
  ButtonDefault buttons;
  DropDownHeight dropDownHeight;
  TabOrder tabOrder;
};

struct Template {
  int id;
  const wchar_t* caption;
  int widthUnits, heightUnits;
  int fontPoints;
  Frame frame;
  Sizing sizing;
  Conventions conventions;
  ControlTable controls;
};

// The rectangle of a control whose initial rectangle was `r`, after the client area
// grew by dW and dH (either may be negative; nothing stops overlaps). Any unit, as
// long as all four are in the same one.
inline DlgRect Relayout(const DlgRect& r, Anchor a, int dW, int dH) {
  switch (a) {
    case Anchor::None: return r;
    case Anchor::Right: return {r.x + dW, r.y, r.w, r.h};
    case Anchor::Stretch: return {r.x, r.y, r.w + dW, r.h + dH};
    case Anchor::Bottom: return {r.x, r.y + dH, r.w, r.h};
    case Anchor::BottomRight: return {r.x + dW, r.y + dH, r.w, r.h};
    case Anchor::RightStretchV: return {r.x + dW, r.y, r.w, r.h + dH};
  }
  return r;
}

}  // namespace dialog_template
