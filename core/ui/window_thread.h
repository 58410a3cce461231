#pragma once
// How a worker thread hands work to a window's thread: posted and forgotten, or run
// and waited for. The window releases it when it closes, so no worker is left waiting
// on a call the window will never run.
#include <QObject>
#include <condition_variable>
#include <functional>
#include <mutex>

class WindowThread {
 public:
  explicit WindowThread(QObject* window) : window_(window) {}
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;

  // Runs `fn` on the window's thread later; dropped once released or the window is gone.
  void Post(std::function<void()> fn);
  // Runs `fn` on the window's thread and returns once it ran (at once when called
  // there): true, or false when the window was released first and `fn` never runs.
  bool Call(std::function<void()> fn);
  // On the window's thread, when it closes: calls waiting return false, later ones too.
  void Release();
  bool Released() const;

 private:
  QObject* window_;
  mutable std::mutex mutex_;
  std::condition_variable ran_;
  bool released_ = false;
};
