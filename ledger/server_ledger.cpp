// The factory's ledger: records go first into a local SQLite spool (durable, fast, and
// there whether or not the server is), and a background uploader moves them to one
// PostgreSQL server. The server refuses an id it holds already, so a record uploaded
// twice (a crash between the server's commit and the spool's mark, two processes
// sharing one spool) is kept once.
#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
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

// Bounded waits: a server that vanishes mid-exchange is noticed within seconds, not
// at the kernel's TCP time-out. Values in the URI take precedence.
PgConn Connect(const std::string& uri, std::string* problem) {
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
  return conn;
}

// Runs `sql` with "?" placeholders, numbered for the server.
PgResult Exec(PGconn* conn, const std::string& sql, const std::vector<Param>& params) {
  std::string numbered;
  numbered.reserve(sql.size() + params.size() * 2);
  int n = 0;
  for (char c : sql) {
    if (c == '?') numbered += "$" + std::to_string(++n);
    else numbered += c;
  }
  std::vector<std::string> texts;
  texts.reserve(params.size());
  for (const Param& p : params) texts.push_back(p.AsText());
  std::vector<const char*> values;
  values.reserve(texts.size());
  for (const std::string& t : texts) values.push_back(t.c_str());
  return PgResult(PQexecParams(conn, numbered.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0));
}

Error ResultError(PGconn* conn, const PGresult* result) {
  ExecStatusType status = PQresultStatus(result);
  if (result && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) return {};
  std::string message = PgMessage(result ? PQresultErrorMessage(result) : PQerrorMessage(conn));
  if (message.empty()) message = PgMessage(PQerrorMessage(conn));
  return {ErrorKind::Server, "ledger server: " + message};
}

class ServerSource : public SqlSource {
 public:
  explicit ServerSource(PGconn* conn) : conn_(conn) {}
  Error Query(const std::string& sql, const std::vector<Param>& params, std::vector<Row>* rows) override {
    rows->clear();
    PgResult result = Exec(conn_, sql, params);
    if (Error e = ResultError(conn_, result.get())) return e;
    int count = PQntuples(result.get()), columns = PQnfields(result.get());
    rows->reserve(static_cast<std::size_t>(count));
    for (int r = 0; r < count; ++r) {
      Row row(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c)
        if (!PQgetisnull(result.get(), r, c))
          row[static_cast<std::size_t>(c)] =
              std::string(PQgetvalue(result.get(), r, c), static_cast<std::size_t>(PQgetlength(result.get(), r, c)));
      rows->push_back(std::move(row));
    }
    return {};
  }

 private:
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

// Creates the schema on first use. Stations starting together take turns through an
// advisory lock, since concurrent CREATE TABLE IF NOT EXISTS can still collide.
Error EnsureSchema(PGconn* conn) {
  ServerSource source(conn);
  std::vector<Row> rows;
  if (Error e = source.Query("SELECT to_regclass('ledger_schema') IS NOT NULL", {}, &rows)) return e;
  if (rows.empty() || rows[0][0] != std::optional<std::string>("t")) {
    PgResult begin(PQexec(conn, "BEGIN"));
    if (Error e = ResultError(conn, begin.get())) return e;
    Error error = [&]() -> Error {
      if (Error e = source.Query("SELECT pg_advisory_xact_lock(5319800417)", {}, &rows)) return e;
      PgResult created(PQexec(conn, kServerSchema));
      if (Error e = ResultError(conn, created.get())) return e;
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

class ServerLedger : public Ledger {
 public:
  ServerLedger(std::string uri, std::unique_ptr<FileLedger> spool, std::unique_ptr<SqliteFile> uploadFile)
      : uri_(std::move(uri)), spool_(std::move(spool)), uploadFile_(std::move(uploadFile)) {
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

  Answer<Entry> History(const HistoryFilter& filter) override {
    return Ask<Entry>([&](SqlSource& s) { return QueryHistory(s, filter); }, [&] { return spool_->History(filter); });
  }

  Answer<DeviceFirmware> FirmwareBelow(const std::string& version) override {
    return Ask<DeviceFirmware>([&](SqlSource& s) { return QueryFirmwareBelow(s, version); },
                               [&] { return spool_->FirmwareBelow(version); });
  }

  Answer<Entry> UnconfirmedUids() override {
    return Ask<Entry>([&](SqlSource& s) { return QueryUnconfirmedUids(s); }, [&] { return spool_->UnconfirmedUids(); });
  }

  Answer<Entry> UidFileHistory(const std::string& uidFile) override {
    return Ask<Entry>([&](SqlSource& s) { return QueryUidFile(s, uidFile); },
                      [&] { return spool_->UidFileHistory(uidFile); });
  }

  State CurrentState() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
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

  std::string Describe() const override { return RedactUri(uri_); }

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

  // From the server; from the spool, saying so, when the server cannot be reached.
  template <class Row, class OnServer, class OnSpool>
  Answer<Row> Ask(OnServer onServer, OnSpool onSpool) {
    // So that the server's answer holds this station's own latest records.
    if (CurrentState().mode != State::Mode::LocalOnly) Flush(kQueryFlush);
    std::string problem;
    if (PgConn conn = Connect(uri_, &problem)) {
      Error error = EnsureSchema(conn.get());
      if (!error) {
        ServerSource source(conn.get());
        Answer<Row> answer = onServer(source);
        answer.source = Source::Server;
        if (!answer.error || PQstatus(conn.get()) == CONNECTION_OK) return answer;
      } else if (PQstatus(conn.get()) == CONNECTION_OK) {
        return Answer<Row>{{}, Source::Server, error};
      }
    }
    Answer<Row> answer = onSpool();
    answer.source = Source::SpoolOnly;
    return answer;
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
      conn_ = Connect(uri_, problem);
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

  const std::string uri_;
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
  std::thread uploader_;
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
  std::unique_ptr<SqliteFile> writer = SqliteFile::Open(options.spool, options.busyTimeoutMs, &opened.error);
  if (!writer) return opened;
  std::unique_ptr<SqliteFile> uploader = SqliteFile::Open(options.spool, options.busyTimeoutMs, &opened.error);
  if (!uploader) return opened;
  opened.ledger = std::make_unique<ServerLedger>(
      uri, std::make_unique<FileLedger>(std::move(writer), options.spool, station), std::move(uploader));
  return opened;
}

}  // namespace ledger::detail
