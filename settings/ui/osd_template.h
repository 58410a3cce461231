#pragma once
// Dialog template 368, the on-screen display: the time overlay's group, six text
// overlays laid out alike in two columns, and the preset positions.
#include <iterator>
#include <vector>

#include "core/text_ids.h"
#include "settings/setting_values.h"
#include "settings/ui/template_dialog.h"

namespace osd_config {

constexpr int kTemplateId = 368;
constexpr int kWidthUnits = 427;
constexpr int kHeightUnits = 356;
inline constexpr wchar_t kCaption[] = L"OSD";
constexpr int kOverlays = 6;

// Time overlay.
constexpr int kTimeGroup = 1209, kTimeShownLabel = 1208, kTimeShown = 1202, kTimeFormatLabel = 1210, kTimeFormat = 1201,
              kTimePositionLabel = 1207, kTimePosition = 1200, kTimeXLabel = 1205, kTimeYLabel = 1206, kTimeX = 1203,
              kTimeY = 1204;
constexpr int kConfirm = 1057, kCancel = 1056;

// Text overlay n (1 to 6): each kind of control numbered from its base.
constexpr int GroupId(int n) { return 1150 + n; }
constexpr int SwitchId(int n) { return 1089 + n; }
constexpr int NameLabelId(int n) { return 1062 + n; }
constexpr int NameId(int n) { return 1069 + n; }
constexpr int PositionLabelId(int n) { return 1139 + n; }
constexpr int PositionId(int n) { return 1079 + n; }
constexpr int XLabelId(int n) { return 1119 + n; }
constexpr int YLabelId(int n) { return 1129 + n; }
constexpr int XId(int n) { return 1099 + n; }
constexpr int YId(int n) { return 1109 + n; }

// Where each overlay's group box stands; everything inside keeps its place
// relative to the box.
inline constexpr int kGroupOrigins[kOverlays][2] = {{14, 97}, {218, 97}, {14, 162}, {218, 162}, {14, 229}, {218, 229}};
constexpr int kGroupWidth = 202, kGroupHeight = 63;

// The position lists hold the custom position, then setting_values::kPresetPoints;
// their texts are text_ids::kOsdPositions.
static_assert(std::size(setting_values::kPresetPoints) + 1 == std::size(text_ids::kOsdPositions));

inline const std::vector<settings_template::ControlSpec>& Controls() {
  using settings_template::Kind;
  static const std::vector<settings_template::ControlSpec> controls = [] {
    std::vector<settings_template::ControlSpec> c = {
        {kTimeGroup, Kind::GroupBox, L"时间", {7, 14, 413, 70}},
    };
    for (int n = 1; n <= kOverlays; ++n)
      c.push_back({GroupId(n),
                   Kind::GroupBox,
                   L"",
                   {kGroupOrigins[n - 1][0], kGroupOrigins[n - 1][1], kGroupWidth, kGroupHeight}});
    const std::vector<settings_template::ControlSpec> time = {
        {kTimeShownLabel, Kind::Label, L"显示时间：", {17, 28, 49, 8}},
        {kTimeShown, Kind::CheckBox, L"", {76, 26, 73, 12}},
        {kTimeFormatLabel, Kind::Label, L"格式：", {17, 46, 49, 8}},
        // Wide enough for "YYYYMMDDWhhmmss"; the time's X and Y labels and edits stand
        // 20 units further right than they first did to leave it room.
        {kTimeFormat, Kind::DropDownList, L"", {76, 44, 92, 12}},
        {kTimePositionLabel, Kind::Label, L"坐标：", {17, 63, 49, 12}},
        {kTimePosition, Kind::DropDownList, L"", {76, 63, 73, 12}},
        {kTimeXLabel, Kind::Label, L"X", {184, 50, 8, 8}},
        {kTimeYLabel, Kind::Label, L"Y", {210, 50, 8, 8}},
        {kTimeX, Kind::Edit, L"", {177, 63, 23, 14}},
        {kTimeY, Kind::Edit, L"", {201, 63, 23, 14}},
    };
    c.insert(c.end(), time.begin(), time.end());
    for (int n = 1; n <= kOverlays; ++n) {
      const int x = kGroupOrigins[n - 1][0];
      const int y = kGroupOrigins[n - 1][1];
      const std::vector<settings_template::ControlSpec> overlay = {
          {SwitchId(n), Kind::CheckBox, L"", {x + 60, y + 7, 73, 12}},
          {NameLabelId(n), Kind::Label, L"摄像机名称：", {x + 8, y + 26, 51, 8}},
          {NameId(n), Kind::Edit, L"", {x + 60, y + 24, 73, 12}},
          {PositionLabelId(n), Kind::Label, L"坐标：", {x + 8, y + 45, 51, 8}},
          {PositionId(n), Kind::DropDownList, L"", {x + 60, y + 43, 73, 12}},
          {XLabelId(n), Kind::Label, L"X", {x + 148, y + 31, 8, 8}},
          {YLabelId(n), Kind::Label, L"Y", {x + 172, y + 31, 8, 8}},
          {XId(n), Kind::Edit, L"", {x + 141, y + 44, 23, 14}},
          {YId(n), Kind::Edit, L"", {x + 165, y + 44, 23, 14}},
      };
      c.insert(c.end(), overlay.begin(), overlay.end());
    }
    c.push_back({kConfirm, Kind::PushButton, L"确认", {152, 328, 50, 14}});
    c.push_back({kCancel, Kind::PushButton, L"取消", {226, 328, 50, 14}});
    return c;
  }();
  return controls;
}

inline dialog_template::Template Window() {
  return settings_template::Dialog(kTemplateId, kCaption, kWidthUnits, kHeightUnits, Controls());
}

}  // namespace osd_config
