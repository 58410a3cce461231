#pragma once
// Runs one piece of work per target on a few threads. Results are written by index,
// so a report built from them keeps the order of the targets whatever finishes first.
#include <cstddef>
#include <functional>

// Calls work(i) once for every i in [0, count) on at most `jobs` threads (at least
// one). onDone(i, finished) is called after piece i, serialised, on the thread that ran
// it, so it may read what work(i) wrote. Returns when every piece has ended.
void RunJobs(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work,
             const std::function<void(std::size_t index, std::size_t finished)>& onDone = {});

// A progress line on standard error, drawn only when standard error is a terminal.
class ProgressLine {
 public:
  ProgressLine(const char* what, std::size_t total, bool enabled);
  ~ProgressLine();  // clears the line
  void Update(std::size_t finished, std::size_t failed);

  static bool StderrIsTerminal();

 private:
  const char* what_;
  std::size_t total_;
  bool enabled_;
  bool drawn_ = false;
};
