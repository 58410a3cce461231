#pragma once
// Dialog template 369, the encoding parameters: size, controls and choice tables.
#include <iterator>
#include <vector>

#include "core/text_ids.h"
#include "settings/setting_values.h"
#include "settings/ui/template_dialog.h"

namespace stream_config {

constexpr int kTemplateId = 369;
constexpr int kWidthUnits = 175;
constexpr int kHeightUnits = 245;  // the template's 224, and two lines for the device it configures
inline constexpr wchar_t kCaption[] = L"编码参数配置";

// Control ids.
constexpr int kChannelLabel = 1116, kChannel = 1113, kMainGroup = 1117, kMainResolutionLabel = 1034,
              kMainResolution = 1053, kMainFrameRateLabel = 1040, kMainFrameRate = 1054, kMainFpsUnit = 1058,
              kMainCodecLabel = 1111, kMainCodec = 1109, kBitrateTypeLabel = 1036, kBitrateType = 1052,
              kMainBitrateLabel = 1041, kMainBitrate = 1060, kMainKbpsUnit = 1059, kQualityLabel = 1043,
              kQuality = 1055, kSubGroup = 1118, kSubResolutionLabel = 1046, kSubResolution = 1069,
              kSubFrameRateLabel = 1050, kSubFrameRate = 1071, kSubFpsUnit = 1076, kSubCodecLabel = 1112,
              kSubCodec = 1110, kSubBitrateLabel = 1062, kSubBitrate = 1065, kSubKbpsUnit = 1079, kConfirm = 1057,
              kCancel = 1056;
// Ours: which device the settings go to, its MAC key and address.
constexpr int kTarget = 1119;

using settings_template::Kind;

// Group boxes first, so they stay behind what they frame.
inline const std::vector<settings_template::ControlSpec>& Controls() {
  static const std::vector<settings_template::ControlSpec> controls = {
      {kMainGroup, Kind::GroupBox, L"主码流", {4, 21, 166, 98}},
      {kSubGroup, Kind::GroupBox, L"子码流", {4, 121, 166, 77}},
      {kChannelLabel, Kind::Label, L"通道", {17, 8, 49, 12}},
      {kChannel, Kind::DropDownList, L"", {73, 8, 70, 12}},
      {kMainResolutionLabel, Kind::Label, L"分辨率：", {17, 31, 49, 12}},
      // Wider than the other lists, into the free end of its row, so "UWXGA(2592*1520)" shows whole.
      {kMainResolution, Kind::DropDownList, L"", {73, 31, 86, 12}},
      {kMainFrameRateLabel, Kind::Label, L"帧率：", {17, 48, 49, 12}},
      {kMainFrameRate, Kind::DropDownList, L"", {73, 48, 70, 12}},
      {kMainFpsUnit, Kind::Label, L"(FPS)", {147, 48, 18, 12}},
      {kMainCodecLabel, Kind::Label, L"视频编码：", {17, 65, 49, 12}},
      {kMainCodec, Kind::DropDownList, L"", {73, 65, 70, 12}},
      {kBitrateTypeLabel, Kind::Label, L"码率类型：", {17, 82, 49, 12}},
      {kBitrateType, Kind::DropDownList, L"", {73, 82, 70, 12}},
      {kMainBitrateLabel, Kind::Label, L"位率：", {17, 99, 49, 12}},
      {kMainBitrate, Kind::Edit, L"", {73, 99, 70, 12}},
      {kMainKbpsUnit, Kind::Label, L"(Kbps)", {147, 99, 22, 12}},
      {kQualityLabel, Kind::Label, L"画质：", {17, 99, 49, 12}},
      {kQuality, Kind::DropDownList, L"", {73, 99, 70, 12}},
      {kSubResolutionLabel, Kind::Label, L"分辨率：", {17, 129, 49, 12}},
      {kSubResolution, Kind::DropDownList, L"", {73, 129, 70, 12}},
      {kSubFrameRateLabel, Kind::Label, L"帧率：", {17, 146, 49, 12}},
      {kSubFrameRate, Kind::DropDownList, L"", {73, 146, 70, 12}},
      {kSubFpsUnit, Kind::Label, L"(FPS)", {147, 146, 18, 12}},
      {kSubCodecLabel, Kind::Label, L"视频编码：", {16, 163, 44, 12}},
      {kSubCodec, Kind::DropDownList, L"", {73, 163, 70, 12}},
      {kSubBitrateLabel, Kind::Label, L"位率：", {17, 180, 49, 12}},
      {kSubBitrate, Kind::Edit, L"", {73, 180, 70, 12}},
      {kSubKbpsUnit, Kind::Label, L"(Kbps)", {147, 180, 22, 12}},
      {kTarget, Kind::Label, L"", {17, 200, 153, 20}},
      {kConfirm, Kind::PushButton, L"确定", {34, 223, 50, 14}},
      {kCancel, Kind::PushButton, L"取消", {90, 223, 50, 14}},
  };
  return controls;
}

inline dialog_template::Template Window() {
  return settings_template::Dialog(kTemplateId, kCaption, kWidthUnits, kHeightUnits, Controls());
}

// What the lists send is in setting_values; their texts are the language texts in
// text_ids (kMainResolutions, kSubResolutions, kQualities, kFullFrameRate, kChannel)
// or the fixed words below, in the same order.
inline constexpr wchar_t kBitrateTypeWords[2][4] = {L"VBR", L"CBR"};
inline constexpr wchar_t kCodecWords[2][5] = {L"H264", L"H265"};

static_assert(std::size(setting_values::kMainResolutions) == std::size(text_ids::kMainResolutions));
static_assert(std::size(setting_values::kSubResolutions) == std::size(text_ids::kSubResolutions));
static_assert(std::size(setting_values::kQualities) == std::size(text_ids::kQualities));
static_assert(std::size(setting_values::kBitrateTypes) == std::size(kBitrateTypeWords));
static_assert(std::size(setting_values::kCodecs) == std::size(kCodecWords));

}  // namespace stream_config
