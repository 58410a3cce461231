#pragma once
// Devices plugged in one after another, as on a production line's bench: every device
// is silent at first, and device i starts answering i x (span / count) after Start.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim/fleet.h"

class Arrivals {
 public:
  Arrivals(Fleet& fleet, std::chrono::milliseconds span);
  ~Arrivals();  // Stop()
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  // Silences every device now and lets them appear on a thread of its own.
  void Start();
  void Stop();

  // When device `index` of `count` appears, counted from Start.
  static std::chrono::milliseconds When(std::size_t index, std::size_t count, std::chrono::milliseconds span);

 private:
  void Run();

  Fleet& fleet_;
  const std::chrono::milliseconds span_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};
