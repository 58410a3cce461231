/*
 * Runs device discovery until a deadline, or until every wanted device has been seen, and returns
 * a copy of the records. Discovery reports changes to a Wake, whose counter and condition variable
 * let the waiting loop search the table again only after something changed.
 */
#include "ctl/discovery_run.h"

#include <condition_variable>
#include <mutex>

namespace {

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

std::vector<DeviceRecord> RunDiscovery(const DiscoveryConfig& config, std::chrono::milliseconds duration,
                                       const std::set<std::string>& wanted, bool all, std::uint64_t* probesSent,
                                       const std::set<std::string>& wantedIps) {
  // Declared before discovery and so destroyed after it, which keeps the sink alive as long as its
  // user.
  Wake wake;
  DeviceDiscovery discovery(config);
  discovery.SetOwner(&wake);
  discovery.Start();
  const auto deadline = std::chrono::steady_clock::now() + duration;
  auto allFound = [&] {
    // With nothing to look for there is no early end, and the run lasts the full duration.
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
  {
    std::unique_lock<std::mutex> lock(wake.mutex);
    unsigned long seen = wake.changes;
    while (std::chrono::steady_clock::now() < deadline) {
      // OnDeviceUpdate needs this mutex, so it is not held during the search. A change made
      // meanwhile is not lost: the counter then differs from seen and the wait ends at once.
      lock.unlock();
      const bool done = allFound();
      lock.lock();
      if (done) break;
      wake.cv.wait_until(lock, deadline, [&] { return wake.changes != seen; });
      seen = wake.changes;
    }
  }
  std::vector<DeviceRecord> records;
  discovery.ForEachDevice([&](const std::string&, const DeviceRecord& r) { records.push_back(r); });
  discovery.Stop();
  if (probesSent) *probesSent = discovery.ProbesSent();
  return records;
}
