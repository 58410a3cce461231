/*
 * Keeps one access token in a file: reads it back after checking the file, or makes a new one and
 * puts it in place by rename. LoadOrMakeToken chooses between Read and Make; both return an empty
 * string on success, else the reason, and set the token only on success. SameToken checks what a
 * client sent against that value.
 */
#include "web/token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace web {
namespace {

constexpr std::size_t kTokenBytes = 32;

std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

bool IsToken(const std::string& s) {
  if (s.size() != 2 * kTokenBytes) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Makes the folders of `path` that are missing, each for its owner only.
std::string MakeFolders(const std::string& path) {
  // The search starts at 1 to skip the root slash. For "/a/b/token" it makes "/a" and "/a/b"; the
  // last part has no slash after it and is left to the caller.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Why("cannot make " + folder);
  }
  return {};
}

std::string Read(const std::string& path, std::string* token) {
  struct stat st;
  // lstat looks at a link itself, so a symbolic link fails the plain file test below.
  if (lstat(path.c_str(), &st) != 0) return Why(path);
  if (!S_ISREG(st.st_mode)) return path + " is not a plain file";
  if (st.st_uid != geteuid()) return path + " belongs to another user";
  // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 gives 0.
  if (st.st_mode & 077) return path + " may be read or written by others (chmod 600 it, or remove it for a new token)";
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Why(path);
  // Room for the 64 digits and a line end of up to two characters.
  char buf[2 * kTokenBytes + 2] = {};
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!IsToken(text)) return path + " holds no token (remove it for a new one)";
  *token = text;
  return {};
}

std::string Make(const std::string& path, std::string* token) {
  unsigned char bytes[kTokenBytes];
  for (std::size_t got = 0; got < sizeof bytes;) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from what
    // it has.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Why("no random bytes for a token");
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  if (std::string e = MakeFolders(path); !e.empty()) return e;
  // Written whole beside it, then renamed over it: never a file half written, and never
  // one that others could read for a moment.
  const std::string temporary = path + ".new";
  // A leftover from an interrupted run would make O_EXCL fail.
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Why("cannot write " + temporary);
  const std::string line = text + "\n";
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
  // close may change errno, so the write's own error is kept for the message.
  const int writeErrno = errno;
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    if (!written) errno = writeErrno;
    const std::string why = Why("cannot write " + path);
    unlink(temporary.c_str());
    return why;
  }
  *token = text;
  return {};
}

}  // namespace

std::string DefaultTokenPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/sorbeck/serve-token";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/") + "/.config/sorbeck/serve-token";
}

Token LoadOrMakeToken(const std::string& path, bool renew) {
  Token token;
  struct stat st;
  const bool exists = lstat(path.c_str(), &st) == 0;
  if (exists && !renew) {
    token.error = Read(path, &token.value);
    return token;
  }
  // Renewal checks only the file's type, not its owner, mode or content, because Make replaces the
  // file instead of reading it.
  if (exists && !S_ISREG(st.st_mode)) {
    token.error = path + " is not a plain file";
    return token;
  }
  token.error = Make(path, &token.value);
  token.made = token.error.empty();
  return token;
}

bool SameToken(const std::string& given, const std::string& token) {
  // Without this, an empty given text would match a token that failed to load.
  if (token.empty()) return false;
  // Differences are gathered with OR and the loop runs over the whole token, with no early exit.
  // Unequal lengths set the flag at the start, so a matching prefix is not enough.
  unsigned char differ = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < token.size(); ++i)
    differ |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  return differ == 0;
}

}  // namespace web
