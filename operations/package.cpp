#include "operations/package.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QCryptographicHash>

namespace ops {

namespace {

// The version text's room in a reply of kind 1: 32 bytes with their terminating zero.
constexpr std::size_t kKindOneVersionBytes = 31;

}  // namespace

PackageRecord Package::Record() const {
  PackageRecord record;
  const std::size_t slash = path.rfind('/');
  record.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (error == upgrade::PackageError::None && !readFailed) {
    record.size = static_cast<std::int64_t>(size);
    record.sha256 = sha256;
  }
  return record;
}

std::string Package::TransferPath() const { return fd ? "/proc/self/fd/" + std::to_string(fd.get()) : path; }

std::string Package::Unusable() const {
  switch (error) {
    case upgrade::PackageError::CannotOpen: return "cannot be read (" + reason + ")";
    case upgrade::PackageError::NotRegular: return "is not a regular file";
    case upgrade::PackageError::TooLarge: return "is 4 GiB or more";
    case upgrade::PackageError::None: break;
  }
  if (readFailed) return "cannot be read (" + reason + ")";
  if (size == 0) return "is empty";
  return "";
}

std::string Package::Unverifiable() const {
  return version.empty() ? "has no version text, so no upgrade could be verified" : "";
}

std::string Package::VersionWarning() const {
  for (unsigned char c : version)
    if (c < 0x20 || c == 0x7f)
      return "its version text (bytes 4 to 35) holds control bytes: it may not be a package of these devices";
  return "";
}

std::shared_ptr<const Package> ReadPackage(const std::string& path, const std::function<bool()>& giveUp) {
  auto package = std::make_shared<Package>();
  package->path = path;
  upgrade::OpenedPackage opened = upgrade::OpenPackage(path);
  package->error = opened.error;
  package->reason = opened.reason;
  package->version = opened.version;
  package->size = opened.size;
  if (!opened.fd) return package;
  QCryptographicHash hash(QCryptographicHash::Sha256);
  char buffer[65536];
  std::uint64_t total = 0;
  for (off_t at = 0;;) {
    if (giveUp && giveUp()) {
      package->readFailed = true;
      package->reason = "cancelled";
      return package;
    }
    const ssize_t n = pread(opened.fd.get(), buffer, sizeof buffer, at);
    if (n < 0) {
      package->readFailed = true;
      package->reason = std::strerror(errno);
      return package;
    }
    if (n == 0) break;
    hash.addData(QByteArrayView(buffer, n));
    total += static_cast<std::uint64_t>(n);
    at += n;
  }
  // What was read is the package: a file that grew or shrank meanwhile shows it here.
  package->size = total;
  package->sha256 = hash.result().toHex().toStdString();
  package->fd = std::move(opened.fd);
  return package;
}

bool RunsVersion(const std::string& reported, std::uint32_t kind, const std::string& version) {
  if (reported == version) return true;
  return kind != 17 && version.size() > kKindOneVersionBytes && reported == version.substr(0, kKindOneVersionBytes);
}

}  // namespace ops
