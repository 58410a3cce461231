#include "ctl/jobs.h"

#include <unistd.h>

#include <cstdio>

ProgressLine::ProgressLine(const char* what, std::size_t total, bool enabled)
    : what_(what), total_(total), enabled_(enabled && total > 0) {}

ProgressLine::~ProgressLine() {
  if (drawn_) {
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }
}

void ProgressLine::Update(std::size_t finished, std::size_t failed, int percent) {
  if (!enabled_) return;
  std::fprintf(stderr, "\r\x1b[K%s: %zu/%zu done, %zu failed", what_, finished, total_, failed);
  if (percent >= 0) std::fprintf(stderr, ", %d%% of all bytes", percent);
  std::fflush(stderr);
  drawn_ = true;
}

bool ProgressLine::StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }
