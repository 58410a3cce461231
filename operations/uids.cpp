#include "operations/uids.h"

#include <cstring>
#include <ctime>

#include "operations/given_uid.h"
#include "platform/base64.h"

namespace ops {

std::string UidTakeWords(const UidTake& take, const std::string& poolFolder) {
  const UidTakeResult& taken = take.taken;
  const std::string& name = taken.file.name;
  const std::string why = taken.error ? std::string(" (") + std::strerror(taken.error) + ")" : "";
  const std::string pool = poolFolder + "/Encrypts";
  switch (taken.status) {
    case UidTakeStatus::Taken: return "";
    case UidTakeStatus::NoPoolFolder: return "pool folder " + pool + " does not exist";
    case UidTakeStatus::PoolUnreadable: return "pool folder " + pool + " cannot be read" + why;
    case UidTakeStatus::NoFile: return "no UID file left in the pool";
    case UidTakeStatus::NotConfirmed: return "not confirmed; " + name + " stays in the pool";
    case UidTakeStatus::TargetChanged: return "device gone or moved; " + name + " stays in the pool";
    case UidTakeStatus::NotRecorded:
      return "not sent: the ledger cannot record it (" + take.ledgerError + "); " + name + " stays in the pool";
    case UidTakeStatus::MoveFailed:
      return name + " cannot be moved to UsedEncrypts" + why + "; left in the pool, nothing sent";
    case UidTakeStatus::Changed: return name + " was replaced or changed meanwhile; nothing sent";
    case UidTakeStatus::SetAside:
      return "UID file " + name + " " + taken.reason + "; set aside in " + poolFolder +
             "/DuplicateEncrypts, nothing sent";
    case UidTakeStatus::NotChecked: return "not sent: " + taken.reason + "; " + name + " stays in the pool";
  }
  return "";
}

namespace {

// Why the shared history cannot decide now; empty when it can.
std::string Undecided(const ledger::Answer<ledger::Entry>& answer, bool localDecisions) {
  if (answer.error) return "the ledger cannot be read (" + answer.error.message + ")";
  if (answer.source == ledger::Source::SpoolOnly && !localDecisions)
    return "the ledger's server cannot be reached, so where this UID went before cannot be told "
           "(--decide-without-server decides from this PC's records)";
  return "";
}

// MAC keys are on record in lower case.
std::string Lower(std::string mac) {
  for (char& c : mac)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return mac;
}

std::string When(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

}  // namespace

UidCheck CheckUidFile(ledger::Ledger& ledger, const UidPoolFile& file, const std::string& sha256,
                      const std::string& mac, bool localDecisions) {
  const ledger::Answer<ledger::Entry> given = ledger.UidGiven(file.name, sha256);
  if (const std::string why = Undecided(given, localDecisions); !why.empty()) return {UidCheck::Verdict::Keep, why};
  for (const ledger::Entry& e : given.rows) {
    if (e.intent.mac == Lower(mac) || NeverSent(e)) continue;
    const bool sameContent = !sha256.empty() && e.intent.uidSha256 == sha256;
    return {UidCheck::Verdict::SetAside,
            std::string(sameContent ? "holds the UID of " + e.intent.uidFile : "of that name") + " given to " +
                e.intent.mac + " on " + When(e.timeMs) + " (" + ledger::ResultText(e.outcome.result) + ")"};
  }
  return {};
}

UidCheck CheckReportedUid(ledger::Ledger& ledger, const std::string& mac, const std::string& reportedUid,
                          bool localDecisions) {
  if (reportedUid.empty()) return {};
  const ledger::Answer<ledger::Entry> records = ledger.UidFileHistory(reportedUid);
  if (const std::string why = Undecided(records, localDecisions); !why.empty()) return {UidCheck::Verdict::Keep, why};
  for (const ledger::Entry& e : records.rows) {
    const bool labelled = e.intent.operation == Operation::Label || e.intent.operation == Operation::Print;
    if (!labelled || e.intent.uid != reportedUid || e.intent.mac == Lower(mac)) continue;
    return {UidCheck::Verdict::SetAside, "it reports UID " + reportedUid + ", which the ledger has for " +
                                             e.intent.mac + " (" + ledger::OperationText(e.intent.operation) + " on " +
                                             When(e.timeMs) + ")"};
  }
  return {};
}

std::string UidSkippedWords(const UidTakeResult& taken) {
  std::string words;
  for (const UidSkipped& s : taken.skipped)
    words += (words.empty() ? "" : " ") + s.name + " (" + UidSkipReasonText(s.reason) + ")";
  if (taken.skippedCount > taken.skipped.size())
    words += " and " + std::to_string(taken.skippedCount - taken.skipped.size()) + " more";
  return words;
}

std::optional<ledger::Entry> UidToResend(const std::vector<ledger::Entry>& history) {
  for (const ledger::Entry& e : history)
    if (e.intent.operation == Operation::SetUid && e.outcome.result == ledger::Result::Ok) return std::nullopt;
  // A file that never left the pool is no UID the device may hold.
  for (const ledger::Entry& e : history)
    if (e.intent.operation == Operation::SetUid && !e.intent.uidFile.empty() && !NeverSent(e)) return e;
  return std::nullopt;
}

Resend ResendUid(const std::string& poolFolder, const ledger::Entry& given, const std::string& mac,
                 ledger::Ledger& ledger) {
  Resend out;
  const std::string& name = given.intent.uidFile;
  const ledger::Answer<ledger::Entry> records = ledger.UidFileHistory(name);
  if (records.error) {
    out.error = "the ledger cannot be read: " + records.error.message;
    return out;
  }
  for (const ledger::Entry& e : records.rows)
    if (e.intent.operation == Operation::SetUid && e.intent.mac != mac && !NeverSent(e)) {
      out.error = "UID file " + name + " went to " + e.intent.mac + " as well; not sent again";
      return out;
    }
  const GivenUid file = ReadGivenUid(poolFolder, name, given.intent.uidSha256);
  if (!file.ok()) {
    out.error = "the UID given before cannot be sent again: " + file.error;
    return out;
  }
  out.params.uidBase64 = Base64Encode(reinterpret_cast<const std::uint8_t*>(file.content.data()), file.content.size());
  out.params.uidFile = name;
  out.params.uidSha256 = given.intent.uidSha256;
  return out;
}

}  // namespace ops
