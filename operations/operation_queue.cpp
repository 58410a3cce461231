/*
 * Runs posted jobs on one thread, started by the first post and ended by a flag and a wake-up.
 */
#include "operations/operation_queue.h"

namespace ops {

void OperationQueue::Post(Job job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  jobs_.push_back(std::move(job));
  if (!worker_.joinable()) worker_ = std::thread(&OperationQueue::Loop, this);
  wake_.notify_one();
}

void OperationQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    jobs_.clear();
  }
  cancel_ = true;
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void OperationQueue::Loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      if (stopped_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs after the lock is released, so Post need not wait for a long job to end.
    job(cancel_);
  }
}

}  // namespace ops
