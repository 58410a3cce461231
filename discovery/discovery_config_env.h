#pragma once
// Lets a program point discovery elsewhere without a rebuild, e.g. at loopback:
//   SORBECK_PROBE_TARGETS="127.0.0.1:5555,127.0.0.1:6555"  (port defaults to 5555;
//                                                          an empty value sends no probes)
//   SORBECK_LISTEN_PORT=5556
//   SORBECK_CYCLE_MS=5000, SORBECK_AGE_LIMIT_S=20
// Unset variables keep the real defaults; malformed values are reported as diagnostic
// warnings (platform/diagnostics.h) and ignored (a malformed target is dropped, never replaced by the real
// destinations).
#include "discovery/device_discovery.h"

DiscoveryConfig DiscoveryConfigFromEnvironment();
