#include "app/window_jobs.h"

WindowJobs::WindowJobs(ops::Engine& engine, WindowThread& thread) : engine_(engine), thread_(thread) {
  engine_.Subscribe([this](const ops::JobEvent& event) { thread_.Post([this, event] { OnWindow(event); }); });
}

void WindowJobs::Post(ops::Job job, Handler handler) {
  ops::JobEvent unrun;
  unrun.kind = ops::JobEvent::Kind::Ended;
  unrun.operation = job.operation;
  unrun.outcome = std::make_shared<const ops::Outcome>(ops::CancelledOutcome(job.operation, job.key));
  // Its events are posted to this thread, so none is handled before the handler is in.
  const ops::JobId id = engine_.Post(std::move(job));
  if (id == 0) return handler(unrun);  // no thread for it: it ended unrun
  handlers_[id] = std::move(handler);
}

void WindowJobs::Stop() {
  handlers_.clear();
  engine_.Stop();
}

void WindowJobs::OnWindow(const ops::JobEvent& event) {
  const auto it = handlers_.find(event.job);
  if (it == handlers_.end()) return;
  const Handler handler = it->second;
  if (event.kind == ops::JobEvent::Kind::Ended) handlers_.erase(it);
  handler(event);
}
