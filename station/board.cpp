#include "station/board.h"

#include <algorithm>

#include "platform/codepage.h"

namespace station {

namespace {

// The pace is counted over the last few minutes, and over at least one: five devices
// done within a second are five a minute, not three thousand.
constexpr double kRateWindowSeconds = 300;
constexpr double kShortestRateWindow = 60;

std::string Utf8(const std::string& deviceText) { return ToUtf8(FromCodePage(deviceText)); }

ledger::Verdict VerdictOf(State state) {
  switch (state) {
    case State::Done: return ledger::Verdict::Done;
    case State::Failed: return ledger::Verdict::Failed;
    case State::Gone: return ledger::Verdict::Gone;
    default: return ledger::Verdict::Seen;
  }
}

}  // namespace

void Board::Start() {
  start_ = Clock::now();
  startMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
}

void Board::Recall(const std::vector<DeviceView>& devices,
                   const std::vector<std::pair<std::string, std::int64_t>>& done) {
  std::vector<DeviceView> told;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [mac, ms] : done) completedAt_[mac] = static_cast<double>(ms - startMs_) / 1000;
    for (const DeviceView& view : devices) {
      auto [it, added] = devices_.try_emplace(view.mac);
      if (!added) continue;
      it->second.view = view;
      it->second.view.order = ++order_;
      told.push_back(it->second.view);
    }
  }
  // Shown, not seen: the factory view's sightings are of devices that answered.
  std::lock_guard<std::recursive_mutex> lock(sinkMutex_);
  for (const DeviceView& view : told)
    if (sink_) sink_->Changed(view);
}

void Board::Completed(const std::string& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  completedAt_[mac] = Seconds();
}

void Board::LedgerProblem(std::string problem) {
  std::lock_guard<std::mutex> lock(mutex_);
  ledgerProblem_ = std::move(problem);
}

void Board::Tell(const DeviceView& view) {
  if (recorder_) {
    const ledger::Verdict verdict = VerdictOf(view.state);
    const bool why = verdict == ledger::Verdict::Failed || verdict == ledger::Verdict::Gone;
    // Its record is the factory view's; the station goes on without it.
    recorder_->Saw({view.mac, view.ip, view.firmware, view.uid, verdict, why ? view.cause : ""});
  }
  std::lock_guard<std::recursive_mutex> lock(sinkMutex_);
  if (sink_) sink_->Changed(view);
}

void Board::Beat(const Totals& t, bool last) {
  if (!recorder_) return;
  ledger::Heartbeat counts;
  counts.done = static_cast<std::int64_t>(t.done);
  counts.failed = static_cast<std::int64_t>(t.failed);
  counts.working = static_cast<std::int64_t>(t.inProgress);
  counts.waiting = static_cast<std::int64_t>(t.waiting);
  counts.gone = static_cast<std::int64_t>(t.gone);
  counts.activity = last               ? "stopped"
                    : t.inProgress > 0 ? "serving " + std::to_string(t.inProgress) + " devices"
                                       : "waiting for devices";
  recorder_->Beat(counts, last);
}

void Board::Finish() { Beat(CurrentTotals(), true); }

void Board::Notice(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(sinkMutex_);
  if (sink_) sink_->Notice(text);
}

void Board::Update(const std::string& mac, const std::function<void(Entry&)>& change) {
  DeviceView copy;
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = devices_[mac];
    const DeviceView before = entry.view;
    change(entry);
    copy = entry.view;
    tell = before.step != copy.step || before.state != copy.state || before.cause != copy.cause ||
           before.attempt != copy.attempt;
  }
  if (tell) Tell(copy);
}

Board::Entry Board::Get(const std::string& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_[mac];
}

Board::Taken Board::Seen(const std::string& mac, const DeviceRecord& r, bool lookAtPool) {
  DeviceView view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = devices_.try_emplace(mac);
    Entry& e = it->second;
    if (added) {
      e.view.mac = mac;
      e.view.order = ++order_;
      e.view.seenAt = Seconds();
      if (firstSeenAt_ < 0) firstSeenAt_ = e.view.seenAt;
    }
    if (e.busy) return Taken::No;
    e.view.ip = r.IpAddress();
    e.view.firmware = Utf8(r.FirmwareVersion());
    e.view.uid = Utf8(r.P2pUid());
    bool again = added || (e.view.state == State::Gone && r.lastSeen > e.goneSecond);
    if (e.view.state == State::Failed && e.absent) {
      // Plugged in again after it failed: someone had a look at it.
      e.failures.clear();
      e.failuresFromMs = startMs_ + static_cast<std::int64_t>(Seconds() * 1000);
      e.absent = false;
      again = true;
    }
    // Waiting for a UID: it stays shown as waiting while it looks.
    const bool looks = e.view.state == State::Waiting && lookAtPool;
    if (!again && !looks) return Taken::No;
    e.busy = true;
    if (!again) return Taken::Looks;
    e.view.state = State::Queued;
    e.view.cause.clear();
    view = e.view;
  }
  Tell(view);
  return Taken::Queued;
}

bool Board::Lost(const std::string& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = devices_.find(mac);
  if (it == devices_.end()) return false;
  it->second.absent = it->second.view.state == State::Failed;
  return it->second.busy && it->second.view.step == ops::Operation::Upgrade;
}

std::vector<std::string> Board::WaitingFor(Waits what) {
  std::vector<std::string> waiting;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [mac, e] : devices_)
    if (e.view.state == State::Waiting && e.waits == what && !e.busy) waiting.push_back(mac);
  return waiting;
}

void Board::Wait(const std::string& mac, ops::Operation step, Waits what, const std::string& cause) {
  Update(mac, [&](Entry& e) {
    e.view.state = State::Waiting;
    e.view.step = step;
    e.view.cause = cause;
    e.view.endedAt = -1;
    e.waits = what;
  });
}

void Board::Gone(const std::string& mac, const std::string& cause, std::int64_t second) {
  Update(mac, [&](Entry& e) {
    e.view.state = State::Gone;
    e.view.cause = cause;
    e.goneSecond = second;
  });
}

void Board::Stop(const std::string& mac) {
  Update(mac, [](Entry& e) {
    if (e.view.state == State::Working || e.view.state == State::Queued) e.view.state = State::Stopped;
  });
}

void Board::StopQueued() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [mac, e] : devices_)
    if (e.view.state == State::Queued) e.view.state = State::Stopped;
}

std::size_t Board::Ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& [mac, e] : devices_) n += e.view.state == State::Done || e.view.state == State::Failed;
  return n;
}

Totals Board::CurrentTotals() {
  Totals t;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [mac, e] : devices_) {
    switch (e.view.state) {
      case State::Done: ++t.done; break;
      case State::Failed: ++t.failed; break;
      case State::Queued:
      case State::Working: ++t.inProgress; break;
      case State::Waiting: ++t.waiting; break;
      case State::Gone: ++t.gone; break;
      case State::Stopped: break;
    }
  }
  t.elapsed = Seconds();
  t.ledger = ledgerProblem_;
  // The pace of the last few minutes, earlier runs' included: what the line does now,
  // not since the morning, nor since the last restart.
  double first = firstSeenAt_ < 0 ? t.elapsed : firstSeenAt_;
  std::size_t doneNow = 0;
  for (const auto& [mac, at] : completedAt_) {
    if (at < t.elapsed - kRateWindowSeconds) continue;
    first = std::min(first, at);
    ++doneNow;
  }
  const double window = std::clamp(t.elapsed - first, kShortestRateWindow, kRateWindowSeconds);
  t.perMinute = static_cast<double>(doneNow) * 60.0 / window;
  return t;
}

void Board::Tick(const std::function<void(const std::string&, DeviceView&)>& refresh) {
  std::vector<DeviceView> views;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [mac, e] : devices_) {
      refresh(mac, e.view);
      views.push_back(e.view);
    }
  }
  std::sort(views.begin(), views.end(), [](const DeviceView& a, const DeviceView& b) { return a.order < b.order; });
  const Totals totals = CurrentTotals();
  Beat(totals, false);
  std::lock_guard<std::recursive_mutex> lock(sinkMutex_);
  if (sink_) sink_->Tick(views, totals);
}

}  // namespace station
