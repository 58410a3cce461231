#pragma once
// The window's one way of hearing of its device work: every event of a job engine is
// carried to the window's thread, where the handler given for that job (its outcome
// logged, a read shown, a batch's end told) runs. Nothing of a job's reaches the window
// once it has closed.
#include <functional>
#include <map>

#include "core/ui/window_thread.h"
#include "operations/job_engine.h"

class WindowJobs {
 public:
  using Handler = std::function<void(const ops::JobEvent&)>;

  // `engine` runs the window's jobs, as many at once as it allows; it must outlive this.
  WindowJobs(ops::Engine& engine, WindowThread& thread);
  ~WindowJobs() { Stop(); }
  WindowJobs(const WindowJobs&) = delete;
  WindowJobs& operator=(const WindowJobs&) = delete;

  // Window thread: posts `job`; `handler` hears each of its events there, the last
  // being Ended.
  void Post(ops::Job job, Handler handler);
  // Window thread: gives up the job under way and drops the rest; nothing more is heard.
  void Stop();

 private:
  void OnWindow(const ops::JobEvent& event);

  ops::Engine& engine_;
  WindowThread& thread_;
  std::map<ops::JobId, Handler> handlers_;  // window thread only
};
