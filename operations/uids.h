#pragma once
// A UID for a device, the way every face gives one: from the pool (TakeUid, with its
// record before the file leaves), or again the one a device was given before and never
// confirmed, never a second one; and the words for how taking one went. The ledger is
// the authority: a file whose UID went to another device before is never sent, and a
// device that reports a UID the ledger has for another device is given none. While a
// shared ledger's server cannot be reached, these are not decided from this PC's own
// records alone unless the run accepts that (`localDecisions`).
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "operations/device_operations.h"

namespace ops {

// How taking a file from `poolFolder` went, in the words of sorbeckctl and the station:
// empty when it was taken; otherwise why nothing was sent ("no UID file left in the
// pool", "not confirmed; F stays in the pool", ...).
std::string UidTakeWords(const UidTake& take, const std::string& poolFolder);
// The pool entries passed over, for the operator to remove: "F (still being written)"
// each, and "and N more".
std::string UidSkippedWords(const UidTakeResult& taken);

// The UID file this device was given without a device confirming it (the newest such
// attempt), to be sent again instead of taking another from the pool; nullopt when
// there is none or the device has an ok UID. `history` is the device's, newest first.
std::optional<ledger::Entry> UidToResend(const std::vector<ledger::Entry>& history);

// Whether the pool file `file` (its content's SHA-256 `sha256`) may go to the device
// `mac`: set aside when the ledger shows a UID intent of another device for a file of
// that name or that content (one that never left its pool excepted); kept in the pool
// when the ledger cannot tell.
UidCheck CheckUidFile(ledger::Ledger& ledger, const UidPoolFile& file, const std::string& sha256,
                      const std::string& mac, bool localDecisions);

// Whether the device `mac`, which reports the P2P UID `reportedUid`, may be given a UID
// at all: SetAside (no UID for it) when the ledger has that UID on a label or print of
// another device; Keep when the ledger cannot tell.
UidCheck CheckReportedUid(ledger::Ledger& ledger, const std::string& mac, const std::string& reportedUid,
                          bool localDecisions);

struct Resend {
  Params params;      // the file's bytes, name and digest, with no intent of its own yet
  std::string error;  // why it cannot be sent again
  bool ok() const { return error.empty(); }
};
// That file again, as it was given: read back from UsedEncrypts only when its content
// is still the one on record and the ledger shows it given to no other device.
Resend ResendUid(const std::string& poolFolder, const ledger::Entry& given, const std::string& mac,
                 ledger::Ledger& ledger);

}  // namespace ops
