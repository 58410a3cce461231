/*
 * Runs one upgrade from resolved targets to reported outcomes. Targets with an error are set
 * aside, the others go to ops::RunUpgrades as a batch, and its results are mapped back to the
 * targets' places. With verify, completed transfers are then watched through discovery until they
 * show the package's version, and only after that go on record. One interrupt flag, set by the
 * signal handler, ends both the transfers and the verification wait.
 */
#include "ctl/upgrade_run.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "ctl/upgrade_outcome.h"
#include "operations/upgrade_records.h"
#include "operations/upgrader.h"
#include "upgrade/upload_package.h"

namespace {

// Shared by the signal handler, the upgrader (through settings.cancel) and the verification loop.
// Nothing here clears it once it is set.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnInterrupt(int) {
  g_interrupted = true;
  // The first signal ends the run in order; a second one ends the program at once.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigaction(SIGINT, &plain, nullptr);
  sigaction(SIGTERM, &plain, nullptr);
}

// Downgrades an outcome that JudgeUpload had marked as completed. The reason is appended, so the
// words about the transfer itself stay in the detail.
void NotVerified(DeviceOutcome* out, const std::string& why) {
  out->fields.push_back(ReportField::Boolean("verified", false));
  out->result = "unverified";
  out->ok = false;
  out->detail += "; not verified: " + why;
}

// The carriage return and the erase sequence let each call overwrite the last one on the same
// terminal line; no newline is written.
void DrawProgress(std::size_t finished, std::size_t total, std::size_t failed, int percent) {
  std::fprintf(stderr, "\r\x1b[Kupgrade: %zu/%zu done, %zu failed, %d%% of all bytes", finished, total, failed,
               percent);
  std::fflush(stderr);
}

}  // namespace

std::vector<DeviceOutcome> RunUpgrade(const UpgradeRequest& request, const std::vector<ResolvedTarget>& targets) {
  using Clock = std::chrono::steady_clock;
  // Zeroed flags mean no SA_RESTART, so a blocking system call that the signal interrupts can
  // return early instead of being resumed.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // outcomes, intents and ended are all indexed by the target's place, while the upgrader's
  // results are indexed by batch position.
  std::vector<DeviceOutcome> outcomes(targets.size());
  std::vector<std::string> intents(targets.size());  // ledger ids of the transfers begun
  // Does nothing without a ledger or an intent id. A failed write only adds to the detail; it does
  // not change the result of the transfer. The intent ids are filled in from the results, so this
  // must not be called earlier.
  auto recordOutcome = [&](std::size_t i, const UploadProgress& p, const std::string& verified,
                           const std::string& unverified) {
    std::string error;
    if (request.ledger && !intents[i].empty() &&
        !ops::RecordUpgradeOutcome(*request.ledger, intents[i], p, verified, unverified, &error))
      outcomes[i].detail += "; outcome not recorded: " + error;
  };
  std::vector<UploadProgress> ended(targets.size());

  ops::UpgradeBatch batch;
  batch.package = request.package;
  batch.ledger = request.ledger;
  // A completed transfer waits for its verification before it goes on record.
  batch.recordCompleted = !request.verify;
  // With three targets and an error on the second, place is {0, 2}, so results[1] belongs to
  // targets[2].
  std::vector<std::size_t> place;  // the target of each transfer
  std::size_t unreachable = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    outcomes[i].target = targets[i].given;
    outcomes[i].mac = targets[i].mac;
    outcomes[i].ip = targets[i].ip;
    if (!targets[i].error.empty()) {
      outcomes[i].detail = targets[i].error;
      ++unreachable;
      continue;
    }
    // The key is the target's place: two targets are two transfers, never one replacing the other.
    batch.targets.push_back({std::to_string(i), {targets[i].mac, targets[i].ip, targets[i].firmware}});
    place.push_back(i);
  }
  ops::UpgradeSettings settings;
  settings.timeouts = request.timeouts;
  settings.jobs = request.jobs;
  // SIGINT and SIGTERM end every wait at once, a reply limit of 10 s or the end's 120 s
  // alike: each running transfer sends its abort request (its reply awaited
  // shutdownAbort at most); one whose end request is out is left to the device.
  settings.cancel = &g_interrupted;
  // Unreachable targets count as both finished and failed from the start, so the line can reach
  // the full total. The percentage is cut to a whole number: 150 of 400 bytes shows 37. A total of
  // zero shows 0 instead of dividing by it.
  const auto tick = [&](const ops::UpgradeTally& t) {
    if (request.progress)
      DrawProgress(unreachable + t.ended, targets.size(), unreachable + t.failed,
                   t.bytesTotal ? static_cast<int>(t.bytesSent * 100 / t.bytesTotal) : 0);
  };
  const std::vector<ops::UpgradeOutcome> results = ops::RunUpgrades(settings, std::move(batch), tick);
  if (request.progress) std::fputs("\r\x1b[K", stderr);
  // Read once, so that exactly one of the two verify branches below runs. A signal arriving after
  // this point is caught by the verification loop's own test of the flag.
  const bool cancelled = g_interrupted;
  for (std::size_t k = 0; k < results.size(); ++k) {
    const std::size_t i = place[k];
    const ops::UpgradeOutcome& r = results[k];
    intents[i] = r.intentId;
    switch (r.end) {
      case ops::UpgradeEnd::Transferred:
        JudgeUpload(r.progress, &outcomes[i]);
        ended[i] = r.progress;
        if (!r.ledgerError.empty()) outcomes[i].detail += "; outcome not recorded: " + r.ledgerError;
        break;
      case ops::UpgradeEnd::NotBegun:
        // Targets never started count as cancelled.
        outcomes[i].hasResult = true;
        outcomes[i].result = "cancelled";
        outcomes[i].detail = "cancelled";
        break;
      case ops::UpgradeEnd::NotRecorded:
        outcomes[i].detail = "not sent: the ledger cannot record it (" + r.ledgerError + ")";
        break;
      case ops::UpgradeEnd::CannotStart: outcomes[i].detail = "cannot start a transfer thread"; break;
    }
  }

  if (request.verify && cancelled) {
    // Interrupted before verifying: on record as transferred but not verified.
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      if (ended[i].state == UploadState::Completed) recordOutcome(i, ended[i], "", "interrupted");
  }
  if (request.verify && !cancelled) {
    const std::string version = upgrade::InspectPackage(request.package).version;
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      // Only JudgeUpload sets ok here, and only for a completed transfer, so failed and cancelled
      // targets are not waited for.
      if (!outcomes[i].ok) continue;
      // Tested before waiting, because an empty version would match a device record whose firmware
      // text is empty too.
      if (version.empty()) {
        NotVerified(&outcomes[i], "the package has no version text");
        recordOutcome(i, ended[i], "", "the package has no version text");
      } else {
        waiting.push_back(i);
      }
    }
    if (!waiting.empty()) {
      DeviceDiscovery discovery(request.discovery);
      discovery.Start();
      const auto deadline = Clock::now() + request.verifyTimeout;
      std::vector<bool> verified(outcomes.size(), false);
      std::size_t left = waiting.size();
      // Ends when every waiting target is verified, the time is up or a signal came, whichever is
      // first. The device table is read about every 100 ms.
      while (left > 0 && Clock::now() < deadline && !g_interrupted) {
        discovery.ForEachDevice([&](const std::string& mac, const DeviceRecord& record) {
          for (std::size_t i : waiting) {
            // left must drop once per target, although the same device is visited again in every
            // round.
            if (verified[i]) continue;
            // With a known MAC key the address is ignored, so a device that comes back under
            // another address still matches. Only a target without a MAC key is matched by
            // address.
            const bool same = targets[i].mac.empty() ? record.IpAddress() == targets[i].ip : mac == targets[i].mac;
            if (same && record.FirmwareVersion() == version) {
              verified[i] = true;
              --left;
            }
          }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      discovery.Stop();
      for (std::size_t i : waiting) {
        // A target verified before an interruption stays verified; only the remaining ones get
        // "interrupted" as their reason.
        if (verified[i]) {
          outcomes[i].fields.push_back(ReportField::Boolean("verified", true));
          outcomes[i].detail += "; verified: answers with " + version;
          // The ledger receives either the version or the reason, and the other text is empty.
          recordOutcome(i, ended[i], version, "");
        } else {
          const std::string why = g_interrupted ? "interrupted" : "no answer with " + version + " in time";
          NotVerified(&outcomes[i], why);
          recordOutcome(i, ended[i], "", why);
        }
      }
    }
  }
  return outcomes;
}
