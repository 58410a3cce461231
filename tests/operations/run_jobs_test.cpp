/*
 * Runs twelve jobs through ops::RunJobs under limits of 1, 3 and 16. Each job writes its own
 * result slot and tracks how many run at once, while the second callback checks that slot and
 * collects the finished counts.
 */
#include "operations/run_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(RunJobs, ResultsKeepTargetOrderAndJobsAreBounded) {
  for (unsigned jobs : {1u, 3u, 16u}) {
    constexpr std::size_t kCount = 12;
    std::vector<std::size_t> result(kCount, 99);
    std::atomic<int> running{0}, peak{0};
    std::vector<std::size_t> finishedSeen;
    ops::RunJobs(
        kCount, jobs,
        [&](std::size_t i) {
          const int now = ++running;
          int p = peak.load();
          // A failed exchange reloads p, so the loop ends once another thread has stored an equal
          // or higher peak.
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          // Later pieces end first when run at once.
          std::this_thread::sleep_for(std::chrono::milliseconds(kCount - i));
          result[i] = i * 10;
          --running;
        },
        [&](std::size_t i, std::size_t finished) {
          EXPECT_EQ(result[i], i * 10);
          // The vector has no lock: this relies on RunJobs making these calls one at a time.
          finishedSeen.push_back(finished);
        });
    for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(result[i], i * 10);
    EXPECT_LE(peak.load(), static_cast<int>(std::min<std::size_t>(jobs, kCount)));
    ASSERT_EQ(finishedSeen.size(), kCount);
    for (std::size_t k = 0; k < kCount; ++k) EXPECT_EQ(finishedSeen[k], k + 1);
  }
  ops::RunJobs(0, 4, [](std::size_t) { FAIL(); });
}

}  // namespace
