// The factory view's records and questions on both stores: sightings and heartbeats
// written by a station and read back by a reader that makes nothing, the station's last
// verdict counting once per hour, the alerts that matter and not those that do not, and
// a ledger of an older Sorbeck read and extended without its version changing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>

#include "ledger/factory.h"
#include "ledger/station_recorder.h"
#include "tests/ledger/ledger_support.h"

namespace {

using ledger_test::FileStore;
using ledger_test::ServerStore;

// Runs the same scenarios on a file and on a server: a station writes at times the test sets,
// flushes, and a separate FactoryView reads the result back. The typed tests share a fixture whose
// clock stands still until a test moves it, so hours, intervals and order are exact. The plain
// tests below them build ledgers with an older set of tables by hand, open a reader first and a
// newer station second, and check what each of them changes.
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 1'798'934'400'000;  // a midnight, UTC

// Overloads on the store's type let the typed fixture find its ledger: a path for the file store,
// a connection URI for the server. Writer and reader both go through here, so they meet at the
// same place.
std::string WhereOf(FileStore& s) { return s.SpoolPath(); }
std::string WhereOf(ServerStore& s) { return s.database().uri(); }

// Fixture for both stores. The ledgers it hands out read its clock through a captured pointer, so
// a test must keep them in locals that end before the fixture does.
template <class Store>
class FactoryStoreTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the bodies need not ask whether the
  // store is there.
  void SetUp() override {
    std::string why;
    if (!store_.Available(&why)) GTEST_SKIP() << why;
  }
  // A station's ledger whose records are stamped at `now_`.
  std::unique_ptr<ledger::Ledger> Station(const std::string& name) {
    ledger::OpenOptions options;
    options.station = name;
    // Named after the station, so two stations in one test would not share a spool.
    options.spool = store_.dir() / (name + "-spool.sqlite");
    ledger::Opened opened = ledger::OpenWithClock(WhereOf(store_), options, [this] { return now_.load(); });
    // ASSERT cannot be used in a function that returns a value, so a failed open is reported here
    // and the caller gets a null pointer.
    EXPECT_TRUE(opened.ledger) << opened.error.message;
    return std::move(opened.ledger);
  }
  // A new view on each call, independent of the station's ledger. Records still waiting in a spool
  // are not on the server, so tests flush before they read.
  std::unique_ptr<ledger::FactoryView> Reader() {
    ledger::Error error;
    auto view = ledger::FactoryView::Open(WhereOf(store_), &error);
    EXPECT_TRUE(view) << error.message;
    return view;
  }
  // Sets the clock to `at` rather than advancing it, so the caller chooses the exact hour. A
  // failed ASSERT leaves only this helper; the test is marked failed but goes on.
  void Saw(ledger::Ledger& l, const std::string& mac, ledger::Verdict verdict, std::int64_t at) {
    now_ = at;
    ASSERT_TRUE(l.RecordSighting({mac, "10.77.1.1", "V5.2.0", "SBKA-1", verdict, ""}).ok());
  }
  // Writes one complete operation, intent and outcome. `file` is the UID itself for a print and
  // the name of a UID file for the other operations.
  void Changed(ledger::Ledger& l, ledger::Operation op, const std::string& mac, const std::string& file,
               ledger::Result result) {
    ledger::Intent intent;
    intent.operation = op;
    intent.mac = mac;
    (op == ledger::Operation::Print ? intent.uid : intent.uidFile) = file;
    // The hash is made from the name, so the same name stands for the same content and different
    // names for different content.
    if (op == ledger::Operation::Print) intent.printQueue = "labels";
    else intent.uidSha256 = ledger::Sha256Hex(file);
    // One second per operation keeps the intents in a definite order; an outcome carries the same
    // time as its intent.
    now_ += 1000;
    const ledger::Written w = l.RecordIntent(intent);
    ASSERT_TRUE(w.ok()) << w.error.message;
    ASSERT_TRUE(l.RecordOutcome(w.id, {result, result == ledger::Result::Ok ? "" : "no", ""}).ok());
  }

  Store store_;
  // Atomic because the ledger may ask for the time on a thread other than the test's.
  std::atomic<std::int64_t> now_{kDay};
};

using Stores = ::testing::Types<FileStore, ServerStore>;
// Instantiates every TYPED_TEST once per store. The fixture is a dependent base there, which is
// why its members need `this->`.
TYPED_TEST_SUITE(FactoryStoreTest, Stores);

TYPED_TEST(FactoryStoreTest, SightingsAndHeartbeatsReadBackThroughAReaderThatMakesNothing) {
  auto station = this->Station("line-7");
  // The version and the interval are given here, not with each beat; the reader is expected to
  // find both in the stored heartbeat. The start time is the clock's value now, kDay.
  ledger::StationRecorder recorder(station.get(), "1.2.3", std::chrono::seconds(10),
                                   [this] { return this->now_.load(); });
  const ledger::Sighting seen{"02:5B:20:00:00:01", "10.77.1.1", "V5.2.0", "SBKA-1", ledger::Verdict::Seen, ""};
  // An empty id means that the recorder wrote nothing, which is how the test tells a skipped
  // record from a written one.
  EXPECT_FALSE(recorder.Saw(seen).id.empty());
  EXPECT_TRUE(recorder.Saw(seen).id.empty()) << "the same again is not written";
  ledger::Sighting upgraded = seen;
  upgraded.firmware = "V5.4.0";
  // Besides separating the two sightings in time, which makes newest first well defined, this puts
  // the first heartbeat at 5 s.
  this->now_ += 5000;
  EXPECT_FALSE(recorder.Saw(upgraded).id.empty()) << "a change is";
  ledger::Heartbeat counts;
  counts.done = 3;
  counts.activity = "upgrading 02:5b:20:00:00:01";
  EXPECT_FALSE(recorder.Beat(counts).id.empty());
  // The clock is now at 7 s, only 2 s after the last beat and inside the 10 s interval. The next
  // step takes it to 16 s, 11 s after that beat, so the changed count is written.
  this->now_ += 2000;
  EXPECT_TRUE(recorder.Beat(counts).id.empty()) << "not before its interval";
  this->now_ += 9000;
  counts.done = 4;
  EXPECT_FALSE(recorder.Beat(counts).id.empty());
  // The server store holds only what has been uploaded, so reading without this could miss
  // records.
  ASSERT_TRUE(station->Flush(std::chrono::seconds(30)));

  auto reader = this->Reader();
  const auto sightings = reader->DeviceSightings("02:5b:20:00:00:01");
  ASSERT_FALSE(sightings.error) << sightings.error.message;
  // Three sightings were offered and two written: the first and the one with new firmware.
  ASSERT_EQ(sightings.rows.size(), 2u);
  EXPECT_EQ(sightings.rows[0].record.firmware, "V5.4.0") << "newest first";
  EXPECT_EQ(sightings.rows[0].station, "line-7");
  // The sighting was given with capital letters, and the lookup and the stored record both use
  // small ones.
  EXPECT_EQ(sightings.rows[1].record.mac, "02:5b:20:00:00:01") << "kept in the MAC key's own form";
  const auto stations = reader->Stations();
  ASSERT_EQ(stations.rows.size(), 1u);
  EXPECT_EQ(stations.rows[0].heartbeat.done, 4) << "the newest heartbeat";
  EXPECT_EQ(stations.rows[0].heartbeat.version, "1.2.3");
  EXPECT_EQ(stations.rows[0].heartbeat.intervalMs, 10000);
  EXPECT_EQ(stations.rows[0].heartbeat.startedMs, kDay);
  // Two sightings carry this text, but the device is listed once.
  EXPECT_EQ(reader->FindDevices("SBKA-1", 10).rows, std::vector<std::string>{"02:5b:20:00:00:01"});
}

TYPED_TEST(FactoryStoreTest, EachDeviceCountsOncePerHourByTheStationsLastVerdict) {
  auto station = this->Station("line-1");
  using V = ledger::Verdict;
  // Failed and then done within hour 9; failed in hour 9 and done in hour 10; gone.
  this->Saw(*station, "02:00:00:00:00:01", V::Failed, kDay + 9 * kHour + 600'000);
  // The same device at 09:10 and 09:40: only the later verdict counts for hour 9, so it is done
  // there and not failed.
  this->Saw(*station, "02:00:00:00:00:01", V::Done, kDay + 9 * kHour + 2'400'000);
  this->Saw(*station, "02:00:00:00:00:02", V::Failed, kDay + 9 * kHour + 3'000'000);
  // Failed at 09:50 and done at 10:10: the hours differ, so it counts as failed in hour 9 and as
  // done in hour 10.
  this->Saw(*station, "02:00:00:00:00:02", V::Done, kDay + 10 * kHour + 600'000);
  this->Saw(*station, "02:00:00:00:00:03", V::Gone, kDay + 10 * kHour + 700'000);
  this->Saw(*station, "02:00:00:00:00:04", V::Seen, kDay + 10 * kHour + 800'000);
  // Exactly at the end of the range asked for below, so this also checks that the end is excluded.
  this->Saw(*station, "02:00:00:00:00:05", V::Done, kDay + 24 * kHour);  // the next day
  ASSERT_TRUE(station->Flush(std::chrono::seconds(30)));
  const auto answer = this->Reader()->Throughput({kDay, kDay + 24 * kHour});
  ASSERT_FALSE(answer.error) << answer.error.message;
  std::map<int, std::array<std::int64_t, 3>> got;
  for (const auto& c : answer.rows) got[c.hour] = {c.done, c.failed, c.gone};
  // Values are done, failed and gone. Hour -1 is the whole range, judged by each device's last
  // verdict in it: devices 1 and 2 done, 3 gone. It is therefore not the sum of the hours, which
  // would show one failure. Device 4 was merely seen and counts nowhere.
  const std::map<int, std::array<std::int64_t, 3>> want = {{-1, {2, 0, 1}}, {9, {1, 1, 0}}, {10, {1, 0, 1}}};
  EXPECT_EQ(got, want);
}

TYPED_TEST(FactoryStoreTest, AlertsForWhatMustNotHappenTwiceAndNotForAResentFile) {
  auto station = this->Station("line-1");
  using O = ledger::Operation;
  using R = ledger::Result;
  // Cases come in pairs on devices of their own, so an alert can be traced to one pair by its
  // subject.
  this->Changed(*station, O::SetUid, "02:00:00:00:00:01", "QZVN-A.bin", R::Ok);
  this->Changed(*station, O::SetUid, "02:00:00:00:00:01", "QZVN-B.bin", R::Ok);  // two UIDs
  // A failed attempt followed by the same file is an ordinary retry and must stay silent.
  this->Changed(*station, O::SetUid, "02:00:00:00:00:02", "QZVN-C.bin", R::Failed);
  this->Changed(*station, O::SetUid, "02:00:00:00:00:02", "QZVN-C.bin", R::Ok);  // the same file sent again
  // Two different files, but only the second was confirmed, so the device has one UID and no alert
  // is due.
  this->Changed(*station, O::SetUid, "02:00:00:00:00:03", "QZVN-D.bin", R::Failed);
  this->Changed(*station, O::SetUid, "02:00:00:00:00:03", "QZVN-E.bin", R::Ok);  // one UID confirmed
  this->Changed(*station, O::SetUid, "02:00:00:00:00:04", "QZVN-F.bin", R::Ok);
  this->Changed(*station, O::SetUid, "02:00:00:00:00:05", "QZVN-F.bin", R::Ok);  // a UID on two devices
  this->Changed(*station, O::Print, "02:00:00:00:00:06", "QZVN-G", R::Ok);
  this->Changed(*station, O::Print, "02:00:00:00:00:06", "QZVN-G", R::Ok);  // printed twice
  this->Changed(*station, O::Print, "02:00:00:00:00:07", "QZVN-H", R::Failed);
  this->Changed(*station, O::Print, "02:00:00:00:00:07", "QZVN-H", R::Ok);  // printed once
  // Making the label files is not a print, so together with the one print it must not count as
  // printed twice.
  this->Changed(*station, O::Label, "02:00:00:00:00:08", "QZVN-I", R::Ok);
  this->Changed(*station, O::Print, "02:00:00:00:00:08", "QZVN-I", R::Ok);  // its files, then its print
  ASSERT_TRUE(station->Flush(std::chrono::seconds(30)));
  const auto answer = this->Reader()->Alerts();
  ASSERT_FALSE(answer.error) << answer.error.message;
  // A set, because the order of the alerts is not under test. The subject is the device for
  // two-uids and the UID or its file for the other kinds.
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& a : answer.rows) got.emplace(ledger::AlertKindText(a.kind), a.subject);
  const std::set<std::pair<std::string, std::string>> want = {
      {"two-uids", "02:00:00:00:00:01"}, {"uid-on-two-devices", "QZVN-F.bin"}, {"label-twice", "QZVN-G"}};
  EXPECT_EQ(got, want);
}

// A ledger file as an older Sorbeck made it: schema 1 without the factory view's tables.
void MakeOldLedger(const std::string& path) {
  // Made with plain SQLite, since opening through the ledger would add the newer tables that this
  // file must lack.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The one intent has no outcome, and its package size of -1 goes with an empty package name. Its
  // values are given without column names, so they must keep the order of the table.
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE ledger_schema (version INTEGER NOT NULL); INSERT INTO ledger_schema VALUES (1);"
      "CREATE TABLE ledger_intents (id TEXT PRIMARY KEY NOT NULL, time_ms INTEGER NOT NULL, station TEXT NOT NULL,"
      " operation TEXT NOT NULL, mac TEXT NOT NULL, address TEXT NOT NULL, firmware_before TEXT NOT NULL,"
      " uid_file TEXT NOT NULL, uid_sha256 TEXT NOT NULL, package_name TEXT NOT NULL,"
      " package_size INTEGER NOT NULL, package_sha256 TEXT NOT NULL);"
      "CREATE TABLE ledger_outcomes (id TEXT PRIMARY KEY NOT NULL, intent_id TEXT NOT NULL UNIQUE,"
      " time_ms INTEGER NOT NULL, station TEXT NOT NULL, result TEXT NOT NULL, cause TEXT NOT NULL,"
      " firmware_after TEXT NOT NULL);"
      "CREATE TABLE ledger_upload_marks (name TEXT PRIMARY KEY NOT NULL, done INTEGER NOT NULL);"
      "INSERT INTO ledger_intents VALUES ('i1', 1798934400000, 'old', 'reboot', '02:00:00:00:00:09', '10.77.1.9',"
      " 'V5.1.0', '', '', '', -1, '');";
  ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Returns the first column of the first row as text, or an empty string if there is none. The
// connection is read-only, so the check cannot alter the file it inspects.
std::string Scalar(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

TEST(FactoryFile, AnOlderLedgerIsReadAsItIsAndExtendedWithoutANewVersion) {
  ledger_test::TempDir dir;
  const std::string path = dir / "ledger.sqlite";
  MakeOldLedger(path);
  ledger::Error error;
  // This reader stays open through the whole test, so it must cope with tables that appear after
  // it was opened.
  auto reader = ledger::FactoryView::Open(path, &error);
  ASSERT_TRUE(reader) << error.message;
  // No sightings table exists yet; the answer must be empty rather than a failure.
  EXPECT_TRUE(reader->DeviceSightings("02:00:00:00:00:09").rows.empty());
  EXPECT_FALSE(reader->Stations().error);
  EXPECT_EQ(reader->DeviceHistory("02:00:00:00:00:09").rows.size(), 1u);
  // Checked before the station opens the file below, because that is what creates the table.
  EXPECT_EQ(Scalar(path, "SELECT count(*) FROM sqlite_master WHERE name = 'ledger_sightings'"), "0")
      << "a reader makes nothing";
  {
    ledger::Opened opened = ledger::Open(path, {"new", "", 5000});
    ASSERT_TRUE(opened.ledger) << opened.error.message;
    ASSERT_TRUE(opened.ledger->RecordSighting({"02:00:00:00:00:09", "", "V5.1.0", "", ledger::Verdict::Seen, ""}).ok());
  }
  // The new tables are added while the number stays 1, since a raised version is what an older
  // program would refuse.
  EXPECT_EQ(Scalar(path, "SELECT max(version) FROM ledger_schema"), "1") << "an older Sorbeck still opens it";
  EXPECT_EQ(reader->DeviceSightings("02:00:00:00:00:09").rows.size(), 1u) << "the reader finds the new tables";
  // A verdict of a newer Sorbeck is left out and counted, as newer operations are.
  sqlite3* db = nullptr;
  // Goes around the ledger's own writer, whose Verdict type has no value for this text.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO ledger_sightings VALUES ('s9', 1798934500000, 'newer', '02:00:00:00:00:09', '',"
                         " '', '', 'resting', '')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const auto later = reader->DeviceSightings("02:00:00:00:00:09");
  // The unknown row must not hide the known one: one row is returned and one is counted as newer.
  EXPECT_EQ(later.rows.size(), 1u);
  EXPECT_EQ(later.newer, 1u);
}

TEST(FactoryFile, AMissingFileIsAnErrorAndNoneIsMade) {
  ledger_test::TempDir dir;
  ledger::Error error;
  // A plain sqlite3_open would create the missing file, so the reader has to open it in a way that
  // does not; the last check looks for that.
  EXPECT_FALSE(ledger::FactoryView::Open(dir / "none.sqlite", &error));
  EXPECT_EQ(error.kind, ledger::ErrorKind::CannotOpen);
  EXPECT_FALSE(std::filesystem::exists(dir / "none.sqlite"));
}

TEST(FactoryServer, AnOlderServerGetsTheNewTablesFromANewerStationAndKeepsItsVersion) {
  if (ledger_test::ServerHost().empty()) GTEST_SKIP() << "no test server (SORBECK_TEST_PG_HOST)";
  ledger_test::ServerDatabase database(ledger_test::ServerHost());
  // Lays down the old tables directly, before any ledger has touched this new database.
  ledger_test::PgColumn(database.uri(),
                        "CREATE TABLE ledger_schema (version INTEGER NOT NULL); INSERT INTO ledger_schema VALUES (1);"
                        "CREATE TABLE ledger_intents (id TEXT PRIMARY KEY, time_ms BIGINT NOT NULL, station TEXT NOT "
                        "NULL, operation TEXT NOT NULL, mac TEXT NOT NULL, address TEXT NOT NULL, firmware_before TEXT "
                        "NOT NULL, uid_file TEXT NOT NULL, uid_sha256 TEXT NOT NULL, package_name TEXT NOT NULL,"
                        " package_size BIGINT NOT NULL, package_sha256 TEXT NOT NULL);"
                        "CREATE TABLE ledger_outcomes (id TEXT PRIMARY KEY, intent_id TEXT NOT NULL UNIQUE, time_ms "
                        "BIGINT NOT NULL, station TEXT NOT NULL, result TEXT NOT NULL, cause TEXT NOT NULL, "
                        "firmware_after TEXT NOT NULL);");
  ledger::Error error;
  // Opened before the newer station, so the last check also shows that an already open reader
  // finds the added tables.
  auto reader = ledger::FactoryView::Open(database.uri(), &error);
  ASSERT_TRUE(reader) << error.message;
  EXPECT_FALSE(reader->Alerts().error) << "an older server answers what it can";
  EXPECT_TRUE(reader->Stations().rows.empty());
  ledger_test::TempDir dir;
  {
    ledger::Opened opened = ledger::Open(database.uri(), {"new", dir / "spool.sqlite", 5000});
    ASSERT_TRUE(opened.ledger) << opened.error.message;
    ASSERT_TRUE(opened.ledger->RecordHeartbeat({}).ok());
    // The heartbeat is first kept in the spool; only after the flush can the server's version and
    // rows be judged.
    ASSERT_TRUE(opened.ledger->Flush(std::chrono::seconds(30)));
  }
  // The helper returns the whole column, so the expected value is a set with the single row.
  EXPECT_EQ(ledger_test::PgColumn(database.uri(), "SELECT max(version) FROM ledger_schema"),
            std::multiset<std::string>{"1"});
  EXPECT_EQ(reader->Stations().rows.size(), 1u);
}

}  // namespace
