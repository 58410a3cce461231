#pragma once
// A mount namespace of the test's own, for file systems that are full or read-only:
// small tmpfs mounts that never reach the host and vanish with the process.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

namespace private_mounts {

inline std::string MountNamespace() {
  char link[64] = {};
  return readlink("/proc/self/ns/mnt", link, sizeof link - 1) > 0 ? link : "";
}

// Moves this process into a mount namespace of its own (and a user namespace of its
// own when not root). Call it before any thread starts. Empty on success, else why not.
inline std::string Enter() {
  static std::string result = [] {
    const std::string before = MountNamespace();
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNS | (uid ? CLONE_NEWUSER : 0)) != 0)
      return std::string("no private mount namespace: ") + std::strerror(errno);
    if (uid) {
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mounts not private: ") + std::strerror(errno);
    if (MountNamespace() == before) return std::string("still in the host's mount namespace");
    return std::string();
  }();
  return result;
}

inline bool Entered() { return Enter().empty(); }

// A tmpfs of `size` (as mount takes it: "64k") at `where`, made if missing, read-only
// when told; unmounted when this goes. Only inside a namespace of our own.
class Tmpfs {
 public:
  Tmpfs(std::string where, const char* size, bool readOnly = false) : where_(std::move(where)) {
    if (!Entered()) {
      error_ = "not in a private mount namespace: " + Enter();
      return;
    }
    mkdir(where_.c_str(), 0755);
    const std::string options = std::string("size=") + size;
    if (mount("tmpfs", where_.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) != 0)
      error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
  ~Tmpfs() {
    if (error_.empty()) umount2(where_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  // Empty when it is mounted, else why not.
  const std::string& Error() const { return error_; }
  const std::string& Where() const { return where_; }
  // Read-only from now on (or writable again): false when it cannot be.
  bool MakeReadOnly(bool readOnly = true) {
    return mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
  }

 private:
  std::string where_;
  std::string error_;
};

// Writes `file` until its file system (a tmpfs, nothing else) has no room left; false
// when it could not be made at all.
inline bool FillUp(const std::string& file) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    close(fd);
    unlink(file.c_str());
    return false;
  }
  static const std::string block(4096, 'f');
  for (int i = 0; i < 1 << 20; ++i)
    if (write(fd, block.data(), block.size()) <= 0) break;
  // Partial pages too.
  for (int i = 0; i < 4096; ++i)
    if (write(fd, "f", 1) <= 0) break;
  close(fd);
  return true;
}

}  // namespace private_mounts
