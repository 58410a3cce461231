#pragma once
// The one verification of an upgrade, for every face: after a completed transfer the
// device reboots and must answer discovery with the package's version. It waits for
// the device's own answers (no asking again and again): verified as soon as one shows
// the version; failed at once when the device is back from a reboot (its uptime no
// longer than the time since the transfer ended) with its old version; failed when it
// still answers with the old one at the end; gone when it never answered again. With a
// ledger the verification has its intent and outcome of its own.
#include <chrono>
#include <cstdint>
#include <string>

#include "discovery/device_discovery.h"
#include "operations/device_operations.h"
#include "operations/package.h"

namespace ops {

enum class VerifyEnd { Verified, OldVersion, StillOld, NotBack, Cancelled, NotRecorded };

struct VerifyRequest {
  Device device;  // found by its MAC, or by its address when the MAC is not known
  const Package* package = nullptr;
  std::int64_t transferEnded = 0;  // the second (time(2)) the transfer ended
  std::chrono::milliseconds timeout{120000};
};

struct Verification {
  VerifyEnd end = VerifyEnd::NotBack;
  // ok with firmwareAfter when verified; otherwise `failure` in the words of every
  // face: "came back with X, not Y", "still answers with X N s after the upgrade",
  // "did not come back within N s of the upgrade", "interrupted".
  Outcome outcome;
};

// A cancel (control.cancel) ends the wait once the canceller has called
// discovery.WakeWaiters().
Verification VerifyUpgrade(const DeviceDiscovery& discovery, const VerifyRequest& request, const RunControl& control);

}  // namespace ops
