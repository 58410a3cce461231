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
// not empty and `all` is false). With unicast targets it runs on until their first
// sweep has ended and its answers have come, however short `duration`: a /16 takes
// about 4 s. A sweep that has not ended within SweepTimeLimit is cut short: a line on
// standard error says so, and `sweepCutShort` (when given) is set. The records in
// ascending key order; `probesSent`, when given, receives the number of probes that
// left the PC.
std::vector<DeviceRecord> RunDiscovery(const DiscoveryConfig& config, std::chrono::milliseconds duration,
                                       const std::set<std::string>& wanted, bool all,
                                       std::uint64_t* probesSent = nullptr, const std::set<std::string>& wantedIps = {},
                                       bool* sweepCutShort = nullptr);

// How long a run waits at most for the sweep of `config`'s unicast targets: twice its
// paced time and some seconds more.
std::chrono::milliseconds SweepTimeLimit(const DiscoveryConfig& config);
