/*
 * Runs ops::Engine on real threads and checks how many jobs run at once, the order of their
 * events, and what cancel, stop and pause do to them. Job bodies and listeners write into the
 * test's own containers, which are read without a lock only once WaitIdle has returned. Where a
 * job must be caught midway, a Gate holds it: the test waits until it has entered, then acts on
 * the engine.
 */
#include "operations/job_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A job that holds its worker until it is let go, or cancelled.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  // Only counts up, so it also includes jobs that have left again.
  int entered = 0;

  // Returns when the gate opens, the job is cancelled, or 2000 waits are used up (about 10 s at 5
  // ms each; a notify uses one up too). The outcome is ok unless the job was cancelled, even if
  // the waits ran out.
  ops::Outcome Hold(ops::JobContext& job) {
    std::unique_lock<std::mutex> lock(mutex);
    ++entered;
    changed.notify_all();
    // A cancel sets the job's flag without a word to this gate: looked at often.
    for (int i = 0; i < 2000 && !open && !job.Cancelled(); ++i) changed.wait_for(lock, 5ms);
    ops::Outcome out;
    out.ok = !job.Cancelled();
    return out;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Jobs that entered before this call count as well. False after 10 s.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return entered >= n; });
  }
};

ops::Job Counted(std::atomic<int>& running, std::atomic<int>& peak, std::vector<int>& order, std::mutex& m, int i) {
  ops::Job job;
  job.key = std::to_string(i);
  job.run = [&running, &peak, &order, &m, i](ops::JobContext&) {
    const int now = ++running;
    // Raises peak to now, never lowers it. A failed exchange reloads p: with peak at 1 and two
    // jobs holding 2 and 3, once 3 is stored the other reads p as 3 and stops.
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    // Keeps the bodies overlapping long enough for a worker too many to show in peak.
    std::this_thread::sleep_for(2ms);
    {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
    }
    --running;
    return ops::Outcome{};
  };
  return job;
}

TEST(JobEngine, AtMostItsWorkersRunAndOneWorkerKeepsTheOrderPosted) {
  for (unsigned workers : {1u, 3u, 0u}) {
    constexpr int kJobs = 12;
    std::atomic<int> running{0}, peak{0};
    std::vector<int> order;
    std::mutex m;
    ops::Engine engine(workers);
    for (int i = 0; i < kJobs; ++i) engine.Post(Counted(running, peak, order, m, i));
    engine.WaitIdle();
    EXPECT_EQ(order.size(), static_cast<std::size_t>(kJobs));
    // 0 means no bound, so the limit there is the 12 jobs themselves.
    EXPECT_LE(peak.load(), static_cast<int>(workers == 0 ? kJobs : workers)) << workers;
    if (workers == 1) {
      for (int i = 0; i < kJobs; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
  }
}

// Without a bound every job runs at once: all of them are in, none let go yet.
TEST(JobEngine, WithoutABoundEveryJobRunsAtOnce) {
  constexpr int kJobs = 12;
  Gate gate;
  ops::Engine engine(0);
  for (int i = 0; i < kJobs; ++i) {
    ops::Job job;
    job.key = std::to_string(i);
    job.run = [&gate](ops::JobContext& c) { return gate.Hold(c); };
    engine.Post(std::move(job));
  }
  EXPECT_TRUE(gate.WaitEntered(kJobs));
  gate.Open();
  engine.WaitIdle();
}

TEST(JobEngine, EachJobTellsQueuedProgressNoticeEndedInThatOrder) {
  ops::Engine engine(2);
  std::mutex m;
  std::map<ops::JobId, std::vector<ops::JobEvent::Kind>> seen;
  // Subscribed before the first Post, or Queued events would be missed. Two workers can mix the
  // events of different jobs, hence a list for each id.
  engine.Subscribe([&](const ops::JobEvent& e) {
    std::lock_guard<std::mutex> lock(m);
    seen[e.job].push_back(e.kind);
  });
  std::vector<ops::JobId> ids;
  for (int i = 0; i < 6; ++i) {
    ops::Job job;
    job.operation = ops::Operation::Reboot;
    job.key = "02:00:00:00:00:0" + std::to_string(i);
    job.run = [](ops::JobContext& c) {
      c.Progress(1, 2);
      c.Notice("half way");
      ops::Outcome out;
      out.ok = true;
      return out;
    };
    ids.push_back(engine.Post(std::move(job)));
  }
  engine.WaitIdle();
  using K = ops::JobEvent::Kind;
  for (ops::JobId id : ids) EXPECT_EQ(seen[id], (std::vector<K>{K::Queued, K::Progress, K::Notice, K::Ended})) << id;
}

TEST(JobEngine, CancelEndsARunningJobAndDropsTheWaitingOnes) {
  Gate gate;
  ops::Engine engine(1);
  std::mutex m;
  std::map<std::string, bool> ended;  // by key: whether its outcome was ok
  auto post = [&](const std::string& key) {
    ops::Job job;
    job.key = key;
    job.run = [&gate](ops::JobContext& c) { return gate.Hold(c); };
    job.listener = [&](const ops::JobEvent& e) {
      if (e.kind != ops::JobEvent::Kind::Ended) return;
      std::lock_guard<std::mutex> lock(m);
      ended[e.key] = e.outcome->ok;
    };
    return engine.Post(std::move(job));
  };
  const ops::JobId first = post("a");
  post("b");
  post("b");
  post("c");
  // From here a holds the only worker, so both b and c are certain to be waiting.
  ASSERT_TRUE(gate.WaitEntered(1));
  engine.Cancel("b");  // both waiting ones of b end at once, unrun
  // Four posted less the two of b: a running, c waiting.
  EXPECT_EQ(engine.Unfinished(), 2u);
  engine.Cancel(first);  // the running one sees its flag
  // Waited for while the gate is still shut, so a ends by its cancel and not by Open.
  engine.Wait(first);
  gate.Open();
  engine.WaitIdle();
  EXPECT_FALSE(ended.at("a"));
  EXPECT_FALSE(ended.at("b"));
  EXPECT_TRUE(ended.at("c"));
  EXPECT_EQ(gate.entered, 2) << "a and c ran, b never did";
}

TEST(JobEngine, LaunchedBodiesRunBesideTheBoundAndStopEndsEverything) {
  Gate gate;
  ops::Engine engine(1);
  std::atomic<bool> launched{false};
  ops::Job held;
  held.run = [&gate](ops::JobContext& c) { return gate.Hold(c); };
  engine.Post(std::move(held));
  ASSERT_TRUE(gate.WaitEntered(1));
  const std::uint64_t ticket = engine.Launch([&] { launched = true; });
  ASSERT_NE(ticket, 0u);
  engine.Join(ticket);
  EXPECT_TRUE(launched) << "a worker's body does not wait for the bound";
  std::atomic<int> ran{0};
  ops::Job later;
  later.run = [&ran](ops::JobContext&) {
    ++ran;
    return ops::Outcome{};
  };
  engine.Post(std::move(later));
  const auto t = std::chrono::steady_clock::now();
  engine.Stop();  // the held job is cancelled, the later one dropped
  // Far less than the 10 s or so after which Hold gives up, and this gate is never opened: the
  // cancel must have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(engine.Unfinished(), 0u);
  // It takes work again afterwards.
  ops::Job again;
  again.run = [&ran](ops::JobContext&) {
    ++ran;
    return ops::Outcome{};
  };
  engine.Post(std::move(again));
  engine.WaitIdle();
  EXPECT_EQ(ran, 1);
}

TEST(JobEngine, APauseEndsAtTheCancel) {
  ops::Engine engine(1);
  std::atomic<bool> paused{false}, finished{false};
  ops::Job job;
  job.run = [&](ops::JobContext& c) {
    paused = true;
    finished = c.Pause(30s);
    return ops::Outcome{};
  };
  const ops::JobId id = engine.Post(std::move(job));
  while (!paused) std::this_thread::sleep_for(1ms);
  const auto t = std::chrono::steady_clock::now();
  // paused is set just before Pause is called, so the cancel may come a moment before the pause
  // begins and must still cut it short.
  engine.Cancel(id);
  engine.Wait(id);
  EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);
  EXPECT_FALSE(finished);
}

}  // namespace
