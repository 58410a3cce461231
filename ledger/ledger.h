#pragma once
// The provisioning ledger: every change made to a device is on record. An operation
// writes an intent before its first byte goes to the device and an outcome after; an
// intent without an outcome is an operation whose end nobody saw (a crash, kill -9,
// power cut) and reads back as Result::Unknown.
//
// One interface, two stores: an SQLite file (the default, one for the PC), or a
// PostgreSQL server shared by the stations of a factory, reached through a local
// SQLite spool that a background uploader empties. Every method may be called from
// several threads at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "operations/catalogue.h"

namespace ledger {

// The operations on record are the catalogue's (operations/catalogue.h), stored by its
// ledger words; reads (SD card, Wi-Fi) are not recorded.
using Operation = ops::Operation;
// The catalogue's ledger word ("uid", "upgrade", "time-sync", ...).
const char* OperationText(Operation op);
// By its ledger word or by the word a user typed to run it ("sync-time").
std::optional<Operation> ParseOperation(const std::string& text);

// Unknown is never written: it is what an intent without an outcome reads as.
enum class Result { Ok, Failed, Refused, Cancelled, Unknown };
// "ok", "failed", "refused", "cancelled", "unknown".
const char* ResultText(Result result);
std::optional<Result> ParseResult(const std::string& text);

// What is about to be done to a device. Texts are stored as valid UTF-8 without NUL
// (other bytes become U+FFFD) and at most kMaxText bytes, since much of them comes
// from the device.
struct Intent {
  Operation operation = Operation::Reboot;
  std::string mac;      // the device's MAC key; stored in lower case
  std::string address;  // its IPv4 address
  std::string firmwareBefore;
  std::string uidFile;    // SetUid: the pool file's name; never its content
  std::string uidSha256;  // SetUid: SHA-256 of the file's content, hex
  // Label, Print: the P2P UID the device reports, as on the label. SetUid: the one it
  // reported when the file was sent, so that its arrival can be read back.
  std::string uid;
  std::string printQueue;         // Print: the queue the label went to
  std::string packageName;        // Upgrade, Verify: the package file
  std::int64_t packageSize = -1;  // -1: no package
  std::string packageSha256;
};

struct Outcome {
  Result result = Result::Failed;
  std::string cause;          // why it failed or was refused, as the operations layer words it
  std::string firmwareAfter;  // Verify: the version the device reports afterwards
};

constexpr std::size_t kMaxText = 1024;

enum class ErrorKind {
  None,
  NotAFile,    // the path is a link, FIFO, device or folder
  CannotOpen,  // missing folder, no permission
  ReadOnly,    // the file or its file system cannot be written
  Full,        // no space left
  NotALedger,  // not an SQLite database, damaged, or made by a newer Sorbeck
  Busy,        // another process held the file longer than the busy timeout
  Server,      // PostgreSQL refused or could not be reached
  Invalid,     // a bad argument: an unknown intent, a Result::Unknown outcome, a bad URI
  Io,          // any other failure of the store
};

struct Error {
  ErrorKind kind = ErrorKind::None;
  std::string message;  // for people; never holds a password
  explicit operator bool() const { return kind != ErrorKind::None; }
};

// A record written: `id` is its unique id (32 hex digits), set when it was written.
struct Written {
  std::string id;
  Error error;
  bool ok() const { return !error; }
};

// One intent with its outcome, as a reader sees it.
struct Entry {
  std::string id;
  std::int64_t timeMs = 0;  // UTC, milliseconds since 1970
  std::string station;
  Intent intent;
  std::string outcomeId;  // empty when no outcome was recorded
  std::int64_t outcomeTimeMs = 0;
  // Result Unknown without an outcome, and for one whose result word this version does
  // not know (a newer Sorbeck's; then outcomeId is set).
  Outcome outcome;
};

struct DeviceFirmware {
  std::string mac;
  std::string address;
  std::string firmware;
  std::int64_t timeMs = 0;  // when this firmware was seen
};

// What a station saw of a device, for the factory view: written once per run for each
// device it sees, and again when what the device reports or the station's verdict on it
// changes. Nothing is changed by it; older Sorbecks do not read these records.
enum class Verdict { Seen, Done, Failed, Gone };
// "seen", "done", "failed", "gone".
const char* VerdictText(Verdict verdict);
std::optional<Verdict> ParseVerdict(const std::string& text);

struct Sighting {
  std::string mac;  // stored in lower case
  std::string address;
  std::string firmware;
  std::string uid;  // the P2P UID the device reports
  Verdict verdict = Verdict::Seen;
  std::string cause;  // Failed, Gone: why, as the station words it
};

// A station's sign of life with its counts, every few seconds while it runs.
struct Heartbeat {
  std::string version;          // the Sorbeck version of the station
  std::int64_t startedMs = 0;   // when this run began, UTC milliseconds
  std::int64_t intervalMs = 0;  // the next heartbeat is due within this
  bool last = false;            // the run ends here: no more will come
  std::int64_t done = 0, failed = 0, working = 0, waiting = 0, gone = 0;
  std::string activity;  // what it is doing now, for people
};

// A sighting or heartbeat as a reader sees it.
template <class Record>
struct Stamped {
  std::string id;
  std::int64_t timeMs = 0;
  std::string station;
  Record record;
};

// Where an answer came from. A PostgreSQL ledger that cannot reach its server answers
// from its spool: this station's records only.
enum class Source { File, Server, SpoolOnly };

template <class Row>
struct Answer {
  std::vector<Row> rows;
  Source source = Source::File;
  Error error;
  // Records left out: their operation is one this version does not know (a newer
  // Sorbeck's). A limit counts them.
  std::size_t newer = 0;
};

struct HistoryFilter {
  std::string mac;           // empty: every device
  std::int64_t sinceMs = 0;  // intents at or after this time; 0: from the start
  std::optional<Operation> operation;
  std::optional<Result> result;  // Result::Unknown: intents without an outcome
  std::size_t limit = SIZE_MAX;  // the newest this many
};

// How many records a question matches, for a view that shows only some of them.
struct Counted {
  std::size_t count = 0;
  Source source = Source::File;
  Error error;
};

// An older ledger's records copied into this one.
struct Merged {
  std::size_t records = 0;  // intents and outcomes that were not here yet
  Error error;
};

struct State {
  enum class Mode {
    File,        // an SQLite ledger
    Connecting,  // a server ledger before its first attempt at the server ended
    Server,      // recording to the server: nothing waits, or the uploader is at it
    LocalOnly,   // the server cannot be reached or refuses: records wait in the spool
    // No ledger could be opened, or the one open reported damage: nothing is recorded,
    // every change refused.
    Unavailable,
  };
  Mode mode = Mode::File;
  std::size_t waiting = 0;  // records in the spool not yet on the server
  std::string problem;      // LocalOnly, Unavailable: why, for people
  // The server's latest warning, in our words ("the ledger's server warns: ..."); its
  // notices are never passed on.
  std::string warning;
};

class Ledger {
 public:
  virtual ~Ledger() = default;

  // Writes the intent durably (on disk when this returns ok): call it before the first
  // byte goes to the device, and do not touch the device when it fails.
  virtual Written RecordIntent(const Intent& intent) = 0;
  // Writes the outcome of an intent written by this ledger, durably. One per intent.
  virtual Written RecordOutcome(const std::string& intentId, const Outcome& outcome) = 0;

  // Newest first.
  virtual Answer<Entry> History(const HistoryFilter& filter) = 0;
  // Devices whose latest known firmware (reported when an operation began, or verified
  // after an upgrade) is older than `version`; versions compare number by number.
  virtual Answer<DeviceFirmware> FirmwareBelow(const std::string& version) = 0;
  // UID files given to a device (intent written) with no Ok outcome for that file: each
  // file once, with its newest attempt, newest first.
  virtual Answer<Entry> UnconfirmedUids() = 0;
  // Every intent whose uidFile, or (labels and prints) uid, is exactly `text`, newest
  // first: which devices a UID file went to, or which labels a UID was made and
  // printed on. The stores answer from an index; this default reads the whole history.
  virtual Answer<Entry> UidFileHistory(const std::string& text);
  // Every UID intent that gave out a file of this name or of this content (its
  // SHA-256), newest first: where a pool file's UID went before. Either may be empty.
  virtual Answer<Entry> UidGiven(const std::string& uidFile, const std::string& uidSha256);

  // History's rows one at a time, newest first, none held: `each` returns false to
  // stop. The answer's rows stay empty; its source, error and newer are set. This
  // default reads the whole history first.
  virtual Answer<Entry> EachEntry(const HistoryFilter& filter, const std::function<bool(const Entry&)>& each);
  // How many rows History would give without its limit.
  virtual Counted CountHistory(const HistoryFilter& filter);
  // Copies the records of the SQLite ledger at `olderFile` (an earlier Sorbeck kept one
  // beside each pool) into this one, ids, times and stations as they were; a record
  // here already is kept once. The older file is not changed.
  virtual Merged Merge(const std::string& olderFile);
  // This PC's name in the records it writes.
  virtual std::string Station() const { return {}; }

  // For the factory view (sorbeckctl serve); stored durably like intents. A ledger
  // that keeps none of them says so.
  virtual Written RecordSighting(const Sighting& sighting);
  virtual Written RecordHeartbeat(const Heartbeat& heartbeat);

  // Cheap: the window may ask once a second.
  virtual State CurrentState() const = 0;
  // Waits up to `timeout` for the spool to reach the server; true when nothing waits.
  // Gives up at once when an attempt begun after the call could not reach the server,
  // so a station without its server is not held up. An SQLite ledger has nothing to
  // wait for. A short-lived process (sorbeckctl) calls it before it ends; what still
  // waits stays in the spool for the next run.
  virtual bool Flush(std::chrono::milliseconds timeout) = 0;
  // The file's path or the server's URI without its password.
  virtual std::string Describe() const = 0;
};

struct OpenOptions {
  std::string station;       // empty: the host name
  std::string spool;         // PostgreSQL: the local spool file (required)
  int busyTimeoutMs = 5000;  // SQLite: how long to wait for another process's write
  // For reading only; nothing is made or changed. SQLite: a missing file is an error,
  // and a file on read-only media (an archive) can be read. A server: asked directly,
  // with this PC's spool (when there is one) for its own records while the server
  // cannot be reached.
  bool readOnly = false;
};

struct Opened {
  std::unique_ptr<Ledger> ledger;  // null on error
  Error error;
};

// `where` is a path to an SQLite file (made when missing) or a postgresql:// (or
// postgres://) URI. Refuses, with a typed error and before anything is recorded, a
// path that is a link, FIFO, device or folder, a file that cannot be written, and one
// that fails SQLite's quick check (damaged). A PostgreSQL ledger opens when its spool
// does: an unreachable server shows in CurrentState(), not here.
Opened Open(const std::string& where, const OpenOptions& options);
// The same with record times (UTC milliseconds) taken from `clock`, for tests and
// benchmarks that fill a ledger with days of records.
Opened OpenWithClock(const std::string& where, const OpenOptions& options, std::function<std::int64_t()> clock);

bool IsServerUri(const std::string& where);

// Stands in for a ledger that could not be opened (`why`): every write fails with
// `why`, so that no change is made unrecorded, and every question is answered with it.
std::unique_ptr<Ledger> Unavailable(Error why);

struct Target {
  std::string where;  // for Open
  std::string spool;  // for OpenOptions::spool
};
// Where a PC's ledger lives: `given` when not empty, else the environment's
// SORBECK_LEDGER, else "<folder>/ledger.sqlite". A server spools into
// "<folder>/ledger-spool.sqlite".
Target ResolveTarget(const std::string& given, const std::string& folder);

// The URI with any password replaced by "***".
std::string RedactUri(const std::string& uri);

// < 0, 0, > 0 as a is older than, the same as, or newer than b: runs of digits compare
// as numbers, other characters without regard to case ("V5.10" is newer than "v5.9").
int CompareVersions(const std::string& a, const std::string& b);

// "2026-12-01T08:00:00.000Z"; empty for 0 or less.
std::string UtcText(std::int64_t ms);

// An entry's fields as readers print them (sorbeckctl ledger --csv, the factory view's
// CSV), under these column names.
const std::vector<std::string>& EntryColumns();
std::vector<std::string> EntryFields(const Entry& entry);

// SHA-256 in lower-case hex, for Intent::uidSha256 and packageSha256.
std::string Sha256Hex(const std::string& bytes);

}  // namespace ledger
