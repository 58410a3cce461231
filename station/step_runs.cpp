#include "station/step_runs.h"

#include <ctime>

#include "devicelist/uid_pool.h"
#include "operations/labels.h"
#include "operations/uids.h"
#include "operations/verify.h"
#include "platform/codepage.h"
#include "station/memory.h"
#include "upgrade/upload_failure.h"

namespace station {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t NowSecond() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string Utf8(const std::string& deviceText) { return ToUtf8(FromCodePage(deviceText)); }

// Files taken from the pool for one device before giving up: some may have been
// replaced meanwhile, or be copies of UIDs given before.
constexpr int kPoolTries = 16;

StepResult FromLabel(const ops::LabelResult& r) {
  if (r.stopped) return StepResult::Cancelled();
  if (r.outcome.ok) return StepResult::Ok();
  return StepResult::Fail(r.outcome.failure, r.final);
}

}  // namespace

StepRunner::StepRunner(const Options& options, const DeviceDiscovery& discovery, Transfers* transfers,
                       LabelMaker& labels, std::function<void(const std::string&)> notice)
    : options_(options), discovery_(discovery), transfers_(transfers), labels_(labels), notice_(std::move(notice)) {}

std::chrono::milliseconds StepRunner::PresenceWait() const {
  return 2 * options_.discovery.cyclePeriod + std::chrono::seconds(1);
}

ops::RunControl StepRunner::Control(ops::JobContext& job) const {
  return {&job.CancelFlag(), options_.ledger, &options_.exchange};
}

std::optional<StepResult> StepRunner::SharedHistoryOut() const {
  const ledger::State state = options_.ledger->CurrentState();
  if (options_.localDecisions || state.mode != ledger::State::Mode::LocalOnly) return std::nullopt;
  return StepResult::Waits(WaitsForServer(state.problem));
}

StepResult StepRunner::Undecided(const std::string& why) const {
  if (std::optional<StepResult> waits = SharedHistoryOut()) return *waits;
  return StepResult::Fail(why);
}

// A reply newer than `since` within a few probe cycles: the device is still there.
bool StepRunner::StillThere(const std::string& mac, std::int64_t since, ops::JobContext& job) const {
  const auto answered = discovery_.AwaitDevice(
      [&](const std::string& key, const DeviceRecord& r) { return key == mac && r.lastSeen > since; },
      Clock::now() + PresenceWait(), &job.CancelFlag());
  return answered || job.Cancelled();
}

// A failure of the exchange with a device: charged when the device is still there,
// else the device went away.
StepResult StepRunner::NetworkFailure(const std::string& mac, std::int64_t since, const std::string& cause,
                                      ops::JobContext& job) const {
  if (job.Cancelled()) return StepResult::Cancelled();
  if (StillThere(mac, since, job)) return StepResult::Fail(cause);
  return StepResult::Gone(cause);
}

StepResult StepRunner::FromOutcome(const ops::Outcome& o, std::int64_t since, ops::JobContext& job) const {
  if (o.ok) return StepResult::Ok();
  if (o.notRecorded) return StepResult::Fail("not sent: the ledger cannot record it (" + o.ledgerError + ")");
  if (o.cause == ExchangeCause::Cancelled) return StepResult::Cancelled();
  const std::string cause = ops::FailureWords(o);
  if (o.refused || o.AllAnswered()) return StepResult::Fail(cause);
  return NetworkFailure(o.device.mac, since, cause, job);
}

StepResult StepRunner::Run(ops::Operation step, const ops::Device& device, const DeviceRecord& record,
                           const std::vector<ledger::Entry>& history, UidGiven* given, ops::JobContext& job,
                           const StepNews& news) {
  ops::Params params;
  params.encode = options_.encode;
  params.osd = options_.osd;
  const std::int64_t since = NowSecond();
  switch (step) {
    case ops::Operation::Upgrade:
    case ops::Operation::Verify: return Upgrade(device, job, news);
    case ops::Operation::SetUid: {
      if (std::optional<StepResult> waits = SharedHistoryOut()) return *waits;
      const StepResult result = GiveUid(device, history, job);
      if (result.kind == StepResult::Kind::Ok) *given = {NowSecond(), Utf8(record.P2pUid())};
      return result;
    }
    case ops::Operation::Label:
    case ops::Operation::Print:
      if (std::optional<StepResult> waits = SharedHistoryOut()) return *waits;
      return Label(step, device, record, *given, job, news);
    default: return FromOutcome(ops::Run(step, params, device, Control(job)), since, job);
  }
}

StepResult StepRunner::Upgrade(const ops::Device& device, ops::JobContext& job, const StepNews& news) {
  const auto began = Clock::now();
  const ops::UpgradeOutcome o = transfers_->Run(device);
  switch (o.end) {
    case ops::UpgradeEnd::Transferred: break;
    case ops::UpgradeEnd::NotBegun: return job.Cancelled() ? StepResult::Cancelled() : StepResult::Gone("unplugged");
    case ops::UpgradeEnd::NotRecorded:
      if (job.Cancelled()) return StepResult::Cancelled();
      return StepResult::Fail("not sent: the ledger cannot record it (" + o.ledgerError + ")");
    case ops::UpgradeEnd::CannotStart:
      if (job.Cancelled()) return StepResult::Cancelled();
      return StepResult::Fail(device.ip.empty() ? "no address to send the package to"
                                                : "cannot start a transfer thread");
  }
  const UploadProgress& p = o.progress;
  const std::int64_t endedAt = NowSecond();
  if (!o.ledgerError.empty() && !job.Cancelled())
    return StepResult::Fail("the ledger cannot record the transfer's end: " + o.ledgerError);
  if (p.state == UploadState::Completed) {
    news.transferred(std::chrono::duration<double>(Clock::now() - began).count());
    return Verify(device, endedAt, job);
  }
  if (p.state != UploadState::Failed) return job.Cancelled() ? StepResult::Cancelled() : StepResult::Gone("unplugged");
  const std::string cause = ops::UploadWords(p);
  switch (ClassifyUpload(p)) {
    case UploadFailure::Refused:
    case UploadFailure::PackageUnreadable:
    case UploadFailure::PackageNotRegular:
    case UploadFailure::PackageTooLarge:
    case UploadFailure::PackageReadError:
    case UploadFailure::PackageChanged: return StepResult::Fail(cause);
    default: return NetworkFailure(device.mac, endedAt, cause, job);
  }
}

StepResult StepRunner::Verify(const ops::Device& device, std::int64_t endedAt, ops::JobContext& job) {
  const ops::Verification v =
      ops::VerifyUpgrade(discovery_, {device, options_.package.get(), endedAt, options_.verifyTimeout}, Control(job));
  switch (v.end) {
    case ops::VerifyEnd::Verified:
      if (!v.outcome.ledgerError.empty())
        return StepResult::Fail("verified, but the ledger cannot record it: " + v.outcome.ledgerError);
      return StepResult::Ok();
    case ops::VerifyEnd::Cancelled: return StepResult::Cancelled();
    case ops::VerifyEnd::NotBack: return StepResult::Gone(v.outcome.failure);
    default: return StepResult::Fail(v.outcome.failure);
  }
}

StepResult StepRunner::GiveUid(const ops::Device& device, const std::vector<ledger::Entry>& history,
                               ops::JobContext& job) {
  ops::Params params;
  if (const std::optional<ledger::Entry> again = ops::UidToResend(history)) {
    // Its UID did not arrive: the same one again, never a second one.
    const ops::Resend resend = ops::ResendUid(options_.poolFolder, *again, device.mac, *options_.ledger);
    if (!resend.ok()) return StepResult::Fail(resend.error, true);
    params = resend.params;
  } else {
    // A device that reports a UID the ledger has for another device gets none.
    const UidCheck reported = ops::CheckReportedUid(*options_.ledger, device.mac, device.uid, options_.localDecisions);
    if (reported.verdict == UidCheck::Verdict::SetAside) return StepResult::Fail("no UID given: " + reported.why, true);
    if (reported.verdict == UidCheck::Verdict::Keep) return Undecided(reported.why);
    if (std::optional<StepResult> problem = TakeFromPool(device, &params)) return *problem;
  }
  const std::int64_t since = NowSecond();
  const ops::Outcome o = ops::Run(ops::Operation::SetUid, params, device, Control(job));
  if (o.notRecorded)
    return StepResult::Fail(
        "UID file " + params.uidFile + ": the ledger cannot record it (" + o.ledgerError + "); not sent", true);
  return FromOutcome(o, since, job);
}

// The next file of the pool by the pool's rules, its intent on record before it
// leaves the pool; a reason when none may be given.
std::optional<StepResult> StepRunner::TakeFromPool(const ops::Device& device, ops::Params* params) {
  std::lock_guard<std::mutex> lock(poolMutex_);
  const std::string& pool = options_.poolFolder;
  for (int tries = 0; tries < kPoolTries; ++tries) {
    const ops::UidTake take = ops::TakeUid(
        pool, {}, [&] { return device; }, options_.ledger, options_.localDecisions);
    for (const UidSkipped& s : take.taken.skipped)
      if (poolReported_.insert(s.name).second)
        notice_("remove " + s.name + " from " + pool + "/Encrypts: " + UidSkipReasonText(s.reason));
    switch (take.taken.status) {
      case UidTakeStatus::Taken:
        if (poolDry_) notice_("the UID pool has files again; the waiting devices get theirs");
        poolDry_ = false;
        *params = ops::UidParams(take);
        return std::nullopt;
      case UidTakeStatus::NoFile:
        if (!poolDry_)
          notice_("UID pool empty: no UID file left in " + pool +
                  "/Encrypts; devices wait for one, the other steps go on");
        poolDry_ = true;
        return StepResult::PoolDry();
      case UidTakeStatus::Changed: continue;  // replaced while taken: the next one
      case UidTakeStatus::SetAside:           // its UID went out before: named, and the next one
        notice_(ops::UidTakeWords(take, pool));
        continue;
      case UidTakeStatus::NotChecked: return Undecided(ops::UidTakeWords(take, pool));
      case UidTakeStatus::NotRecorded: return StepResult::Fail(ops::UidTakeWords(take, pool), true);
      default: return StepResult::Fail(ops::UidTakeWords(take, pool));
    }
  }
  return StepResult::Fail("the pool's files keep changing; nothing sent");
}

// The UID the device reports now; after a UID was given in this visit, the one it
// reports once it has taken it: a label of the one it had before would be the wrong
// device's.
std::optional<StepResult> StepRunner::CurrentUid(const ops::Device& device, const DeviceRecord& record,
                                                 const UidGiven& given, ops::JobContext& job, std::string* uid) {
  *uid = Utf8(record.P2pUid());
  if (given.at > 0) {
    std::mutex answeredMutex;
    bool answered = false;
    const auto fresh = discovery_.AwaitDevice(
        [&](const std::string& key, const DeviceRecord& r) {
          if (key != device.mac || r.lastSeen <= given.at) return false;
          std::lock_guard<std::mutex> lock(answeredMutex);
          answered = true;
          return Utf8(r.P2pUid()) != given.uidBefore;
        },
        Clock::now() + PresenceWait(), &job.CancelFlag());
    if (job.Cancelled()) return StepResult::Cancelled();
    std::lock_guard<std::mutex> lock(answeredMutex);
    if (!fresh && !answered) return StepResult::Gone("no answer since its UID was given");
    if (!fresh)
      return StepResult::Fail("still reports the UID it had before (" +
                              (given.uidBefore.empty() ? "none" : given.uidBefore) + ")");
    *uid = Utf8(fresh->P2pUid());
  }
  if (uid->empty()) return StepResult::Fail("the device reports no P2P UID");
  return std::nullopt;
}

StepResult StepRunner::Label(ops::Operation step, const ops::Device& device, const DeviceRecord& record,
                             const UidGiven& given, ops::JobContext& job, const StepNews& news) {
  std::string uid;
  if (std::optional<StepResult> problem = CurrentUid(device, record, given, job, &uid)) return *problem;
  if (step == ops::Operation::Print) return Print(device, uid, news);
  const ops::MakeLabelFiles make = [this](const std::string& mac, const std::string& text) {
    return labels_.Make(mac, text);
  };
  const ops::LabelResult made = ops::MakeLabel(device, uid, make, options_.ledger, kMaxLabelUidBytes);
  if (made.outcome.ok) news.labelled(uid, made.outcome.file);
  return FromLabel(made);
}

StepResult StepRunner::Print(const ops::Device& device, const std::string& uid, const StepNews& news) {
  const std::optional<ops::LabelFiles> files = labels_.Make(device.mac, uid);
  if (!files) return StepResult::Cancelled();
  if (!files->ok()) return StepResult::Fail(files->error, uid.size() > kMaxLabelUidBytes);
  news.labelled(uid, files->png);
  const ops::LabelResult printed = ops::PrintLabel(device, uid, files->png, options_.printQueue, *options_.ledger);
  if (printed.outcome.printJob > 0) news.printed(printed.outcome.printJob);
  return FromLabel(printed);
}

}  // namespace station
