/*
 * Works out from ledger records, newest first, and the device's current facts which chosen step
 * comes next and which earlier UID or label attempts still bind the station. The code touches no
 * device and writes nothing: each function scans the vector it is given. Searches that return an
 * entry or a time stop at the first match, so a history in another order would silently give an
 * older record. NextStep ties the private helpers together.
 */
#include "station/steps.h"

#include <algorithm>

namespace station {

namespace {

bool Ok(const ledger::Entry& e) { return e.outcome.result == ledger::Result::Ok; }

bool Is(const ledger::Entry& e, ledger::Operation op) { return e.intent.operation == op; }

// The time of the newest ok upgrade with this package: what was set before it may be
// gone with the old firmware.
std::int64_t UpgradeAnchor(const Choice& choice, const std::vector<ledger::Entry>& history) {
  // Returning 0 means no limit: DoneSince then accepts any ok record with a time of 0 or later.
  // The same holds when no ok upgrade with this package is on record.
  if (!choice.upgrade) return 0;
  for (const ledger::Entry& e : history)
    if (Is(e, ledger::Operation::Upgrade) && Ok(e) && e.intent.packageSha256 == choice.packageSha256) return e.timeMs;
  return 0;
}

// The bound is inclusive. With an upgrade at 5000, a clock record at 4000 no longer counts, while
// one at 5000 or 6000 does.
bool DoneSince(const std::vector<ledger::Entry>& history, ledger::Operation op, std::int64_t since) {
  return std::any_of(history.begin(), history.end(),
                     [&](const ledger::Entry& e) { return Is(e, op) && Ok(e) && e.timeMs >= since; });
}

bool Printed(const ledger::Entry& e) { return !e.intent.packageName.empty(); }

bool LabelDone(const Choice& choice, const Facts& facts, const std::vector<ledger::Entry>& history) {
  // Without this guard a device reporting no UID would match a label record whose uidFile is
  // empty.
  if (facts.p2pUid.empty()) return false;
  return std::any_of(history.begin(), history.end(), [&](const ledger::Entry& e) {
    return Is(e, ledger::Operation::Label) && Ok(e) && e.intent.uidFile == facts.p2pUid &&
           (!choice.print || Printed(e));
  });
}

}  // namespace

const char* StepText(Step step) {
  switch (step) {
    case Step::Upgrade: return "upgrade";
    case Step::Verify: return "verify";
    case Step::Uid: return "uid";
    case Step::Clock: return "clock";
    case Step::Encoding: return "encoding";
    case Step::Osd: return "osd";
    case Step::Label: return "label";
    case Step::Done: break;
  }
  return "done";
}

std::string UpgradeNotNeeded(const Choice& choice, const Facts& facts) {
  if (facts.firmware == choice.packageVersion) return "runs the package's version already";
  // Firmware equal to onlyBelow also needs no upgrade.
  if (!choice.onlyBelow.empty() && ledger::CompareVersions(facts.firmware, choice.onlyBelow) >= 0)
    return "firmware not below " + choice.onlyBelow;
  return "";
}

Step NextStep(const Choice& choice, const Facts& facts, const std::vector<ledger::Entry>& history,
              const std::set<Step>& skip) {
  const std::int64_t anchor = UpgradeAnchor(choice, history);
  struct Candidate {
    bool chosen;
    Step step;
    bool done;
  };
  // The row order is the order of work. Upgrade is judged by the firmware the device reports, not
  // by the ledger, and Verify has no row, so it is never returned. Uid counts from 0 because an
  // upgrade does not void it.
  const Candidate order[] = {
      {choice.upgrade, Step::Upgrade, choice.upgrade && !UpgradeNotNeeded(choice, facts).empty()},
      {choice.uid, Step::Uid, DoneSince(history, ledger::Operation::Uid, 0)},
      {choice.clock, Step::Clock, DoneSince(history, ledger::Operation::TimeSync, anchor)},
      {choice.encoding, Step::Encoding, DoneSince(history, ledger::Operation::Encoding, anchor)},
      {choice.osd, Step::Osd, DoneSince(history, ledger::Operation::Osd, anchor)},
      {choice.label, Step::Label, LabelDone(choice, facts, history)},
  };
  // A skipped step does not hold back the later ones. Done can therefore also mean that what
  // remains is in skip.
  for (const Candidate& c : order)
    if (c.chosen && !c.done && !skip.count(c.step)) return c.step;
  return Step::Done;
}

std::optional<ledger::Entry> UidToResend(const std::vector<ledger::Entry>& history) {
  if (DoneSince(history, ledger::Operation::Uid, 0)) return std::nullopt;
  // No ok UID exists at this point, so failed and unknown attempts both qualify.
  for (const ledger::Entry& e : history)
    if (Is(e, ledger::Operation::Uid) && !e.intent.uidFile.empty()) return e;
  return std::nullopt;
}

std::optional<ledger::Entry> PrintedElsewhere(const std::vector<ledger::Entry>& labels, const std::string& mac) {
  for (const ledger::Entry& e : labels) {
    if (!Is(e, ledger::Operation::Label) || !Printed(e) || e.intent.mac == mac) continue;
    // A failed print is passed over, and the search goes on to older records.
    if (Ok(e) || e.outcome.result == ledger::Result::Unknown) return e;
  }
  return std::nullopt;
}

std::optional<ledger::Entry> PrintUnsettled(const std::vector<ledger::Entry>& labels, const std::string& mac) {
  for (const ledger::Entry& e : labels)
    if (Is(e, ledger::Operation::Label) && Printed(e) && e.intent.mac == mac &&
        e.outcome.result == ledger::Result::Unknown)
      return e;
  return std::nullopt;
}

std::string LabelFileStem(const std::string& mac) {
  std::string stem = mac;
  // Windows does not allow colons in file names.
  std::replace(stem.begin(), stem.end(), ':', '-');
  return stem;
}

}  // namespace station
