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
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    p.error = PackageError::CannotOpen;
    p.reason = std::strerror(errno);
    if (fd >= 0) close(fd);
    return p;
  }
  if (!S_ISREG(st.st_mode)) {
    p.error = PackageError::NotRegular;
    close(fd);
    return p;
  }
  // Reads of a regular file do not wait anyway; clearing the flag keeps a file system
  // that would honour it from answering EAGAIN.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  p.size = static_cast<std::uint64_t>(st.st_size);
  std::uint8_t head[36] = {};
  const ssize_t got = pread(fd, head, sizeof head, 0);
  p.version = PackageVersion(head, got > 0 ? static_cast<std::size_t>(got) : 0);
  if (p.size > std::numeric_limits<std::uint32_t>::max()) {
    p.error = PackageError::TooLarge;
    close(fd);
    return p;
  }
  p.fd = fd;
  return p;
}

OpenedPackage InspectPackage(const std::string& path) {
  OpenedPackage p = OpenPackage(path);
  if (p.fd >= 0) {
    close(p.fd);
    p.fd = -1;
  }
  return p;
}

}  // namespace upgrade
