#pragma once
// Opening an upgrade package, the one way the window's caption, the transfers and
// sorbeckctl all use. Only a regular file is a package: a FIFO would block open()
// until some writer came, /dev/zero never ends, and a pipe has no length to announce.
#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace upgrade {

enum class PackageError { None, CannotOpen, NotRegular, TooLarge };

struct OpenedPackage {
  unique_fd fd;  // open for reading when error is None
  PackageError error = PackageError::None;
  std::string reason;      // the system's text when it cannot be opened
  std::uint64_t size = 0;  // the length, taken once, at opening
  std::string version;     // the version text of the bytes that exist
};

// Opens `path` without waiting and without passing the descriptor to children. A
// package of 4 GiB or more cannot be announced in the start request's 32 bits:
// TooLarge, though its size and version are still read.
OpenedPackage OpenPackage(const std::string& path);

// Opens, reads the version and closes again.
OpenedPackage InspectPackage(const std::string& path);

}  // namespace upgrade
