#pragma once
// The UID pool beside the program: "Encrypts" holds the UID files not yet given out,
// "UsedEncrypts" the ones given out. A UID costs money and must be written to one
// device only, so a file leaves the pool only by a move that cannot overwrite, and
// its content is handed out only when that move succeeded.
#include <cstddef>
#include <string>

constexpr std::size_t kUidFileMaxBytes = 256;

struct UidPoolFile {
  std::string name;    // file name inside "Encrypts"
  std::string serial;  // name up to its last ".", empty without one
};

enum class UidFindStatus {
  Found,
  NoPoolFolder,  // "Encrypts" missing: the caller shows "目录不存在"
  NoFile,        // no entry whose name starts with "QZVN"
};

// The first regular file of "<base>/Encrypts" (directory order) whose name starts with
// "QZVN" (case-sensitive) and not with ".".
UidFindStatus FindUidPoolFile(const std::string& baseFolder, UidPoolFile* file);

std::string UidSerialText(const std::string& fileName);

enum class UidTakeStatus {
  Taken,       // moved to "UsedEncrypts"; base64 holds the content
  TooLarge,    // over 256 bytes: left in the pool
  ReadFailed,  // could not be read: left in the pool
  MoveFailed,  // could not be moved (no "UsedEncrypts", name already used, ...): left in the pool
};

struct UidTakeResult {
  UidTakeStatus status = UidTakeStatus::ReadFailed;
  std::string base64;  // Base64 of the file's bytes when Taken
  int error = 0;       // errno of a failed read or move
};

// Reads the file, moves it from "Encrypts" to "UsedEncrypts" without replacing a file
// of the same name, and returns its content as Base64.
UidTakeResult TakeUidPoolFile(const std::string& baseFolder, const UidPoolFile& file);
