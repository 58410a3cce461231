#include "operations/settle.h"

#include "platform/codepage.h"

namespace ops {
namespace {

constexpr const char* kSettled = "settled at start: ";

std::string Shown(const std::string& deviceText) { return ToUtf8(FromCodePage(deviceText)); }

std::optional<ledger::Outcome> Version(const ledger::Entry& open, const ReadBack& now, std::string* why) {
  const Package* package = now.package;
  if (!package || package->sha256.empty() || open.intent.packageSha256 != package->sha256) {
    *why = "its package is not this run's, so the version to read back is not known";
    return std::nullopt;
  }
  ledger::Outcome outcome;
  const std::string reported = Shown(now.firmware);
  if (RunsVersion(now.firmware, now.kind, package->version)) {
    outcome.result = ledger::Result::Ok;
    outcome.cause = kSettled + ("the device reports " + reported);
    if (open.intent.operation == Operation::Verify) outcome.firmwareAfter = now.firmware;
  } else if (now.firmware == open.intent.firmwareBefore) {
    outcome.cause = kSettled + ("the device still reports " + reported);
  } else {
    outcome.cause = kSettled + ("the device reports " + reported + ", not " + Shown(package->version));
  }
  return outcome;
}

std::optional<ledger::Outcome> Uid(const ledger::Entry& open, const ReadBack& now, std::string* why) {
  if (open.intent.uid.empty()) {
    *why = "the UID the device had before is not on record";
    return std::nullopt;
  }
  ledger::Outcome outcome;
  if (now.uid.empty()) {
    outcome.cause = std::string(kSettled) + "the device reports no UID";
  } else if (now.uid == open.intent.uid) {
    outcome.cause = kSettled + ("the device still reports the UID it had before (" + now.uid + ")");
  } else {
    outcome.result = ledger::Result::Ok;
    outcome.cause = kSettled + ("the device reports UID " + now.uid);
  }
  return outcome;
}

}  // namespace

std::optional<ledger::Outcome> ReadBackOutcome(const ledger::Entry& open, const ReadBack& now, std::string* why) {
  switch (open.intent.operation) {
    case Operation::Upgrade:
    case Operation::Verify: return Version(open, now, why);
    case Operation::SetUid: return Uid(open, now, why);
    default: break;
  }
  *why = "the device does not show whether it took it";
  return std::nullopt;
}

Settlement SettleOpenWork(ledger::Ledger& ledger, std::vector<ledger::Entry>* history, const std::string& station,
                          std::int64_t beforeMs, const ReadBack& now) {
  Settlement s;
  for (ledger::Entry& e : *history) {
    if (!e.outcomeId.empty() || e.outcome.result != ledger::Result::Unknown || e.station != station ||
        e.timeMs >= beforeMs)
      continue;
    std::string why;
    const std::optional<ledger::Outcome> outcome = ReadBackOutcome(e, now, &why);
    if (!outcome) {
      s.open.push_back(std::string(ledger::OperationText(e.intent.operation)) + ": " + why);
      continue;
    }
    const ledger::Written written = ledger.RecordOutcome(e.id, *outcome);
    if (!written.ok()) {
      s.ledgerError = written.error.message;
      continue;
    }
    e.outcome = *outcome;
    e.outcomeId = written.id;
    ++s.settled;
  }
  return s;
}

}  // namespace ops
