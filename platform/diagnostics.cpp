/*
 * Writes formatted diagnostic lines to one process-wide sink, either a stdio stream or a writer
 * function, and makes arbitrary bytes printable. Diag formats the line before it takes the sink's
 * lock, and holds the lock while the line goes out, so lines of different threads do not mix. The
 * setters change the sink under the same lock and refresh `lowest`, which lets DiagEnabled turn
 * down a line without locking. DiagPrintable stands apart and touches no sink.
 */
#include "platform/diagnostics.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <mutex>
#include <vector>

namespace {

constexpr int kNowhere = 1000;  // above every level

struct Sink {
  std::mutex mutex;
  std::FILE* stream = stdout;
  DiagWriter writer;
  DiagLevel threshold = DiagLevel::Trace;
  // The lowest level written, read without the lock; kNowhere without a destination.
  std::atomic<int> lowest{static_cast<int>(DiagLevel::Trace)};

  // Called under the lock after each change of writer, stream or threshold; otherwise DiagEnabled
  // would judge by the old state.
  void Update() { lowest.store(writer || stream ? static_cast<int>(threshold) : kNowhere); }
};

Sink& TheSink() {
  static Sink sink;
  return sink;
}

// Bytes of the well-formed UTF-8 character at the start of `s`, 0 when there is none
// (overlong forms, surrogates and values beyond U+10FFFF are not well-formed).
std::size_t Utf8Length(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto tail = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < s.size() && at(i) >= low && at(i) <= high;
  };
  const unsigned char b = at(0);
  if (b >= 0xC2 && b <= 0xDF) return tail(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    // After E0 a second byte below A0 is overlong, after ED one above 9F is a surrogate: ED A0 80
    // gives 0.
    const unsigned char low = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b == 0xED ? 0x9F : 0xBF;
    return tail(1, low, high) && tail(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned char low = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b == 0xF4 ? 0x8F : 0xBF;
    return tail(1, low, high) && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

void AppendHex(std::string& out, unsigned char b) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

}  // namespace

void Diag(DiagLevel level, const char* format, ...) {
  if (!DiagEnabled(level)) return;
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(again, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::vector<char> large;
  const char* text = small;
  // n is the full length without the terminator: 511 still fits, 512 needs a buffer of 513.
  if (n >= static_cast<int>(sizeof small)) {
    large.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    text = large.data();
  }
  va_end(again);
  if (n <= 0) return;
  const std::string_view line(text, static_cast<std::size_t>(n));

  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  // The threshold may have changed since the check without the lock.
  if (static_cast<int>(level) < static_cast<int>(sink.threshold)) return;
  if (sink.writer) {
    // Called with the lock held, so a writer must not log or set the sink itself.
    sink.writer(level, line);
  } else if (sink.stream) {
    std::fwrite(line.data(), 1, line.size(), sink.stream);
    std::fflush(sink.stream);
  }
}

bool DiagEnabled(DiagLevel level) { return static_cast<int>(level) >= TheSink().lowest.load(); }

void SetDiagStream(std::FILE* stream) {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  sink.writer = nullptr;
  sink.stream = stream;
  sink.Update();
}

void SetDiagWriter(DiagWriter writer) {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  sink.writer = std::move(writer);
  sink.stream = nullptr;
  sink.Update();
}

void SetDiagThreshold(DiagLevel level) {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  sink.threshold = level;
  sink.Update();
}

std::string DiagPrintable(std::string_view bytes, std::size_t limit) {
  std::string out;
  out.reserve(std::min(bytes.size(), limit) + 48);
  std::string unit;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t take = 1;
    unit.clear();
    if (b == '\\') {
      // Doubled, so a backslash in the input cannot be taken for an escape made here.
      unit = "\\\\";
    } else if (b == '\n') {
      unit = "\\n";
    } else if (b == '\r') {
      unit = "\\r";
    } else if (b == '\t') {
      unit = "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      AppendHex(unit, b);
    } else if (b < 0x80) {
      unit = static_cast<char>(b);
    } else if (const std::size_t n = Utf8Length(bytes.substr(i)); n == 0) {
      AppendHex(unit, b);  // no UTF-8: a lone byte, which a Latin-1 terminal might obey
    } else if (n == 2 && b == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) <= 0x9F) {
      AppendHex(unit, b);  // U+0080..U+009F, the C1 controls
      AppendHex(unit, static_cast<unsigned char>(bytes[i + 1]));
      take = 2;
    } else {
      unit.assign(bytes.substr(i, n));
      take = n;
    }
    // The limit counts output bytes and a unit is never split: with limit 5, the input ab, a line
    // break and cd gives ab\nc, and the note then counts the 1 input byte left.
    if (out.size() + unit.size() > limit) break;
    out += unit;
    i += take;
  }
  if (i < bytes.size()) out += " [" + std::to_string(bytes.size() - i) + " more bytes not shown]";
  return out;
}
