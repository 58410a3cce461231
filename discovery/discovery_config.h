#pragma once
// What a DeviceDiscovery is told at construction: where probes go, where unsolicited
// replies arrive, the pace, the ageing and the bounds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "discovery/device_record.h"
#include "discovery/probe_list.h"
#include "discovery/socket_buffer.h"

struct ProbeTarget {
  std::string address;  // dotted IPv4
  std::uint16_t port = kProbePort;
};

// Unicast probes a millisecond, at most: a /16 takes about 4 s, inside one cycle, at
// some 16,000 datagrams (5 Mbit/s) a second, which no switch takes for a flood.
constexpr unsigned kUnicastProbesPerMs = 16;

struct DiscoveryConfig {
  std::vector<ProbeTarget> probeTargets = {{"255.255.255.255", kProbePort}, {"239.239.239.51", kProbePort}};
  // Addresses probed by unicast as well (probe_list.h), each once a sweep, paced; a
  // sweep starts with every cycle once the last one has ended. Answers are read as the
  // broadcast's are. `unicastPort` is where they go (tests move it).
  std::vector<AddressSpan> unicastTargets;
  unsigned unicastPerMs = kUnicastProbesPerMs;
  std::uint16_t unicastPort = kProbePort;
  std::uint16_t listenPort = kListenPort;
  std::chrono::milliseconds cyclePeriod{5000};
  std::int64_t ageLimitSeconds = 20;
  // Calendar seconds; injected by tests.
  std::function<std::int64_t()> clock;
  // Receive queue asked for each socket; `forceReceiveBuffer` lets a privileged
  // process go beyond net.core.rmem_max (a desktop user cannot).
  int receiveBuffer = kWantedReceiveBuffer;
  bool forceReceiveBuffer = true;
  // Devices the table holds at most; replies of further devices are dropped (with
  // one diagnostic) until some age out, so a flood of forged MACs stays bounded.
  std::size_t maxDevices = 8192;
};
