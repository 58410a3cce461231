#include "operations/uids.h"

#include <cstring>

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
  }
  return "";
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
  for (const ledger::Entry& e : history)
    if (e.intent.operation == Operation::SetUid && !e.intent.uidFile.empty()) return e;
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
    if (e.intent.operation == Operation::SetUid && e.intent.mac != mac) {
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
