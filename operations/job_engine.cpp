/*
 * Runs jobs from one queue on threads started as needed, and tells listeners how each goes. Post
 * announces and queues a job; a thread in Loop takes it, runs it, reports its end and removes it
 * from the table. `mutex_` guards the queue, the tables and the counts, and is let go while a job
 * or a listener runs, so both can call the engine. `work_` wakes threads for the queue, `ended_`
 * wakes waiters and pauses. Jobs from Launch are marked `now`: they pass the limit, send no Ended
 * event after running and do not count as unfinished.
 */
#include "operations/job_engine.h"

#include <algorithm>
#include <system_error>

namespace ops {

// For a job that never ran: no request is counted and the key stands in as the device's MAC.
// LedgerOutcome makes Cancelled of the cause.
Outcome CancelledOutcome(Operation op, const std::string& key) {
  Outcome out;
  out.operation = op;
  out.device.mac = key;
  out.cause = ExchangeCause::Cancelled;
  return out;
}

void JobContext::Progress(std::uint64_t done, std::uint64_t total) {
  JobEvent e;
  e.kind = JobEvent::Kind::Progress;
  e.done = done;
  e.total = total;
  engine_.Event(id_, std::move(e));
}

void JobContext::Notice(std::string text) {
  JobEvent e;
  e.kind = JobEvent::Kind::Notice;
  e.text = std::move(text);
  engine_.Event(id_, std::move(e));
}

// True when the whole time went by, false as soon as the job is cancelled. The flag is set under
// the same mutex, so a cancellation cannot fall unnoticed between the test and the sleep.
bool JobContext::Pause(std::chrono::milliseconds how) {
  std::unique_lock<std::mutex> lock(engine_.mutex_);
  return !engine_.ended_.wait_for(lock, how, [this] { return cancel_.load(); });
}

Engine::Engine(unsigned workers) : limit_(workers) {}

Engine::~Engine() { Stop(); }

void Engine::Subscribe(JobListener listener) {
  std::lock_guard<std::recursive_mutex> lock(listenMutex_);
  subscribers_.push_back(std::move(listener));
}

// One event at a time across all threads. The mutex is recursive because a listener may post or
// cancel a job, which emits again on the same thread.
void Engine::Emit(const JobEvent& event, const JobListener& own) {
  std::lock_guard<std::recursive_mutex> lock(listenMutex_);
  for (const JobListener& l : subscribers_) l(event);
  if (own) own(event);
}

// The listener is copied under the lock and called after it, since the job may leave the table
// meanwhile. Events of a job no longer in the table are dropped.
void Engine::Event(JobId id, JobEvent event) {
  JobListener own;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    event.job = id;
    event.operation = it->second.job.operation;
    event.key = it->second.job.key;
    own = it->second.job.listener;
  }
  Emit(event, own);
}

JobId Engine::Post(Job job) {
  JobEvent queued;
  queued.operation = job.operation;
  queued.key = job.key;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued.job = next_++;
  }
  const JobId id = queued.job;
  // Told before any worker can take it, so its events come in order.
  Emit(queued, job.listener);
  // The lock was free during Emit, so Stop may have begun since; `stopping_` is read only now,
  // under the lock that also covers the queueing.
  std::unique_lock<std::mutex> lock(mutex_);
  const bool stopping = stopping_;
  if (!stopping) {
    Entry& entry = jobs_[id];
    entry.job = std::move(job);
    entry.context.reset(new JobContext(*this, id));
    queue_.push_back(id);
    StartThreadIfNeeded(lock);
    if (!threads_.empty()) {
      work_.notify_one();
      return id;
    }
    // No thread at all: it would wait for ever.
    job = std::move(entry.job);
    // The lock has been held since the push, so the last entry is still this job.
    queue_.pop_back();
    jobs_.erase(id);
  }
  lock.unlock();
  std::vector<std::pair<JobId, Entry>> dropped;
  dropped.push_back({id, Entry{std::move(job), nullptr, false}});
  EndUnrun(std::move(dropped));
  // Either way the listeners have already heard the job end as cancelled. 0 tells the caller that
  // no thread could be started.
  return stopping ? id : 0;
}

std::uint64_t Engine::Launch(std::function<void()> body) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return 0;
  const JobId id = next_++;
  Entry& entry = jobs_[id];
  entry.job.operation = Operation::Upgrade;
  entry.job.run = [body = std::move(body)](JobContext&) {
    body();
    return Outcome{};
  };
  entry.context.reset(new JobContext(*this, id));
  entry.now = true;
  queue_.push_front(id);
  const std::size_t before = threads_.size();
  StartThreadIfNeeded(lock);
  if (idle_ == 0 && threads_.size() == before) {
    // No thread for it: it never runs.
    queue_.erase(std::find(queue_.begin(), queue_.end(), id));
    jobs_.erase(id);
    return 0;
  }
  work_.notify_all();
  return id;
}

// Counts the queued jobs that may run now and starts threads for those beyond the idle ones. With
// a limit of 4, two running, three queued and one idle thread, two are runnable and one thread is
// started. A limit of 0 means none. New threads wait for the mutex the caller holds.
void Engine::StartThreadIfNeeded(std::unique_lock<std::mutex>&) {
  std::size_t runnable = 0;
  for (JobId id : queue_) {
    const Entry& e = jobs_.at(id);
    if (e.now || limit_ == 0 || runningBound_ + runnable < limit_) ++runnable;
  }
  if (runnable <= idle_) return;
  try {
    for (std::size_t n = idle_; n < runnable; ++n) {
      threads_.emplace_back(&Engine::Loop, this);
      ++idle_;  // counted as waiting until it takes a job
    }
  } catch (const std::system_error&) {
    // Those there are serve the queue as they come free.
  }
}

bool Engine::TakeNext(std::unique_lock<std::mutex>&, JobId* id, Entry* entry) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    Entry& e = jobs_.at(*it);
    // Goes on past a job held back by the limit, because a launched one further along may still
    // run.
    if (!e.now && limit_ != 0 && runningBound_ >= limit_) continue;
    *id = *it;
    if (!e.now) ++runningBound_;
    queue_.erase(it);
    running_.insert(*id);
    *entry = e;  // the job's body and context stay shared with the table
    return true;
  }
  return false;
}

void Engine::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    JobId id = 0;
    Entry entry;
    if (!TakeNext(lock, &id, &entry)) {
      // Stopping alone is not enough: a launched job still in the queue is run before the threads
      // leave.
      if (stopping_ && queue_.empty()) break;
      work_.wait(lock);
      continue;
    }
    --idle_;
    lock.unlock();
    Outcome outcome = entry.job.run ? entry.job.run(*entry.context) : Outcome{};
    if (!entry.now) {
      JobEvent ended;
      ended.kind = JobEvent::Kind::Ended;
      ended.job = id;
      ended.operation = entry.job.operation;
      ended.key = entry.job.key;
      ended.outcome = std::make_shared<const Outcome>(std::move(outcome));
      // Sent before the job leaves the table, so whoever waits for a job that ran returns after
      // its listeners have heard the end.
      Emit(ended, entry.job.listener);
    }
    lock.lock();
    if (!entry.now) --runningBound_;
    running_.erase(id);
    jobs_.erase(id);
    ++idle_;
    ended_.notify_all();
    // A place under the limit may be free now, and threads that wait while stopping must look at
    // the queue again.
    work_.notify_all();
  }
  --idle_;
}

// Call it without `mutex_`, with the jobs already out of the queue and the table. The waiters are
// woken here, after the listeners were told.
void Engine::EndUnrun(std::vector<std::pair<JobId, Entry>> dropped) {
  for (auto& [id, entry] : dropped) {
    JobEvent ended;
    ended.kind = JobEvent::Kind::Ended;
    ended.job = id;
    ended.operation = entry.job.operation;
    ended.key = entry.job.key;
    ended.outcome = std::make_shared<const Outcome>(CancelledOutcome(entry.job.operation, entry.job.key));
    Emit(ended, entry.job.listener);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_.notify_all();
}

// A running job only gets its flag set and ends when its body heeds it; a queued one is removed
// and reported as cancelled here. An id not in the table is ignored.
void Engine::Cancel(JobId id) {
  std::vector<std::pair<JobId, Entry>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    if (running_.count(id)) {
      it->second.context->cancel_ = true;
      ended_.notify_all();  // wakes its pauses
      return;
    }
    queue_.erase(std::find(queue_.begin(), queue_.end(), id));
    dropped.push_back({id, std::move(it->second)});
    jobs_.erase(it);
  }
  EndUnrun(std::move(dropped));
}

void Engine::Cancel(const std::string& key) {
  std::vector<JobId> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, e] : jobs_)
      if (!e.now && e.job.key == key) ids.push_back(id);
  }
  // Outside the lock, which Cancel takes itself. A job that ended in between is simply not found.
  for (JobId id : ids) Cancel(id);
}

void Engine::CancelAll() {
  std::vector<std::pair<JobId, Entry>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      Entry& e = jobs_.at(*it);
      if (e.now) {
        ++it;
        continue;
      }
      dropped.push_back({*it, std::move(e)});
      // The table entry goes first, while `it` still points at the id.
      jobs_.erase(*it);
      it = queue_.erase(it);
    }
    for (JobId id : running_) jobs_.at(id).context->cancel_ = true;
    ended_.notify_all();
  }
  EndUnrun(std::move(dropped));
}

// Returns at once for an id not in the table, finished or never known.
void Engine::Wait(JobId id) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [&] { return jobs_.count(id) == 0; });
}

void Engine::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [&] {
    for (const auto& [id, e] : jobs_)
      if (!e.now) return false;
    return true;
  });
}

bool Engine::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return ended_.wait_for(lock, limit, [&] {
    for (const auto& [id, e] : jobs_)
      if (!e.now) return false;
    return true;
  });
}

// The order matters: `stopping_` first, so Post and Launch take nothing new, then the cancelling,
// then the joins. It blocks until the running jobs return. Afterwards the engine can take jobs
// again.
void Engine::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  CancelAll();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.notify_all();
    // Moved out so the joins run without the mutex, which the threads need to finish.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
  idle_ = 0;
}

std::size_t Engine::Unfinished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, e] : jobs_) n += e.now ? 0 : 1;
  return n;
}

}  // namespace ops
