#pragma once
// An upgrade package as one run uses it: opened and read once, its version, size and
// digest all from that one read, and every transfer of the run sending that same file
// through the descriptor it holds, whatever lands at its path meanwhile. So the version
// a device is verified against, the digest on record and the bytes sent are one file's.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "operations/upgrade_records.h"
#include "platform/unique_fd.h"
#include "upgrade/upload_package.h"

namespace ops {

struct Package {
  std::string path;  // as given
  upgrade::PackageError error = upgrade::PackageError::None;
  std::string reason;  // the system's text when it cannot be read
  bool readFailed = false;
  std::string version;  // bytes as in the package: up to the first zero of bytes 4 to 35
  std::uint64_t size = 0;
  std::string sha256;
  unique_fd fd;

  // Name, size and digest, for the ledger.
  PackageRecord Record() const;
  // Where the run's transfers open it: the file read here, not whatever its path now
  // names.
  std::string TransferPath() const;
  // Why no transfer may start with it ("cannot be read (...)", "is not a regular file",
  // "is 4 GiB or more", "is empty"), or empty.
  std::string Unusable() const;
  // Why it could not be verified after a transfer: no version text; or empty.
  std::string Unverifiable() const;
  // A version text with bytes no device shows as text (a package that is not one, or
  // of another format): a warning for the operator, or empty.
  std::string VersionWarning() const;
};

// Reads `path` once; `giveUp`, asked between reads, ends a long read (a package of
// 4 GiB takes seconds) as a read failure.
std::shared_ptr<const Package> ReadPackage(const std::string& path, const std::function<bool()>& giveUp = {});

// Whether a device that reports `reported` in a reply of `kind` runs `version`: a reply
// of kind 1 has room for 31 bytes of it, so a version text of 32 shows cut.
bool RunsVersion(const std::string& reported, std::uint32_t kind, const std::string& version);

}  // namespace ops
