/*
 * Passes on to the ledger only what differs from what was last written. Saw decides by comparing
 * fields and Beat by elapsed time, and both hold the one mutex through the ledger write, so two
 * threads cannot both write the same change.
 */
#include "ledger/station_recorder.h"

#include <tuple>

#include "ledger/private/store.h"

namespace ledger {
namespace {

bool Same(const Sighting& a, const Sighting& b) {
  return std::tie(a.mac, a.address, a.firmware, a.uid, a.verdict, a.cause) ==
         std::tie(b.mac, b.address, b.firmware, b.uid, b.verdict, b.cause);
}

}  // namespace

// clock_ must stay declared before startedMs_, which calls it during construction.
StationRecorder::StationRecorder(Ledger* ledger, std::string version, std::chrono::milliseconds interval, Clock clock)
    : ledger_(ledger),
      version_(std::move(version)),
      interval_(interval),
      clock_(clock ? std::move(clock) : Clock(&detail::NowMs)),
      startedMs_(clock_()) {}

Written StationRecorder::Saw(const Sighting& sighting) {
  // Compared as stored, so a text the ledger cleans does not count as a change each time.
  const Sighting clean = detail::CleanSighting(sighting);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = seen_.find(clean.mac);
  if (it != seen_.end() && Same(it->second, clean)) return {};
  Written written = ledger_->RecordSighting(clean);
  // Remembered only once written, so a failed sighting still differs at the next call and is tried
  // again.
  if (written.ok()) seen_[clean.mac] = clean;
  return written;
}

Written StationRecorder::Beat(const Heartbeat& counts, bool last) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t now = clock_();
  // 0 means no heartbeat written yet, so the first goes out at once.
  if (!last && lastBeatMs_ != 0 && now - lastBeatMs_ < interval_.count()) return {};
  Heartbeat beat = counts;
  beat.version = version_;
  beat.startedMs = startedMs_;
  beat.intervalMs = interval_.count();
  beat.last = last;
  Written written = ledger_->RecordHeartbeat(beat);
  if (written.ok()) lastBeatMs_ = now;
  return written;
}

}  // namespace ledger
