// The server ledger's own matters: a server lost and found again mid-batch, uploads
// repeated after a crash, stations sharing one server, a server never reached.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "ledger_support.h"

using namespace ledger;
using namespace ledger_test;
using namespace std::chrono_literals;

namespace {

Intent Reboot(int device) {
  Intent intent;
  intent.operation = Operation::Reboot;
  intent.mac = "02:00:00:00:00:" + std::to_string(10 + device % 90);
  intent.address = "10.77.1.1";
  intent.firmwareBefore = "V1.0";
  return intent;
}

// Writes `count` intents with their outcomes; every id written goes into `ids`.
void WriteSome(Ledger& ledger, int count, std::multiset<std::string>* ids) {
  for (int i = 0; i < count; ++i) {
    Written intent = ledger.RecordIntent(Reboot(i));
    ASSERT_TRUE(intent.ok()) << intent.error.message;
    Written outcome = ledger.RecordOutcome(intent.id, {Result::Ok, "", ""});
    ASSERT_TRUE(outcome.ok()) << outcome.error.message;
    ids->insert(intent.id);
    ids->insert(outcome.id);
  }
}

template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds most) {
  auto end = std::chrono::steady_clock::now() + most;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(LedgerServer, ServerLostMidBatchRecordsArriveOnce) {
  OwnServer server;
  if (!server.up()) GTEST_SKIP() << "no test server of its own (SORBECK_PG_TEST_SERVER): run through ctest";
  ServerDatabase database(server.dir());
  TempDir dir;
  Opened opened = Open(database.uri(), {"station-1", dir / "spool.sqlite", 5000});
  ASSERT_TRUE(opened.ledger) << opened.error.message;
  Ledger& ledger = *opened.ledger;
  std::multiset<std::string> written;

  WriteSome(ledger, 150, &written);              // uploads under way while the server goes
  ASSERT_TRUE(server.Run("stop", "immediate"));  // as a crash or a pulled cable
  WriteSome(ledger, 150, &written);
  // What the window shows: recording locally only, with records waiting.
  ASSERT_TRUE(WaitFor([&] { return ledger.CurrentState().mode == State::Mode::LocalOnly; }, 20s));
  State down = ledger.CurrentState();
  EXPECT_GT(down.waiting, 0u);
  EXPECT_FALSE(down.problem.empty());
  Answer<Entry> local = ledger.History({});
  EXPECT_EQ(Source::SpoolOnly, local.source);
  EXPECT_FALSE(local.rows.empty());

  ASSERT_TRUE(server.Run("start"));
  WriteSome(ledger, 150, &written);
  ASSERT_TRUE(ledger.Flush(60s)) << ledger.CurrentState().problem;
  State up = ledger.CurrentState();
  EXPECT_EQ(State::Mode::Server, up.mode);
  EXPECT_EQ(0u, up.waiting);
  EXPECT_EQ(written, database.Ids());
}

// A crash after the server took a batch but before the spool marked it: the batch goes
// again, and the server keeps each record once.
TEST(LedgerServer, UploadRepeatedAfterACrashIsKeptOnce) {
  if (ServerHost().empty()) GTEST_SKIP() << "no test server: run through ctest";
  ServerDatabase database(ServerHost());
  TempDir dir;
  std::multiset<std::string> written;
  {
    Opened opened = Open(database.uri(), {"station-1", dir / "spool.sqlite", 5000});
    ASSERT_TRUE(opened.ledger) << opened.error.message;
    WriteSome(*opened.ledger, 50, &written);
    ASSERT_TRUE(opened.ledger->Flush(30s)) << opened.ledger->CurrentState().problem;
  }
  ASSERT_EQ(written, database.Ids());
  sqlite3* spool = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir / "spool.sqlite").c_str(), &spool));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(spool, "DELETE FROM ledger_upload_marks", nullptr, nullptr, nullptr));
  sqlite3_close(spool);

  Opened again = Open(database.uri(), {"station-1", dir / "spool.sqlite", 5000});
  ASSERT_TRUE(again.ledger) << again.error.message;
  EXPECT_EQ(written.size(), again.ledger->CurrentState().waiting);
  ASSERT_TRUE(again.ledger->Flush(30s)) << again.ledger->CurrentState().problem;
  EXPECT_EQ(written, database.Ids());
}

// Stations that start together on a new server both make the schema, and each reads
// the whole factory's records.
TEST(LedgerServer, StationsShareOneServer) {
  if (ServerHost().empty()) GTEST_SKIP() << "no test server: run through ctest";
  ServerDatabase database(ServerHost());
  TempDir dir;
  constexpr int kStations = 3;
  std::vector<std::unique_ptr<Ledger>> stations(kStations);
  std::vector<std::thread> starting;
  for (int s = 0; s < kStations; ++s)
    starting.emplace_back([&, s] {
      Opened opened = Open(database.uri(), {"station-" + std::to_string(s), dir / ("spool" + std::to_string(s)), 5000});
      stations[s] = std::move(opened.ledger);
    });
  for (std::thread& t : starting) t.join();
  std::multiset<std::string> written;
  for (auto& station : stations) {
    ASSERT_TRUE(station);
    WriteSome(*station, 5, &written);
    ASSERT_TRUE(station->Flush(30s)) << station->CurrentState().problem;
  }
  Answer<Entry> all = stations[0]->History({});
  ASSERT_FALSE(all.error) << all.error.message;
  EXPECT_EQ(Source::Server, all.source);
  std::set<std::string> names;
  for (const Entry& e : all.rows) names.insert(e.station);
  EXPECT_EQ((std::set<std::string>{"station-0", "station-1", "station-2"}), names);
  EXPECT_EQ(written, database.Ids());
}

// A station whose server is there never says it records locally only, not even while
// it first connects (the window would show it in its title).
TEST(LedgerServer, AReachableServerIsNeverReportedLost) {
  if (ServerHost().empty()) GTEST_SKIP() << "no test server: run through ctest";
  ServerDatabase database(ServerHost());
  TempDir dir;
  Opened opened = Open(database.uri(), {"station-1", dir / "spool.sqlite", 5000});
  ASSERT_TRUE(opened.ledger) << opened.error.message;
  std::set<State::Mode> seen;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    seen.insert(opened.ledger->CurrentState().mode);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(0u, seen.count(State::Mode::LocalOnly));
  EXPECT_EQ(1u, seen.count(State::Mode::Server));
  EXPECT_EQ(State::Mode::Server, opened.ledger->CurrentState().mode);
}

TEST(LedgerServer, UnreachableServerRecordsLocallyAndSaysSo) {
  TempDir dir;
  const std::string uri = "postgresql://line:s3cret@/ledger?host=" + (dir / "no-server") + "&password=s3cret2";
  Opened opened = Open(uri, {"station-1", dir / "spool.sqlite", 5000});
  ASSERT_TRUE(opened.ledger) << opened.error.message;
  Ledger& ledger = *opened.ledger;
  Written written = ledger.RecordIntent(Reboot(1));
  ASSERT_TRUE(written.ok()) << written.error.message;
  // A run's last wait is one attempt at the server, not the whole time it was given.
  const auto flushStart = std::chrono::steady_clock::now();
  EXPECT_FALSE(ledger.Flush(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - flushStart, 20s);
  State state = ledger.CurrentState();
  EXPECT_EQ(State::Mode::LocalOnly, state.mode);
  EXPECT_EQ(1u, state.waiting);
  EXPECT_FALSE(state.problem.empty());
  Answer<Entry> history = ledger.History({});
  EXPECT_EQ(Source::SpoolOnly, history.source);
  ASSERT_EQ(1u, history.rows.size());
  EXPECT_EQ(written.id, history.rows[0].id);
  for (const std::string& shown : {ledger.Describe(), state.problem})
    EXPECT_EQ(std::string::npos, shown.find("s3cret")) << shown;

  Opened bad = Open("postgresql://[::1/ledger", {"station-1", dir / "spool2.sqlite", 5000});
  EXPECT_FALSE(bad.ledger);
  EXPECT_EQ(ErrorKind::Invalid, bad.error.kind);
}

// What a process writes on its standard error while `run` runs.
template <class Run>
std::string StandardError(Run run) {
  std::fflush(stderr);
  TempDir dir;
  const int saved = dup(2);
  const int file = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 2);
  close(file);
  run();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream in(dir / "stderr");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Benches starting together on a server whose schema another made meanwhile: the
// server's notices ("relation ... already exists, skipping") reach no operator.
TEST(LedgerServer, TheServersNoticesNeverReachTheOperator) {
  if (ServerHost().empty()) GTEST_SKIP() << "no test server: run through ctest";
  ServerDatabase database(ServerHost());
  // As a bench that stopped after its first tables: the rest is made by the next one.
  PgColumn(database.uri(),
           "CREATE TABLE ledger_intents (id TEXT PRIMARY KEY, time_ms BIGINT NOT NULL,"
           " station TEXT NOT NULL, operation TEXT NOT NULL, mac TEXT NOT NULL, address TEXT NOT NULL,"
           " firmware_before TEXT NOT NULL, uid_file TEXT NOT NULL, uid_sha256 TEXT NOT NULL,"
           " package_name TEXT NOT NULL, package_size BIGINT NOT NULL, package_sha256 TEXT NOT NULL)");
  TempDir dir;
  const std::string said = StandardError([&] {
    std::vector<std::thread> benches;
    for (int b = 0; b < 3; ++b)
      benches.emplace_back([&, b] {
        Opened opened = Open(database.uri(), {"bench-" + std::to_string(b), dir / ("spool" + std::to_string(b)), 5000});
        ASSERT_TRUE(opened.ledger) << opened.error.message;
        ASSERT_TRUE(opened.ledger->RecordIntent(Reboot(b)).ok());
        EXPECT_TRUE(opened.ledger->Flush(30s)) << opened.ledger->CurrentState().problem;
        EXPECT_EQ("", opened.ledger->CurrentState().warning);
      });
    for (std::thread& t : benches) t.join();
  });
  EXPECT_EQ(std::string::npos, said.find("NOTICE")) << said;
  EXPECT_EQ("", said);
  EXPECT_EQ(3u, database.Ids().size());
}

// Reading a server's ledger from a PC that never wrote to it (a supervisor's) makes no
// spool; with the server out of reach it says there is nothing of its own to show.
TEST(LedgerServer, ReadingMakesNoSpool) {
  if (ServerHost().empty()) GTEST_SKIP() << "no test server: run through ctest";
  ServerDatabase database(ServerHost());
  TempDir dir;
  {
    Opened writer = Open(database.uri(), {"bench-1", dir / "bench.sqlite", 5000});
    ASSERT_TRUE(writer.ledger) << writer.error.message;
    ASSERT_TRUE(writer.ledger->RecordIntent(Reboot(1)).ok());
    ASSERT_TRUE(writer.ledger->Flush(30s));
  }
  const OpenOptions reading{"office", dir / "office-spool.sqlite", 5000, true};
  Opened reader = Open(database.uri(), reading);
  ASSERT_TRUE(reader.ledger) << reader.error.message;
  const Answer<Entry> history = reader.ledger->History({});
  ASSERT_FALSE(history.error) << history.error.message;
  EXPECT_EQ(Source::Server, history.source);
  EXPECT_EQ(1u, history.rows.size());
  EXPECT_FALSE(reader.ledger->RecordIntent(Reboot(2)).ok()) << "a reader writes nothing";
  struct stat st {};
  EXPECT_NE(0, lstat((dir / "office-spool.sqlite").c_str(), &st)) << "a read made a spool";

  Opened away = Open("postgresql:///ledger?host=" + (dir / "no-server"), reading);
  ASSERT_TRUE(away.ledger) << away.error.message;
  const Answer<Entry> none = away.ledger->History({});
  EXPECT_EQ(ErrorKind::Server, none.error.kind);
  EXPECT_NE(std::string::npos, none.error.message.find("no records of its own")) << none.error.message;
  EXPECT_NE(0, lstat((dir / "office-spool.sqlite").c_str(), &st));
}

}  // namespace
