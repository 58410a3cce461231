#pragma once
// Dialog template 202, the main window: its size, its visible controls and how
// each control follows a resize.
#include "core/dialog_template.h"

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

using dialog_template::Anchor;
using dialog_template::ControlSpec;
using ControlKind = dialog_template::Kind;
using dialog_template::Relayout;

// The device and Wi-Fi lists are the window's own list views.
inline constexpr ControlSpec kControls[] = {
    {kUpgrade, ControlKind::PushButton, L"固件升级", {462, 23, 100, 14}, Anchor::Right},
    {kSyncTime, ControlKind::PushButton, L"同步时间", {462, 38, 100, 14}, Anchor::Right},
    {kEncoding, ControlKind::PushButton, L"编码参数配置", {462, 53, 100, 14}, Anchor::Right},
    {kOsd, ControlKind::PushButton, L"配置OSD", {462, 68, 100, 14}, Anchor::Right},
    {kSetUid, ControlKind::PushButton, L"设置UID", {462, 83, 100, 14}, Anchor::Right},
    {kDeviceList, ControlKind::Custom, L"", {3, 23, 437, 241}, Anchor::Stretch},
    {kReboot, ControlKind::PushButton, L"重启设备", {95, 278, 40, 14}, Anchor::Bottom},
    {kSimpleRestore, ControlKind::PushButton, L"简单恢复", {52, 278, 40, 14}, Anchor::Bottom},
    {kRefreshList, ControlKind::PushButton, L"刷新列表", {9, 278, 40, 14}, Anchor::Bottom},
    {kHint, ControlKind::Label, L"右键可选择视频预览，打开浏览器操作！", {16, 309, 124, 8}, Anchor::Bottom},
    {kSpeaker, ControlKind::BitmapButton, L"", {142, 274, 24, 24}, Anchor::Bottom},
    {kWifiList, ControlKind::Custom, L"", {446, 143, 123, 105}, Anchor::RightStretchV},
    {kSdLabel, ControlKind::Label, L"SD卡信息:", {196, 282, 35, 8}, Anchor::Bottom},
    {kSdInfo, ControlKind::Label, L"0/0 GB", {236, 282, 74, 8}, Anchor::Bottom},
    {kRefreshWifi, ControlKind::PushButton, L"刷新wif列表", {461, 250, 100, 14}, Anchor::BottomRight},
};

// Labels at the top of their rectangles and never read as markup (they show language
// texts); tab order along every control of the table.
inline constexpr dialog_template::Template kTemplate = {
    kTemplateId,
    kCaption,
    kWidthUnits,
    kHeightUnits,
    kFontPoints,
    dialog_template::Frame::MainWindow,
    dialog_template::Sizing::Resizable,
    {dialog_template::LabelAlign::Top, dialog_template::LabelText::Plain, dialog_template::ButtonDefault::Auto,
     dialog_template::DropDownHeight::Closed, dialog_template::TabOrder::Table},
    kControls,
};

}  // namespace main_window
