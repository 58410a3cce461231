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
#include "station/steps.h"

namespace station {

class Board {
 public:
  enum class Waits { Pool, Server };
  struct Entry {
    DeviceView view;
    // Charged in this run, by step; none: the ledger could not be read.
    std::map<std::optional<ops::Operation>, unsigned> failures;
    // On record from earlier runs, by step, as the device's last visit read them.
    std::map<ops::Operation, Failures> earlier;
    std::int64_t failuresFromMs = 0;  // earlier failures before this time are forgiven
    std::int64_t goneSecond = 0;      // when it was last taken for gone
    bool absent = false;              // failed, then no longer on the LAN
    bool busy = false;                // a visit is posted or under way
    bool settled = false;             // its open work of earlier runs was looked at
    Waits waits = Waits::Pool;        // what a waiting device waits for
    UidGiven given;
  };
  enum class Taken { No, Queued, Looks };

  // `recorder`, when given, hears of every device as the sink does, and of the totals.
  Board(Sink* sink, ledger::StationRecorder* recorder) : sink_(sink), recorder_(recorder) {}

  // Seconds since the station started.
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  void Start();
  // The wall clock's time of the start, milliseconds since 1970 (the ledger's time).
  std::int64_t StartMs() const { return startMs_; }

  // What the ledger holds of this station's earlier runs: devices shown before they
  // answer (the failed ones), and when devices were done (milliseconds since 1970).
  void Recall(const std::vector<DeviceView>& devices, const std::vector<std::pair<std::string, std::int64_t>>& done);
  // The device is done now: it counts towards the devices per minute.
  void Completed(const std::string& mac);
  // The ledger's state, as the totals show it: why decisions wait, or empty.
  void LedgerProblem(std::string problem);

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
  std::vector<std::string> WaitingFor(Waits what);
  // The device waits at `step` for `what`, with why.
  void Wait(const std::string& mac, ops::Operation step, Waits what, const std::string& cause);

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
  std::int64_t startMs_ = 0;
  std::mutex mutex_;  // guards the entries and the counters below
  std::map<std::string, Entry> devices_;
  std::map<std::string, double> completedAt_;  // seconds since the start; earlier runs' below 0
  std::uint64_t order_ = 0;
  double firstSeenAt_ = -1;
  std::string ledgerProblem_;
  std::recursive_mutex sinkMutex_;  // one sink call at a time
};

}  // namespace station
