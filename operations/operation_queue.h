#pragma once
// One worker thread that runs posted jobs one at a time, in the order posted: how a
// window talks to devices without waiting for them itself. Stop() gives up the job under
// way (its exchange ends at once, see RunControl) and drops the jobs not yet begun.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ops {

class OperationQueue {
 public:
  // A job sees the queue's cancel flag; it hands it to the operations it runs.
  using Job = std::function<void(const std::atomic<bool>& cancel)>;

  OperationQueue() = default;
  ~OperationQueue() { Stop(); }
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // Nothing runs once stopped.
  void Post(Job job);
  // Returns when no job runs any more; later posts are dropped.
  void Stop();

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopped_ = false;
  std::atomic<bool> cancel_{false};
  std::thread worker_;
};

}  // namespace ops
