#pragma once
// Every operation Sorbeck carries out on a device, once: the words each face knows it
// by and how it runs. The window, sorbeckctl, the station and the ledger all take their
// words from here, so an operation has one name in code and the same words wherever a
// user meets it. Free of every other part of the program, so that the ledger, which the
// operations layer builds on, can keep its records in these words.
#include <cstddef>
#include <optional>
#include <string>

namespace ops {

enum class Operation {
  Reboot,
  Restore,
  SyncTime,
  SdCard,
  Wifi,
  Sound,
  Ptz,
  SetUid,
  Encode,
  Osd,
  Upgrade,
  Verify,  // the device answers discovery with the package's version after its upgrade
  Label,   // its UID's QR code written to files
  Print,   // that label sent to a print queue
};

enum class Runs {
  Exchange,   // ConfigProtocol requests
  Transfer,   // the upgrade protocol on TCP port 4321
  Discovery,  // waits for the device's own discovery answers
  Local,      // on this PC: files, a print queue
};

enum class Verified {
  ByReply,      // the device's "result"
  ByDocument,   // a reply document that reads as a success
  ByEndReply,   // the transfer's end request accepted
  ByDiscovery,  // what the device reports of itself afterwards
  ByQueue,      // the print queue took the job
  ByFiles,      // the files exist, complete
};

struct CatalogueRow {
  Operation operation;
  const char* cliWord;     // what a user types to run it: a sorbeckctl command or option
  const char* ledgerWord;  // stored on record; nullptr: never on record
  const char* logWord;     // the window's operation log
  int windowText;          // the window's name for it (language text id); 0: none
  bool changesDevice;      // false: it only reads the device, or acts beside it
  Runs runs;
  Verified verified;
};

const CatalogueRow& Row(Operation op);
constexpr std::size_t kOperationCount = 14;
// In the order of the enumeration.
const CatalogueRow* Catalogue();

inline const char* CliWord(Operation op) { return Row(op).cliWord; }
inline const char* LogWord(Operation op) { return Row(op).logWord; }
inline bool ChangesDevice(Operation op) { return Row(op).changesDevice; }
inline bool Recorded(Operation op) { return Row(op).ledgerWord != nullptr; }
// The ledger's word; "" for an operation that is never on record.
inline const char* LedgerWord(Operation op) { return Recorded(op) ? Row(op).ledgerWord : ""; }

// An operation on record by its ledger word, or by the word a user typed to run it
// ("sync-time" finds what "time-sync" stored).
std::optional<Operation> RecordedOperation(const std::string& word);
// The ledger words, then the other words that find them, for a help text.
std::string RecordedWords();

}  // namespace ops
