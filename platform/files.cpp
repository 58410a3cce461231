/*
 * Finds folders, lists and matches names, and reads and replaces files through POSIX calls.
 * ListDirectory passes decoded names through WildcardMatch before it checks file types.
 * WriteFileAtomically first has WriteTarget settle which file is to be replaced, then writes,
 * flushes, closes and renames a temporary file in that order. Failures come back as return values:
 * empty results from the folder lookups, an errno or kNotARegularFile from the write, an errno
 * from the read.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <random>

#include "platform/codepage.h"
#include "platform/unique_fd.h"

std::wstring CurrentDirectory() {
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
  if (!cwd) return {};
  return FromCodePage(cwd.get());
}

std::wstring ExecutableDirectory() {
  std::string buf(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminator and cuts a long target silently, so a result that fills all 4096
  // bytes may be incomplete and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  const std::size_t slash = buf.rfind('/');
  if (slash == std::string::npos) return {};
  // A slash at index 0 is the root folder itself and is kept: "/app" gives "/", while "/opt/x/app"
  // gives "/opt/x".
  return FromCodePage(buf.substr(0, slash == 0 ? 1 : slash));
}

bool WildcardMatch(const std::wstring& pattern, const std::wstring& name) {
  if (pattern == L"*.*") return true;
  // Iterative match with one backtrack point for the last '*'.
  std::size_t p = 0, n = 0, star = std::wstring::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == L'?' || std::towlower(pattern[p]) == std::towlower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = n;
    } else if (star != std::wstring::npos) {
      // On a mismatch the last star takes one more character and matching resumes after it. For
      // "*.bmp" and "a.b.bmp", ".b" matches from index 1, "m" fails against ".", and the retries
      // from index 2 on reach the final ".bmp".
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

std::vector<std::wstring> ListDirectory(const std::wstring& dir, const std::wstring& pattern, bool filesOnly) {
  std::vector<std::wstring> names;
  const std::string path = ToUtf8(dir.empty() ? L"." : dir);
  struct Closer {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(opendir(path.c_str()));
  if (!d) return names;
  while (const dirent* e = readdir(d.get())) {
    const std::string raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    const std::wstring name = FromCodePage(raw);
    if (!WildcardMatch(pattern, name)) continue;
    // stat follows links, so a dangling one fails and is skipped. The path is built from the raw
    // directory entry, so the check does not depend on converting the decoded name back.
    if (filesOnly) {
      struct stat st {};
      // Regular files only: opening a FIFO or a device named like a file would block
      // or read without end.
      if (stat((path + "/" + raw).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    names.push_back(name);
  }
  return names;
}

namespace {

// Where the bytes of `path` go: the path itself when nothing or a regular file stands
// there, the file a symbolic link names; empty (with kNotARegularFile or an errno in
// `error`) otherwise.
std::string WriteTarget(const std::string& path, int* error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    *error = errno;
    return errno == ENOENT ? path : std::string();
  }
  if (S_ISREG(st.st_mode)) return path;
  *error = kNotARegularFile;
  if (!S_ISLNK(st.st_mode)) return {};
  // The resolved name is returned, not the link's, so the rename replaces the file itself and the
  // temporary file lies in that file's folder; rename cannot cross file systems.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved || stat(resolved.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return resolved.get();
}

}  // namespace

std::string WriteErrorText(int error) {
  return error == kNotARegularFile ? "not a regular file" : std::strerror(error);
}

int WriteFileAtomically(const std::string& requested, const std::vector<std::uint8_t>& bytes) {
  int targetError = 0;
  const std::string path = WriteTarget(requested, &targetError);
  if (path.empty()) return targetError;
  std::string temp;
  unique_fd fd;
  std::random_device random;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
    temp = path + suffix;
    // O_EXCL refuses a name already taken, so no other file is overwritten; EEXIST leads to
    // another random suffix.
    fd.reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) return errno;
  }
  if (!fd) return EEXIST;
  // The errno arrives by value, fixed before close and unlink can change it.
  auto fail = [&](int error) {
    fd.reset();
    unlink(temp.c_str());
    return error;
  };
  std::size_t done = 0;
  // write may take fewer bytes than asked, so `done` carries the position into the next call.
  while (done < bytes.size()) {
    const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd.get()) != 0) return fail(errno);
  // release hands the descriptor over first, so the reset in `fail` cannot close it a second time.
  if (close(fd.release()) != 0) return fail(errno);
  if (rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return 0;
}

int ReadRegularFile(const std::string& path, std::size_t most, std::string* text) {
  text->clear();
  const unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno;
  struct stat st {};
  // The type is checked on the open descriptor, so swapping the path afterwards cannot change what
  // is read.
  if (fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    text->append(buf, static_cast<std::size_t>(n));
    // A file of exactly `most` bytes still gives 0; the text can overshoot by up to one buffer
    // before it is cut.
    if (text->size() > most) {
      text->resize(most);
      return EFBIG;
    }
  }
}
