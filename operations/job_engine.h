#pragma once
// The one owner of the threads that do device work. Work is posted as jobs; at most a
// set number run at once, the rest wait in the order posted. Each job tells what
// becomes of it as a stream of typed events (queued, progress, notice, ended) to the
// engine's subscribers and to its own listener, and can be cancelled: a running job
// sees its flag, a waiting one ends at once as cancelled. Every face runs its device
// work here: the window with one job at a time, sorbeckctl with its --jobs, the station
// with its own; firmware transfers borrow their workers from an engine too.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "operations/device_operations.h"
#include "platform/workers.h"

namespace ops {

using JobId = std::uint64_t;

struct JobEvent {
  enum class Kind { Queued, Progress, Notice, Ended };
  Kind kind = Kind::Queued;
  JobId job = 0;
  Operation operation = Operation::Reboot;
  std::string key;                         // whom the job is for: a device's MAC, a target's place
  std::uint64_t done = 0, total = 0;       // Progress
  std::string text;                        // Notice
  std::shared_ptr<const Outcome> outcome;  // Ended
};

using JobListener = std::function<void(const JobEvent&)>;

class JobContext {
 public:
  bool Cancelled() const { return cancel_.load(); }
  // For the exchanges and transfers the job runs: they end at once when it is set.
  const std::atomic<bool>& CancelFlag() const { return cancel_; }
  void Progress(std::uint64_t done, std::uint64_t total);
  void Notice(std::string text);
  // Waits `how` unless the job is cancelled first; false when it was.
  bool Pause(std::chrono::milliseconds how);

 private:
  friend class Engine;
  JobContext(class Engine& engine, JobId id) : engine_(engine), id_(id) {}
  class Engine& engine_;
  const JobId id_;
  std::atomic<bool> cancel_{false};
};

struct Job {
  Operation operation = Operation::Reboot;
  std::string key;
  std::function<Outcome(JobContext&)> run;
  JobListener listener;  // this job's own events, after the subscribers'
};

class Engine : public Workers {
 public:
  // At most `workers` jobs run at once; 0: every job at once, on a thread of its own.
  explicit Engine(unsigned workers);
  ~Engine() override;  // Stop()
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Every job's events, on the engine's threads (a Cancel's or Stop's caller for the
  // jobs it ends before they ran), one event at a time. A listener must not block for
  // long nor call Wait or Stop.
  void Subscribe(JobListener listener);

  // Queued at once; during Stop the job ends cancelled without running. 0: no thread
  // could be made for it, and it ended so.
  JobId Post(Job job);
  void Cancel(JobId id);
  // Every job of `key`, running or waiting.
  void Cancel(const std::string& key);
  void CancelAll();
  // Returns once the job has ended (at once for one unknown or ended).
  void Wait(JobId id);
  void WaitIdle();
  // False when jobs still wait or run after `limit`.
  bool WaitIdle(std::chrono::milliseconds limit);
  // Cancels everything, waits for the running jobs and ends the threads; the engine
  // takes jobs again afterwards.
  void Stop();
  // Jobs waiting or running.
  std::size_t Unfinished() const;

  // Workers: a body run as a job of its own, at once whatever the bound.
  std::uint64_t Launch(std::function<void()> body) override;
  void Join(std::uint64_t ticket) override { Wait(ticket); }

 private:
  friend class JobContext;
  struct Entry {
    Job job;
    std::shared_ptr<JobContext> context;
    bool now = false;  // runs beside the bound (Launch)
  };

  void Emit(const JobEvent& event, const JobListener& own);
  void Event(JobId id, JobEvent event);
  void Loop();
  bool TakeNext(std::unique_lock<std::mutex>& lock, JobId* id, Entry* entry);
  void StartThreadIfNeeded(std::unique_lock<std::mutex>& lock);
  void EndUnrun(std::vector<std::pair<JobId, Entry>> dropped);
  void Finished(JobId id);

  mutable std::mutex mutex_;
  std::condition_variable work_;   // a job waits, or stop
  std::condition_variable ended_;  // a job ended
  const unsigned limit_;
  std::deque<JobId> queue_;
  std::map<JobId, Entry> jobs_;  // waiting and running
  std::set<JobId> running_;
  unsigned runningBound_ = 0;  // of running_, those under the bound
  std::size_t idle_ = 0;       // threads waiting for work
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  JobId next_ = 1;

  std::recursive_mutex listenMutex_;  // one event at a time; a listener may post
  std::vector<JobListener> subscribers_;
};

// A cancel flag of its own for the window of a job that lives outside the engine.
Outcome CancelledOutcome(Operation op, const std::string& key);

}  // namespace ops
