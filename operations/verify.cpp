/*
 * Waits for an upgraded device to answer discovery again and turns what it shows into one typed
 * result. The intent goes on record first; then a predicate handed to discovery judges each
 * record, and what it accepted, or the last old version it noted, decides the end. With a ledger,
 * that end is written under the same intent id.
 */
#include "operations/verify.h"

#include <ctime>
#include <mutex>

#include "platform/codepage.h"

namespace ops {

namespace {

// A device that rebooted shows an uptime no longer than the time since its upgrade
// ended, give or take the reply's own age.
constexpr std::int64_t kUptimeSlackSeconds = 2;

std::string Shown(const std::string& deviceText) { return ToUtf8(FromCodePage(deviceText)); }

// Needs request.package set, as the wait itself does: both dereference it unchecked.
ledger::Intent VerifyIntent(const VerifyRequest& request) {
  ledger::Intent intent = IntentFor(Operation::Verify, request.device);
  const PackageRecord record = request.package->Record();
  intent.packageName = record.name;
  intent.packageSize = record.size;
  intent.packageSha256 = record.sha256;
  return intent;
}

// Works on a copy, so the operation, device and ledger fields filled in earlier survive. Only
// Verified counts as ok.
Verification Ended(Verification v, VerifyEnd end, std::string failure) {
  v.end = end;
  v.outcome.ok = end == VerifyEnd::Verified;
  v.outcome.failure = std::move(failure);
  if (end == VerifyEnd::Cancelled) v.outcome.cause = ExchangeCause::Cancelled;
  return v;
}

}  // namespace

Verification VerifyUpgrade(const DeviceDiscovery& discovery, const VerifyRequest& request, const RunControl& control) {
  Verification v;
  v.outcome.operation = Operation::Verify;
  v.outcome.device = request.device;
  std::string intentId;
  if (control.ledger) {
    // Recorded before the wait: when this fails nothing is awaited, and no outcome is written
    // since there is no intent to attach it to.
    const ledger::Written written = control.ledger->RecordIntent(VerifyIntent(request));
    if (!written.ok()) {
      v.outcome.notRecorded = true;
      v.outcome.ledgerError = written.error.message;
      return Ended(v, VerifyEnd::NotRecorded,
                   "not verified: the ledger cannot record it (" + written.error.message + ")");
    }
    intentId = written.id;
  }
  const std::string& version = request.package->version;
  const std::int64_t since = request.transferEnded;
  // `accept` runs on this thread and on discovery's worker.
  std::mutex oldMutex;
  // The last old version seen after the transfer; still empty at the deadline, it leads to NotBack
  // instead of StillOld.
  std::string old;
  const DeviceDiscovery::Accept accept = [&](const std::string& mac, const DeviceRecord& r) {
    const bool same = request.device.mac.empty() ? r.IpAddress() == request.device.ip : mac == request.device.mac;
    // Times are whole seconds, so an answer from the very second the transfer ended is refused, as
    // it may predate the reboot: with since 1000, lastSeen 1000 is ignored and 1001 counts.
    if (!same || r.lastSeen <= since) return false;
    if (RunsVersion(r.FirmwareVersion(), r.kind, version)) return true;
    {
      std::lock_guard<std::mutex> lock(oldMutex);
      old = r.FirmwareVersion();
    }
    // True means rebooted yet still old, which ends the wait early. With since 1000 and now 1030,
    // an uptime up to 32 s is accepted; 33 s means no reboot yet, so the wait goes on.
    return static_cast<std::int64_t>(r.UptimeSeconds()) <= std::time(nullptr) - since + kUptimeSlackSeconds;
  };
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  const std::optional<DeviceRecord> found = discovery.AwaitDevice(accept, deadline, control.cancel);
  const long long waited = std::chrono::duration_cast<std::chrono::seconds>(request.timeout).count();
  // A device already found outweighs a cancel: its result stands.
  if (control.cancel && control.cancel->load() && !found) v = Ended(v, VerifyEnd::Cancelled, "interrupted");
  else if (found && RunsVersion(found->FirmwareVersion(), found->kind, version)) {
    v = Ended(v, VerifyEnd::Verified, "");
    v.outcome.firmwareAfter = found->FirmwareVersion();
  } else if (found) {
    v = Ended(v, VerifyEnd::OldVersion,
              "came back with " + Shown(found->FirmwareVersion()) + ", not " + Shown(version));
  } else if (std::lock_guard<std::mutex> lock(oldMutex); !old.empty()) {
    v = Ended(v, VerifyEnd::StillOld,
              "still answers with " + Shown(old) + " " + std::to_string(waited) + " s after the upgrade");
  } else {
    v = Ended(v, VerifyEnd::NotBack, "did not come back within " + std::to_string(waited) + " s of the upgrade");
  }
  // An empty id means there is no ledger, so control.ledger is not touched.
  if (!intentId.empty()) {
    ledger::Outcome outcome;
    outcome.result = v.outcome.ok                    ? ledger::Result::Ok
                     : v.end == VerifyEnd::Cancelled ? ledger::Result::Cancelled
                                                     : ledger::Result::Failed;
    outcome.cause = v.outcome.failure;
    outcome.firmwareAfter = v.outcome.firmwareAfter;
    const ledger::Written written = control.ledger->RecordOutcome(intentId, outcome);
    // A failed write leaves the verdict as it is and only adds the ledger's error.
    if (!written.ok()) v.outcome.ledgerError = written.error.message;
  }
  return v;
}

}  // namespace ops
