#pragma once
// One bounded discovery run for the command line: probe, wait, copy the table, stop.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "discovery/device_discovery.h"

// Runs discovery for `duration`, or less once every key of `wanted` and a device at
// every address of `wantedIps` (canonical dotted IPv4) have been seen (when either is
// not empty and `all` is false). The records in ascending key order; `probesSent`,
// when given, receives the number of probes that left the PC.
std::vector<DeviceRecord> RunDiscovery(const DiscoveryConfig& config, std::chrono::milliseconds duration,
                                       const std::set<std::string>& wanted, bool all,
                                       std::uint64_t* probesSent = nullptr,
                                       const std::set<std::string>& wantedIps = {});
