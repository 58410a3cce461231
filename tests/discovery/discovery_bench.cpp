// Benchmark, not a test: time from Start until the whole simulated fleet is in the
// table, and whether it stays there while every device keeps answering. Discovery runs
// with its real defaults (5 s cycle, 20 s ageing, real destinations), so run it only
// through tools/bench-discovery.sh (tools/netns-run). --desktop-user asks for the
// stock receive queue of a user without privileges: 212,992 bytes, no SO_RCVBUFFORCE.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "discovery/device_discovery.h"
#include "discovery/socket_buffer.h"
#include "loopback_helpers.h"
#include "sim_control.h"

namespace {

// Datagrams this namespace dropped because a socket's receive queue was full.
long ReceiveQueueDrops() {
  std::FILE* f = std::fopen("/proc/net/snmp", "r");
  if (!f) return -1;
  char names[1024], values[1024];
  long drops = -1;
  while (std::fgets(names, sizeof names, f) && std::fgets(values, sizeof values, f)) {
    if (std::strncmp(names, "Udp:", 4) != 0) continue;
    int column = 0, wanted = -1;
    for (char* t = std::strtok(names, " \n"); t; t = std::strtok(nullptr, " \n"), ++column)
      if (std::strcmp(t, "RcvbufErrors") == 0) wanted = column;
    column = 0;
    for (char* t = std::strtok(values, " \n"); t; t = std::strtok(nullptr, " \n"), ++column)
      if (column == wanted) drops = std::atol(t);
    break;
  }
  std::fclose(f);
  return drops;
}

}  // namespace

int main(int argc, char** argv) {
  int steadySeconds = 60;
  bool desktopUser = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--steady-seconds") == 0 && i + 1 < argc) steadySeconds = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--desktop-user") == 0) desktopUser = true;
  }
  if (!InPrivateNetworkNamespace()) {
    std::fprintf(stderr, "run this only through tools/netns-run\n");
    return 2;
  }
  const int devices = std::atoi(SimControl("count").substr(3).c_str());
  DiscoveryConfig config;  // the real defaults
  if (desktopUser) {
    config.receiveBuffer = 2 * 212992;
    config.forceReceiveBuffer = false;
  }
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  const int buffer = EnlargeReceiveBuffer(probe, config.receiveBuffer, config.forceReceiveBuffer);
  close(probe);

  RecordingSink sink;
  DeviceDiscovery discovery(config);
  sink.Attach(&discovery);
  discovery.SetOwner(&sink);
  const auto start = std::chrono::steady_clock::now();
  discovery.Start();
  sink.WaitFor(DeviceUpdate::Added, 1, "", std::chrono::seconds(30));
  const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool all = sink.WaitFor(DeviceUpdate::Added, devices, "", std::chrono::seconds(30));
  const double found = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  int minimum = devices;
  const auto steadyEnd = std::chrono::steady_clock::now() + std::chrono::seconds(steadySeconds);
  while (std::chrono::steady_clock::now() < steadyEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int n = 0;
    discovery.ForEachDevice([&](const std::string&, const DeviceRecord&) { ++n; });
    if (n < minimum) minimum = n;
  }
  int present = 0;
  discovery.ForEachDevice([&](const std::string&, const DeviceRecord&) { ++present; });
  discovery.Stop();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "devices=%d receive_buffer=%d all_found=%s time_to_all=%.2fs first=%.0fms steady=%ds min_present=%d "
      "present_at_end=%d removed=%d added=%d peak_rss=%ldKiB probes_answered=%s queue_drops=%ld\n",
      devices, buffer, all ? "yes" : "no", found, first * 1000, steadySeconds, minimum, present,
      sink.Count(DeviceUpdate::Removed), sink.Count(DeviceUpdate::Added), usage.ru_maxrss,
      SimControl("probes").substr(3).c_str(), ReceiveQueueDrops());
  return all && minimum == devices ? 0 : 1;
}
