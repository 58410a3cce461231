// The factory's ledger: records go first into a local SQLite spool (durable, fast, and
// there whether or not the server is), and a background uploader moves them to one
// PostgreSQL server. The server refuses an id it holds already, so a record uploaded
// twice (a crash between the server's commit and the spool's mark, two processes
// sharing one spool) is kept once.
#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/stat.h>

#include "ledger/private/pg.h"

namespace ledger::detail {
namespace {

constexpr std::size_t kBatchRows = 200;
constexpr int kBatchesPerRound = 50;                 // then the uploader looks at its stop flag again
constexpr auto kIdlePoll = std::chrono::seconds(1);  // other processes may write the same spool
constexpr auto kRetryFirst = std::chrono::milliseconds(250);
constexpr auto kRetryMost = std::chrono::seconds(5);
constexpr auto kQueryFlush = std::chrono::seconds(3);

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
    if (PgConn conn = Connect(uri_, &problem, false, &warnings_)) {
      // The schema only grows: once made or found, it is not asked for again.
      Error error = schemaReady_ ? Error{} : EnsureSchema(conn.get());
      if (!error) schemaReady_ = true;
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
  std::atomic<bool> schemaReady_{false};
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

  Written RecordSighting(const Sighting& sighting) override { return Noted(spool_->RecordSighting(sighting)); }

  Written RecordHeartbeat(const Heartbeat& heartbeat) override { return Noted(spool_->RecordHeartbeat(heartbeat)); }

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
      conn_ = Connect(server_.uri(), problem, false, &server_.warnings());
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
    // Intents before outcomes: the server's outcomes always find their intent.
    for (int batch = 0; batch < kBatchesPerRound; ++batch) {
      std::size_t moved = 0;
      Error error = Move(&SqliteFile::PendingIntents, "ledger_intents", kIntentColumns, kIntentColumnCount,
                         &IntentParams, &moved);
      if (!error)
        error = Move(&SqliteFile::PendingOutcomes, "ledger_outcomes", kOutcomeColumns, kOutcomeColumnCount,
                     &OutcomeParams, &moved);
      if (!error)
        error = Move(&SqliteFile::PendingSightings, "ledger_sightings", kSightingColumns, kSightingColumnCount,
                     &SightingParams, &moved);
      if (!error)
        error = Move(&SqliteFile::PendingHeartbeats, "ledger_heartbeats", kHeartbeatColumns, kHeartbeatColumnCount,
                     &HeartbeatParams, &moved);
      if (error) return fail(error);
      if (moved == 0) {
        *more = false;
        return true;
      }
    }
    *more = true;
    return true;
  }

  // One batch of `table` from the spool to the server, marked as uploaded.
  template <class Stored>
  Error Move(Error (SqliteFile::*pending)(std::size_t, std::vector<std::pair<std::int64_t, Stored>>*),
             const char* table, const char* columns, int columnCount, std::vector<Param> (*params)(const Stored&),
             std::size_t* moved) {
    std::vector<std::pair<std::int64_t, Stored>> rows;
    if (Error e = (uploadFile_.get()->*pending)(kBatchRows, &rows)) return e;
    if (rows.empty()) return {};
    if (Error e = Upload(conn_.get(), table, columns, columnCount, rows, params)) return e;
    *moved += rows.size();
    return uploadFile_->MarkUploaded(table, rows.back().first);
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

Opened OpenServerLedger(const std::string& uri, const OpenOptions& options, const std::string& station,
                        std::function<std::int64_t()> clock) {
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
  std::unique_ptr<SqliteFile> uploader =
      SqliteFile::Open(options.spool, options.busyTimeoutMs, &opened.error, /*checked=*/true);
  if (!uploader) return opened;
  opened.ledger = std::make_unique<ServerLedger>(
      uri, std::make_unique<FileLedger>(std::move(writer), options.spool, station, std::move(clock)),
      std::move(uploader));
  return opened;
}

}  // namespace ledger::detail
