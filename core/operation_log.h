#pragma once
// A per-object diagnostic trace: one timestamped line per step, kept in memory
// for the owner's lifetime. Written only by the owner's thread.
#include <string>

class OperationLog {
 public:
  // printf-style; the message is converted from the PC's code page and appended as
  // "<dd Mon yy HH:MM:SS> - <message>\r\n". Messages of any length are kept whole.
  void Append(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const std::wstring& Text() const { return text_; }

 private:
  std::wstring text_;
};

// The time part of a line, "%d %b %y %H:%M:%S - " with English month names whatever
// the process locale; empty if the local time cannot be had.
std::wstring OperationLogTimePart(long long calendarSeconds);
