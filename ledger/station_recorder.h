#pragma once
// What a station tells the factory view through its ledger: each device it sees, once
// per run and again when what the device reports or the station's verdict on it
// changes, and a heartbeat with its counts every few seconds. Cheap to call on every
// change of the station's table: only what differs is written. Thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "ledger/ledger.h"

namespace ledger {

class StationRecorder {
 public:
  using Clock = std::function<std::int64_t()>;  // UTC milliseconds; the system clock unless given
  StationRecorder(Ledger* ledger, std::string version, std::chrono::milliseconds interval, Clock clock = {});

  // Written when this MAC was not seen in this run, or any field differs from its last
  // sighting written. A write that fails is tried again at the next call.
  Written Saw(const Sighting& sighting);

  // Written when `interval` has passed since the last heartbeat written, or when `last`
  // (the run ends). `counts` carries the station's totals and what it does now; its
  // version, start, interval and `last` are this recorder's.
  Written Beat(const Heartbeat& counts, bool last = false);

 private:
  Ledger* const ledger_;
  const std::string version_;
  const std::chrono::milliseconds interval_;
  const Clock clock_;
  const std::int64_t startedMs_;
  std::mutex mutex_;
  std::map<std::string, Sighting> seen_;  // by MAC, as last written
  std::int64_t lastBeatMs_ = 0;
};

}  // namespace ledger
