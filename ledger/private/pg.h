#pragma once
// What the server ledger and the factory view's reader share of PostgreSQL: bounded
// connections, "?" statements, errors worded as ours, and the schema made on first use.
#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ledger/private/store.h"

namespace ledger::detail {

struct PgFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgFinish>;
using PgResult = std::unique_ptr<PGresult, PgClear>;

// libpq's message on one line: its line breaks and indents become single spaces.
std::string PgMessage(const char* text);

// What the server says beside its answers. Notices ("relation ... already exists,
// skipping" when stations start together) are the server's own business and reach
// nobody; its warnings are kept, to be said in our words.
class ServerWarnings {
 public:
  void Note(const PGresult* result);
  // "the ledger's server warns: ...", or empty.
  std::string Latest() const;

 private:
  mutable std::mutex mutex_;
  std::string latest_;
};

// Bounded waits: a server that vanishes mid-exchange is noticed within seconds, not at
// the kernel's TCP time-out. Values in the URI take precedence. `readOnly`: every
// transaction of the connection is read-only, so the server itself refuses a change.
// The server's notices go to `warnings` (its warnings kept), never to standard error.
PgConn Connect(const std::string& uri, std::string* problem, bool readOnly = false, ServerWarnings* warnings = nullptr);

// Runs `sql` with "?" placeholders, numbered for the server.
PgResult Exec(PGconn* conn, const std::string& sql, const std::vector<Param>& params);

Error ResultError(PGconn* conn, const PGresult* result);

class ServerSource : public SqlSource {
 public:
  explicit ServerSource(PGconn* conn) : conn_(conn) {}
  // Row by row, so that an export of the whole factory's records holds one at a time.
  Error Each(const std::string& sql, const std::vector<Param>& params,
             const std::function<bool(const Row&)>& each) override;

 private:
  PGconn* conn_;
};

// Creates the schema, and the factory view's tables and the indexes, where they are
// missing.
Error EnsureSchema(PGconn* conn);

}  // namespace ledger::detail
