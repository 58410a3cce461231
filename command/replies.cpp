#include "command/replies.h"

#include <cjson/cJSON.h>

#include <charconv>
#include <cstring>

namespace {

// Shared test: present, parses, "result" is the string "ok". Returns the document on
// success (the caller deletes it).
cJSON* ParseSuccess(const char* reply, int length, ReplyStatus* status) {
  *status = ReplyStatus::Absent;
  if (!reply || length <= 0) return nullptr;
  // The length comes from the device's head; never read past the text itself.
  // cJSON is handed a NUL-terminated copy of exactly that text and parses up to the NUL:
  // its length-bounded parse over-reads an unterminated buffer in older releases
  // (CVE-2023-53154).
  const std::string text(reply, strnlen(reply, static_cast<std::size_t>(length)));
  cJSON* doc = cJSON_Parse(text.c_str());
  const cJSON* result = doc ? cJSON_GetObjectItem(doc, "result") : nullptr;
  if (!cJSON_IsString(result) || std::strcmp(result->valuestring, "ok") != 0) {
    cJSON_Delete(doc);
    *status = ReplyStatus::Failure;
    return nullptr;
  }
  *status = ReplyStatus::Success;
  return doc;
}

// The longest leading decimal number of a text, 0 when there is none; independent of
// the process locale. Some devices write the figure as a JSON number instead.
double LeadingNumber(const cJSON* item) {
  if (cJSON_IsNumber(item)) return item->valuedouble;
  if (!cJSON_IsString(item)) return 0;
  const char* p = item->valuestring;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+') ++p;
  double value = 0;
  std::from_chars(p, p + std::strlen(p), value, std::chars_format::general);
  return value;
}

std::string ValueText(const cJSON* item) {
  if (cJSON_IsString(item)) return item->valuestring;
  // Shown as the device wrote it, should it send a bare number.
  char* printed = cJSON_PrintUnformatted(item);
  std::string text = printed ? printed : "";
  cJSON_free(printed);
  return text;
}

std::string FormatGb(double value) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
  return r.ec == std::errc() ? std::string(text, r.ptr) : std::string("0.0");
}

}  // namespace

std::string SdCardReply::Text() const {
  return FormatGb(availableGb) + "/" + FormatGb(totalGb) + " GB";
}

SdCardReply ReadSdCardReply(const char* reply, int length) {
  SdCardReply out;
  cJSON* doc = ParseSuccess(reply, length, &out.status);
  if (!doc) return out;
  const cJSON* total = cJSON_GetObjectItem(doc, "total");
  const cJSON* available = cJSON_GetObjectItem(doc, "available");
  if (total && available) {
    out.hasFigures = true;
    out.totalGb = LeadingNumber(total) / 1048576;
    out.availableGb = LeadingNumber(available) / 1048576;
  }
  cJSON_Delete(doc);
  return out;
}

WifiReply ReadWifiReply(const char* reply, int length) {
  WifiReply out;
  cJSON* doc = ParseSuccess(reply, length, &out.status);
  if (!doc) return out;
  const cJSON* list = cJSON_GetObjectItem(doc, "ap_list");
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
  cJSON_Delete(doc);
  return out;
}
