#pragma once
// Upgrades on record: the upgrader (operations/upgrader.h) puts each transfer on the
// ledger through these; sorbeckctl adds the outcome of a transfer it verified.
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

// Name, size and SHA-256 of the package file, read as a transfer reads it (a regular
// file only); size -1 when it cannot be read, or when `giveUp` said so between reads
// (a package of 4 GiB takes seconds).
PackageRecord DescribePackage(const std::string& path, const std::function<bool()>& giveUp = {});

// The intent of one device's transfer, before it starts: its id, or empty (with `error`
// set) when it cannot be put on record, and then the transfer must not start.
std::string RecordUpgradeIntent(ledger::Ledger& ledger, const Device& device, const PackageRecord& package,
                                std::string* error);

// Why a transfer failed, in the stable words of reports and the ledger: "refused start",
// "refused data at byte 4096", "no connection: ...", "time-out waiting for the end
// reply", "package read error: ... (aborted)", ...; "completed", "cancelled".
std::string UploadWords(const UploadProgress& p);

// The outcome of a transfer that ended; with `verifiedVersion` the device answered
// discovery with it afterwards. Nothing is written for a transfer interrupted after its
// end request: whether the device took the package is not known, and so it reads.
// `unverified` (not empty) fails a completed transfer whose device did not come back
// with the package's version. False with `error` when it cannot be written.
bool RecordUpgradeOutcome(ledger::Ledger& ledger, const std::string& intentId, const UploadProgress& p,
                          const std::string& verifiedVersion, const std::string& unverified, std::string* error);

}  // namespace ops
