#pragma once
// Files and folders the way the program needs them. Paths are wide texts here and
// UTF-8 on disk.
#include <cstdint>
#include <string>
#include <vector>

// The process's working directory, without a trailing separator; empty on failure.
std::wstring CurrentDirectory();

// The folder that holds the running executable, without a trailing separator.
std::wstring ExecutableDirectory();

// Names (not paths) of the entries of `dir` matching a wildcard `pattern` ("*", "?";
// letters compared without regard to case, and "*.*" matches every name, as on the
// desktop the files come from), in the order the file system returns them.
// Only regular files (or links to them) when `filesOnly`: no folders, FIFOs or
// devices. An unreadable folder gives none.
std::vector<std::wstring> ListDirectory(const std::wstring& dir, const std::wstring& pattern, bool filesOnly);

// True when `name` matches `pattern` under the rules above.
bool WildcardMatch(const std::wstring& pattern, const std::wstring& name);

// Returned by WriteFileAtomically when `path` names something that is not a regular
// file: a FIFO, a device, a folder, a socket, or a symbolic link to none or to nothing.
constexpr int kNotARegularFile = -1;

// Reads the regular file at `path` (UTF-8) into `text`, at most `most` bytes: 0, or
// the reason: the open's errno, EISDIR or EINVAL for what is not a regular file (a
// FIFO is opened without blocking, so it cannot hang the caller), a read's errno, or
// EFBIG for a file longer than `most` (`text` then holds its first `most` bytes).
int ReadRegularFile(const std::string& path, std::size_t most, std::string* text);

// Writes `bytes` at `path` (UTF-8), replacing an existing file only once the new one is
// complete: they go to a new temporary file beside it (the umask applies), which is
// flushed to disk and renamed over `path`. Only a regular file is replaced: anything
// else standing at `path` is left as it is and kNotARegularFile returned, since the
// rename would put a file where a device or a FIFO was. A symbolic link is followed to
// the regular file it names, which is replaced; the link stays. On failure nothing is
// left behind, an existing file is unchanged, and the errno of the step that failed is
// returned; 0 on success.
int WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Why a write failed, in English: the system's words for an errno, or "not a regular
// file" for kNotARegularFile.
std::string WriteErrorText(int error);
