/*
 * Turns the repeatable KEY=VALUE items into the option records of the encode and osd commands.
 * Each parser fills a local record, passes it through the conversion to the command's parameters
 * as a check, and copies it to *out only when all went well; on failure *out is untouched and
 * *error holds the message. A later value for a key replaces an earlier one, while hide numbers
 * add up.
 */
#include "ctl/station_options.h"

#include <cerrno>
#include <cstdlib>
#include <map>

namespace {

// The empty text is refused first, since strtoll would read it as 0 and leave *end at the
// terminator. errno is cleared because strtoll does not reset it on success; "25x" fails on the
// leftover x.
bool WholeNumber(const std::string& text, long long* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

// "key=value" split at the first "="; no "=": the key alone.
std::pair<std::string, std::string> KeyValue(const std::string& item) {
  // "text1" and "text1=" both give an empty value; a caller that must tell such forms apart looks
  // at the item itself, as no-time does.
  const std::size_t eq = item.find('=');
  if (eq == std::string::npos) return {item, ""};
  return {item.substr(0, eq), item.substr(eq + 1)};
}

}  // namespace

bool ParseEncodingItems(const std::vector<std::string>& items, EncodeOptions* out, std::string* error) {
  EncodeOptions o;
  const std::map<std::string, std::string*> words = {{"main-resolution", &o.mainResolution},
                                                     {"main-fps", &o.mainFps},
                                                     {"main-bitrate-type", &o.mainBitrateType},
                                                     {"main-bitrate", &o.mainBitrate},
                                                     {"sub-bitrate", &o.subBitrate},
                                                     {"main-quality", &o.mainQuality},
                                                     {"main-codec", &o.mainCodec},
                                                     {"sub-resolution", &o.subResolution},
                                                     {"sub-fps", &o.subFps},
                                                     {"sub-codec", &o.subCodec}};
  for (const std::string& item : items) {
    if (item == "defaults") continue;
    std::size_t from = 0;
    // The <= gives an empty last piece its turn, so a trailing comma is refused.
    // "main-fps=25,channel=2" has 21 characters: the first piece ends at 11, the second runs from
    // 12 to 21, and from = 22 stops the loop.
    while (from <= item.size()) {
      std::size_t comma = item.find(',', from);
      if (comma == std::string::npos) comma = item.size();
      const auto [key, value] = KeyValue(item.substr(from, comma - from));
      from = comma + 1;
      long long number = 0;
      if (words.count(key) && !value.empty()) {
        *words.at(key) = value;
      } else if (key == "channel" && WholeNumber(value, &number) && number >= 1 && number <= 255) {
        o.channel = static_cast<int>(number);
      } else {
        *error = "--encoding: \"" + key + (value.empty() ? "" : "=" + value) +
                 "\" is not KEY=VALUE with one of channel, main-resolution, main-fps, main-bitrate-type, "
                 "main-bitrate, main-quality, main-codec, sub-resolution, sub-fps, sub-bitrate, sub-codec";
        return false;
      }
    }
  }
  StreamEncodeParams check;
  // The converted record is discarded; only success or the message counts. A message that starts
  // with dashes loses them: "--main-fps .." becomes "--encoding main-fps ..".
  if (!ToStreamEncodeParams(o, &check, error)) {
    *error = "--encoding " + error->substr(error->rfind("--", 0) == 0 ? 2 : 0);
    return false;
  }
  *out = o;
  return true;
}

bool ParseOsdItems(const std::vector<std::string>& items, OsdOptions* out, std::string* error) {
  OsdOptions o;
  for (const std::string& item : items) {
    if (item == "defaults") continue;
    const auto [key, value] = KeyValue(item);
    // The last digit becomes a zero-based index: "text3" gives n = 2, "pos6" gives 5. The branches
    // below settle the prefix and the exact length.
    const bool numbered = key.size() >= 4 && key.back() >= '1' && key.back() <= '6' && key.size() <= 5;
    const int n = numbered ? key.back() - '1' : -1;
    long long hidden = 0;
    if (numbered && key.compare(0, 4, "text") == 0 && key.size() == 5) {
      o.text[n] = value;
      // Keeps an empty text, which is allowed here, apart from a text that was not given.
      o.textGiven[n] = true;
    } else if (numbered && key.compare(0, 3, "pos") == 0 && key.size() == 4 && !value.empty()) {
      o.position[n] = value;
    } else if (key == "hide" && WholeNumber(value, &hidden)) {
      o.hide.push_back(static_cast<int>(hidden));
    } else if (key == "no-time" && item == "no-time") {
      o.noTime = true;
    } else if (key == "time-pos" && !value.empty()) {
      o.timePosition = value;
    } else if (key == "time-format" && !value.empty()) {
      o.timeFormat = value;
    } else {
      *error = "--osd: \"" + item +
               "\" is not one of text1..text6=TEXT, pos1..pos6=WHERE, hide=N, no-time, time-pos=WHERE, "
               "time-format=FORMAT";
      return false;
    }
  }
  OsdParams check;
  if (!ToOsdParams(o, &check, error)) {
    *error = "--osd " + error->substr(error->rfind("--", 0) == 0 ? 2 : 0);
    return false;
  }
  *out = o;
  return true;
}
