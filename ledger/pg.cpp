#include "ledger/private/pg.h"

#include <cstdlib>
#include <functional>

namespace ledger::detail {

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

PgConn Connect(const std::string& uri, std::string* problem, bool readOnly) {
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
  if (readOnly) {
    PgResult set(PQexec(conn.get(), "SET default_transaction_read_only = on"));
    if (Error e = ResultError(conn.get(), set.get())) {
      *problem = e.message;
      return nullptr;
    }
  }
  return conn;
}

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

Error ServerSource::Query(const std::string& sql, const std::vector<Param>& params, std::vector<Row>* rows) {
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

namespace {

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

// The last object kFactorySchema makes: when it is there, all of them are.
const char* const kFactorySchemaDone = "SELECT to_regclass('ledger_outcomes_time') IS NOT NULL";

// Several statements in one text, which only the simple query protocol takes.
Error Script(PGconn* conn, const char* statements) {
  PgResult done(PQexec(conn, statements));
  return ResultError(conn, done.get());
}

bool True(const std::vector<Row>& rows) { return !rows.empty() && rows[0][0] == std::optional<std::string>("t"); }

// Runs `statements` in one transaction under the advisory lock through which stations
// starting together take turns, since concurrent CREATE ... IF NOT EXISTS can still
// collide. The server's notices about what exists already are not for the operator.
Error UnderSchemaLock(PGconn* conn, const std::function<Error(ServerSource&)>& statements) {
  ServerSource source(conn);
  std::vector<Row> rows;
  PgResult begin(PQexec(conn, "BEGIN"));
  if (Error e = ResultError(conn, begin.get())) return e;
  Error error = [&]() -> Error {
    if (Error e = source.Query("SET LOCAL client_min_messages = warning", {}, &rows)) return e;
    if (Error e = source.Query("SELECT pg_advisory_xact_lock(5319800417)", {}, &rows)) return e;
    return statements(source);
  }();
  PgResult end(PQexec(conn, error ? "ROLLBACK" : "COMMIT"));
  if (!error) error = ResultError(conn, end.get());
  return error;
}

}  // namespace

Error EnsureSchema(PGconn* conn) {
  ServerSource source(conn);
  std::vector<Row> rows;
  if (Error e = source.Query("SELECT to_regclass('ledger_schema') IS NOT NULL", {}, &rows)) return e;
  if (!True(rows)) {
    Error error = UnderSchemaLock(conn, [conn](ServerSource& locked) -> Error {
      std::vector<Row> counted;
      if (Error e = Script(conn, kServerSchema)) return e;
      if (Error e = locked.Query("SELECT count(*) FROM ledger_schema", {}, &counted)) return e;
      if (!counted.empty() && counted[0][0] == std::optional<std::string>("0"))
        return locked.Query("INSERT INTO ledger_schema (version) VALUES (?)", {Param::Number(kSchemaVersion)},
                            &counted);
      return {};
    });
    if (error) return error;
  }
  if (Error e = source.Query("SELECT max(version) FROM ledger_schema", {}, &rows)) return e;
  if (!rows.empty() && rows[0][0] && std::strtoll(rows[0][0]->c_str(), nullptr, 10) > kSchemaVersion)
    return {ErrorKind::NotALedger, "the ledger server's schema (" + *rows[0][0] + ") is newer than this Sorbeck"};
  // A server made by an older Sorbeck gets the factory view's tables from the first
  // newer station; the stations of the older one go on as before.
  if (Error e = source.Query(kFactorySchemaDone, {}, &rows)) return e;
  if (True(rows)) return {};
  return UnderSchemaLock(conn, [conn](ServerSource&) { return Script(conn, kFactorySchema); });
}

}  // namespace ledger::detail
