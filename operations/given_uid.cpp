/*
 * Reads a UID file back from UsedEncrypts, and hands out its bytes only if they still match the
 * digest on record. Each check works on the opened descriptor, not on the path again, so a file
 * swapped in under the same name meanwhile cannot slip between check and read. On failure
 * `content` is empty and `error` says why.
 */
#include "operations/given_uid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "devicelist/uid_pool.h"
#include "ledger/ledger.h"
#include "platform/unique_fd.h"

namespace ops {

GivenUid ReadGivenUid(const std::string& poolFolder, const std::string& name, const std::string& sha256) {
  GivenUid given;
  // The name comes from a record, so a slash or a leading dot is refused: it must name an entry
  // directly in the folder.
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    given.error = "no UID file name on record";
    return given;
  }
  const unique_fd used(open((poolFolder + "/UsedEncrypts").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const unique_fd fd(
      used.ok() ? openat(used.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1);
  struct stat st {};
  if (!fd.ok() || fstat(fd.get(), &st) != 0) {
    given.error = "UsedEncrypts/" + name + " cannot be read (" + std::strerror(errno) + ")";
    return given;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size < 1 ||
      static_cast<std::size_t>(st.st_size) > kUidFileMaxBytes) {
    given.error = "UsedEncrypts/" + name + " is no longer a UID file";
    return given;
  }
  // One byte more than the limit, so that a file that grew after fstat shows up as too long
  // instead of being cut to fit.
  char buf[kUidFileMaxBytes + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = pread(fd.get(), buf + got, sizeof buf - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; after an error the digest of the shorter
    // content does not match.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  given.content.assign(buf, got);
  if (got > kUidFileMaxBytes || ledger::Sha256Hex(given.content) != sha256) {
    given.content.clear();
    given.error = "UsedEncrypts/" + name + " changed since it was given out";
  }
  return given;
}

}  // namespace ops
