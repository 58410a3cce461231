#pragma once
// The UID pool beside the program: "Encrypts" holds the UID files not yet given out,
// "UsedEncrypts" the ones given out, and "DuplicateEncrypts" (made when first needed)
// the ones set aside because their UID went out before. A UID costs money and must
// reach one device only,
// so the whole way from finding a file to handing out its bytes lives here, once, for
// both front ends: entries are opened once without following links, only a plain file
// with a single name is offered, it leaves the pool by a move that cannot overwrite,
// and its bytes are handed out only when the file now in "UsedEncrypts" is the very
// file that was offered.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

constexpr std::size_t kUidFileMaxBytes = 256;
// A file written to this recently may still be on its way in (a copy into the pool while
// the line runs): it is passed over until it has been quiet this long.
constexpr int kUidQuietSeconds = 2;

struct UidPoolFile {
  std::string name;    // file name inside "Encrypts"
  std::string serial;  // name up to its last ".", empty without one
};

std::string UidSerialText(const std::string& fileName);

// The folder holding "Encrypts" and "UsedEncrypts": `given` when not empty, else the
// environment's SORBECK_UID_POOL, else the folder of the running program when it holds
// "Encrypts" (a line's own copy, the build tree), else the user's own data folder
// ($XDG_DATA_HOME/sorbeck, by default ~/.local/share/sorbeck; not made): an installed
// program's folder is not the user's to write.
std::string UidPoolFolder(const std::string& given);

// Why a pool entry with a UID name was passed over; it stays where it is, and the
// operator should remove it.
enum class UidSkipReason {
  NotRegular,  // a link, folder, FIFO or device: its bytes are not the pool's own
  Linked,      // the file has other names (a hard link), so it may be given out twice
  TooLarge,    // over 256 bytes
  Unreadable,
  Empty,              // no bytes: a UID file is never empty
  StillBeingWritten,  // modified within the last kUidQuietSeconds
};

// The reason in English, for a terminal or a log: "still being written".
const char* UidSkipReasonText(UidSkipReason r);

struct UidSkipped {
  std::string name;
  UidSkipReason reason;
};

enum class UidTakeStatus {
  Taken,           // moved to "UsedEncrypts"; base64 holds exactly its content
  NoPoolFolder,    // "Encrypts" missing: the caller shows "目录不存在"
  PoolUnreadable,  // "Encrypts" exists but cannot be listed
  NoFile,          // no entry that may be given out
  NotConfirmed,    // the operator said no: the file stays in the pool
  TargetChanged,   // the confirmed device is gone or has moved: the file stays
  NotRecorded,     // the record step said no: the file stays
  MoveFailed,      // could not be moved (no "UsedEncrypts", name already used, ...): stays
  Changed,         // the entry was replaced, linked or written to meanwhile: nothing handed out
  SetAside,        // the check found its UID given out before: moved to "DuplicateEncrypts"
  NotChecked,      // the check could not tell: the file stays, nothing handed out
};

struct UidTakeResult {
  UidTakeStatus status = UidTakeStatus::NoFile;
  UidPoolFile file;                 // the file offered, when one was found
  std::string base64;               // Base64 of its bytes when Taken
  std::string content;              // the bytes themselves when Taken: a secret, never shown
  int error = 0;                    // errno of a failed listing or move
  std::string reason;               // SetAside, NotChecked: the check's words
  std::vector<UidSkipped> skipped;  // entries passed over on the way, at most kMaxListed
  std::size_t skippedCount = 0;     // all of them, listed or not

  static constexpr std::size_t kMaxListed = 16;
};

// The check's word on a file before it goes on record: give it out, set it aside (its
// UID went out before), or keep it in the pool (it cannot be told now); with why.
struct UidCheck {
  enum class Verdict { Give, SetAside, Keep } verdict = Verdict::Give;
  std::string why;
};

struct UidTakeSteps {
  // The operator's word on the offered file; false keeps it in the pool.
  std::function<bool(const UidPoolFile& file)> confirm;
  // Asked after a yes: whether the confirmed device is still the one to receive it.
  std::function<bool()> targetStillValid;
  // Asked just before the record, with the bytes that would be handed out: whether
  // this file's UID may go out at all.
  std::function<UidCheck(const UidPoolFile& file, const std::string& content)> check;
  // Asked last, just before the move, with the bytes that will be handed out: whether
  // the file went on record. A file in "UsedEncrypts" then always has its record, even
  // when the program ends before the device is reached. False keeps it in the pool.
  std::function<bool(const UidPoolFile& file, const std::string& content)> record;
};

// Whether "<base>/Encrypts" holds an entry with a UID file's name, whatever TakeUidFromPool
// would make of it: cheap enough to ask every few seconds while devices wait.
bool PoolHasUidNames(const std::string& baseFolder);

// Finds the first file of "<base>/Encrypts" in the order of their names (byte by byte)
// whose name starts with "QZVN" (case-sensitive) and not with ".", that is a plain file
// with one name, 1 to 256 bytes, and quiet for kUidQuietSeconds; asks; has it checked
// (a file whose UID went out before is moved to "<base>/DuplicateEncrypts", never
// offered again) and recorded; moves it to "<base>/UsedEncrypts" without replacing
// anything; and returns its content, which is the content it had when it was offered. The caller sends it exactly when
// the status is Taken; after a yes from `record`, any other status means nothing was handed out. Unset steps count as
// yes.
UidTakeResult TakeUidFromPool(const std::string& baseFolder, const UidTakeSteps& steps);
