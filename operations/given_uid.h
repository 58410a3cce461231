#pragma once
// A UID file given to a device before, read back from "UsedEncrypts" so that a device
// whose UID did not arrive gets the same UID again, never a second one. Read as the pool
// reads its files: opened without following links, a plain file with one name, at most
// 256 bytes, and only when its content is still the one on record.
#include <string>

namespace ops {

struct GivenUid {
  std::string content;  // the bytes: a secret, never shown
  std::string error;    // why the file cannot be sent again
  bool ok() const { return error.empty(); }
};

GivenUid ReadGivenUid(const std::string& poolFolder, const std::string& name, const std::string& sha256);

}  // namespace ops
