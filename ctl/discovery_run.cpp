#include "ctl/discovery_run.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

// Answers to the last probes of a sweep come within a round trip; this leaves room.
constexpr auto kSweepAnswerWait = std::chrono::milliseconds(500);
// A sweep that has not ended by twice its paced time and this is stuck, not slow.
constexpr auto kSweepSlack = std::chrono::seconds(5);
// How often the run looks whether the sweep has ended.
constexpr auto kSweepLook = std::chrono::milliseconds(50);

class Wake : public DeviceUpdateSink {
 public:
  void OnDeviceUpdate(DeviceUpdate, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++changes;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  unsigned long changes = 0;
};

}  // namespace

std::chrono::milliseconds SweepTimeLimit(const DiscoveryConfig& config) {
  std::uint64_t addresses = 0;
  for (const AddressSpan& s : config.unicastTargets) addresses += s.Size();
  const auto paced = std::chrono::milliseconds(addresses / std::max(1u, config.unicastPerMs));
  return 2 * paced + kSweepSlack;
}

std::vector<DeviceRecord> RunDiscovery(const DiscoveryConfig& config, std::chrono::milliseconds duration,
                                       const std::set<std::string>& wanted, bool all, std::uint64_t* probesSent,
                                       const std::set<std::string>& wantedIps, bool* sweepCutShort) {
  using Clock = std::chrono::steady_clock;
  Wake wake;
  DeviceDiscovery discovery(config);
  discovery.SetOwner(&wake);
  discovery.Start();
  const auto start = Clock::now();
  const auto deadline = start + duration;
  const bool sweeping = !config.unicastTargets.empty();
  const auto sweepLimit = start + SweepTimeLimit(config);
  Clock::time_point sweepEnded = Clock::time_point::max();
  bool cut = false;
  auto allFound = [&] {
    if (all || (wanted.empty() && wantedIps.empty())) return false;
    for (const auto& key : wanted)
      if (!discovery.FindDevice(key)) return false;
    if (wantedIps.empty()) return true;
    std::set<std::string> seen;
    discovery.ForEachDevice([&](const std::string&, const DeviceRecord& r) { seen.insert(r.IpAddress()); });
    for (const auto& ip : wantedIps)
      if (!seen.count(ip)) return false;
    return true;
  };
  // Until the time asked for has passed and the sweep this run started has ended (its
  // last answers given a moment), unless everything wanted was found first.
  auto until = [&] {
    if (!sweeping) return deadline;
    const auto now = Clock::now();
    if (sweepEnded == Clock::time_point::max() && discovery.UnicastSweepsDone() > 0) sweepEnded = now;
    if (sweepEnded != Clock::time_point::max()) return std::max(deadline, sweepEnded + kSweepAnswerWait);
    if (now >= sweepLimit) {
      cut = true;
      return now;
    }
    return std::max(deadline, now + kSweepLook);
  };
  {
    std::unique_lock<std::mutex> lock(wake.mutex);
    unsigned long seen = wake.changes;
    for (auto end = until(); Clock::now() < end; end = until()) {
      lock.unlock();
      const bool done = allFound();
      lock.lock();
      if (done) break;
      wake.cv.wait_until(lock, std::min(end, Clock::now() + kSweepLook), [&] { return wake.changes != seen; });
      seen = wake.changes;
    }
  }
  std::vector<DeviceRecord> records;
  discovery.ForEachDevice([&](const std::string&, const DeviceRecord& r) { records.push_back(r); });
  discovery.Stop();
  if (probesSent) *probesSent = discovery.ProbesSent();
  if (cut)
    std::fprintf(stderr,
                 "sorbeckctl: the sweep of the addresses to probe did not end within %.0f s; not every "
                 "address was probed\n",
                 std::chrono::duration<double>(Clock::now() - start).count());
  if (sweepCutShort) *sweepCutShort = cut;
  return records;
}
