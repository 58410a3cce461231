#include "core/operation_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/codepage.h"

std::wstring OperationLogTimePart(long long calendarSeconds) {
  // strftime's %b follows LC_TIME, which the GUI sets from the environment;
  // the log keeps the English abbreviations.
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(calendarSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_mon < 0 || tm.tm_mon > 11) return {};
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%02d %s %02d %02d:%02d:%02d - ", tm.tm_mday, kMonths[tm.tm_mon],
                        tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n <= 0) return {};
  return FromCodePage(buf);
}

void OperationLog::Append(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  char small[2048];
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string message;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    message.assign(small, static_cast<size_t>(n));
  } else if (n > 0) {
    // Longer than the usual line buffer: format again at full size rather than cut.
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    message.assign(big.data(), static_cast<size_t>(n));
  }
  va_end(again);
  text_ += OperationLogTimePart(static_cast<long long>(std::time(nullptr)));
  text_ += FromCodePage(message);
  text_ += L"\r\n";
}
