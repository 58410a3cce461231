#pragma once
// The settings dialogs are built from their templates as every window is; these are
// the conventions the two share.
#include <vector>

#include "core/ui/template_window.h"

namespace settings_template {

using dialog_template::ControlSpec;
using dialog_template::Kind;

// Labels centred in their height; a push button never becomes the default by taking
// the focus; a drop-down list's template height is its closed height; tab order
// along the controls other than labels and group boxes.
inline constexpr dialog_template::Conventions kConventions = {
    dialog_template::LabelAlign::VCenter, dialog_template::LabelText::Auto, dialog_template::ButtonDefault::Never,
    dialog_template::DropDownHeight::Closed, dialog_template::TabOrder::Focusable};
// The templates' font, measured the way the main window measures its own.
constexpr int kFontPoints = 9;

// A settings dialog: a fixed dialog of the templates' font.
inline dialog_template::Template Dialog(int id, const wchar_t* caption, int widthUnits, int heightUnits,
                                        const std::vector<ControlSpec>& controls) {
  return {id,
          caption,
          widthUnits,
          heightUnits,
          kFontPoints,
          dialog_template::Frame::Dialog,
          dialog_template::Sizing::Fixed,
          kConventions,
          controls};
}

}  // namespace settings_template

// Both dialogs' base, found again by their numbers (Control, ControlAs).
using CTemplateDialog = CTemplateWindow;
