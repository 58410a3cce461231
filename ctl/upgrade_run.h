#pragma once
// sorbeckctl upgrade: one package to many devices at once through the operations
// layer's upgrader, and with verify each device's verification as soon as its own
// transfer has completed (operations/verify.h).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ctl/report.h"
#include "ctl/targets.h"
#include "discovery/device_discovery.h"
#include "ledger/ledger.h"
#include "operations/package.h"
#include "upgrade/upload_thread.h"

struct UpgradeRequest {
  std::shared_ptr<const ops::Package> package;
  unsigned jobs = 0;  // 0: every target at once
  UploadTimeouts timeouts;
  bool verify = false;
  std::chrono::milliseconds verifyTimeout{60000};
  DiscoveryConfig discovery;         // for verify
  bool progress = false;             // a progress line on standard error
  ledger::Ledger* ledger = nullptr;  // every transfer put on record
  const std::atomic<bool>* interrupted = nullptr;
};

// The outcome of every target, in order; with verify, a completed device that does not
// come back with the package's version is "unverified". An interrupt ends every wait
// at once: running transfers get their abort request (timeouts.shutdownAbort for its
// reply) and are reported cancelled with the bytes they had sent, a device whose end
// request was out is reported "unknown", targets not begun are cancelled.
std::vector<DeviceOutcome> RunUpgrade(const UpgradeRequest& request, const std::vector<ResolvedTarget>& targets);
