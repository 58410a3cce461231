/*
 * Talks to the PostgreSQL server through libpq: it connects, runs statements, reads rows and
 * creates the tables. Statements are written with "?" placeholders, which Numbered turns into the
 * server's form just before sending. Failures come back through ResultError or Each as an Error of
 * kind Server with a one-line message. Warnings take another path: libpq hands them to OnNotice,
 * which stores the latest in the ServerWarnings given to Connect. EnsureSchema runs on an open
 * connection and makes what the server lacks, under a lock shared by the stations.
 */
#include "ledger/private/pg.h"

#include <cstdlib>
#include <cstring>
#include <functional>

namespace ledger::detail {

// Turns each run of blanks and line breaks into one space and drops those at both ends, since
// libpq's messages span lines and end in a newline. Null gives an empty text.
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

void ServerWarnings::Note(const PGresult* result) {
  // The severity is read in its untranslated form, so the comparison also holds for a server that
  // speaks another language. Notices and lower levels end at the next line.
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity || std::strcmp(severity, "WARNING") != 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  latest_ = "the ledger's server warns: " + PgMessage(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
}

std::string ServerWarnings::Latest() const {
  // Returns a copy made under the lock, because Note may replace the text from the thread that
  // uses the connection.
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_;
}

namespace {

// libpq calls this during its own calls and keeps only the bare pointer, so the ServerWarnings
// must outlive the connection. The result belongs to libpq and is not freed here.
void OnNotice(void* warnings, const PGresult* result) {
  if (warnings) static_cast<ServerWarnings*>(warnings)->Note(result);
}

// `sql` with its "?" placeholders numbered for the server, and the values' texts.
struct Numbered {
  Numbered(const std::string& sql, const std::vector<Param>& params) {
    text.reserve(sql.size() + params.size() * 2);
    int n = 0;
    for (char c : sql) {
      // "mac = ? AND time_ms >= ?" becomes "mac = $1 AND time_ms >= $2". Quotes are not looked at,
      // so a "?" inside a literal or an operator would be numbered too.
      if (c == '?') text += "$" + std::to_string(++n);
      else text += c;
    }
    texts.reserve(params.size());
    for (const Param& p : params) texts.push_back(p.AsText());
    // The pointers are taken only after texts is complete: growing the vector would move the
    // strings and leave earlier pointers dangling.
    for (const std::string& t : texts) values.push_back(t.c_str());
  }
  int Count() const { return static_cast<int>(values.size()); }
  std::string text;
  std::vector<std::string> texts;
  // Points into texts of this same object, so it must live until libpq has taken the values, and a
  // copy of it would still point into the original.
  std::vector<const char*> values;
};

Row RowOf(const PGresult* result, int r) {
  const int columns = PQnfields(result);
  Row row(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c)
    if (!PQgetisnull(result, r, c))
      row[static_cast<std::size_t>(c)] =
          std::string(PQgetvalue(result, r, c), static_cast<std::size_t>(PQgetlength(result, r, c)));
  return row;
}

void Cancel(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  char why[256];
  // The outcome is ignored: if the request does not get through, the caller still reads the
  // remaining rows to the end.
  if (cancel) PQcancel(cancel, why, sizeof why);
  PQfreeCancel(cancel);
}

}  // namespace

PgConn Connect(const std::string& uri, std::string* problem, bool readOnly, ServerWarnings* warnings) {
  const char* keys[] = {"connect_timeout",     "keepalives",       "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                        "application_name",    "dbname",           nullptr};
  // Pairs with keys by position, both ending in nullptr. The keepalive settings give up on a
  // silent peer after about 5 + 3 * 2 = 11 seconds.
  const char* values[] = {"5", "1", "5", "2", "3", "10000", "sorbeck-ledger", uri.c_str(), nullptr};
  // The 1 lets dbname hold a whole URI. Later entries win in libpq, and as dbname comes last,
  // settings in the user's URI override the defaults before it.
  PgConn conn(PQconnectdbParams(keys, values, 1));
  if (!conn) {
    *problem = "no memory for a server connection";
    return nullptr;
  }
  // A failed attempt still yields a connection object, which holds the reason.
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    *problem = PgMessage(PQerrorMessage(conn.get()));
    return nullptr;
  }
  PQsetNoticeReceiver(conn.get(), &OnNotice, warnings);
  if (readOnly) {
    // The server itself then refuses writes in this session's transactions, whatever statement is
    // sent.
    PgResult set(PQexec(conn.get(), "SET default_transaction_read_only = on"));
    if (Error e = ResultError(conn.get(), set.get())) {
      *problem = e.message;
      return nullptr;
    }
  }
  return conn;
}

PgResult Exec(PGconn* conn, const std::string& sql, const std::vector<Param>& params) {
  const Numbered n(sql, params);
  // No types are given, so the server infers them from the statement, and the values travel as
  // text both ways. The result may hold a failure, which the caller finds with ResultError.
  return PgResult(PQexecParams(conn, n.text.c_str(), n.Count(), nullptr, n.values.data(), nullptr, nullptr, 0));
}

Error ResultError(PGconn* conn, const PGresult* result) {
  // libpq reports a null result as a fatal error, so this call is allowed before result is tested.
  ExecStatusType status = PQresultStatus(result);
  if (result && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) return {};
  std::string message = PgMessage(result ? PQresultErrorMessage(result) : PQerrorMessage(conn));
  // A lost connection can leave the result without a text, while the connection has one.
  if (message.empty()) message = PgMessage(PQerrorMessage(conn));
  return {ErrorKind::Server, "ledger server: " + message};
}

Error ServerSource::Each(const std::string& sql, const std::vector<Param>& params,
                         const std::function<bool(const Row&)>& each) {
  const Numbered n(sql, params);
  if (!PQsendQueryParams(conn_, n.text.c_str(), n.Count(), nullptr, n.values.data(), nullptr, nullptr, 0))
    return {ErrorKind::Server, "ledger server: " + PgMessage(PQerrorMessage(conn_))};
  // Must come right after sending and before the first PQgetResult. Rows then arrive one by one
  // instead of being gathered in memory first.
  PQsetSingleRowMode(conn_);
  Error error;
  bool more = true, cancelled = false;
  // The loop has to run until PQgetResult gives null; before that the connection accepts no other
  // command.
  while (PGresult* raw = PQgetResult(conn_)) {
    const PgResult result(raw);
    const ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_SINGLE_TUPLE) {
      if (more) more = each(RowOf(raw, 0));
      // Stopped early: the rest is read and dropped, so the connection stays usable;
      // one cancel asks for that (each opens a connection of its own).
      if (!more && !cancelled) {
        Cancel(conn_);
        cancelled = true;
      }
    } else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      // After single rows this closing result is empty. It carries rows only when single-row mode
      // was not in effect, and then they are handed over here.
      for (int r = 0; more && r < PQntuples(raw); ++r) more = each(RowOf(raw, r));
    } else if (more && !error) {
      // Once the callback has stopped, an error is most likely the answer to our own cancel and is
      // not reported. An error halfway comes after rows that each has already seen.
      error = ResultError(conn_, raw);
    }
  }
  return error;
}

namespace {

// UNIQUE on intent_id holds the rule of one outcome per intent on the server too. There is no
// foreign key, so the server does not check that the intent exists.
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

// Where a pool file's content went: a copy under another name is the same UID.
const char* const kServerIndexes =
    "CREATE INDEX IF NOT EXISTS ledger_intents_uid_sha256 ON ledger_intents (uid_sha256)";

// The last object kFactorySchema makes: when it is there, all of them are.
const char* const kFactorySchemaDone = "SELECT to_regclass('ledger_outcomes_time') IS NOT NULL";

// Several statements in one text, which only the simple query protocol takes.
Error Script(PGconn* conn, const char* statements) {
  PgResult done(PQexec(conn, statements));
  return ResultError(conn, done.get());
}

// PostgreSQL writes a true boolean as "t"; no row, or a NULL, counts as false.
bool True(const std::vector<Row>& rows) { return !rows.empty() && rows[0][0] == std::optional<std::string>("t"); }

// Runs `statements` in one transaction under the advisory lock through which stations
// starting together take turns, since concurrent CREATE ... IF NOT EXISTS can still
// collide. The server's notices about what exists already are not for the operator.
Error UnderSchemaLock(PGconn* conn, const std::function<Error(ServerSource&)>& statements) {
  ServerSource source(conn);
  std::vector<Row> rows;
  PgResult begin(PQexec(conn, "BEGIN"));
  if (Error e = ResultError(conn, begin.get())) return e;
  // Any failure inside leaves only this lambda, so the transaction is always ended below.
  Error error = [&]() -> Error {
    if (Error e = source.Query("SET LOCAL client_min_messages = warning", {}, &rows)) return e;
    // The lock belongs to the transaction and goes with its COMMIT or ROLLBACK, so it needs no
    // unlock. It works only while all stations use the same key.
    if (Error e = source.Query("SELECT pg_advisory_xact_lock(5319800417)", {}, &rows)) return e;
    return statements(source);
  }();
  // PostgreSQL rolls back CREATE statements as well, so a failure halfway leaves no partial set of
  // tables.
  PgResult end(PQexec(conn, error ? "ROLLBACK" : "COMMIT"));
  // A failed COMMIT is reported, but the result of a ROLLBACK does not replace the error that
  // caused it.
  if (!error) error = ResultError(conn, end.get());
  return error;
}

}  // namespace

Error EnsureSchema(PGconn* conn) {
  ServerSource source(conn);
  std::vector<Row> rows;
  // to_regclass gives NULL for a missing name instead of an error. Each part is looked for first
  // without the lock, so a station that finds everything in place creates nothing and waits for
  // nobody.
  if (Error e = source.Query("SELECT to_regclass('ledger_schema') IS NOT NULL", {}, &rows)) return e;
  if (!True(rows)) {
    Error error = UnderSchemaLock(conn, [conn](ServerSource& locked) -> Error {
      std::vector<Row> counted;
      if (Error e = Script(conn, kServerSchema)) return e;
      // Counted again under the lock, because another station may have made the tables while this
      // one waited: the first finds 0 and inserts the version, the second finds 1 and does not.
      if (Error e = locked.Query("SELECT count(*) FROM ledger_schema", {}, &counted)) return e;
      if (!counted.empty() && counted[0][0] == std::optional<std::string>("0"))
        return locked.Query("INSERT INTO ledger_schema (version) VALUES (?)", {Param::Number(kSchemaVersion)},
                            &counted);
      return {};
    });
    if (error) return error;
  }
  if (Error e = source.Query("SELECT max(version) FROM ledger_schema", {}, &rows)) return e;
  // max over an empty table gives one row holding NULL, which passes. The test stands before the
  // additions below, so a newer schema does not get them.
  if (!rows.empty() && rows[0][0] && std::strtoll(rows[0][0]->c_str(), nullptr, 10) > kSchemaVersion)
    return {ErrorKind::NotALedger, "the ledger server's schema (" + *rows[0][0] + ") is newer than this Sorbeck"};
  // A server made by an older Sorbeck gets the factory view's tables and the index of
  // UID contents from the first newer station; the older ones go on as before.
  if (Error e = source.Query(kFactorySchemaDone, {}, &rows)) return e;
  if (!True(rows))
    if (Error e = UnderSchemaLock(conn, [conn](ServerSource&) { return Script(conn, kFactorySchema); })) return e;
  if (Error e = source.Query("SELECT to_regclass('ledger_intents_uid_sha256') IS NOT NULL", {}, &rows)) return e;
  if (True(rows)) return {};
  return UnderSchemaLock(conn, [conn](ServerSource&) { return Script(conn, kServerIndexes); });
}

}  // namespace ledger::detail
