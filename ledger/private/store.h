#pragma once
// What both stores share: the stored rows, the schema's columns, SQL that runs on
// SQLite and PostgreSQL alike, and the readers' queries written once over it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.h"

namespace ledger::detail {

constexpr int kSchemaVersion = 1;

struct IntentRow {
  std::string id;
  std::int64_t timeMs = 0;
  std::string station;
  Intent intent;
};

struct OutcomeRow {
  std::string id;
  std::string intentId;
  std::int64_t timeMs = 0;
  std::string station;
  Outcome outcome;
};

using SightingRow = Stamped<Sighting>;
using HeartbeatRow = Stamped<Heartbeat>;

// Column lists in the order of the Params and Row helpers below.
extern const char* const kIntentColumns;     // 12 columns
extern const char* const kOutcomeColumns;    // 7 columns
extern const char* const kSightingColumns;   // 9 columns
extern const char* const kHeartbeatColumns;  // 13 columns
constexpr int kIntentColumnCount = 12;
constexpr int kOutcomeColumnCount = 7;
constexpr int kSightingColumnCount = 9;
constexpr int kHeartbeatColumnCount = 13;

// The factory view's tables and indexes, added to a ledger of schema 1 without changing
// its version: an older Sorbeck reads and writes such a ledger as before and never
// looks at them. The same statements run on both stores.
extern const char* const kFactorySchema;

struct Param {
  bool isNumber = false;
  std::int64_t number = 0;
  std::string text;
  static Param Text(std::string t) { return {false, 0, std::move(t)}; }
  static Param Number(std::int64_t n) { return {true, n, {}}; }
  std::string AsText() const { return isNumber ? std::to_string(number) : text; }
};

using Row = std::vector<std::optional<std::string>>;

// Runs one statement with "?" placeholders and gives its rows as texts.
class SqlSource {
 public:
  virtual ~SqlSource() = default;
  // Each row as it comes; `row` returns false to stop early.
  virtual Error Each(const std::string& sql, const std::vector<Param>& params,
                     const std::function<bool(const Row&)>& row) = 0;
  Error Query(const std::string& sql, const std::vector<Param>& params, std::vector<Row>* rows);
};

std::vector<Param> IntentParams(const IntentRow& row);
std::vector<Param> OutcomeParams(const OutcomeRow& row);
std::vector<Param> SightingParams(const SightingRow& row);
std::vector<Param> HeartbeatParams(const HeartbeatRow& row);
// How a stored row reads, from column `at` on. Newer: sound, but its operation or
// result word is one this version does not know (a newer Sorbeck wrote it); every
// other field is read.
enum class RowRead { Ok, Newer, Malformed };
RowRead ReadIntentRow(const Row& row, std::size_t at, IntentRow* out);
RowRead ReadOutcomeRow(const Row& row, std::size_t at, OutcomeRow* out);
// Ok rows only: what the spool's uploader sends is what this version wrote.
bool ReadIntent(const Row& row, std::size_t at, IntentRow* out);
bool ReadOutcome(const Row& row, std::size_t at, OutcomeRow* out);
RowRead ReadSightingRow(const Row& row, std::size_t at, SightingRow* out);
RowRead ReadHeartbeatRow(const Row& row, std::size_t at, HeartbeatRow* out);
bool ReadSighting(const Row& row, std::size_t at, SightingRow* out);
bool ReadHeartbeat(const Row& row, std::size_t at, HeartbeatRow* out);

// The readers' questions, the same SQL on both stores.
Answer<Entry> QueryHistory(SqlSource& source, const HistoryFilter& filter);
Answer<DeviceFirmware> QueryFirmwareBelow(SqlSource& source, const std::string& version);
Answer<Entry> QueryUnconfirmedUids(SqlSource& source);
Answer<Entry> QueryUidFile(SqlSource& source, const std::string& uidFile);
Answer<Entry> QueryUidGiven(SqlSource& source, const std::string& uidFile, const std::string& uidSha256);
Answer<Entry> EachHistory(SqlSource& source, const HistoryFilter& filter,
                          const std::function<bool(const Entry&)>& each);
Counted QueryCount(SqlSource& source, const HistoryFilter& filter);

// Record preparation: ids, time, texts made safe for both stores.
Error NewId(std::string* id);
std::int64_t NowMs();
std::string CleanText(const std::string& text);
// Cleaned, in lower case: the MAC key's own form.
std::string CleanMac(const std::string& mac);
Intent CleanIntent(const Intent& intent);
Outcome CleanOutcome(const Outcome& outcome);
Sighting CleanSighting(const Sighting& sighting);
Heartbeat CleanHeartbeat(const Heartbeat& heartbeat);
std::string DefaultStation();

// An SQLite ledger file, opened safely, with the schema in place. Not thread-safe: its
// owner serialises use.
class SqliteFile : public SqlSource {
 public:
  // `checked`: the file was checked for damage by another open of this process already.
  static std::unique_ptr<SqliteFile> Open(const std::string& path, int busyTimeoutMs, Error* error,
                                          bool checked = false);
  // An existing ledger for reading only; nothing is made or changed, and read-only
  // media are read as they are.
  static std::unique_ptr<SqliteFile> OpenForReading(const std::string& path, int busyTimeoutMs, Error* error);
  ~SqliteFile() override;
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  using SqlSource::Query;
  Error Each(const std::string& sql, const std::vector<Param>& params,
             const std::function<bool(const Row&)>& row) override;

  Error InsertIntent(const IntentRow& row);
  // Invalid when the intent is not in this file or has an outcome already.
  Error InsertOutcome(const OutcomeRow& row);
  Error InsertSighting(const SightingRow& row);
  Error InsertHeartbeat(const HeartbeatRow& row);

  // The spool's side of an upload: rows after the last uploaded one, in the order
  // written, and the mark that says they reached the server.
  Error PendingIntents(std::size_t limit, std::vector<std::pair<std::int64_t, IntentRow>>* rows);
  Error PendingOutcomes(std::size_t limit, std::vector<std::pair<std::int64_t, OutcomeRow>>* rows);
  Error PendingSightings(std::size_t limit, std::vector<std::pair<std::int64_t, SightingRow>>* rows);
  Error PendingHeartbeats(std::size_t limit, std::vector<std::pair<std::int64_t, HeartbeatRow>>* rows);
  Error MarkUploaded(const char* table, std::int64_t rowid);
  Error CountWaiting(std::size_t* count);

  // The records of the ledger file `older` that this file lacks, copied in one
  // transaction; `records` counts them.
  Error Import(const std::string& older, std::size_t* records);

 private:
  struct Impl;
  Error Prepare();
  Error CheckSchema();
  Error QuickCheck();
  explicit SqliteFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The SQLite ledger, and the spool of a server ledger.
class FileLedger : public Ledger {
 public:
  FileLedger(std::unique_ptr<SqliteFile> file, std::string path, std::string station,
             std::function<std::int64_t()> clock = {});

  Written RecordIntent(const Intent& intent) override;
  Written RecordOutcome(const std::string& intentId, const Outcome& outcome) override;
  Written RecordSighting(const Sighting& sighting) override;
  Written RecordHeartbeat(const Heartbeat& heartbeat) override;
  Answer<Entry> History(const HistoryFilter& filter) override;
  Answer<DeviceFirmware> FirmwareBelow(const std::string& version) override;
  Answer<Entry> UnconfirmedUids() override;
  Answer<Entry> UidFileHistory(const std::string& uidFile) override;
  Answer<Entry> UidGiven(const std::string& uidFile, const std::string& uidSha256) override;
  Answer<Entry> EachEntry(const HistoryFilter& filter, const std::function<bool(const Entry&)>& each) override;
  Counted CountHistory(const HistoryFilter& filter) override;
  Merged Merge(const std::string& olderFile) override;
  std::string Station() const override { return station_; }
  State CurrentState() const override;
  bool Flush(std::chrono::milliseconds) override { return true; }
  std::string Describe() const override { return path_; }

 private:
  template <class Answer, class Ask>
  Answer Locked(Ask ask);
  template <class Record, class Insert>
  Written Write(Record record, Insert insert);
  // The time for the next record, under mutex_: newest first is the order of writing.
  std::int64_t Stamp();
  // A store that reported damage once takes no more records.
  Error Refusal() const;
  void NoteDamage(const Error& error);

  mutable std::mutex mutex_;
  // Apart from mutex_, which a write holds while it waits for another process's lock:
  // the state a window asks for every second never waits on that.
  mutable std::mutex damageMutex_;
  std::string damage_;            // what the store reported when it showed damage
  std::int64_t lastMs_ = 0;       // the last stamp
  std::int64_t lastClockMs_ = 0;  // the clock's reading when it was made
  const std::function<std::int64_t()> clock_;
  std::unique_ptr<SqliteFile> file_;
  const std::string path_;
  const std::string station_;
};

// Opens the spool (two connections: the writers' and the uploader's) and starts the
// uploader; for reading, a ledger that asks the server and reads the spool only when
// there is one.
Opened OpenServerLedger(const std::string& uri, const OpenOptions& options, const std::string& station,
                        std::function<std::int64_t()> clock);

}  // namespace ledger::detail
