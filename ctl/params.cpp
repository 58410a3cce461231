/*
 * Turns the text of command line options into filled-in parameter records, and refuses bad input
 * with a message naming the option. Word tables built from setting_values serve LookUpChoice for
 * matching, and ChoiceWords and ChoiceHelp for listing the same words in errors and help. Both
 * converters fill a local record and copy it out as the last step, so a failed call leaves `*out`
 * as it was and sets `*error`.
 */
#include "ctl/params.h"

#include <QString>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "settings/setting_values.h"

namespace {

using Choices = std::vector<std::pair<std::string, int>>;

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// N is deduced from the array, so a row added to a settings table is accepted here without another
// edit. Table order is kept, and the error and help texts list words in it.
template <std::size_t N>
Choices From(const setting_values::Choice (&table)[N]) {
  Choices c;
  for (const auto& choice : table) c.emplace_back(choice.word, choice.value);
  return c;
}

// "1" to the last step, then the full rate as "full" and as its own number of frames.
Choices MakeFrameRates() {
  Choices c;
  for (int p = 0; p <= setting_values::kFrameRateSteps; ++p)
    c.emplace_back(p < setting_values::kFrameRateSteps ? std::to_string(p + 1) : "full",
                   setting_values::FrameRateAtPosition(p));
  // Values are in 1/100 fps, so 2500 / 100 gives the word "25". It shares its value with "full".
  c.emplace_back(std::to_string(setting_values::kFullFrameRate / 100), setting_values::kFullFrameRate);
  return c;
}

}  // namespace

const Choices& MainResolutionChoices() {
  // Built on the first call and kept for the whole run, so callers may hold the reference. The
  // other tables do the same.
  static const Choices c = From(setting_values::kMainResolutions);
  return c;
}
const Choices& SubResolutionChoices() {
  static const Choices c = From(setting_values::kSubResolutions);
  return c;
}
const Choices& FrameRateChoices() {
  static const Choices c = MakeFrameRates();
  return c;
}
const Choices& BitrateTypeChoices() {
  static const Choices c = From(setting_values::kBitrateTypes);
  return c;
}
const Choices& QualityChoices() {
  static const Choices c = From(setting_values::kQualities);
  return c;
}
const Choices& CodecChoices() {
  static const Choices c = From(setting_values::kCodecs);
  return c;
}
const Choices& TimeFormatChoices() {
  static const Choices c = From(setting_values::kTimeFormats);
  return c;
}

std::optional<int> LookUpChoice(const Choices& choices, const std::string& word, bool valueAsNumber) {
  // Only names are compared without case. A number must match its decimal form exactly: for the
  // value 7, "7" is found but "07" and "+7" are not. The first matching entry wins.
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

std::string ChoiceHelp(const Choices& choices, bool values) {
  auto list = [](const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
      out += (i == 0 ? "" : i + 1 == items.size() ? " or " : ", ") + items[i];
    return out;
  };
  std::vector<std::string> words, numbers;
  bool positions = true;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    words.push_back(choices[i].first);
    numbers.push_back(std::to_string(choices[i].second));
    // Stays true only while each value equals its index. Values 0, 1, 2 end the help with ", or 0
    // to 2", but 6, 3, 7 are listed one by one because a range would be wrong.
    positions = positions && choices[i].second == static_cast<int>(i);
  }
  std::string out = list(words);
  if (values && !choices.empty())
    out += positions ? ", or 0 to " + numbers.back() : ", or its number: " + list(numbers);
  return out;
}

bool ToStreamEncodeParams(const EncodeOptions& o, StreamEncodeParams* out, std::string* error) {
  StreamEncodeParams p;
  // Writes `*field` only on a match. The frame rate table is recognised by its address, which
  // works because its accessor returns the same static object on each call; its error gives a
  // range instead of every word.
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
  // The chain stops at the first bad option, so `*error` describes that one. Frame rates, bitrate
  // types and codecs leave out the last argument and take words only: "--main-fps 2500" is refused
  // although 2500 may be a stored value.
  if (!pick(MainResolutionChoices(), o.mainResolution, "--main-resolution", &p.mainResolution, true) ||
      !pick(FrameRateChoices(), o.mainFps, "--main-fps", &p.mainFrameRate) ||
      !pick(BitrateTypeChoices(), o.mainBitrateType, "--main-bitrate-type", &p.mainBitrateType) ||
      !pick(QualityChoices(), o.mainQuality, "--main-quality", &p.mainQuality, true) ||
      !pick(CodecChoices(), o.mainCodec, "--main-codec", &p.mainCodec) ||
      !pick(SubResolutionChoices(), o.subResolution, "--sub-resolution", &p.subResolution, true) ||
      !pick(FrameRateChoices(), o.subFps, "--sub-fps", &p.subFrameRate) ||
      !pick(CodecChoices(), o.subCodec, "--sub-codec", &p.subCodec))
    return false;
  const std::optional<std::int32_t> mainBitrate = setting_values::BitrateFromText(o.mainBitrate);
  const std::optional<std::int32_t> subBitrate = setting_values::BitrateFromText(o.subBitrate);
  // When both bitrates are bad the message names the main one.
  if (!mainBitrate || !subBitrate) {
    *error = std::string(mainBitrate ? "--sub-bitrate" : "--main-bitrate") + ": \"" +
             (mainBitrate ? o.subBitrate : o.mainBitrate) + "\" is no bitrate: a whole number of Kbps from 0 to " +
             std::to_string(setting_values::kMaxBitrate);
    return false;
  }
  p.mainBitrate = *mainBitrate;
  p.subBitrate = *subBitrate;
  // The sub stream has no option for bitrate type or quality, so both are fixed values.
  p.subBitrateType = setting_values::kSubBitrateType;
  p.subQuality = setting_values::kSubQuality;
  *out = p;
  return true;
}

std::optional<std::pair<float, float>> ParseOsdPosition(const std::string& text) {
  const std::string w = Lower(text);
  for (const auto& point : setting_values::kPresetPoints)
    if (w == point.word) return std::make_pair(point.x, point.y);
  // Splits at the first comma. "352,288" gives 352 and 288, while "1,2,3" leaves "2,3" for Y,
  // which fails as a number.
  const auto comma = text.find(',');
  if (comma == std::string::npos) return std::nullopt;
  auto number = [](const std::string& s) -> std::optional<float> {
    // strtof skips leading white space, so " 5" would pass without this test.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
    char* end = nullptr;
    const float v = std::strtof(s.c_str(), &end);
    // The whole text must be consumed, which refuses "12px". The finite test refuses "inf", "nan"
    // and numbers too large for a float.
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
    // Hiding wins over a given text. An overlay that is off still has its text and position
    // checked and stored below, so a bad value there fails the command too.
    e.enabled = !hidden && (i == 0 || o.textGiven[i]) ? 1 : 0;
    const QByteArray bytes = QByteArray::fromStdString(o.text[i]);
    const QString s = QString::fromUtf8(bytes);
    // Decoding replaces malformed bytes, so text that does not encode back to the same bytes was
    // not valid UTF-8.
    if (s.toUtf8() != bytes) {
      *error = "--text" + std::to_string(n) + ": not valid UTF-8";
      return false;
    }
    if (!setting_values::CopyOsdName(s.toStdU16String(), e.text)) {
      *error =
          "--text" + std::to_string(n) + ": at most " + std::to_string(setting_values::kMaxNameUnits) + " characters";
      return false;
    }
    auto xy = ParseOsdPosition(o.position[i]);
    if (!xy) {
      *error = "--pos" + std::to_string(n) + ": \"" + o.position[i] +
               "\" is not topleft, topright, bottomright, bottomleft, center or X,Y";
      return false;
    }
    // Positions are stored as fractions of the picture: X 352 on a width of 704 becomes 0.5.
    // Values outside 0 to 1 are possible, since X,Y is not limited.
    e.x = xy->first / setting_values::kPictureWidth;
    e.y = xy->second / setting_values::kPictureHeight;
  }
  p.time.enabled = o.noTime ? 0 : 1;
  auto format = LookUpChoice(TimeFormatChoices(), o.timeFormat, true);
  if (!format) {
    *error = "--time-format: \"" + o.timeFormat + "\" is not one of " + ChoiceWords(TimeFormatChoices());
    return false;
  }
  // The time format travels in the field named `unused`; leaving it out would drop the user's
  // choice.
  p.time.unused = *format;
  auto xy = ParseOsdPosition(o.timePosition);
  if (!xy) {
    *error = "--time-pos: \"" + o.timePosition + "\" is not topleft, topright, bottomright, bottomleft, center or X,Y";
    return false;
  }
  p.time.x = xy->first / setting_values::kPictureWidth;
  p.time.y = xy->second / setting_values::kPictureHeight;
  *out = p;
  return true;
}
