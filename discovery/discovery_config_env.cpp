/*
 * Starts from a default DiscoveryConfig and overwrites only the fields whose environment variables
 * are set and parse. The target list is split at commas and each entry judged on its own, while a
 * number is taken whole or not at all. Rejected text passes through DiagPrintable before it
 * reaches a warning.
 */
#include "discovery/discovery_config_env.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <sstream>

#include "platform/diagnostics.h"

namespace {

// Writes `out` only on success, so a caller's preset value survives a failure.
bool ParseNumber(const std::string& text, long long low, long long high, long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // The end test rejects trailing text such as "12x". strtoll clamps on overflow, so an oversized
  // number fails the range test.
  if (*end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

bool ParseTarget(const std::string& item, ProbeTarget& target) {
  const auto colon = item.find(':');
  // Without a colon the length is npos and the whole item is the host.
  const std::string host = item.substr(0, colon);
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  long long port = kProbePort;
  if (colon != std::string::npos && !ParseNumber(item.substr(colon + 1), 1, 65535, port)) return false;
  target.address = host;
  target.port = static_cast<std::uint16_t>(port);
  return true;
}

}  // namespace

DiscoveryConfig DiscoveryConfigFromEnvironment() {
  DiscoveryConfig config;
  if (const char* targets = std::getenv("SORBECK_PROBE_TARGETS")) {
    std::vector<ProbeTarget> parsed;
    std::stringstream list(targets);
    std::string item;
    while (std::getline(list, item, ',')) {
      // Skips the gap in "a,,b" without a warning.
      if (item.empty()) continue;
      ProbeTarget t;
      if (!ParseTarget(item, t)) {
        Diag(DiagLevel::Warning, "SORBECK_PROBE_TARGETS: ignoring malformed entry \"%s\"\n",
             DiagPrintable(item).c_str());
        continue;
      }
      parsed.push_back(t);
    }
    // Set but malformed never falls back to the real broadcast destinations.
    config.probeTargets = parsed;
  }
  long long v = 0;
  if (const char* port = std::getenv("SORBECK_LISTEN_PORT")) {
    if (ParseNumber(port, 1, 65535, v)) config.listenPort = static_cast<std::uint16_t>(v);
    else Diag(DiagLevel::Warning, "SORBECK_LISTEN_PORT: ignoring \"%s\"\n", DiagPrintable(port).c_str());
  }
  if (const char* ms = std::getenv("SORBECK_CYCLE_MS")) {
    if (ParseNumber(ms, 10, 3600000, v)) config.cyclePeriod = std::chrono::milliseconds(v);
    else Diag(DiagLevel::Warning, "SORBECK_CYCLE_MS: ignoring \"%s\"\n", DiagPrintable(ms).c_str());
  }
  if (const char* s = std::getenv("SORBECK_AGE_LIMIT_S")) {
    if (ParseNumber(s, 1, 86400, v)) config.ageLimitSeconds = v;
    else Diag(DiagLevel::Warning, "SORBECK_AGE_LIMIT_S: ignoring \"%s\"\n", DiagPrintable(s).c_str());
  }
  return config;
}
