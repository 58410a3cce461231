#pragma once
// Runs one piece of work per device on a few threads. Results are written by index,
// so a report built from them keeps the order of the targets whatever finishes first.
#include <cstddef>
#include <functional>

namespace ops {

// Calls work(i) once for every i in [0, count) on at most `jobs` threads (at least
// one). onDone(i, finished) is called after piece i, serialised, on the thread that ran
// it, so it may read what work(i) wrote. Returns when every piece has ended.
void RunJobs(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work,
             const std::function<void(std::size_t index, std::size_t finished)>& onDone = {});

}  // namespace ops
