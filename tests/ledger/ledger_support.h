#pragma once
// What the ledger tests and the benchmark share: temporary folders, throwaway databases
// on the test server (tools/pg-test-server, started by the CTest fixture), and the two
// stores behind one face so that one typed suite runs against both.
#include <libpq-fe.h>
#include <stdlib.h>
#include <cstdlib>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "ledger/ledger.h"

namespace ledger_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorbeck-ledger.XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The test server's socket folder, from the CTest fixture; empty when run by hand
// without one.
inline std::string ServerHost() {
  const char* host = std::getenv("SORBECK_TEST_PG_HOST");
  return host ? host : "";
}

inline std::string ServerUri(const std::string& host, const std::string& database) {
  return "postgresql:///" + database + "?host=" + host + "&user=sorbeck";
}

struct PgFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgFinish>;

// Runs one statement; the first column of each row, or throws.
inline std::multiset<std::string> PgColumn(const std::string& uri, const std::string& sql) {
  PgConn conn(PQconnectdb(uri.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  PGresult* result = PQexec(conn.get(), sql.c_str());
  ExecStatusType status = PQresultStatus(result);
  std::multiset<std::string> values;
  for (int r = 0; status == PGRES_TUPLES_OK && r < PQntuples(result); ++r) values.insert(PQgetvalue(result, r, 0));
  std::string error = PQresultErrorMessage(result);
  PQclear(result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error(error);
  return values;
}

// A database of its own on a test server, dropped at the end.
class ServerDatabase {
 public:
  explicit ServerDatabase(std::string host) : host_(std::move(host)) {
    static int counter = 0;
    name_ = "ledger_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    PgColumn(ServerUri(host_, "postgres"), "CREATE DATABASE " + name_);
  }
  ~ServerDatabase() {
    try {
      PgColumn(ServerUri(host_, "postgres"), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
  }
  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;
  std::string uri() const { return ServerUri(host_, name_); }
  // Every record id on the server, intents and outcomes, as many times as it is there.
  std::multiset<std::string> Ids() const {
    std::multiset<std::string> ids = PgColumn(uri(), "SELECT id FROM ledger_intents");
    for (const std::string& id : PgColumn(uri(), "SELECT id FROM ledger_outcomes")) ids.insert(id);
    return ids;
  }

 private:
  std::string host_;
  std::string name_;
};

// A test server of this test's own, to stop and start (tools/pg-test-server).
class OwnServer {
 public:
  OwnServer() {
    const char* script = std::getenv("SORBECK_PG_TEST_SERVER");
    const char* dir = std::getenv("SORBECK_TEST_PG_OWN");
    if (!script || !dir) return;
    script_ = script;
    dir_ = dir;
    up_ = Run("fresh");
  }
  ~OwnServer() {
    if (!dir_.empty()) Run("remove");
  }
  bool up() const { return up_; }
  const std::string& dir() const { return dir_; }
  bool Run(const std::string& what, const std::string& mode = "") {
    std::string command = "'" + script_ + "' " + what + " '" + dir_ + "' " + mode + " >/dev/null";
    return std::system(command.c_str()) == 0;
  }

 private:
  std::string script_, dir_;
  bool up_ = false;
};

// The SQLite ledger in a temporary folder.
class FileStore {
 public:
  static constexpr const char* kName = "file";
  bool Available(std::string*) { return true; }
  ledger::Opened Open() { return ledger::Open(dir_ / "ledger.sqlite", {"station-1", "", 5000}); }
  std::string SpoolPath() const { return dir_ / "ledger.sqlite"; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// A PostgreSQL ledger on a database of its own on the fixture's server, spooling into a
// temporary folder.
class ServerStore {
 public:
  static constexpr const char* kName = "server";
  bool Available(std::string* why) {
    if (ServerHost().empty()) {
      *why = "no test server (SORBECK_TEST_PG_HOST): run through ctest";
      return false;
    }
    database_ = std::make_unique<ServerDatabase>(ServerHost());
    return true;
  }
  ledger::Opened Open() { return ledger::Open(database_->uri(), {"station-1", dir_ / "spool.sqlite", 5000}); }
  std::string SpoolPath() const { return dir_ / "spool.sqlite"; }
  const TempDir& dir() const { return dir_; }
  const ServerDatabase& database() const { return *database_; }

 private:
  TempDir dir_;
  std::unique_ptr<ServerDatabase> database_;
};

}  // namespace ledger_test
