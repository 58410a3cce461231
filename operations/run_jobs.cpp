/*
 * Shares out indexed work among threads that each draw the next index from one atomic counter.
 */
#include "operations/run_jobs.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace ops {

void RunJobs(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work,
             const std::function<void(std::size_t, std::size_t)>& onDone) {
  if (count == 0) return;
  // Between 1 and count: jobs 0 gives one thread, jobs 8 with count 3 gives three.
  const std::size_t threads = std::min<std::size_t>(std::max(1u, jobs), count);
  std::atomic<std::size_t> next{0};
  std::mutex doneMutex;
  std::size_t finished = 0;
  auto worker = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      work(i);
      std::lock_guard<std::mutex> lock(doneMutex);
      ++finished;
      if (onDone) onDone(i, finished);
    }
  };
  // One thread means the caller's own, so none is started.
  if (threads == 1) {
    worker();
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
}

}  // namespace ops
