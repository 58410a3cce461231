// An SQLite ledger file: opened only when it is a plain file that can be written, in WAL
// mode with synchronous=FULL so that a record is on disk when its write returns.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "ledger/private/store.h"

namespace ledger::detail {
namespace {

// Prepare runs these on every open, so each is IF NOT EXISTS; a column added here would reach new
// files only. The TEXT primary keys leave SQLite's own rowid in place, which the uploads count by,
// so no table with records may become WITHOUT ROWID. UNIQUE on intent_id is what keeps an intent
// to one outcome.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS ledger_schema (version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS ledger_intents ("
    " id TEXT PRIMARY KEY NOT NULL, time_ms INTEGER NOT NULL, station TEXT NOT NULL,"
    " operation TEXT NOT NULL, mac TEXT NOT NULL, address TEXT NOT NULL, firmware_before TEXT NOT NULL,"
    " uid_file TEXT NOT NULL, uid_sha256 TEXT NOT NULL, package_name TEXT NOT NULL,"
    " package_size INTEGER NOT NULL, package_sha256 TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ledger_intents_time ON ledger_intents (time_ms);"
    "CREATE INDEX IF NOT EXISTS ledger_intents_mac ON ledger_intents (mac, time_ms);"
    // A UID file's or a printed UID's history: is this one given out, printed, already?
    "CREATE INDEX IF NOT EXISTS ledger_intents_uid ON ledger_intents (uid_file);"
    // Where a pool file's content went: a copy under another name is the same UID.
    "CREATE INDEX IF NOT EXISTS ledger_intents_uid_sha256 ON ledger_intents (uid_sha256);"
    "CREATE TABLE IF NOT EXISTS ledger_outcomes ("
    " id TEXT PRIMARY KEY NOT NULL, intent_id TEXT NOT NULL UNIQUE, time_ms INTEGER NOT NULL,"
    " station TEXT NOT NULL, result TEXT NOT NULL, cause TEXT NOT NULL, firmware_after TEXT NOT NULL);"
    // A spool's progress: the last rowid of each table that reached the server. Rowids
    // only grow (nothing is ever deleted), in the order the writes committed.
    "CREATE TABLE IF NOT EXISTS ledger_upload_marks (name TEXT PRIMARY KEY NOT NULL, done INTEGER NOT NULL);";

// Turns a failed call into an ErrorKind and a message. Call it before anything else uses the
// connection, since the message and the system errno are those of its latest call. With a null db
// the text comes from rc alone.
Error SqliteError(sqlite3* db, int rc, const std::string& what) {
  // Extended codes keep their primary code in the low byte: SQLITE_CONSTRAINT_UNIQUE is 2067, and
  // 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  int primary = rc & 0xff;
  int sysErr = db ? sqlite3_system_errno(db) : 0;
  Error error{ErrorKind::Io, what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc))};
  switch (primary) {
    case SQLITE_FULL: error.kind = ErrorKind::Full; break;
    case SQLITE_READONLY: error.kind = ErrorKind::ReadOnly; break;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: error.kind = ErrorKind::NotALedger; break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: error.kind = ErrorKind::Busy; break;
    case SQLITE_CONSTRAINT: error.kind = ErrorKind::Invalid; break;
    case SQLITE_CANTOPEN: error.kind = ErrorKind::CannotOpen; break;
    default: break;
  }
  // Only these failures come from the system, so only here does errno say more than the code: an
  // SQLITE_IOERR with ENOSPC becomes Full, an SQLITE_CANTOPEN with EROFS becomes ReadOnly.
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_FULL) {
    if (sysErr == ENOSPC || sysErr == EDQUOT || sysErr == EFBIG) error.kind = ErrorKind::Full;
    if (sysErr == EROFS) error.kind = ErrorKind::ReadOnly;
    if (sysErr == ELOOP) error.kind = ErrorKind::NotAFile;
    if (sysErr) error.message += std::string(" (") + std::strerror(sysErr) + ")";
  }
  // This is an extended code, so it is compared with the whole of rc; the primary code would be
  // plain SQLITE_CANTOPEN.
  if (rc == SQLITE_CANTOPEN_SYMLINK) error.kind = ErrorKind::NotAFile;
  return error;
}

// Refuses a path that exists as anything but a plain file: SQLite would follow a link
// for its -wal and -shm files, and a FIFO or device is no place for records.
Error CheckPlainOrMissing(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so even a link to a plain file is refused.
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return {};
    return {ErrorKind::NotAFile, path + " is not a plain file (a link, FIFO, device or folder)"};
  }
  // A missing file passes: Open makes it, and the files beside a ledger come and go.
  // OpenForReading has to check for a missing ledger itself.
  if (errno == ENOENT) return {};
  return {errno == EROFS ? ErrorKind::ReadOnly : ErrorKind::CannotOpen, path + ": " + std::strerror(errno)};
}

// WAL mode makes files beside the ledger, so its folder must be writable as well as the
// file: said plainly here rather than as SQLite's "unable to open database file".
Error CheckWritable(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // "spool.db" gives ".", "/spool.db" gives "/" and "/data/spool.db" gives "/data".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // The folder goes first, so that ENOENT for the file can then only mean a ledger not made yet. A
  // missing folder is an error.
  for (const std::string* place : {&folder, &path}) {
    if (access(place->c_str(), W_OK) == 0) continue;
    if (place == &path && errno == ENOENT) break;
    return {errno == EROFS ? ErrorKind::ReadOnly : ErrorKind::CannotOpen,
            "cannot write the ledger " + path + ": " + std::strerror(errno)};
  }
  return {};
}

}  // namespace

struct SqliteFile::Impl {
  sqlite3* db = nullptr;
  std::string path;
  // Prepared statements by their SQL text, filled by Each and kept until the file is closed. The
  // texts must therefore be few and fixed, with values bound and not spliced in.
  std::unordered_map<std::string, sqlite3_stmt*> statements;

  // Statements go before their connection: with one left over, sqlite3_close_v2 would keep the
  // connection alive. A failed sqlite3_open_v2 usually leaves a handle too, and it is closed here;
  // a null one is ignored.
  ~Impl() {
    for (auto& [sql, statement] : statements) sqlite3_finalize(statement);
    sqlite3_close_v2(db);
  }

  // For SQL without values or wanted rows. Unlike Each, which prepares one statement, it runs a
  // whole list of them, as kSchema needs.
  Error Exec(const char* sql, const std::string& what) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Error{} : SqliteError(db, rc, what);
  }
};

SqliteFile::SqliteFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because the unique_ptr has to be able to delete it.
SqliteFile::~SqliteFile() = default;

// Returns null with *error set, or a file that has just proved it takes writes. The path is
// checked before SQLite touches it, and damage is looked for before Prepare writes. `checked`
// skips the damage check, for a second connection to a file that was checked a moment ago, such as
// the uploader's.
std::unique_ptr<SqliteFile> SqliteFile::Open(const std::string& path, int busyTimeoutMs, Error* error, bool checked) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    *error = CheckPlainOrMissing(path + suffix);
    if (*error) return nullptr;
  }
  *error = CheckWritable(path);
  if (*error) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // NOMUTEX leaves out SQLite's own locking, so one SqliteFile must not be used by two threads at
  // once. NOFOLLOW also refuses a link that appeared after the check above.
  int rc =
      sqlite3_open_v2(path.c_str(), &impl->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *error = SqliteError(impl->db, rc, "cannot open the ledger " + path);
    return nullptr;
  }
  // From here on errors carry extended codes, which SqliteError takes apart.
  sqlite3_extended_result_codes(impl->db, 1);
  // A lock held by another connection is waited for this long before the call fails as Busy.
  sqlite3_busy_timeout(impl->db, busyTimeoutMs);
  std::unique_ptr<SqliteFile> file(new SqliteFile(std::move(impl)));
  if (!checked) *error = file->QuickCheck();
  if (!*error) *error = file->Prepare();
  if (*error) return nullptr;
  return file;
}

namespace {

// "file:" URI of `path` that SQLite reads without locks or its -shm file: for a ledger
// on read-only media, which nobody can be writing.
std::string ImmutableUri(const std::string& path) {
  static const char digits[] = "0123456789ABCDEF";
  std::string uri = "file:";
  // The unsigned char matters: a byte over 0x7F would otherwise be negative, which isalnum does
  // not allow and which would index outside `digits`.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      // A '?' or '#' left as it is would end the path and a '%' would start an escape. '?' is
      // 0x3F, so it becomes "%3F".
      uri += '%';
      uri += digits[c >> 4];
      uri += digits[c & 15];
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

// Opens an existing ledger without making or changing its schema; Import reads the older file
// through it too. It tries the path as it is first, and as an immutable file only when that fails
// for want of access.
std::unique_ptr<SqliteFile> SqliteFile::OpenForReading(const std::string& path, int busyTimeoutMs, Error* error) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    *error = CheckPlainOrMissing(path + suffix);
    if (*error) return nullptr;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *error = {ErrorKind::CannotOpen, "no ledger at " + path + ": " + std::strerror(errno)};
    return nullptr;
  }
  // A WAL database is read through its -shm file, which read-only media cannot hold.
  for (bool immutable : {false, true}) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    const std::string name = immutable ? ImmutableUri(path) : path;
    int rc =
        sqlite3_open_v2(name.c_str(), &impl->db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
      *error = SqliteError(impl->db, rc, "cannot open the ledger " + path);
      return nullptr;
    }
    sqlite3_extended_result_codes(impl->db, 1);
    sqlite3_busy_timeout(impl->db, busyTimeoutMs);
    std::unique_ptr<SqliteFile> file(new SqliteFile(std::move(impl)));
    *error = file->CheckSchema();
    // sqlite3_open_v2 does not read the file yet, so a -shm file that cannot be made shows up in
    // CheckSchema's first query and not in the open above.
    if (!*error) return file;
    // Other failures end here. A Busy ledger above all must not be tried as immutable: somebody is
    // using it, and reading it without locks could give wrong rows.
    if (immutable || (error->kind != ErrorKind::CannotOpen && error->kind != ErrorKind::ReadOnly)) return nullptr;
  }
  // Not reached, as the second round returns either way.
  return nullptr;
}

namespace {

// SQLite's quick check reads every page; a ledger of 100,000 records takes well under
// this (docs: the README's ledger figures). A larger one is checked as far as the time
// allows rather than holding up the start.
constexpr auto kQuickCheckBudget = std::chrono::milliseconds(1500);

// A result other than zero makes SQLite break off the running statement with SQLITE_INTERRUPT. The
// steady clock keeps the limit right when the PC's time is set.
int PastDeadline(void* deadline) {
  return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline);
}

}  // namespace

// A damaged file must take no records: a write into a garbled page spreads the damage,
// and a reader then finds nothing at all.
Error SqliteFile::QuickCheck() {
  const std::string& path = impl_->path;
  sqlite3_stmt* statement = nullptr;
  // The check gives one row "ok" for a sound file, or a row for each problem, and stops after
  // five.
  int rc = sqlite3_prepare_v2(impl_->db, "PRAGMA quick_check(5)", -1, &statement, nullptr);
  std::string found;
  if (rc == SQLITE_OK) {
    auto deadline = std::chrono::steady_clock::now() + kQuickCheckBudget;
    // Asked about every 10,000 steps of SQLite's virtual machine. The handler points at `deadline`
    // on this stack, so it must be taken off again before the function returns.
    sqlite3_progress_handler(impl_->db, 10000, &PastDeadline, &deadline);
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      const std::string line = text ? reinterpret_cast<const char*>(text) : "";
      if (line != "ok") found += (found.empty() ? "" : "; ") + line;
    }
    sqlite3_progress_handler(impl_->db, 0, nullptr, nullptr);
  }
  sqlite3_finalize(statement);
  // Comes before the look at rc, so that damage found before the time ran out still counts.
  if (!found.empty()) return {ErrorKind::NotALedger, "the ledger " + path + " is damaged (" + found + ")"};
  // SQLITE_INTERRUPT means the time ran out with nothing found, and the file is accepted.
  if (rc == SQLITE_DONE || rc == SQLITE_INTERRUPT) return {};
  Error error = SqliteError(impl_->db, rc, "cannot check the ledger " + path);
  if (error.kind == ErrorKind::NotALedger) error.message = "the ledger " + path + " is damaged: " + error.message;
  return error;
}

Error SqliteFile::CheckSchema() {
  const std::string& path = impl_->path;
  std::vector<Row> rows;
  // Asked of sqlite_master first, because a query on a missing ledger_schema would fail as a
  // general Io error and not say that this is no ledger. Each hands over numbers as text, hence
  // the "1".
  if (Error e = Query("SELECT count(*) FROM sqlite_master WHERE name = 'ledger_schema'", {}, &rows)) return e;
  if (rows.empty() || rows[0][0] != std::optional<std::string>("1"))
    return {ErrorKind::NotALedger, path + " is not a ledger"};
  if (Error e = Query("SELECT max(version) FROM ledger_schema", {}, &rows)) return e;
  // max() of an empty table is NULL, which passes, as do this version and lower ones.
  if (!rows.empty() && rows[0][0] && std::strtoll(rows[0][0]->c_str(), nullptr, 10) > kSchemaVersion)
    return {ErrorKind::NotALedger, path + " was made by a newer Sorbeck (schema " + *rows[0][0] + ")"};
  return {};
}

Error SqliteFile::Prepare() {
  const std::string& path = impl_->path;
  std::vector<Row> rows;
  if (Error e = Query("PRAGMA journal_mode=WAL", {}, &rows)) return e;
  if (rows.size() != 1 || rows[0].empty() || rows[0][0] != std::optional<std::string>("wal"))
    return {ErrorKind::ReadOnly, "the ledger " + path + " cannot be kept in WAL mode"};
  // SQLite opens a write-protected file for reading when asked for both, and reports success.
  if (sqlite3_db_readonly(impl_->db, "main") == 1) return {ErrorKind::ReadOnly, "the ledger " + path + " is read-only"};
  // This setting belongs to the connection and is not stored in the file, so every open sets it
  // again.
  if (Error e = impl_->Exec("PRAGMA synchronous=FULL", "cannot make the ledger durable")) return e;

  // One write transaction proves that records can be written before any is needed.
  if (Error e = impl_->Exec("BEGIN IMMEDIATE", "cannot write the ledger " + path)) return e;
  // A lambda, so that each early return still passes the COMMIT or ROLLBACK below. The write lock
  // is already held: of two processes opening a new file, the second finds the first one's schema.
  Error error = [&]() -> Error {
    // Must be asked before kSchema runs, which would put ledger_schema into any database.
    if (Error e = Query("SELECT count(*) FROM sqlite_master WHERE name = 'ledger_schema'", {}, &rows)) return e;
    bool hasSchema = !rows.empty() && rows[0][0] == std::optional<std::string>("1");
    if (Error e = Query("SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'", {}, &rows)) return e;
    // No tables at all is a new file; tables without ledger_schema among them belong to some other
    // program, and nothing is added to them.
    if (!hasSchema && !rows.empty() && rows[0][0] != std::optional<std::string>("0"))
      return {ErrorKind::NotALedger, path + " is a database, but not a ledger"};
    if (Error e = impl_->Exec(kSchema, "cannot write the ledger " + path)) return e;
    if (Error e = impl_->Exec(kFactorySchema, "cannot write the ledger " + path)) return e;
    if (Error e = Query("SELECT max(version) FROM ledger_schema", {}, &rows)) return e;
    // The table was only just made and has no row, so max() gave NULL.
    if (rows.empty() || !rows[0][0]) {
      if (Error e = Query("INSERT INTO ledger_schema (version) VALUES (?)", {Param::Number(kSchemaVersion)}, &rows))
        return e;
    } else if (std::strtoll(rows[0][0]->c_str(), nullptr, 10) > kSchemaVersion) {
      // The ROLLBACK below takes back whatever the schema statements added to the newer file.
      return {ErrorKind::NotALedger, path + " was made by a newer Sorbeck (schema " + *rows[0][0] + ")"};
    }
    // On an existing ledger the steps above change nothing, and the transaction would commit
    // without a write. This update keeps the value but does write, so a full disk shows up now.
    return Query("UPDATE ledger_schema SET version = version", {}, &rows);
  }();
  if (!error) error = impl_->Exec("COMMIT", "cannot write the ledger " + path);
  if (error) sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  return error;
}

// Binds `params` to the question marks in order and hands each row to `each`, which returns false
// to stop early; that is no error. `each` must not run the same sql on the same file, since both
// would share one cached statement.
Error SqliteFile::Each(const std::string& sql, const std::vector<Param>& params,
                       const std::function<bool(const Row&)>& each) {
  sqlite3* db = impl_->db;
  // The reference stays good when `each` adds other statements: an unordered_map does not move its
  // elements as it grows.
  sqlite3_stmt*& statement = impl_->statements[sql];
  if (!statement) {
    int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                                nullptr);
    if (rc != SQLITE_OK) {
      Error error = SqliteError(db, rc, "ledger " + impl_->path);
      // `statement` refers into the erased entry, so it must not be used after this.
      impl_->statements.erase(sql);
      return error;
    }
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    // SQLite counts parameters from 1. SQLITE_TRANSIENT makes it copy the text, so the caller's
    // strings need not outlive the call.
    if (params[i].isNumber) sqlite3_bind_int64(statement, index, params[i].number);
    else
      sqlite3_bind_text(statement, index, params[i].text.data(), static_cast<int>(params[i].text.size()),
                        SQLITE_TRANSIENT);
  }
  int rc;
  bool more = true;
  while (more && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    int columns = sqlite3_column_count(statement);
    Row row(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      // Every value is read as text, so 42 arrives as "42"; NULL gives a null pointer and leaves
      // the column empty. The length is asked for after the text, since it is the length of the
      // converted value.
      const unsigned char* text = sqlite3_column_text(statement, c);
      if (text)
        row[static_cast<std::size_t>(c)] = std::string(reinterpret_cast<const char*>(text),
                                                       static_cast<std::size_t>(sqlite3_column_bytes(statement, c)));
    }
    more = each(row);
  }
  Error error;
  // After an early stop rc is still SQLITE_ROW, which must not count as a failure.
  if (more && rc != SQLITE_DONE) error = SqliteError(db, rc, "ledger " + impl_->path);
  // Ends the statement's read, which would otherwise stay open in the cache and hold back WAL
  // checkpoints.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return error;
}

// The placeholders, kIntentColumns and IntentParams must agree in number and order. An id that is
// taken already fails as Invalid.
Error SqliteFile::InsertIntent(const IntentRow& row) {
  static const std::string sql =
      std::string("INSERT INTO ledger_intents (") + kIntentColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  std::vector<Row> rows;
  return Query(sql, IntentParams(row), &rows);
}

// One statement both looks for the intent and inserts, so nothing can come between the two. The
// eighth parameter is the intent's id once more, for the WHERE.
Error SqliteFile::InsertOutcome(const OutcomeRow& row) {
  static const std::string sql = std::string("INSERT INTO ledger_outcomes (") + kOutcomeColumns +
                                 ") SELECT ?, ?, ?, ?, ?, ?, ? WHERE EXISTS"
                                 " (SELECT 1 FROM ledger_intents WHERE id = ?)";
  std::vector<Param> params = OutcomeParams(row);
  params.push_back(Param::Text(row.intentId));
  std::vector<Row> rows;
  Error error = Query(sql, params, &rows);
  // SqliteError makes a constraint failure Invalid; a second outcome for the intent trips the
  // UNIQUE on intent_id.
  if (error.kind == ErrorKind::Invalid)
    return {ErrorKind::Invalid, "intent " + row.intentId + " has an outcome already"};
  if (error) return error;
  // An unknown intent selects no row, which SQLite counts as success with 0 changes.
  if (sqlite3_changes(impl_->db) != 1)
    return {ErrorKind::Invalid, "no intent " + row.intentId + " in the ledger " + impl_->path};
  return {};
}

// Nine placeholders, to be kept in step with kSightingColumns and SightingParams.
Error SqliteFile::InsertSighting(const SightingRow& row) {
  static const std::string sql =
      std::string("INSERT INTO ledger_sightings (") + kSightingColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  std::vector<Row> rows;
  return Query(sql, SightingParams(row), &rows);
}

// Thirteen placeholders, to be kept in step with kHeartbeatColumns and HeartbeatParams.
Error SqliteFile::InsertHeartbeat(const HeartbeatRow& row) {
  static const std::string sql = std::string("INSERT INTO ledger_heartbeats (") + kHeartbeatColumns +
                                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  std::vector<Row> rows;
  return Query(sql, HeartbeatParams(row), &rows);
}

namespace {

// Reads the next records above the table's upload mark, oldest first. With the mark at 40 and a
// limit of 200 it gives rowids 41 to 240 when none is missing; without a mark it starts from 0.
// The order is essential: the uploader marks the last row's id as done, and that covers every
// lower one.
template <class Stored>
Error Pending(SqliteFile& file, const char* table, const char* columns, int columnCount, std::size_t limit,
              bool (*read)(const Row&, std::size_t, Stored*), std::vector<std::pair<std::int64_t, Stored>>* out) {
  std::string sql = std::string("SELECT rowid, ") + columns + " FROM " + table +
                    " WHERE rowid > coalesce((SELECT done FROM ledger_upload_marks WHERE name = '" + table +
                    "'), 0) ORDER BY rowid LIMIT ?";
  std::vector<Row> rows;
  out->clear();
  if (Error e = file.Query(sql, {Param::Number(static_cast<std::int64_t>(limit))}, &rows)) return e;
  for (const Row& row : rows) {
    Stored stored;
    // Column 0 is the rowid, so the record starts at column 1 and the row is one wider than
    // columnCount. An unreadable record fails the batch instead of being passed over, so it is
    // never marked as uploaded.
    if (row.size() != static_cast<std::size_t>(columnCount) + 1 || !row[0] || !read(row, 1, &stored))
      return {ErrorKind::NotALedger, std::string("a record in the spool's ") + table + " cannot be read"};
    out->emplace_back(std::strtoll(row[0]->c_str(), nullptr, 10), std::move(stored));
  }
  return {};
}

}  // namespace

// This and the three below pair a table with its columns and reader. ServerLedger::Move takes them
// by member pointer, so their signatures must stay alike.
Error SqliteFile::PendingIntents(std::size_t limit, std::vector<std::pair<std::int64_t, IntentRow>>* rows) {
  return Pending(*this, "ledger_intents", kIntentColumns, kIntentColumnCount, limit, &ReadIntent, rows);
}

Error SqliteFile::PendingOutcomes(std::size_t limit, std::vector<std::pair<std::int64_t, OutcomeRow>>* rows) {
  return Pending(*this, "ledger_outcomes", kOutcomeColumns, kOutcomeColumnCount, limit, &ReadOutcome, rows);
}

Error SqliteFile::PendingSightings(std::size_t limit, std::vector<std::pair<std::int64_t, SightingRow>>* rows) {
  return Pending(*this, "ledger_sightings", kSightingColumns, kSightingColumnCount, limit, &ReadSighting, rows);
}

Error SqliteFile::PendingHeartbeats(std::size_t limit, std::vector<std::pair<std::int64_t, HeartbeatRow>>* rows) {
  return Pending(*this, "ledger_heartbeats", kHeartbeatColumns, kHeartbeatColumnCount, limit, &ReadHeartbeat, rows);
}

// Called only after the server took the rows. max() keeps the mark from going back when processes
// share a spool: at 240, a late call with 200 leaves 240.
Error SqliteFile::MarkUploaded(const char* table, std::int64_t rowid) {
  std::vector<Row> rows;
  return Query(
      "INSERT INTO ledger_upload_marks (name, done) VALUES (?, ?)"
      " ON CONFLICT (name) DO UPDATE SET done = max(done, excluded.done)",
      {Param::Text(table), Param::Number(rowid)}, &rows);
}

// Counts what Pending would still give, over all four tables, so both must use the same condition.
// On an error *count is left as it was.
Error SqliteFile::CountWaiting(std::size_t* count) {
  std::vector<Row> rows;
  static const std::string sql = [] {
    std::string sum = "SELECT 0";
    for (const char* table : {"ledger_intents", "ledger_outcomes", "ledger_sightings", "ledger_heartbeats"})
      sum += std::string(" + (SELECT count(*) FROM ") + table +
             " WHERE rowid > coalesce((SELECT done FROM ledger_upload_marks WHERE name = '" + table + "'), 0))";
    return sum;
  }();
  Error error = Query(sql, {}, &rows);
  if (error) return error;
  *count = rows.empty() || !rows[0][0] ? 0 : std::strtoull(rows[0][0]->c_str(), nullptr, 10);
  return {};
}

// Copies an older ledger's records into this one in a single transaction, all or none. Records
// already here are ignored, so importing a file twice adds nothing the second time. The copies get
// new rowids above the existing ones, so a spool's uploader picks them up.
Error SqliteFile::Import(const std::string& older, std::size_t* records) {
  *records = 0;
  Error error;
  std::unique_ptr<SqliteFile> from = OpenForReading(older, 5000, &error);
  if (!from) return error;
  const std::string intents = std::string("INSERT OR IGNORE INTO ledger_intents (") + kIntentColumns +
                              ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  const std::string outcomes = std::string("INSERT OR IGNORE INTO ledger_outcomes (") + kOutcomeColumns +
                               ") SELECT ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM ledger_intents WHERE id = ?)";
  // Two errors are kept apart: Each returns those of reading the older file, while a failed insert
  // goes into `error` and stops the reading, which Each reports as success.
  auto copy = [&](const char* table, const char* columns, const std::string& insert, bool outcome) -> Error {
    std::vector<Row> none;
    return from->Each(std::string("SELECT ") + columns + " FROM " + table + " ORDER BY rowid", {}, [&](const Row& row) {
      IntentRow intent;
      OutcomeRow out;
      // The parsed record serves only to test the row and to give the outcome's intent id; the
      // values are copied from `row`. A malformed row is skipped and the import goes on.
      const RowRead read = outcome ? ReadOutcomeRow(row, 0, &out) : ReadIntentRow(row, 0, &intent);
      if (read == RowRead::Malformed) return true;
      std::vector<Param> params;
      // All values are bound as text; the INTEGER columns turn numbers back by their affinity.
      // NULL becomes an empty string, as the columns are NOT NULL.
      for (const auto& value : row) params.push_back(Param::Text(value.value_or(std::string())));
      if (outcome) params.push_back(Param::Text(out.intentId));
      error = Query(insert, params, &none);
      // 0 for a record that is here already and for an outcome whose intent is not, so only new
      // records count.
      if (!error) *records += static_cast<std::size_t>(sqlite3_changes(impl_->db));
      return !error;
    });
  };
  if (Error e = impl_->Exec("BEGIN IMMEDIATE", "cannot write the ledger " + impl_->path)) return e;
  // Intents first, because an outcome is inserted only when its intent is found.
  Error read = copy("ledger_intents", kIntentColumns, intents, false);
  if (!read && !error) read = copy("ledger_outcomes", kOutcomeColumns, outcomes, true);
  if (!read) read = error;
  if (!read) read = impl_->Exec("COMMIT", "cannot write the ledger " + impl_->path);
  if (read) {
    sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    *records = 0;
  }
  return read;
}

}  // namespace ledger::detail
