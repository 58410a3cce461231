#pragma once
// The value tables of the encoding and OSD commands, once for the two dialogs and
// sorbeckctl: what each choice sends, in the dialogs' list order, with the word the
// command line takes for it. Free of widgets.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace setting_values {

struct Choice {
  const char* word;  // the command line's name of the choice
  int value;         // what the document carries
};

// Resolution codes, in list order (their texts: text_ids::kMainResolutions, kSubResolutions).
inline constexpr Choice kMainResolutions[] = {{"720p", 6}, {"960p", 3}, {"1080p", 7}, {"qxga", 9}, {"uwxga", 12}};
inline constexpr Choice kSubResolutions[] = {{"cif", 0}, {"d1", 1}, {"640x360", 10}, {"qvga", 11}, {"vga", 8}};
// Bitrate types, in list order; the dialog shows the words in capitals.
inline constexpr Choice kBitrateTypes[] = {{"vbr", 1}, {"cbr", 0}};
constexpr int kVbrPosition = 0, kCbrPosition = 1;
// Qualities: value = position (texts: text_ids::kQualities); only with VBR.
inline constexpr Choice kQualities[] = {{"highest", 0}, {"high", 1},  {"medium", 2},
                                        {"low", 3},     {"lower", 4}, {"lowest", 5}};
// Codecs: value = position; the dialog shows "H264", "H265".
inline constexpr Choice kCodecs[] = {{"h264", 0}, {"h265", 1}};

// Frame rates: steps "1" to "24" send 100 to 2400 (hundredths of a frame per second),
// then the full rate (全帧率, text_ids::kFullFrameRate) sends 2500.
constexpr int kFrameRateSteps = 24;
constexpr int kFullFrameRate = 2500;
constexpr int FrameRateAtPosition(int position) {
  return position < kFrameRateSteps ? (position + 1) * 100 : kFullFrameRate;
}

// The sub stream has no bitrate type or quality of its own: constant rate, level 0.
constexpr int kSubBitrateType = 0;
constexpr int kSubQuality = 0;
constexpr int kDefaultMainBitrate = 2048;  // Kbps
constexpr int kDefaultSubBitrate = 256;
// A bitrate as the dialog and sorbeckctl both take it: a whole number of Kbps from 0 to
// the largest the document's 32-bit field holds, written in decimal digits (blanks
// around them allowed). Anything else ("-5", "512kbps", "1e3", "") is no bitrate.
constexpr long long kMaxBitrate = 2147483647;
std::optional<std::int32_t> BitrateFromText(std::string_view text);

// OSD positions are points on a 704 x 576 picture, sent as fractions of it.
constexpr float kPictureWidth = 704.0f, kPictureHeight = 576.0f;
struct PresetPoint {
  const char* word;
  float x, y;
};
// In list order after the custom position (list position 0, which takes X and Y).
constexpr int kCustomPosition = 0;
inline constexpr PresetPoint kPresetPoints[] = {
    {"topleft", 0, 0}, {"topright", 703, 0}, {"bottomright", 703, 575}, {"bottomleft", 0, 575}, {"center", 352, 287}};
constexpr int kTopLeftPosition = 1, kTopRightPosition = 2;  // list positions

// An overlay name holds at most 21 UTF-16 units (22 with the terminator). A longer one
// is refused, never cut: a cut name could end halfway through what the operator meant.
constexpr std::size_t kMaxNameUnits = 21;
// Copies `name` with its terminator; false (and `out` untouched) when it is too long.
bool CopyOsdName(const std::u16string& name, char16_t (&out)[22]);

// Time formats, in list order (texts: text_ids::kTimeFormats). The OSD document has no
// place for the format: the devices show the time in a format of their own.
inline constexpr Choice kTimeFormats[] = {{"YYYYMMDDWhhmmss", 0}, {"YYYYMMDDhhmmss", 1},  {"MMDDYYYYWhhmmss", 2},
                                          {"MMDDYYYYhhmmss", 3},  {"DDMMYYYYWhhmmss", 4}, {"DDMMYYYYhhmmss", 5}};

}  // namespace setting_values
