// Runs device discovery headless for a while and prints the device table whenever it
// changed. Destinations and ports come from the environment (see
// discovery_config_env.h); the defaults are the real broadcast and multicast probes,
// so run it inside tools/netns-run.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "discovery/device_discovery.h"
#include "discovery/discovery_config_env.h"

namespace {

// Prints each change as it is told and counts it. The count is atomic because the calls come from
// discovery's worker while main polls it.
class Counter : public DeviceUpdateSink {
 public:
  void OnDeviceUpdate(DeviceUpdate what, const std::string& macKey) override {
    // Indexed by the enum's value, so the order must match DeviceUpdate: 0 added, 1 removed, 2
    // changed.
    static const char* const kWhat[] = {"added", "removed", "changed"};
    std::printf("%s %s\n", kWhat[static_cast<int>(what)], macKey.c_str());
    std::fflush(stdout);
    changes.fetch_add(1);
  }
  std::atomic<int> changes{0};
};

void PrintTable(const DeviceDiscovery& discovery) {
  // The widths repeat those of the row format below; 17 fits a MAC key and 15 the longest dotted
  // IPv4 address.
  std::printf("%-17s  %-15s  %-24s  %-22s  %10s  %4s\n", "MAC", "IP", "Firmware", "P2P UID", "Uptime", "Kind");
  int count = 0;
  discovery.ForEachDevice([&](const std::string& key, const DeviceRecord& r) {
    std::printf("%-17s  %-15s  %-24s  %-22s  %10s  %4u\n", key.c_str(), r.IpAddress().c_str(),
                r.FirmwareVersion().c_str(), r.P2pUid().c_str(), FormatUptime(r.UptimeSeconds()).c_str(), r.kind);
    ++count;
  });
  std::printf("%d device(s)\n\n", count);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 12;
  for (int i = 1; i < argc; ++i) {
    // A trailing --seconds without a value fails this test and ends in the usage text.
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
      return 2;
    }
  }
  // Declared before discovery, so it is destroyed after it and the sink outlives its caller.
  Counter counter;
  DeviceDiscovery discovery(DiscoveryConfigFromEnvironment());
  discovery.SetOwner(&counter);
  discovery.Start();
  int printed = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const int now = counter.changes.load();
    // Several changes within one 250 ms pause give a single table. A change that arrives while the
    // table prints differs from the saved count and brings another.
    if (now != printed) {
      printed = now;
      PrintTable(discovery);
    }
  }
  discovery.Stop();
  // Printed even if nothing changed, so a run that found no device still reports 0.
  PrintTable(discovery);
  return 0;
}
