#include "ctl/device_ops.h"

#include <cmath>
#include <cstring>

#include "command/replies.h"
#include "ctl/outcome.h"
#include "ctl/jobs.h"
#include "devicelist/uid_pool.h"
#include "operations/job_engine.h"
#include "operations/uids.h"

namespace {

// A set-aside file is named and the next one taken, up to this many in one turn.
constexpr int kMostSetAside = 16;

// Gives the first pool file to `target`; false (with the reason in out->detail) when
// none may be sent. The file has left the pool exactly when this returns true, and with
// a ledger its intent went on record before it left.
bool TakeUid(const CommandRequest& request, const ResolvedTarget& target, std::mutex& pool, ops::Params* params,
             DeviceOutcome* out) {
  std::lock_guard<std::mutex> lock(pool);
  const ops::Device device{target.mac, target.ip, target.firmware, target.uid};
  if (request.ledger) {
    const UidCheck reported = ops::CheckReportedUid(*request.ledger, target.mac, target.uid, request.localDecisions);
    if (reported.verdict != UidCheck::Verdict::Give) {
      out->detail = "no UID given: " + reported.why;
      return false;
    }
  }
  UidTakeSteps steps;
  if (request.ask) steps.confirm = [&](const UidPoolFile& f) { return request.ask(target, f); };
  if (request.stillThere) steps.targetStillValid = [&] { return request.stillThere(target); };
  std::string setAside;
  for (int turn = 0;; ++turn) {
    const ops::UidTake take = ops::TakeUid(
        request.poolFolder, steps, [&] { return device; }, request.ledger, request.localDecisions);
    const UidTakeResult& taken = take.taken;
    std::string detail = ops::UidTakeWords(take, request.poolFolder);
    if (taken.status == UidTakeStatus::SetAside && turn < kMostSetAside) {
      setAside += (setAside.empty() ? "" : "; ") + detail;
      continue;
    }
    if (!taken.file.name.empty()) out->fields.emplace_back("uidFile", taken.file.name);
    if (taken.status == UidTakeStatus::Taken) *params = ops::UidParams(take);
    out->notRecorded = taken.status == UidTakeStatus::NotRecorded;
    if (taken.status != UidTakeStatus::NotRecorded && !take.ledgerError.empty())
      detail += "; outcome not recorded: " + take.ledgerError;
    if (taken.skippedCount > 0)
      detail += (detail.empty() ? "" : "; ") + ("remove from Encrypts: " + ops::UidSkippedWords(taken));
    if (!setAside.empty()) detail = setAside + (detail.empty() ? "" : "; " + detail);
    out->detail = detail;
    return taken.status == UidTakeStatus::Taken;
  }
}

// The read values of SD-card and Wi-Fi queries, and why a read failed.
void WordRead(ops::Operation command, const ops::Outcome& o, DeviceOutcome* out) {
  // The command decides which half of the outcome is read, sd or wifi.
  const ReplyStatus status = command == ops::Operation::SdCard ? o.sd.status : o.wifi.status;
  if (status == ReplyStatus::Absent) {
    if (out->answered) out->detail = "empty reply";
    return;
  }
  if (status == ReplyStatus::Failure) {
    // Tested from the general to the particular: no result at all, then a Wi-Fi reply that says ok
    // yet has no list, then any other result as a refusal.
    out->detail = !out->hasResult                                          ? "reply is not a success document"
                  : command == ops::Operation::Wifi && out->result == "ok" ? "no ap_list in the reply"
                                                                           : "refused";
    return;
  }
  if (command == ops::Operation::Wifi) {
    out->detail = std::to_string(o.wifi.networks.size()) + " networks";
    out->networks = o.wifi.networks;
  } else if (o.sd.hasFigures) {
    out->detail = o.sd.Text();
    // The figures as the detail shows them, to a tenth of a GB.
    out->fields.push_back(ReportField::Number("availableGb", std::round(o.sd.availableGb * 10) / 10));
    // For example 29.74 becomes 297.4, rounds to 297 and is reported as 29.7.
    out->fields.push_back(ReportField::Number("totalGb", std::round(o.sd.totalGb * 10) / 10));
  } else {
    out->detail = "no capacity in the reply";
  }
}

DeviceOutcome RunDeviceCommand(const CommandRequest& request, const ResolvedTarget& target, std::mutex& pool,
                               const std::atomic<bool>& cancel) {
  DeviceOutcome out;
  out.target = target.given;
  out.mac = target.mac;
  out.ip = target.ip;
  if (!target.error.empty()) {
    out.detail = target.error;
    out.sent = false;
    return out;
  }
  ops::Params params;
  params.ptzIndex = request.ptzIndex;
  params.encode = request.encode;
  params.osd = request.osd;
  if (request.command == ops::Operation::SetUid && !TakeUid(request, target, pool, &params, &out)) {
    out.sent = false;
    return out;
  }

  const std::string poolNote = out.detail;  // files to clear out of the pool, if any
  const ops::Outcome o = ops::Run(request.command, params, {target.mac, target.ip, target.firmware, target.uid},
                                  {&cancel, request.ledger, &request.exchange});
  WordOutcome(o, &out);
  if (!ops::ChangesDevice(o.operation) && o.answered > 0) {
    out.detail.clear();
    WordRead(request.command, o, &out);
    return out;
  }
  if (request.command == ops::Operation::SetUid) {
    // The file has been given out whatever the device made of it, as in the window.
    out.detail = (out.detail.empty() ? "" : out.detail + "; ") + "UID file moved to UsedEncrypts";
    if (!poolNote.empty()) out.detail += "; " + poolNote;
  }
  return out;
}

}  // namespace

std::vector<DeviceOutcome> RunOnTargets(const CommandRequest& request, const std::vector<ResolvedTarget>& targets,
                                        unsigned jobs, bool progress, const std::atomic<bool>* interrupted) {
  std::vector<DeviceOutcome> outcomes(targets.size());
  std::mutex pool;  // one pool file per device, however many jobs
  std::mutex mutex;
  std::size_t finished = 0, failed = 0;
  ProgressLine line(ops::CliWord(request.command), targets.size(), progress);
  ops::Engine engine(jobs);
  std::vector<char> ran(targets.size(), 0);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    ops::Job job;
    job.operation = request.command;
    job.key = std::to_string(i);
    job.run = [&, i](ops::JobContext& context) {
      ran[i] = 1;
      outcomes[i] = RunDeviceCommand(request, targets[i], pool, context.CancelFlag());
      return ops::Outcome{};
    };
    job.listener = [&, i](const ops::JobEvent& e) {
      if (e.kind != ops::JobEvent::Kind::Ended) return;
      std::lock_guard<std::mutex> lock(mutex);
      if (!ran[i]) {  // interrupted before its turn: nothing was sent
        outcomes[i].target = targets[i].given;
        outcomes[i].mac = targets[i].mac;
        outcomes[i].ip = targets[i].ip;
        outcomes[i].detail = "cancelled";
        outcomes[i].sent = false;
      }
      failed += outcomes[i].ok ? 0 : 1;
      line.Update(++finished, failed);
    };
    engine.Post(std::move(job));
  }
  // The interrupt flag is set by a signal handler, which cannot wake anyone: looked at
  // ten times a second.
  while (!engine.WaitIdle(std::chrono::milliseconds(100)))
    if (interrupted && interrupted->load()) engine.CancelAll();
  return outcomes;
}
