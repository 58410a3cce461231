#include "command/replies.h"

#include <cjson/cJSON.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "command/owners.h"

namespace {

// Shared test: present, parses, "result" is the string "ok". Returns the document on
// success.
JsonPtr ParseSuccess(const char* reply, int length, ReplyStatus* status) {
  *status = ReplyStatus::Absent;
  if (!reply || length <= 0) return nullptr;
  // The length comes from the device's head; never read past the text itself.
  // cJSON is handed a NUL-terminated copy of exactly that text and parses up to the NUL:
  // its length-bounded parse over-reads an unterminated buffer in older releases
  // (CVE-2023-53154).
  const std::string text(reply, strnlen(reply, static_cast<std::size_t>(length)));
  JsonPtr doc(cJSON_Parse(text.c_str()));
  const cJSON* result = doc ? cJSON_GetObjectItem(doc.get(), "result") : nullptr;
  if (!cJSON_IsString(result) || std::strcmp(result->valuestring, "ok") != 0) {
    *status = ReplyStatus::Failure;
    return nullptr;
  }
  *status = ReplyStatus::Success;
  return doc;
}

// Far beyond any card (8 ZB) and the largest count of kilobytes a double holds exactly.
constexpr double kMaxCapacityKb = 9007199254740992.0;

// A capacity in kilobytes: the longest leading decimal number of a text (independent
// of the process locale), or a JSON number, which some devices write instead. NaN for
// what is no capacity: no number at all ("lots"), a negative one ("-5"), or one beyond
// any card ("99999999999999999999999"); shown as such, never as a figure.
double CapacityKb(const cJSON* item) {
  const double none = std::numeric_limits<double>::quiet_NaN();
  double value = none;
  if (cJSON_IsNumber(item)) {
    value = item->valuedouble;
  } else if (cJSON_IsString(item)) {
    const char* p = item->valuestring;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '+') ++p;
    // Digits first: from_chars would also take "-5", "inf" and "nan".
    if ((*p < '0' || *p > '9') && !(*p == '.' && p[1] >= '0' && p[1] <= '9')) return none;
    const auto r = std::from_chars(p, p + std::strlen(p), value, std::chars_format::general);
    if (r.ec != std::errc()) return none;
  }
  return std::isfinite(value) && value >= 0 && value <= kMaxCapacityKb ? value : none;
}

std::string ValueText(const cJSON* item) {
  if (cJSON_IsString(item)) return item->valuestring;
  // Shown as the device wrote it, should it send a bare number.
  const JsonTextPtr printed(cJSON_PrintUnformatted(item));
  return printed ? printed.get() : "";
}

std::string FormatGb(double value, const std::string& unreadable) {
  if (!std::isfinite(value)) return unreadable;
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
  return r.ec == std::errc() ? std::string(text, r.ptr) : std::string("0.0");
}

}  // namespace

std::string SdCardReply::Text(const std::string& unreadable) const {
  return FormatGb(availableGb, unreadable) + "/" + FormatGb(totalGb, unreadable) + " GB";
}

SdCardReply ReadSdCardReply(const char* reply, int length) {
  SdCardReply out;
  const JsonPtr doc = ParseSuccess(reply, length, &out.status);
  if (!doc) return out;
  const cJSON* total = cJSON_GetObjectItem(doc.get(), "total");
  const cJSON* available = cJSON_GetObjectItem(doc.get(), "available");
  if (total && available) {
    out.hasFigures = true;
    out.totalGb = CapacityKb(total) / 1048576;
    out.availableGb = CapacityKb(available) / 1048576;
  }
  return out;
}

WifiReply ReadWifiReply(const char* reply, int length) {
  WifiReply out;
  const JsonPtr doc = ParseSuccess(reply, length, &out.status);
  if (!doc) return out;
  const cJSON* list = cJSON_GetObjectItem(doc.get(), "ap_list");
  if (!list) {
    out.status = ReplyStatus::Failure;
  } else {
    const cJSON* element = nullptr;
    cJSON_ArrayForEach(element, list) {
      const cJSON* ssid = cJSON_GetObjectItem(element, "ssid");
      const cJSON* signal = cJSON_GetObjectItem(element, "signal");
      if (ssid && signal) out.networks.emplace_back(ValueText(ssid), ValueText(signal));
    }
  }
  return out;
}
