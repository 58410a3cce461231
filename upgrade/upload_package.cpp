#include "upgrade/upload_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "upgrade/upload_frame.h"

namespace upgrade {

OpenedPackage OpenPackage(const std::string& path) {
  OpenedPackage p;
  unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) {
    p.error = PackageError::CannotOpen;
    p.reason = std::strerror(errno);
    return p;
  }
  if (!S_ISREG(st.st_mode)) {
    p.error = PackageError::NotRegular;
    return p;
  }
  // Reads of a regular file do not wait anyway; clearing the flag keeps a file system
  // that would honour it from answering EAGAIN.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  p.size = static_cast<std::uint64_t>(st.st_size);
  std::uint8_t head[36] = {};
  const ssize_t got = pread(fd.get(), head, sizeof head, 0);
  p.version = PackageVersion(head, got > 0 ? static_cast<std::size_t>(got) : 0);
  if (p.size > std::numeric_limits<std::uint32_t>::max()) {
    p.error = PackageError::TooLarge;
    return p;
  }
  p.fd = std::move(fd);
  return p;
}

OpenedPackage InspectPackage(const std::string& path) {
  OpenedPackage p = OpenPackage(path);
  p.fd.reset();
  return p;
}

}  // namespace upgrade
