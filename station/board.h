#pragma once
// The station's view of its devices, one entry a device: what the sink is shown of it,
// with what the station keeps of it for this run. Every change goes through here and
// is told to the sink; calls come from the station's threads, one at a time for the sink.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/device_record.h"
#include "ledger/station_recorder.h"
#include "station/station.h"
#include "station/step_runs.h"

namespace station {

class Board {
 public:
  struct Entry {
    DeviceView view;
    // Charged in this run, by step; none: the ledger could not be read.
    std::map<std::optional<ops::Operation>, unsigned> failures;
    std::int64_t goneSecond = 0;  // when it was last taken for gone
    bool absent = false;          // failed, then no longer on the LAN
    bool busy = false;            // a visit is posted or under way
    UidGiven given;
  };
  enum class Taken { No, Queued, Looks };

  // `recorder`, when given, hears of every device as the sink does, and of the totals.
  Board(Sink* sink, ledger::StationRecorder* recorder) : sink_(sink), recorder_(recorder) {}

  // Seconds since the station started.
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  void Start() { start_ = Clock::now(); }

  void Notice(const std::string& text);
  // Changes a device's entry under the lock, and tells the sink when its step, state,
  // attempt or cause changed.
  void Update(const std::string& mac, const std::function<void(Entry&)>& change);
  // A copy of the device's entry.
  Entry Get(const std::string& mac);

  // Discovery's record of the device: its view, and whether it is to be served now (a
  // new device, one back after it went away or failed, or `lookAtPool` for one waiting
  // for a UID); the device is then busy. A queued one is told to the sink.
  Taken Seen(const std::string& mac, const DeviceRecord& record, bool lookAtPool);
  // Discovery lost the device: whether a transfer of it is under way.
  bool Lost(const std::string& mac);
  std::vector<std::string> WaitingForUid();

  void Gone(const std::string& mac, const std::string& cause, std::int64_t second);
  void Stop(const std::string& mac);
  void StopQueued();

  // Devices done or failed.
  std::size_t Ended();
  // The sink's tick: every device in order of appearance, `refresh` filling in what
  // changes too often to be told (a transfer's bytes), and the totals.
  void Tick(const std::function<void(const std::string& mac, DeviceView&)>& refresh);
  Totals CurrentTotals();
  // The last heartbeat: the station stops.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  void Tell(const DeviceView& view);

  void Beat(const Totals& totals, bool last);

  Sink* const sink_;
  ledger::StationRecorder* const recorder_;
  Clock::time_point start_ = Clock::now();
  std::mutex mutex_;  // guards the entries and the counters below
  std::map<std::string, Entry> devices_;
  std::uint64_t order_ = 0;
  double firstSeenAt_ = -1;
  std::recursive_mutex sinkMutex_;  // one sink call at a time
};

}  // namespace station
