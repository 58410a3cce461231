/*
 * Queues functions to the window's thread through Qt's event loop, with one mutex guarding the
 * released flag and the results of waiting calls. Release sets the flag and wakes every waiter;
 * functions still queued then see it and do not run.
 */
#include "core/ui/window_thread.h"

#include <QThread>
#include <memory>

void WindowThread::Post(std::function<void()> fn) {
  QMetaObject::invokeMethod(
      window_,
      [this, fn = std::move(fn)] {
        if (!Released()) fn();
      },
      Qt::QueuedConnection);
}

bool WindowThread::Call(std::function<void()> fn) {
  // Waiting here for the thread's own queue would never end, so the function runs directly.
  if (QThread::currentThread() == window_->thread()) {
    if (Released()) return false;
    fn();
    return true;
  }
  struct Pending {
    bool ran = false;
  };
  // Shared, because after a release the waiter may return before the queued function is reached.
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return false;
  }
  QMetaObject::invokeMethod(
      window_,
      [this, pending, fn = std::move(fn)] {
        if (Released()) return;  // nobody waits any more
        fn();
        std::lock_guard<std::mutex> lock(mutex_);
        pending->ran = true;
        ran_.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(mutex_);
  ran_.wait(lock, [&] { return pending->ran || released_; });
  return pending->ran;
}

void WindowThread::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  ran_.notify_all();
}

bool WindowThread::Released() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return released_;
}
