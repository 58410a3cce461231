// Benchmark (label bench, never an assertion): one unicast sweep of a whole /16 at the
// default pace, through the router of tools/netns-run --routed-lan, as discovery runs
// it: wall time, datagrams a second, the process's CPU time, and the routed devices
// found while it ran.
//   tools/netns-run --devices 0 --routed-lan 10 -- sorbeck-unicast-bench [BLOCK]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "discovery/device_discovery.h"

namespace {

class Count : public DeviceUpdateSink {
 public:
  void OnDeviceUpdate(DeviceUpdate what, const std::string&) override {
    if (what == DeviceUpdate::Added) ++added;
  }
  std::atomic<int> added{0};
};

double UserSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6;
}

// System time includes what the kernel does for the sends in this process's context:
// here, routing them through the namespaces' router.
double SystemSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string block = argc > 1 ? argv[1] : "10.99.0.0/16";
  ProbeList list;
  if (ProbeListError e = list.Add(block)) {
    std::fprintf(stderr, "sorbeck-unicast-bench: %s\n", DescribeProbeListError(e).c_str());
    return 2;
  }
  DiscoveryConfig config;
  config.probeTargets = {};                       // the sweep alone
  config.cyclePeriod = std::chrono::seconds(60);  // one sweep
  config.unicastTargets = list.Spans();
  Count count;
  DeviceDiscovery discovery(config);
  discovery.SetOwner(&count);
  const double user0 = UserSeconds(), system0 = SystemSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  discovery.Start();
  const auto limit = t0 + std::chrono::seconds(30);
  while (discovery.ProbesSent() < list.Count() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double user = UserSeconds() - user0, system = SystemSeconds() - system0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last answers
  discovery.Stop();
  std::printf("block %s: %llu addresses, %llu probes sent in %.2f s (%.0f datagrams/s, pace %u/ms)\n", block.c_str(),
              static_cast<unsigned long long>(list.Count()), static_cast<unsigned long long>(discovery.ProbesSent()),
              seconds, discovery.ProbesSent() / seconds, kUnicastProbesPerMs);
  std::printf("cpu %.2f s user + %.2f s system (%.1f %% of one core during the sweep); devices found %d\n", user,
              system, 100 * (user + system) / seconds, count.added.load());
  return 0;
}
