#pragma once
// A progress line for long runs over many devices.
#include <cstddef>

// A progress line on standard error, drawn only when standard error is a terminal.
class ProgressLine {
 public:
  ProgressLine(const char* what, std::size_t total, bool enabled);
  ~ProgressLine();  // clears the line
  // `percent`, when not negative: of all bytes, for transfers.
  void Update(std::size_t finished, std::size_t failed, int percent = -1);

  static bool StderrIsTerminal();

 private:
  const char* what_;
  std::size_t total_;
  bool enabled_;
  bool drawn_ = false;
};
