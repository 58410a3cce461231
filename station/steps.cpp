/*
 * Decides from a device's report and its recorded history which chosen operation comes next, and
 * counts how often a step failed. NextStep builds an ordered table of steps, each marked chosen
 * and done, and returns the first one still open. Nothing is kept between calls. The history has
 * to be newest first, since UpgradeAnchor stops at its first match and FailuresOnRecord at its
 * first success.
 */
#include "station/steps.h"

#include <algorithm>

#include "operations/package.h"

namespace station {

namespace {

bool Ok(const ledger::Entry& e) { return e.outcome.result == ledger::Result::Ok; }

bool Is(const ledger::Entry& e, ops::Operation op) { return e.intent.operation == op; }

// The time of the newest ok upgrade or verification with this package: what was set
// before it may be gone with the old firmware.
std::int64_t UpgradeAnchor(const Choice& choice, const std::vector<ledger::Entry>& history) {
  // With an anchor of 0, here or when no record matches this package, DoneSince accepts an ok
  // record of any age from 0 on.
  if (!choice.upgrade) return 0;
  for (const ledger::Entry& e : history)
    if ((Is(e, ops::Operation::Upgrade) || Is(e, ops::Operation::Verify)) && Ok(e) &&
        e.intent.packageSha256 == choice.packageSha256)
      return e.timeMs;
  return 0;
}

bool DoneSince(const std::vector<ledger::Entry>& history, ops::Operation op, std::int64_t since) {
  return std::any_of(history.begin(), history.end(),
                     [&](const ledger::Entry& e) { return Is(e, op) && Ok(e) && e.timeMs >= since; });
}

bool DoneForUid(const std::vector<ledger::Entry>& history, ops::Operation op, const std::string& uid) {
  // Without this, an empty UID would match ok records whose uid is empty too. A device that
  // reports no UID has its label and print still to do.
  if (uid.empty()) return false;
  return std::any_of(history.begin(), history.end(),
                     [&](const ledger::Entry& e) { return Is(e, op) && Ok(e) && e.intent.uid == uid; });
}

}  // namespace

const char* StepText(ops::Operation step) { return ops::LedgerWord(step); }

std::string UpgradeNotNeeded(const Choice& choice, const Facts& facts) {
  if (ops::RunsVersion(facts.firmware, facts.kind, choice.packageVersion)) return "runs the package's version already";
  // A firmware equal to onlyBelow compares as 0 and so needs no upgrade.
  if (!choice.onlyBelow.empty() && ledger::CompareVersions(facts.firmware, choice.onlyBelow) >= 0)
    return "firmware not below " + choice.onlyBelow;
  return "";
}

std::optional<ops::Operation> NextStep(const Choice& choice, const Facts& facts,
                                       const std::vector<ledger::Entry>& history,
                                       const std::set<ops::Operation>& skip) {
  const std::int64_t anchor = UpgradeAnchor(choice, history);
  struct Candidate {
    bool chosen;
    ops::Operation step;
    bool done;
  };
  // The upgrade stands first because clock, encoding and OSD count only from the anchor on. With
  // an upgrade at 100, a clock sync at 150 and the verification at 200, the anchor is 200, so the
  // sync is due again.
  const Candidate order[] = {
      {choice.upgrade, ops::Operation::Upgrade, choice.upgrade && !UpgradeNotNeeded(choice, facts).empty()},
      {choice.uid, ops::Operation::SetUid, DoneSince(history, ops::Operation::SetUid, 0)},
      {choice.clock, ops::Operation::SyncTime, DoneSince(history, ops::Operation::SyncTime, anchor)},
      {choice.encoding, ops::Operation::Encode, DoneSince(history, ops::Operation::Encode, anchor)},
      {choice.osd, ops::Operation::Osd, DoneSince(history, ops::Operation::Osd, anchor)},
      {choice.label, ops::Operation::Label, DoneForUid(history, ops::Operation::Label, facts.p2pUid)},
      {choice.print, ops::Operation::Print, DoneForUid(history, ops::Operation::Print, facts.p2pUid)},
  };
  for (const Candidate& c : order)
    if (c.chosen && !c.done && !skip.count(c.step)) return c.step;
  return std::nullopt;
}

bool RestsOnSharedHistory(ops::Operation step) {
  return step != ops::Operation::Upgrade && step != ops::Operation::Verify;
}

ops::Operation StepOf(ops::Operation recorded) {
  return recorded == ops::Operation::Verify ? ops::Operation::Upgrade : recorded;
}

ops::Operation LastStep(const Choice& choice) {
  using O = ops::Operation;
  // NextStep's order in reverse; the two tables have to change together.
  const std::pair<bool, O> order[] = {{choice.print, O::Print},    {choice.label, O::Label},
                                      {choice.osd, O::Osd},        {choice.encoding, O::Encode},
                                      {choice.clock, O::SyncTime}, {choice.uid, O::SetUid}};
  for (const auto& [chosen, step] : order)
    if (chosen) return step;
  // Reached when only the upgrade is chosen, and also when nothing is.
  return O::Verify;
}

Failures FailuresOnRecord(const std::vector<ledger::Entry>& history, ops::Operation step, std::int64_t fromMs,
                          std::int64_t beforeMs) {
  Failures f;
  for (const ledger::Entry& e : history) {
    // An ok record at or after beforeMs is skipped here, so it does not end the count. The step
    // has to be one StepOf can return: Verify would match no record.
    if (StepOf(e.intent.operation) != step || e.timeMs < fromMs || e.timeMs >= beforeMs) continue;
    // An upgrade is done once verified: a transfer the device took is no success alone.
    if (Ok(e) && (step != ops::Operation::Upgrade || Is(e, ops::Operation::Verify))) break;
    if (e.outcome.result != ledger::Result::Failed && e.outcome.result != ledger::Result::Refused) continue;
    // Only the first failure met, the newest, finds the count at 0 and sets the cause. Newest
    // first, failed, refused, cancelled, ok, failed gives 2 and the first one's cause.
    if (f.count++ == 0) f.cause = e.outcome.cause;
  }
  return f;
}

std::string FailedTimes(unsigned count, const std::string& cause) {
  return "failed " + std::to_string(count) + (count == 1 ? " time: " : " times: ") + cause;
}

std::string LabelFileStem(const std::string& mac) {
  std::string stem = mac;
  std::replace(stem.begin(), stem.end(), ':', '-');
  return stem;
}

}  // namespace station
