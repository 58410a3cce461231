/*
 * Checks a typed bitrate and an overlay name against their limits, refusing what does not fit
 * rather than adjusting it.
 */
#include "settings/setting_values.h"

#include <algorithm>

namespace setting_values {

std::optional<std::int32_t> BitrateFromText(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Tested after each digit, so the value never exceeds 21474836479 and a long row of digits
    // cannot overflow.
    if (value > kMaxBitrate) return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

bool CopyOsdName(const std::u16string& name, char16_t (&out)[22]) {
  if (name.size() > kMaxNameUnits) return false;
  std::copy(name.begin(), name.end(), out);
  out[name.size()] = 0;
  return true;
}

}  // namespace setting_values
