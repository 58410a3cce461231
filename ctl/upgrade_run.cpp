#include "ctl/upgrade_run.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "ctl/jobs.h"
#include "ctl/upgrade_outcome.h"
#include "operations/job_engine.h"
#include "operations/upgrader.h"
#include "operations/verify.h"

namespace {

void Verified(DeviceOutcome* out, const ops::Verification& v) {
  if (v.end == ops::VerifyEnd::Verified) {
    out->fields.push_back(ReportField::Boolean("verified", true));
    out->detail += "; verified: answers with " + v.outcome.firmwareAfter;
  } else {
    out->fields.push_back(ReportField::Boolean("verified", false));
    out->result = "unverified";
    out->ok = false;
    out->detail += "; not verified: " + v.outcome.failure;
  }
  if (!v.outcome.notRecorded && !v.outcome.ledgerError.empty())
    out->detail += "; outcome not recorded: " + v.outcome.ledgerError;
}

// The report of a target whose transfer has told its end.
void Transferred(const ops::UpgradeOutcome& r, DeviceOutcome* out) {
  switch (r.end) {
    case ops::UpgradeEnd::Transferred:
      JudgeUpload(r.progress, out);
      if (!r.ledgerError.empty()) out->detail += "; outcome not recorded: " + r.ledgerError;
      break;
    case ops::UpgradeEnd::NotBegun:
      // Targets never started count as cancelled.
      out->sent = false;
      out->hasResult = true;
      out->result = "cancelled";
      out->detail = "cancelled";
      break;
    case ops::UpgradeEnd::NotRecorded:
      out->notRecorded = true;
      out->detail = "not sent: the ledger cannot record it (" + r.ledgerError + ")";
      break;
    case ops::UpgradeEnd::CannotStart: out->detail = "cannot start a transfer thread"; break;
  }
}

// The batch of the targets that can be reached; the others are reported as they are.
ops::UpgradeBatch Batch(const UpgradeRequest& request, const std::vector<ResolvedTarget>& targets,
                        std::vector<DeviceOutcome>* outcomes, std::vector<std::size_t>* place) {
  ops::UpgradeBatch batch;
  batch.package = request.package->TransferPath();
  batch.described = request.package->Record();
  batch.ledger = request.ledger;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    DeviceOutcome& out = (*outcomes)[i];
    out.target = targets[i].given;
    out.mac = targets[i].mac;
    out.ip = targets[i].ip;
    if (!targets[i].error.empty()) {
      out.detail = targets[i].error;
      out.sent = false;
      continue;
    }
    // The key is the target's place: two targets are two transfers, never one replacing the other.
    batch.targets.push_back({std::to_string(i), {targets[i].mac, targets[i].ip, targets[i].firmware}});
    place->push_back(i);
  }
  return batch;
}

}  // namespace

std::vector<DeviceOutcome> RunUpgrade(const UpgradeRequest& request, const std::vector<ResolvedTarget>& targets) {
  std::vector<DeviceOutcome> outcomes(targets.size());
  std::vector<std::size_t> place;  // the target of each transfer
  ops::UpgradeBatch batch = Batch(request, targets, &outcomes, &place);
  const std::size_t unreachable = targets.size() - place.size();
  DeviceDiscovery discovery(request.discovery);
  if (request.verify) discovery.Start();  // the devices' answers are heard from the first reboot on
  ops::Engine verifications(0);
  std::mutex mutex;
  // Each device's verification begins as soon as its transfer has completed.
  auto verify = [&](std::size_t i, const ops::Device& device) {
    const std::int64_t endedAt = static_cast<std::int64_t>(std::time(nullptr));
    ops::Job job;
    job.operation = ops::Operation::Verify;
    job.key = std::to_string(i);
    job.run = [&, i, endedAt, device](ops::JobContext& context) {
      const ops::Verification v =
          ops::VerifyUpgrade(discovery, {device, request.package.get(), endedAt, request.verifyTimeout},
                             {&context.CancelFlag(), request.ledger});
      std::lock_guard<std::mutex> lock(mutex);
      Verified(&outcomes[i], v);
      return v.outcome;
    };
    verifications.Post(std::move(job));
  };
  batch.ended = [&](std::size_t k, const ops::UpgradeOutcome& r) {
    const std::size_t i = place[k];
    std::lock_guard<std::mutex> lock(mutex);
    Transferred(r, &outcomes[i]);
    if (!request.verify || !r.Completed()) return;
    if (!request.interrupted || !request.interrupted->load()) return verify(i, r.target.device);
    ops::Verification none;
    none.end = ops::VerifyEnd::Cancelled;
    none.outcome.failure = "interrupted";
    Verified(&outcomes[i], none);
  };
  ops::UpgradeSettings settings;
  settings.timeouts = request.timeouts;
  settings.jobs = request.jobs;
  settings.cancel = request.interrupted;
  ProgressLine line("upgrade", targets.size(), request.progress);
  ops::RunUpgrades(settings, std::move(batch), [&](const ops::UpgradeTally& t) {
    line.Update(unreachable + t.ended, unreachable + t.failed,
                t.bytesTotal ? static_cast<int>(t.bytesSent * 100 / t.bytesTotal) : 0);
  });
  // Interrupted verifications end at once; the flag is a signal handler's, looked at
  // ten times a second.
  while (!verifications.WaitIdle(std::chrono::milliseconds(100)))
    if (request.interrupted && request.interrupted->load()) {
      verifications.CancelAll();
      discovery.WakeWaiters();
    }
  discovery.Stop();
  return outcomes;
}
