#include "ctl/params.h"

#include <QString>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

using Choices = std::vector<std::pair<std::string, int>>;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Choices MakeFrameRates() {
  Choices c;
  for (int f = 1; f <= 24; ++f) c.emplace_back(std::to_string(f), f * 100);
  c.emplace_back("full", 2500);
  c.emplace_back("25", 2500);
  return c;
}

}  // namespace

const Choices& MainResolutionChoices() {
  static const Choices c = {{"720p", 6}, {"960p", 3}, {"1080p", 7}, {"qxga", 9}, {"uwxga", 12}};
  return c;
}
const Choices& SubResolutionChoices() {
  static const Choices c = {{"cif", 0}, {"d1", 1}, {"640x360", 10}, {"qvga", 11}, {"vga", 8}};
  return c;
}
const Choices& FrameRateChoices() {
  static const Choices c = MakeFrameRates();
  return c;
}
const Choices& BitrateTypeChoices() {
  static const Choices c = {{"vbr", 1}, {"cbr", 0}};
  return c;
}
const Choices& QualityChoices() {
  static const Choices c = {{"highest", 0}, {"high", 1}, {"medium", 2}, {"low", 3}, {"lower", 4}, {"lowest", 5}};
  return c;
}
const Choices& CodecChoices() {
  static const Choices c = {{"h264", 0}, {"h265", 1}};
  return c;
}
const Choices& TimeFormatChoices() {
  static const Choices c = {{"YYYYMMDDWhhmmss", 0}, {"YYYYMMDDhhmmss", 1},  {"MMDDYYYYWhhmmss", 2},
                            {"MMDDYYYYhhmmss", 3},  {"DDMMYYYYWhhmmss", 4}, {"DDMMYYYYhhmmss", 5}};
  return c;
}

std::optional<int> LookUpChoice(const Choices& choices, const std::string& word, bool valueAsNumber) {
  const std::string w = Lower(word);
  for (const auto& [name, value] : choices)
    if (Lower(name) == w || (valueAsNumber && std::to_string(value) == word)) return value;
  return std::nullopt;
}

std::string ChoiceWords(const Choices& choices) {
  std::string out;
  for (const auto& [name, value] : choices) {
    (void)value;
    out += (out.empty() ? "" : ", ") + name;
  }
  return out;
}

bool ToStreamEncodeParams(const EncodeOptions& o, StreamEncodeParams* out, std::string* error) {
  StreamEncodeParams p;
  auto pick = [&](const Choices& c, const std::string& word, const char* what, std::int32_t* field,
                  bool valueAsNumber = false) {
    if (auto v = LookUpChoice(c, word, valueAsNumber)) {
      *field = *v;
      return true;
    }
    *error = std::string(what) + ": \"" + word + "\" is not one of " +
             (&c == &FrameRateChoices() ? std::string("1 to 25, full") : ChoiceWords(c));
    return false;
  };
  if (o.channel < 1 || o.channel > 255) {
    *error = "--channel: must be 1 to 255";
    return false;
  }
  p.channel = o.channel - 1;
  if (!pick(MainResolutionChoices(), o.mainResolution, "--main-resolution", &p.mainResolution, true) ||
      !pick(FrameRateChoices(), o.mainFps, "--main-fps", &p.mainFrameRate) ||
      !pick(BitrateTypeChoices(), o.mainBitrateType, "--main-bitrate-type", &p.mainBitrateType) ||
      !pick(QualityChoices(), o.mainQuality, "--main-quality", &p.mainQuality, true) ||
      !pick(CodecChoices(), o.mainCodec, "--main-codec", &p.mainCodec) ||
      !pick(SubResolutionChoices(), o.subResolution, "--sub-resolution", &p.subResolution, true) ||
      !pick(FrameRateChoices(), o.subFps, "--sub-fps", &p.subFrameRate) ||
      !pick(CodecChoices(), o.subCodec, "--sub-codec", &p.subCodec))
    return false;
  if (o.mainBitrate < 0 || o.mainBitrate > INT32_MAX || o.subBitrate < 0 || o.subBitrate > INT32_MAX) {
    *error = "--main-bitrate / --sub-bitrate: must be 0 to 2147483647 (Kbps)";
    return false;
  }
  p.mainBitrate = static_cast<std::int32_t>(o.mainBitrate);
  p.subBitrate = static_cast<std::int32_t>(o.subBitrate);
  // The dialog has no bitrate type or quality for the sub stream: always CBR, level 0.
  p.subBitrateType = 0;
  p.subQuality = 0;
  *out = p;
  return true;
}

std::optional<std::pair<float, float>> ParseOsdPosition(const std::string& text) {
  static const std::pair<const char*, std::pair<float, float>> presets[] = {{"topleft", {0, 0}},
                                                                            {"topright", {703, 0}},
                                                                            {"bottomright", {703, 575}},
                                                                            {"bottomleft", {0, 575}},
                                                                            {"center", {352, 287}}};
  const std::string w = Lower(text);
  for (const auto& [name, xy] : presets)
    if (w == name) return xy;
  const auto comma = text.find(',');
  if (comma == std::string::npos) return std::nullopt;
  auto number = [](const std::string& s) -> std::optional<float> {
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
    char* end = nullptr;
    const float v = std::strtof(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  auto x = number(text.substr(0, comma));
  auto y = number(text.substr(comma + 1));
  if (!x || !y) return std::nullopt;
  return std::make_pair(*x, *y);
}

bool ToOsdParams(const OsdOptions& o, OsdParams* out, std::string* error) {
  OsdParams p;
  for (int n : o.hide)
    if (n < 1 || n > 6) {
      *error = "--hide: overlays are numbered 1 to 6";
      return false;
    }
  for (int i = 0; i < 6; ++i) {
    const int n = i + 1;
    auto& e = p.text[i];
    const bool hidden = std::find(o.hide.begin(), o.hide.end(), n) != o.hide.end();
    e.enabled = !hidden && (i == 0 || o.textGiven[i]) ? 1 : 0;
    const QByteArray bytes = QByteArray::fromStdString(o.text[i]);
    const QString s = QString::fromUtf8(bytes);
    if (s.toUtf8() != bytes) {
      *error = "--text" + std::to_string(n) + ": not valid UTF-8";
      return false;
    }
    const std::u16string units = s.toStdU16String();
    if (units.size() > 21) {
      *error = "--text" + std::to_string(n) + ": at most 21 characters";
      return false;
    }
    std::copy(units.begin(), units.end(), e.text);
    auto xy = ParseOsdPosition(o.position[i]);
    if (!xy) {
      *error = "--pos" + std::to_string(n) + ": \"" + o.position[i] +
               "\" is not topleft, topright, bottomright, bottomleft, center or X,Y";
      return false;
    }
    e.x = xy->first / 704.0f;
    e.y = xy->second / 576.0f;
  }
  p.time.enabled = o.noTime ? 0 : 1;
  auto format = LookUpChoice(TimeFormatChoices(), o.timeFormat, true);
  if (!format) {
    *error = "--time-format: \"" + o.timeFormat + "\" is not one of " + ChoiceWords(TimeFormatChoices());
    return false;
  }
  p.time.unused = *format;
  auto xy = ParseOsdPosition(o.timePosition);
  if (!xy) {
    *error = "--time-pos: \"" + o.timePosition + "\" is not topleft, topright, bottomright, bottomleft, center or X,Y";
    return false;
  }
  p.time.x = xy->first / 704.0f;
  p.time.y = xy->second / 576.0f;
  *out = p;
  return true;
}
