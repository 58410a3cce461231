// The factory's ledger: records go first into a local SQLite spool (durable, fast, and
// there whether or not the server is), and a background uploader moves them to one
// PostgreSQL server. The server refuses an id it holds already, so a record uploaded
// twice (a crash between the server's commit and the spool's mark, two processes
// sharing one spool) is kept once.
#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ledger/private/store.h"

namespace ledger::detail {
namespace {

constexpr std::size_t kBatchRows = 200;
constexpr int kBatchesPerRound = 50;                 // then the uploader looks at its stop flag again
constexpr auto kIdlePoll = std::chrono::seconds(1);  // other processes may write the same spool
constexpr auto kRetryFirst = std::chrono::milliseconds(250);
constexpr auto kRetryMost = std::chrono::seconds(5);
constexpr auto kQueryFlush = std::chrono::seconds(3);

struct PgFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgFinish>;
using PgResult = std::unique_ptr<PGresult, PgClear>;

// libpq's message on one line: its line breaks and indents become single spaces.
std::string PgMessage(const char* text) {
  std::string message;
  for (const char* c = text ? text : ""; *c; ++c) {
    const bool space = *c == '\n' || *c == '\t' || *c == '\r' || *c == ' ';
    if (!space) message += *c;
    else if (!message.empty() && message.back() != ' ') message += ' ';
  }
  while (!message.empty() && message.back() == ' ') message.pop_back();
  return message;
}

// What the server says beside its answers. Notices ("relation ... already exists,
// skipping" when stations start together) are the server's own business and reach
// nobody; its warnings are kept, to be said in our words.
class ServerWarnings {
 public:
  void Note(const PGresult* result) {
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (!severity || std::strcmp(severity, "WARNING") != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    latest_ = "the ledger's server warns: " + PgMessage(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
  }
  std::string Latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
  }

 private:
  mutable std::mutex mutex_;
  std::string latest_;
};

void OnNotice(void* warnings, const PGresult* result) { static_cast<ServerWarnings*>(warnings)->Note(result); }

// Bounded waits: a server that vanishes mid-exchange is noticed within seconds, not
// at the kernel's TCP time-out. Values in the URI take precedence.
PgConn Connect(const std::string& uri, ServerWarnings* warnings, std::string* problem) {
  const char* keys[] = {"connect_timeout",     "keepalives",       "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                        "application_name",    "dbname",           nullptr};
  const char* values[] = {"5", "1", "5", "2", "3", "10000", "sorbeck-ledger", uri.c_str(), nullptr};
  PgConn conn(PQconnectdbParams(keys, values, 1));
  if (!conn) {
    *problem = "no memory for a server connection";
    return nullptr;
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    *problem = PgMessage(PQerrorMessage(conn.get()));
    return nullptr;
  }
  PQsetNoticeReceiver(conn.get(), &OnNotice, warnings);
  return conn;
}

// `sql` with its "?" placeholders numbered for the server, and the values' texts.
struct Numbered {
  Numbered(const std::string& sql, const std::vector<Param>& params) {
    text.reserve(sql.size() + params.size() * 2);
    int n = 0;
    for (char c : sql) {
      if (c == '?') text += "$" + std::to_string(++n);
      else text += c;
    }
    texts.reserve(params.size());
    for (const Param& p : params) texts.push_back(p.AsText());
    for (const std::string& t : texts) values.push_back(t.c_str());
  }
  int Count() const { return static_cast<int>(values.size()); }
  std::string text;
  std::vector<std::string> texts;
  std::vector<const char*> values;
};

// Runs `sql` with "?" placeholders.
PgResult Exec(PGconn* conn, const std::string& sql, const std::vector<Param>& params) {
  const Numbered n(sql, params);
  return PgResult(PQexecParams(conn, n.text.c_str(), n.Count(), nullptr, n.values.data(), nullptr, nullptr, 0));
}

Error ResultError(PGconn* conn, const PGresult* result) {
  ExecStatusType status = PQresultStatus(result);
  if (result && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) return {};
  std::string message = PgMessage(result ? PQresultErrorMessage(result) : PQerrorMessage(conn));
  if (message.empty()) message = PgMessage(PQerrorMessage(conn));
  return {ErrorKind::Server, "ledger server: " + message};
}

Row RowOf(const PGresult* result, int r) {
  const int columns = PQnfields(result);
  Row row(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c)
    if (!PQgetisnull(result, r, c))
      row[static_cast<std::size_t>(c)] =
          std::string(PQgetvalue(result, r, c), static_cast<std::size_t>(PQgetlength(result, r, c)));
  return row;
}

class ServerSource : public SqlSource {
 public:
  explicit ServerSource(PGconn* conn) : conn_(conn) {}
  // Row by row, so that an export of the whole factory's records holds one at a time.
  Error Each(const std::string& sql, const std::vector<Param>& params,
             const std::function<bool(const Row&)>& each) override {
    const Numbered n(sql, params);
    if (!PQsendQueryParams(conn_, n.text.c_str(), n.Count(), nullptr, n.values.data(), nullptr, nullptr, 0))
      return {ErrorKind::Server, "ledger server: " + PgMessage(PQerrorMessage(conn_))};
    PQsetSingleRowMode(conn_);
    Error error;
    bool more = true;
    while (PGresult* raw = PQgetResult(conn_)) {
      PgResult result(raw);
      const ExecStatusType status = PQresultStatus(raw);
      if (status == PGRES_SINGLE_TUPLE) {
        if (more) more = each(RowOf(raw, 0));
        // Stopped early: the rest is read and dropped, the connection stays usable.
        if (!more) Cancel();
      } else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        for (int r = 0; more && r < PQntuples(raw); ++r) more = each(RowOf(raw, r));
      } else if (more && !error) {
        error = ResultError(conn_, raw);
      }
    }
    return error;
  }

 private:
  void Cancel() {
    PGcancel* cancel = PQgetCancel(conn_);
    char why[256];
    if (cancel) PQcancel(cancel, why, sizeof why);
    PQfreeCancel(cancel);
  }

  PGconn* conn_;
};

const char* const kServerSchema =
    "CREATE TABLE IF NOT EXISTS ledger_schema (version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS ledger_intents ("
    " id TEXT PRIMARY KEY, time_ms BIGINT NOT NULL, station TEXT NOT NULL,"
    " operation TEXT NOT NULL, mac TEXT NOT NULL, address TEXT NOT NULL, firmware_before TEXT NOT NULL,"
    " uid_file TEXT NOT NULL, uid_sha256 TEXT NOT NULL, package_name TEXT NOT NULL,"
    " package_size BIGINT NOT NULL, package_sha256 TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ledger_intents_time ON ledger_intents (time_ms);"
    "CREATE INDEX IF NOT EXISTS ledger_intents_mac ON ledger_intents (mac, time_ms);"
    // A UID file's or a printed UID's history: is this one given out, printed, already?
    "CREATE INDEX IF NOT EXISTS ledger_intents_uid ON ledger_intents (uid_file);"
    "CREATE TABLE IF NOT EXISTS ledger_outcomes ("
    " id TEXT PRIMARY KEY, intent_id TEXT NOT NULL UNIQUE, time_ms BIGINT NOT NULL,"
    " station TEXT NOT NULL, result TEXT NOT NULL, cause TEXT NOT NULL, firmware_after TEXT NOT NULL);";
// Where a pool file's content went: added to a server made before it too.
const char* const kServerIndexes =
    "CREATE INDEX IF NOT EXISTS ledger_intents_uid_sha256 ON ledger_intents (uid_sha256)";

// Creates the schema on first use. Stations starting together take turns through an
// advisory lock, since concurrent CREATE TABLE IF NOT EXISTS can still collide.
Error EnsureSchema(PGconn* conn) {
  ServerSource source(conn);
  std::vector<Row> rows;
  if (Error e = source.Query("SELECT to_regclass('ledger_schema') IS NOT NULL AND"
                             " to_regclass('ledger_intents_uid_sha256') IS NOT NULL",
                             {}, &rows))
    return e;
  if (rows.empty() || rows[0][0] != std::optional<std::string>("t")) {
    PgResult begin(PQexec(conn, "BEGIN"));
    if (Error e = ResultError(conn, begin.get())) return e;
    Error error = [&]() -> Error {
      if (Error e = source.Query("SELECT pg_advisory_xact_lock(5319800417)", {}, &rows)) return e;
      PgResult created(PQexec(conn, kServerSchema));
      if (Error e = ResultError(conn, created.get())) return e;
      PgResult indexed(PQexec(conn, kServerIndexes));
      if (Error e = ResultError(conn, indexed.get())) return e;
      if (Error e = source.Query("SELECT count(*) FROM ledger_schema", {}, &rows)) return e;
      if (!rows.empty() && rows[0][0] == std::optional<std::string>("0"))
        return source.Query("INSERT INTO ledger_schema (version) VALUES (?)", {Param::Number(kSchemaVersion)}, &rows);
      return {};
    }();
    PgResult end(PQexec(conn, error ? "ROLLBACK" : "COMMIT"));
    if (!error) error = ResultError(conn, end.get());
    if (error) return error;
  }
  if (Error e = source.Query("SELECT max(version) FROM ledger_schema", {}, &rows)) return e;
  if (!rows.empty() && rows[0][0] && std::strtoll(rows[0][0]->c_str(), nullptr, 10) > kSchemaVersion)
    return {ErrorKind::NotALedger, "the ledger server's schema (" + *rows[0][0] + ") is newer than this Sorbeck"};
  return {};
}

template <class Stored>
Error Upload(PGconn* conn, const char* table, const char* columns, int columnCount,
             const std::vector<std::pair<std::int64_t, Stored>>& rows, std::vector<Param> (*params)(const Stored&)) {
  std::string sql = std::string("INSERT INTO ") + table + " (" + columns + ") VALUES ";
  std::vector<Param> all;
  all.reserve(rows.size() * static_cast<std::size_t>(columnCount));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    sql += r ? ", (" : "(";
    for (int c = 0; c < columnCount; ++c) sql += c ? ", ?" : "?";
    sql += ")";
    for (Param& p : params(rows[r].second)) all.push_back(std::move(p));
  }
  // No conflict target: an outcome is refused for a taken id and for an intent that
  // has its outcome already.
  sql += " ON CONFLICT DO NOTHING";
  PgResult result = Exec(conn, sql, all);
  return ResultError(conn, result.get());
}

// A question for the server, or for this PC's spool (saying so) when the server cannot
// be reached; with no spool the question fails. A question streamed row by row falls
// back only when no row went out yet.
class ServerAsker {
 public:
  ServerAsker(std::string uri, Ledger* spool) : uri_(std::move(uri)), spool_(spool) {}

  template <class Row, class OnServer, class OnSpool>
  Answer<Row> Ask(OnServer onServer, OnSpool onSpool, const bool* started = nullptr) {
    std::string problem;
    if (PgConn conn = Connect(uri_, &warnings_, &problem)) {
      Error error = EnsureSchema(conn.get());
      if (!error) {
        ServerSource source(conn.get());
        Answer<Row> answer = onServer(source);
        answer.source = Source::Server;
        if (!answer.error || PQstatus(conn.get()) == CONNECTION_OK || (started && *started)) return answer;
        problem = answer.error.message;
      } else if (PQstatus(conn.get()) == CONNECTION_OK) {
        return Answer<Row>{{}, Source::Server, error};
      } else {
        problem = error.message;
      }
    }
    if (!spool_)
      return Answer<Row>{{},
                         Source::SpoolOnly,
                         {ErrorKind::Server, "the ledger's server cannot be reached (" + problem +
                                                 ") and this PC keeps no records of its own"}};
    Answer<Row> answer = onSpool();
    answer.source = Source::SpoolOnly;
    return answer;
  }

  // Answers every question of Ledger's that reads.
  Answer<Entry> History(const HistoryFilter& f) {
    return Ask<Entry>([&](SqlSource& s) { return QueryHistory(s, f); }, [&] { return spool_->History(f); });
  }
  Answer<DeviceFirmware> FirmwareBelow(const std::string& v) {
    return Ask<DeviceFirmware>([&](SqlSource& s) { return QueryFirmwareBelow(s, v); },
                               [&] { return spool_->FirmwareBelow(v); });
  }
  Answer<Entry> UnconfirmedUids() {
    return Ask<Entry>([&](SqlSource& s) { return QueryUnconfirmedUids(s); }, [&] { return spool_->UnconfirmedUids(); });
  }
  Answer<Entry> UidFileHistory(const std::string& t) {
    return Ask<Entry>([&](SqlSource& s) { return QueryUidFile(s, t); }, [&] { return spool_->UidFileHistory(t); });
  }
  Answer<Entry> UidGiven(const std::string& name, const std::string& sha) {
    return Ask<Entry>([&](SqlSource& s) { return QueryUidGiven(s, name, sha); },
                      [&] { return spool_->UidGiven(name, sha); });
  }
  Answer<Entry> EachEntry(const HistoryFilter& f, const std::function<bool(const Entry&)>& each) {
    bool started = false;
    const auto counted = [&](const Entry& e) {
      started = true;
      return each(e);
    };
    return Ask<Entry>([&](SqlSource& s) { return EachHistory(s, f, counted); },
                      [&] { return spool_->EachEntry(f, each); }, &started);
  }
  Counted CountHistory(const HistoryFilter& f) {
    struct One {
      Counted counted;
    };
    Answer<One> answer = Ask<One>(
        [&](SqlSource& s) {
          Counted c = QueryCount(s, f);
          return Answer<One>{{One{c}}, Source::Server, c.error};
        },
        [&] {
          Counted c = spool_->CountHistory(f);
          return Answer<One>{{One{c}}, Source::SpoolOnly, c.error};
        });
    Counted counted = answer.rows.empty() ? Counted{} : answer.rows[0].counted;
    counted.source = answer.source;
    counted.error = answer.error;
    return counted;
  }

  std::string Warning() const { return warnings_.Latest(); }
  ServerWarnings& warnings() { return warnings_; }
  const std::string& uri() const { return uri_; }

 private:
  const std::string uri_;
  Ledger* const spool_;
  ServerWarnings warnings_;
};

class ServerLedger : public Ledger {
 public:
  ServerLedger(std::string uri, std::unique_ptr<FileLedger> spool, std::unique_ptr<SqliteFile> uploadFile)
      : spool_(std::move(spool)), uploadFile_(std::move(uploadFile)), server_(std::move(uri), spool_.get()) {
    // Not LocalOnly before the server was tried: the window would say so for nothing.
    state_.mode = State::Mode::Connecting;
    if (Error e = uploadFile_->CountWaiting(&state_.waiting)) state_.problem = e.message;
    uploader_ = std::thread([this] { Loop(); });
  }

  ~ServerLedger() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    uploader_.join();
  }

  Written RecordIntent(const Intent& intent) override { return Noted(spool_->RecordIntent(intent)); }

  Written RecordOutcome(const std::string& intentId, const Outcome& outcome) override {
    return Noted(spool_->RecordOutcome(intentId, outcome));
  }

  Answer<Entry> History(const HistoryFilter& filter) override { return Fresh().History(filter); }
  Answer<DeviceFirmware> FirmwareBelow(const std::string& version) override { return Fresh().FirmwareBelow(version); }
  Answer<Entry> UnconfirmedUids() override { return Fresh().UnconfirmedUids(); }
  Answer<Entry> UidFileHistory(const std::string& uidFile) override { return Fresh().UidFileHistory(uidFile); }
  Answer<Entry> UidGiven(const std::string& uidFile, const std::string& sha256) override {
    return Fresh().UidGiven(uidFile, sha256);
  }
  Answer<Entry> EachEntry(const HistoryFilter& filter, const std::function<bool(const Entry&)>& each) override {
    return Fresh().EachEntry(filter, each);
  }
  Counted CountHistory(const HistoryFilter& filter) override { return Fresh().CountHistory(filter); }

  Merged Merge(const std::string& olderFile) override {
    Merged merged = spool_->Merge(olderFile);
    if (merged.records > 0) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        state_.waiting += merged.records;
        dirty_ = true;
      }
      wake_.notify_all();
    }
    return merged;
  }

  std::string Station() const override { return spool_->Station(); }

  State CurrentState() const override {
    State spool = spool_->CurrentState();
    if (spool.mode == State::Mode::Unavailable) return spool;
    std::lock_guard<std::mutex> lock(mutex_);
    State state = state_;
    state.warning = server_.Warning();
    return state;
  }

  bool Flush(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // A round already under way may have looked at the spool before the caller's last
    // write: only a round begun after this call counts.
    std::uint64_t wanted = started_ + 1;
    kicked_ = true;
    wake_.notify_all();
    roundDone_.wait_for(lock, timeout, [&] { return rounds_ >= wanted && (!lastRoundOk_ || state_.waiting == 0); });
    return rounds_ >= wanted && lastRoundOk_ && state_.waiting == 0;
  }

  std::string Describe() const override { return RedactUri(server_.uri()); }

 private:
  Written Noted(Written written) {
    if (written.ok()) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++state_.waiting;
      dirty_ = true;
    }
    wake_.notify_all();
    return written;
  }

  // So that the server's answer holds this station's own latest records.
  ServerAsker& Fresh() {
    if (CurrentState().mode != State::Mode::LocalOnly) Flush(kQueryFlush);
    return server_;
  }

  void Loop() {
    auto retry = kRetryFirst;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      kicked_ = dirty_ = false;
      ++started_;
      lock.unlock();
      bool more = false;
      std::string problem;
      bool ok = Round(&more, &problem);
      std::size_t waiting = 0;
      Error counted = uploadFile_->CountWaiting(&waiting);
      lock.lock();
      state_.waiting = waiting;
      state_.mode = ok ? State::Mode::Server : State::Mode::LocalOnly;
      state_.problem = ok ? counted.message : problem;
      lastRoundOk_ = ok && !counted;
      ++rounds_;
      roundDone_.notify_all();
      if (ok) {
        retry = kRetryFirst;
        if (!more) wake_.wait_for(lock, kIdlePoll, [&] { return stopping_ || kicked_ || dirty_; });
      } else {
        wake_.wait_for(lock, retry, [&] { return stopping_ || kicked_; });
        retry = std::min<std::chrono::milliseconds>(retry * 2, kRetryMost);
      }
    }
  }

  // One round of uploads on the uploader's thread; false with a problem when the
  // server could not be reached or refused. `more` when a round's worth was moved and
  // more may wait.
  bool Round(bool* more, std::string* problem) {
    if (!conn_) {
      conn_ = Connect(server_.uri(), &server_.warnings(), problem);
      if (!conn_) return false;
      schemaReady_ = false;
    }
    auto fail = [&](const Error& error) {
      *problem = error.message;
      if (PQstatus(conn_.get()) != CONNECTION_OK) conn_.reset();
      return false;
    };
    if (!schemaReady_) {
      if (Error e = EnsureSchema(conn_.get())) return fail(e);
      schemaReady_ = true;
    }
    std::vector<std::pair<std::int64_t, IntentRow>> intents;
    std::vector<std::pair<std::int64_t, OutcomeRow>> outcomes;
    for (int batch = 0; batch < kBatchesPerRound; ++batch) {
      if (Error e = uploadFile_->PendingIntents(kBatchRows, &intents)) return fail(e);
      if (!intents.empty()) {
        if (Error e = Upload(conn_.get(), "ledger_intents", kIntentColumns, kIntentColumnCount, intents, &IntentParams))
          return fail(e);
        if (Error e = uploadFile_->MarkUploaded("ledger_intents", intents.back().first)) return fail(e);
      }
      if (Error e = uploadFile_->PendingOutcomes(kBatchRows, &outcomes)) return fail(e);
      if (!outcomes.empty()) {
        if (Error e =
                Upload(conn_.get(), "ledger_outcomes", kOutcomeColumns, kOutcomeColumnCount, outcomes, &OutcomeParams))
          return fail(e);
        if (Error e = uploadFile_->MarkUploaded("ledger_outcomes", outcomes.back().first)) return fail(e);
      }
      if (intents.empty() && outcomes.empty()) {
        *more = false;
        return true;
      }
    }
    *more = true;
    return true;
  }

  std::unique_ptr<FileLedger> spool_;
  // The uploader thread's own connection to the spool, so writers never wait for it.
  std::unique_ptr<SqliteFile> uploadFile_;
  PgConn conn_;  // uploader thread only
  bool schemaReady_ = false;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable roundDone_;
  State state_;
  bool stopping_ = false;
  bool kicked_ = false;  // someone waits in Flush
  bool dirty_ = false;   // a record was written since the last round began
  bool lastRoundOk_ = false;
  std::uint64_t started_ = 0;
  std::uint64_t rounds_ = 0;  // finished
  ServerAsker server_;
  std::thread uploader_;
};

// A server's ledger for reading only: nothing is made or written, this PC's spool
// answers (when there is one) while the server cannot be reached.
class ServerReader : public Ledger {
 public:
  ServerReader(std::string uri, std::unique_ptr<FileLedger> spool)
      : spool_(std::move(spool)), server_(std::move(uri), spool_.get()) {}
  Written RecordIntent(const Intent&) override { return {"", ReadOnly()}; }
  Written RecordOutcome(const std::string&, const Outcome&) override { return {"", ReadOnly()}; }
  Answer<Entry> History(const HistoryFilter& filter) override { return server_.History(filter); }
  Answer<DeviceFirmware> FirmwareBelow(const std::string& version) override { return server_.FirmwareBelow(version); }
  Answer<Entry> UnconfirmedUids() override { return server_.UnconfirmedUids(); }
  Answer<Entry> UidFileHistory(const std::string& uidFile) override { return server_.UidFileHistory(uidFile); }
  Answer<Entry> UidGiven(const std::string& uidFile, const std::string& sha256) override {
    return server_.UidGiven(uidFile, sha256);
  }
  Answer<Entry> EachEntry(const HistoryFilter& filter, const std::function<bool(const Entry&)>& each) override {
    return server_.EachEntry(filter, each);
  }
  Counted CountHistory(const HistoryFilter& filter) override { return server_.CountHistory(filter); }
  State CurrentState() const override {
    State state;
    state.mode = State::Mode::Server;
    state.warning = server_.Warning();
    return state;
  }
  bool Flush(std::chrono::milliseconds) override { return true; }
  std::string Describe() const override { return RedactUri(server_.uri()); }

 private:
  static Error ReadOnly() { return {ErrorKind::Invalid, "the ledger was opened for reading only"}; }
  std::unique_ptr<FileLedger> spool_;
  ServerAsker server_;
};

}  // namespace

Opened OpenServerLedger(const std::string& uri, const OpenOptions& options, const std::string& station) {
  Opened opened;
  char* parseError = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &parseError);
  if (!parsed) {
    opened.error = {ErrorKind::Invalid, "not a server URI: " + RedactUri(uri) + ": " + PgMessage(parseError)};
    PQfreemem(parseError);
    return opened;
  }
  PQconninfoFree(parsed);
  if (options.readOnly) {
    std::unique_ptr<FileLedger> spool;
    struct stat st {};
    if (!options.spool.empty() && lstat(options.spool.c_str(), &st) == 0) {
      std::unique_ptr<SqliteFile> file =
          SqliteFile::OpenForReading(options.spool, options.busyTimeoutMs, &opened.error);
      if (!file) return opened;
      spool = std::make_unique<FileLedger>(std::move(file), options.spool, station);
    }
    opened.ledger = std::make_unique<ServerReader>(uri, std::move(spool));
    return opened;
  }
  std::unique_ptr<SqliteFile> writer = SqliteFile::Open(options.spool, options.busyTimeoutMs, &opened.error);
  if (!writer) return opened;
  std::unique_ptr<SqliteFile> uploader = SqliteFile::Open(options.spool, options.busyTimeoutMs, &opened.error);
  if (!uploader) return opened;
  opened.ledger = std::make_unique<ServerLedger>(
      uri, std::make_unique<FileLedger>(std::move(writer), options.spool, station), std::move(uploader));
  return opened;
}

}  // namespace ledger::detail
