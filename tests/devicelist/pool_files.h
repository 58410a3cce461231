#pragma once
// Pool files in tests are written just before they are taken; a real pool's files have
// long been written, and the pool passes over a file written in the last seconds.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

inline void SettlePoolFile(const std::filesystem::path& file) {
  timespec times[2] = {};
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - 3600;
  utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}
