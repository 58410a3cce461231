#pragma once
// Upgrades on record: the upgrader (operations/upgrader.h) puts each transfer on the
// ledger through these.
#include <cstdint>
#include <functional>
#include <string>

#include "ledger/ledger.h"
#include "operations/device_operations.h"
#include "upgrade/upload_thread.h"

namespace ops {

// A package as the ledger keeps it.
struct PackageRecord {
  std::string name;  // the file's name, without its folder
  std::int64_t size = -1;
  std::string sha256;
};

// The intent of one device's transfer, before it starts: its id, or empty (with `error`
// set) when it cannot be put on record, and then the transfer must not start.
std::string RecordUpgradeIntent(ledger::Ledger& ledger, const Device& device, const PackageRecord& package,
                                std::string* error);

// Why a transfer failed, in the stable words of reports and the ledger: "refused start",
// "refused data at byte 4096", "no connection: ...", "time-out waiting for the end
// reply", "package read error: ... (aborted)", ...; "completed", "cancelled".
std::string UploadWords(const UploadProgress& p);

// The outcome of a transfer that ended (whether the device comes back with the package
// is the verification's own record, operations/verify.h). Nothing is written for a
// transfer interrupted after its end request: whether the device took the package is
// not known, and so it reads. False with `error` when it cannot be written.
bool RecordUpgradeOutcome(ledger::Ledger& ledger, const std::string& intentId, const UploadProgress& p,
                          std::string* error);

}  // namespace ops
