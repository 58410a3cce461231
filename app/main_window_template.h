#pragma once
// Dialog template 202, the main window: its size, its visible controls and how
// each control follows a resize.
#include "core/dialog_units.h"

namespace main_window {

constexpr int kTemplateId = 202;
constexpr int kWidthUnits = 575;
constexpr int kHeightUnits = 330;
constexpr int kFontPoints = 9;
inline constexpr wchar_t kCaption[] = L"Sorbeck";
constexpr int kIconId = 128;
constexpr int kSpeakerBitmapId = 346;

// Control ids.
constexpr int kUpgrade = 1018, kSyncTime = 1020, kEncoding = 1033, kOsd = 1035, kSetUid = 1048, kDeviceList = 1007,
              kReboot = 1016, kSimpleRestore = 1017, kRefreshList = 1022, kHint = 1029, kSpeaker = 1401,
              kWifiList = 1019, kSdLabel = 1402, kSdInfo = 1038, kRefreshWifi = 1410;

enum class ControlKind { PushButton, BitmapButton, ListView, StaticText };

// How a control follows a resize by (dW, dH).
enum class Anchor {
  Right,         // x + dW
  Stretch,       // w + dW, h + dH
  Bottom,        // y + dH
  BottomRight,   // x + dW, y + dH
  RightStretchV  // x + dW, h + dH
};

struct ControlSpec {
  int id;
  ControlKind kind;
  const wchar_t* text;  // template text
  DlgRect rect;         // dialog units
  Anchor anchor;
};

inline constexpr ControlSpec kControls[] = {
    {kUpgrade, ControlKind::PushButton, L"固件升级", {462, 23, 100, 14}, Anchor::Right},
    {kSyncTime, ControlKind::PushButton, L"同步时间", {462, 38, 100, 14}, Anchor::Right},
    {kEncoding, ControlKind::PushButton, L"编码参数配置", {462, 53, 100, 14}, Anchor::Right},
    {kOsd, ControlKind::PushButton, L"配置OSD", {462, 68, 100, 14}, Anchor::Right},
    {kSetUid, ControlKind::PushButton, L"设置UID", {462, 83, 100, 14}, Anchor::Right},
    {kDeviceList, ControlKind::ListView, L"", {3, 23, 437, 241}, Anchor::Stretch},
    {kReboot, ControlKind::PushButton, L"重启设备", {95, 278, 40, 14}, Anchor::Bottom},
    {kSimpleRestore, ControlKind::PushButton, L"简单恢复", {52, 278, 40, 14}, Anchor::Bottom},
    {kRefreshList, ControlKind::PushButton, L"刷新列表", {9, 278, 40, 14}, Anchor::Bottom},
    {kHint, ControlKind::StaticText, L"右键可选择视频预览，打开浏览器操作！", {16, 309, 124, 8}, Anchor::Bottom},
    {kSpeaker, ControlKind::BitmapButton, L"", {142, 274, 24, 24}, Anchor::Bottom},
    {kWifiList, ControlKind::ListView, L"", {446, 143, 123, 105}, Anchor::RightStretchV},
    {kSdLabel, ControlKind::StaticText, L"SD卡信息:", {196, 282, 35, 8}, Anchor::Bottom},
    {kSdInfo, ControlKind::StaticText, L"0/0 GB", {236, 282, 74, 8}, Anchor::Bottom},
    {kRefreshWifi, ControlKind::PushButton, L"刷新wif列表", {461, 250, 100, 14}, Anchor::BottomRight},
};

// The rectangle of a control whose initial rectangle was `r`, after the client
// area grew by dW and dH (either may be negative; nothing stops overlaps).
inline DlgRect Relayout(const DlgRect& r, Anchor a, int dW, int dH) {
  switch (a) {
    case Anchor::Right: return {r.x + dW, r.y, r.w, r.h};
    case Anchor::Stretch: return {r.x, r.y, r.w + dW, r.h + dH};
    case Anchor::Bottom: return {r.x, r.y + dH, r.w, r.h};
    case Anchor::BottomRight: return {r.x + dW, r.y + dH, r.w, r.h};
    case Anchor::RightStretchV: return {r.x + dW, r.y, r.w, r.h + dH};
  }
  return r;
}

}  // namespace main_window
