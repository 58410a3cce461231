#include "devicelist/uid_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/codepage.h"
#include "platform/config_file.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Never follows a link and never waits on a FIFO or device.
constexpr int kEntryFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool IsUidName(const char* name) { return name[0] != '.' && std::strncmp(name, "QZVN", 4) == 0; }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Up to one byte more than a UID may have, from the start of the open file; -1 on error.
ssize_t ReadFromStart(int fd, std::uint8_t (&buf)[kUidFileMaxBytes + 1]) {
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// A move that fails instead of replacing an existing target.
int MoveNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  if (renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: link() also refuses an existing target.
  if (linkat(fromDir, from, toDir, to, 0) != 0) return errno;
  if (unlinkat(fromDir, from, 0) != 0) {
    const int e = errno;
    unlinkat(toDir, to, 0);
    return e;
  }
  return 0;
}

struct Candidate {
  unique_fd fd;
  struct stat st {};
  std::uint8_t bytes[kUidFileMaxBytes];  // the content when it was offered
  std::size_t size = 0;
};

// Within the quiet period either way: a clock set back must not make a file being
// written look settled, and a file stamped far ahead is not being written now.
bool RecentlyWritten(const struct stat& st) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long age = static_cast<long long>(now.tv_sec) - static_cast<long long>(st.st_mtim.tv_sec);
  return age < kUidQuietSeconds && age > -kUidQuietSeconds;
}

bool SameContent(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

enum class Verdict { Offer, Skip, Vanished };

// Moves a file whose UID went out before to "DuplicateEncrypts", made when missing;
// MoveFailed (it stays in the pool) when it cannot go there.
UidTakeStatus SetAside(const std::string& baseFolder, int poolFd, const char* name, int* error) {
  const std::string folder = baseFolder + "/DuplicateEncrypts";
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = errno;
    return UidTakeStatus::MoveFailed;
  }
  const unique_fd aside(open(folder.c_str(), kDirFlags | O_NOFOLLOW));
  if (!aside.ok()) {
    *error = errno;
    return UidTakeStatus::MoveFailed;
  }
  if (const int e = MoveNoReplace(poolFd, name, aside.get(), name); e != 0) {
    *error = e;
    return UidTakeStatus::MoveFailed;
  }
  return UidTakeStatus::SetAside;
}

// Opens `name` inside the pool and checks that it may be offered.
Verdict Inspect(int poolFd, const char* name, Candidate* c, UidSkipReason* why) {
  unique_fd fd(openat(poolFd, name, kEntryFlags));
  if (!fd.ok()) {
    if (errno == ENOENT) return Verdict::Vanished;
    *why =
        (errno == ELOOP || errno == ENXIO || errno == ENODEV) ? UidSkipReason::NotRegular : UidSkipReason::Unreadable;
    return Verdict::Skip;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    *why = UidSkipReason::Unreadable;
    return Verdict::Skip;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = UidSkipReason::NotRegular;
    return Verdict::Skip;
  }
  if (st.st_nlink != 1) {
    *why = UidSkipReason::Linked;
    return Verdict::Skip;
  }
  if (RecentlyWritten(st)) {
    *why = UidSkipReason::StillBeingWritten;
    return Verdict::Skip;
  }
  std::uint8_t buf[kUidFileMaxBytes + 1];
  const ssize_t n = ReadFromStart(fd.get(), buf);
  if (n < 0) {
    *why = UidSkipReason::Unreadable;
    return Verdict::Skip;
  }
  if (static_cast<std::size_t>(n) > kUidFileMaxBytes) {
    *why = UidSkipReason::TooLarge;
    return Verdict::Skip;
  }
  if (n == 0) {
    *why = UidSkipReason::Empty;
    return Verdict::Skip;
  }
  c->fd = std::move(fd);
  c->st = st;
  c->size = static_cast<std::size_t>(n);
  std::memcpy(c->bytes, buf, c->size);
  return Verdict::Offer;
}

}  // namespace

std::string UidSerialText(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  return dot == std::string::npos ? std::string() : fileName.substr(0, dot);
}

bool PoolHasUidNames(const std::string& baseFolder) {
  DIR* dir = opendir((baseFolder + "/Encrypts").c_str());
  if (!dir) return false;
  bool any = false;
  while (const dirent* e = readdir(dir)) {
    if (IsUidName(e->d_name)) {
      any = true;
      break;
    }
  }
  closedir(dir);
  return any;
}

std::string UidPoolFolder(const std::string& given) {
  if (!given.empty()) return given;
  const char* env = std::getenv("SORBECK_UID_POOL");
  if (env != nullptr && *env != '\0') return env;
  const std::string beside = ToUtf8(ExecutableDirectory());
  struct stat st {};
  if (stat((beside + "/Encrypts").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return beside;
  // Named, not made: a read makes nothing, and a pool is made by its owner.
  const std::string data = UserDataFolder(false);
  return data.empty() ? beside : data;
}

UidTakeResult TakeUidFromPool(const std::string& baseFolder, const UidTakeSteps& steps) {
  UidTakeResult result;
  const unique_fd pool(open((baseFolder + "/Encrypts").c_str(), kDirFlags));
  if (!pool.ok()) {
    result.error = errno;
    result.status = errno == ENOENT ? UidTakeStatus::NoPoolFolder : UidTakeStatus::PoolUnreadable;
    return result;
  }

  // Find: the first entry by name that may be given out; the others on the way are
  // reported. Names in order, so that a pool is used up as its files are numbered.
  Candidate found;
  {
    unique_fd listing(dup(pool.get()));
    DIR* dir = listing.ok() ? fdopendir(listing.get()) : nullptr;
    if (dir == nullptr) {
      result.error = errno;
      result.status = UidTakeStatus::PoolUnreadable;
      return result;
    }
    listing.release();  // closedir closes it
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir))
      if (IsUidName(e->d_name)) names.emplace_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& entry : names) {
      UidSkipReason why = UidSkipReason::Unreadable;
      const Verdict v = Inspect(pool.get(), entry.c_str(), &found, &why);
      if (v == Verdict::Offer) {
        result.file.name = entry;
        result.file.serial = UidSerialText(result.file.name);
        break;
      }
      if (v == Verdict::Vanished) continue;
      ++result.skippedCount;
      if (result.skipped.size() < UidTakeResult::kMaxListed) result.skipped.push_back({entry, why});
    }
  }
  if (!found.fd.ok()) {
    result.status = UidTakeStatus::NoFile;
    return result;
  }
  const char* name = result.file.name.c_str();

  if (steps.confirm && !steps.confirm(result.file)) {
    result.status = UidTakeStatus::NotConfirmed;
    return result;
  }
  if (steps.targetStillValid && !steps.targetStillValid()) {
    result.status = UidTakeStatus::TargetChanged;
    return result;
  }

  // Move, then make sure what moved is the file that was offered.
  const unique_fd used(open((baseFolder + "/UsedEncrypts").c_str(), kDirFlags));
  if (!used.ok()) {
    result.error = errno;
    result.status = UidTakeStatus::MoveFailed;
    return result;
  }
  struct stat now {};
  if (fstatat(pool.get(), name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, found.st)) {
    result.status = UidTakeStatus::Changed;
    return result;
  }
  const std::string offered(reinterpret_cast<const char*>(found.bytes), found.size);
  if (steps.check) {
    const UidCheck checked = steps.check(result.file, offered);
    result.reason = checked.why;
    if (checked.verdict == UidCheck::Verdict::Keep) {
      result.status = UidTakeStatus::NotChecked;
      return result;
    }
    if (checked.verdict == UidCheck::Verdict::SetAside) {
      result.status = SetAside(baseFolder, pool.get(), name, &result.error);
      return result;
    }
  }
  if (steps.record && !steps.record(result.file, offered)) {
    result.status = UidTakeStatus::NotRecorded;
    return result;
  }
  if (const int e = MoveNoReplace(pool.get(), name, used.get(), name); e != 0) {
    result.error = e;
    result.status = UidTakeStatus::MoveFailed;
    return result;
  }
  // The bytes that go out are the bytes that were offered and that UsedEncrypts now
  // holds: a file written to while the operator was asked is not a UID to spend.
  struct stat held {};
  const bool same = fstatat(used.get(), name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, found.st) &&
                    fstat(found.fd.get(), &held) == 0 && held.st_nlink == 1 && SameContent(held, found.st);
  std::uint8_t buf[kUidFileMaxBytes + 1];
  const ssize_t n = same ? ReadFromStart(found.fd.get(), buf) : -1;
  if (n < 0 || static_cast<std::size_t>(n) != found.size || std::memcmp(buf, found.bytes, found.size) != 0) {
    // Put back whatever was moved, so nothing is lost and nothing goes out.
    MoveNoReplace(used.get(), name, pool.get(), name);
    result.status = UidTakeStatus::Changed;
    return result;
  }
  result.status = UidTakeStatus::Taken;
  result.base64 = Base64Encode(found.bytes, found.size);
  result.content.assign(reinterpret_cast<const char*>(found.bytes), found.size);
  return result;
}

const char* UidSkipReasonText(UidSkipReason r) {
  switch (r) {
    case UidSkipReason::NotRegular: return "not a plain file (a link, folder or pipe)";
    case UidSkipReason::Linked: return "has other names (a hard link)";
    case UidSkipReason::TooLarge: return "over 256 bytes";
    case UidSkipReason::Unreadable: return "cannot be read";
    case UidSkipReason::Empty: return "empty";
    case UidSkipReason::StillBeingWritten: return "still being written";
  }
  return "";
}
