#include "devicelist/uid_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/base64.h"

namespace {

std::string PoolFolder(const std::string& base) { return base + "/Encrypts"; }
std::string UsedFolder(const std::string& base) { return base + "/UsedEncrypts"; }

// A move that fails instead of replacing an existing target, as the pool needs.
int MoveNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: link() also refuses an existing target.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  if (unlink(from.c_str()) != 0) {
    int e = errno;
    unlink(to.c_str());
    return e;
  }
  return 0;
}

}  // namespace

std::string UidSerialText(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  return dot == std::string::npos ? std::string() : fileName.substr(0, dot);
}

UidFindStatus FindUidPoolFile(const std::string& baseFolder, UidPoolFile* file) {
  const std::string pool = PoolFolder(baseFolder);
  struct stat st {};
  if (stat(pool.c_str(), &st) != 0) return UidFindStatus::NoPoolFolder;
  DIR* dir = opendir(pool.c_str());
  if (dir == nullptr) return UidFindStatus::NoFile;
  UidFindStatus status = UidFindStatus::NoFile;
  while (dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] == '.' || std::strncmp(name, "QZVN", 4) != 0) continue;
    struct stat fst {};
    if (fstatat(dirfd(dir), name, &fst, 0) != 0 || !S_ISREG(fst.st_mode)) continue;
    file->name = name;
    file->serial = UidSerialText(file->name);
    status = UidFindStatus::Found;
    break;
  }
  closedir(dir);
  return status;
}

UidTakeResult TakeUidPoolFile(const std::string& baseFolder, const UidPoolFile& file) {
  UidTakeResult result;
  const std::string source = PoolFolder(baseFolder) + "/" + file.name;
  const std::string target = UsedFolder(baseFolder) + "/" + file.name;

  int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  // One byte more than allowed tells an oversize file without trusting its size.
  std::uint8_t buf[kUidFileMaxBytes + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = errno;
      close(fd);
      return result;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got > kUidFileMaxBytes) {
    result.status = UidTakeStatus::TooLarge;
    return result;
  }
  if (int e = MoveNoReplace(source, target); e != 0) {
    result.status = UidTakeStatus::MoveFailed;
    result.error = e;
    return result;
  }
  result.status = UidTakeStatus::Taken;
  result.base64 = Base64Encode(buf, got);
  return result;
}
