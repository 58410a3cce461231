/*
 * Releases the devices of a fleet from silence at evenly spaced moments, on a worker thread that
 * Stop can interrupt while it waits for the next device.
 */
#include "sim/arrivals.h"

Arrivals::Arrivals(Fleet& fleet, std::chrono::milliseconds span) : fleet_(fleet), span_(span) {}

Arrivals::~Arrivals() { Stop(); }

std::chrono::milliseconds Arrivals::When(std::size_t index, std::size_t count, std::chrono::milliseconds span) {
  if (count == 0) return std::chrono::milliseconds(0);
  // The product is taken in double and cut to whole milliseconds: 1000 ms over 3 devices gives 0,
  // 333 and 666, so the last device appears before the span ends.
  return std::chrono::milliseconds(static_cast<long long>(span.count() * static_cast<double>(index) / count));
}

void Arrivals::Start() {
  for (std::size_t i = 0; i < fleet_.Size(); ++i) fleet_.Update(i, [](SimDevice& d) { d.silent = true; });
  thread_ = std::thread([this] { Run(); });
}

void Arrivals::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Arrivals::Run() {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t count = fleet_.Size();
  for (std::size_t i = 0; i < count; ++i) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_until(lock, start + When(i, count, span_), [this] { return stop_; })) return;
    lock.unlock();
    fleet_.Update(i, [](SimDevice& d) { d.silent = false; });
  }
}
