// The same assertions against both stores: the SQLite file and the PostgreSQL server
// behind its spool. Records written through one handle are read back through another,
// so nothing is answered from memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <map>
#include <thread>
#include <type_traits>

#include "ledger_support.h"

using namespace ledger;
using namespace ledger_test;
using namespace std::chrono_literals;

namespace {

// Fields not set here keep their defaults, and the tests lean on that: an intent without a package
// must read back with a packageSize of -1.
Intent MakeIntent(Operation op, const std::string& mac, const std::string& firmware = "V1.0") {
  Intent intent;
  intent.operation = op;
  intent.mac = mac;
  intent.address = "10.77.1.1";
  intent.firmwareBefore = firmware;
  return intent;
}

// Keeps the order of the answer, so a plain comparison also checks newest first. Wrap both sides
// in Sorted where the order is not part of the claim.
std::vector<std::string> Ids(const std::vector<Entry>& entries) {
  std::vector<std::string> ids;
  for (const Entry& e : entries) ids.push_back(e.id);
  return ids;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The whole history through a fresh handle, after the records have reached the store.
std::vector<Entry> ReadBack(Ledger& ledger) {
  HistoryFilter all;
  // The limit has to stay above what a test writes, since a cut-off answer would look like lost
  // records to the callers that compare id sets.
  all.limit = 1000000;
  Answer<Entry> answer = ledger.History(all);
  EXPECT_FALSE(answer.error) << answer.error.message;
  // Rows from the spool would let the server run pass although nothing had reached the server.
  EXPECT_NE(Source::SpoolOnly, answer.source) << "the server was not asked";
  return answer.rows;
}

// An outcome is a record with an id of its own, so a finished operation adds two ids and an open
// one adds one. A set hides duplicates; ServerDatabase::Ids() returns a multiset for tests that
// must see them.
std::set<std::string> AllIds(Ledger& ledger) {
  std::set<std::string> ids;
  for (const Entry& e : ReadBack(ledger)) {
    ids.insert(e.id);
    if (!e.outcomeId.empty()) ids.insert(e.outcomeId);
  }
  return ids;
}

template <class Store>
class LedgerStoreTest : public ::testing::Test {
 protected:
  // Available() has to run before Open(): for ServerStore it creates the database whose URI Open()
  // uses. GTEST_SKIP returns from SetUp, so ledger_ stays null and the test body does not run.
  void SetUp() override {
    std::string why;
    if (!store_.Available(&why)) GTEST_SKIP() << why;
    ledger_ = OpenLedger();
  }

  // Each call opens the same file or database, which is how a second handle sees the records of
  // the first. A failed open is noted as a test failure and gives back null.
  std::unique_ptr<Ledger> OpenLedger() {
    Opened opened = store_.Open();
    EXPECT_TRUE(opened.ledger) << opened.error.message;
    return std::move(opened.ledger);
  }

  // Closes the writing handle (its uploader has delivered by then) and opens a new one.
  void Reopen() {
    // A failed ASSERT leaves just this function, so the test body would go on with the old handle.
    ASSERT_TRUE(ledger_->Flush(30s)) << ledger_->CurrentState().problem;
    // Assigning the new handle directly would open it while the old one was still alive. The reset
    // makes sure the old one is closed first.
    ledger_.reset();
    ledger_ = OpenLedger();
  }

  // Without a result the intent stays open, as after a crash. The returned id is that of the
  // intent; the outcome's id has to be read back through the ledger.
  std::string Write(const Intent& intent, std::optional<Result> result = std::nullopt,
                    const std::string& firmwareAfter = "") {
    Written intentWritten = ledger_->RecordIntent(intent);
    EXPECT_TRUE(intentWritten.ok()) << intentWritten.error.message;
    if (result) {
      // The fixed text "cause" is compared in the tests that check an outcome's fields, so
      // changing it here means changing it there.
      Written outcome = ledger_->RecordOutcome(intentWritten.id, {*result, "cause", firmwareAfter});
      EXPECT_TRUE(outcome.ok()) << outcome.error.message;
    }
    return intentWritten.id;
  }

  // Changes the store itself, as another program (a newer Sorbeck) could.
  void Sql(const std::string& statement) {
    // This must be if constexpr: FileStore has no database(), and the branch not taken would
    // otherwise fail to compile. On the server the statement changes the server's tables and
    // leaves the spool as it is.
    if constexpr (std::is_same_v<Store, ServerStore>) {
      PgColumn(store_.database().uri(), statement);
    } else {
      sqlite3* db = nullptr;
      // Without SQLITE_OPEN_CREATE a wrong path fails here instead of leaving a new empty database
      // behind.
      ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(store_.SpoolPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
      // The test's own ledger handle may be open on this file, so wait up to five seconds for a
      // lock instead of failing at once.
      sqlite3_busy_timeout(db, 5000);
      char* error = nullptr;
      EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error)) << (error ? error : "");
      // The message was allocated by SQLite and must go back through its own free function, which
      // accepts null when there was no error.
      sqlite3_free(error);
      sqlite3_close(db);
    }
  }

  // Declared before ledger_ so that it is destroyed after it: the handle closes first, then the
  // folder is removed and the database dropped.
  Store store_;
  std::unique_ptr<Ledger> ledger_;
};

using Stores = ::testing::Types<FileStore, ServerStore>;
// Names the two runs after kName, so that a report or a test filter shows "file" and "server"
// instead of 0 and 1.
struct StoreNames {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};
TYPED_TEST_SUITE(LedgerStoreTest, Stores, StoreNames);

// Records written faster than the clock ticks (one change and the next, a batch) still
// read back newest first in the order they were written.
TYPED_TEST(LedgerStoreTest, NewestFirstIsTheOrderOfWritingWithinAMillisecond) {
  std::vector<std::string> written;
  for (int i = 0; i < 200; ++i) written.push_back(this->Write(MakeIntent(Operation::Reboot, "02:5b:20:00:00:09")));
  this->Reopen();
  const std::vector<Entry> entries = ReadBack(*this->ledger_);
  ASSERT_EQ(written.size(), entries.size());
  // The index runs backwards through the written ids: with 200 records, entries[0] must be
  // written[199] and entries[199] must be written[0].
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[written.size() - 1 - i], entries[i].id) << i;
}

TYPED_TEST(LedgerStoreTest, RecordsReadBackWithEveryField) {
  // The MAC is given with a capital B and expected below in lower case, so this record also checks
  // that addresses are normalised.
  Intent uid = MakeIntent(Operation::SetUid, "02:5B:20:00:00:01", "V5.2.1");
  uid.uidFile = "QZVN-000123.txt";
  uid.uidSha256 = Sha256Hex("the UID itself");
  Intent upgrade = MakeIntent(Operation::Upgrade, "02:5b:20:00:00:02", "V5.2.1");
  upgrade.packageName = "fw.bin";
  upgrade.packageSize = 4 << 20;
  upgrade.packageSha256 = Sha256Hex("package");
  std::string uidId = this->Write(uid, Result::Refused);
  std::string upgradeId = this->Write(upgrade, Result::Ok, "V5.3.0");
  std::string openId = this->Write(MakeIntent(Operation::Reboot, "02:5b:20:00:00:03"));
  this->Reopen();

  std::vector<Entry> entries = ReadBack(*this->ledger_);
  ASSERT_EQ(3u, entries.size());
  // Written as uid, upgrade, open, so newest first turns them round. The order is checked here,
  // before the map below sorts the entries by id.
  EXPECT_EQ(openId, entries[0].id);
  EXPECT_EQ(upgradeId, entries[1].id);
  EXPECT_EQ(uidId, entries[2].id);
  std::map<std::string, Entry> byId;
  for (const Entry& e : entries) byId[e.id] = e;
  // References into a std::map stay valid when a later byId[...] adds a key, so u and g can be
  // held while other entries are looked up.
  const Entry& u = byId[uidId];
  EXPECT_EQ(Operation::SetUid, u.intent.operation);
  EXPECT_EQ("02:5b:20:00:00:01", u.intent.mac);
  EXPECT_EQ("10.77.1.1", u.intent.address);
  EXPECT_EQ("V5.2.1", u.intent.firmwareBefore);
  EXPECT_EQ("QZVN-000123.txt", u.intent.uidFile);
  EXPECT_EQ(uid.uidSha256, u.intent.uidSha256);
  EXPECT_EQ("station-1", u.station);
  EXPECT_EQ(Result::Refused, u.outcome.result);
  EXPECT_EQ("cause", u.outcome.cause);
  EXPECT_FALSE(u.outcomeId.empty());
  // Equality is allowed because an outcome can follow its intent within the same millisecond.
  EXPECT_GE(u.outcomeTimeMs, u.timeMs);
  const Entry& g = byId[upgradeId];
  EXPECT_EQ("fw.bin", g.intent.packageName);
  EXPECT_EQ(4 << 20, g.intent.packageSize);
  EXPECT_EQ(upgrade.packageSha256, g.intent.packageSha256);
  EXPECT_EQ(Result::Ok, g.outcome.result);
  EXPECT_EQ("V5.3.0", g.outcome.firmwareAfter);
  // An intent without an outcome is an operation whose end nobody saw.
  EXPECT_EQ(Result::Unknown, byId[openId].outcome.result);
  EXPECT_TRUE(byId[openId].outcomeId.empty());
  EXPECT_EQ(-1, byId[openId].intent.packageSize);
}

TYPED_TEST(LedgerStoreTest, HistoryFilters) {
  std::string a1 = this->Write(MakeIntent(Operation::Reboot, "02:00:00:00:00:0a"), Result::Ok);
  std::string a2 = this->Write(MakeIntent(Operation::SetUid, "02:00:00:00:00:0a"), Result::Failed);
  std::string b1 = this->Write(MakeIntent(Operation::Reboot, "02:00:00:00:00:0b"));
  // Times are compared in whole milliseconds. The sleeps on both sides put "later" strictly after
  // b1 and strictly before b2; without them either record could share its millisecond and fall on
  // the wrong side of the filter.
  std::this_thread::sleep_for(5ms);
  std::int64_t later =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::this_thread::sleep_for(5ms);
  std::string b2 = this->Write(MakeIntent(Operation::Osd, "02:00:00:00:00:0b"), Result::Cancelled);
  this->Reopen();

  struct Case {
    const char* name;
    HistoryFilter filter;
    std::vector<std::string> expected;
  };
  auto filter = [](std::string mac, std::int64_t since, std::optional<Operation> op, std::optional<Result> result,
                   std::size_t limit = 1000) {
    // The values are positional and must follow the order of the members of HistoryFilter: mac,
    // since, operation, result, limit.
    return HistoryFilter{mac, since, op, result, limit};
  };
  // Expected ids are listed in the order of writing and compared sorted. An intent without an
  // outcome counts as Unknown, so b1 is the match for that result. SIZE_MAX is larger than a
  // signed 64-bit number can hold, and must still mean all four rows.
  const std::vector<Case> cases = {
      {"all", filter("", 0, {}, {}), {a1, a2, b1, b2}},
      {"mac in any case", filter("02:00:00:00:00:0A", 0, {}, {}), {a1, a2}},
      {"since", filter("", later, {}, {}), {b2}},
      {"operation", filter("", 0, Operation::Reboot, {}), {a1, b1}},
      {"result", filter("", 0, {}, Result::Failed), {a2}},
      {"unknown outcome", filter("", 0, {}, Result::Unknown), {b1}},
      {"mac and operation", filter("02:00:00:00:00:0b", 0, Operation::Osd, Result::Cancelled), {b2}},
      {"limit keeps the newest", filter("", later, {}, {}, 1), {b2}},
      {"no limit", filter("", 0, {}, {}, SIZE_MAX), {a1, a2, b1, b2}},
      {"nothing", filter("02:00:00:00:00:0c", 0, {}, {}), {}},
  };
  for (const Case& c : cases) {
    Answer<Entry> answer = this->ledger_->History(c.filter);
    EXPECT_FALSE(answer.error) << c.name << ": " << answer.error.message;
    EXPECT_EQ(Sorted(c.expected), Sorted(Ids(answer.rows))) << c.name;
  }
  HistoryFilter newest;
  // All four records match here and one is asked for, so the answer must be b2, the last one
  // written.
  newest.limit = 1;
  EXPECT_EQ(std::vector<std::string>{b2}, Ids(this->ledger_->History(newest).rows));
}

// Expected newest firmware: mac1 has V5.10.0, because a successful upgrade counts with its
// firmwareAfter; mac2 stays at v5.9.9, because its upgrade failed; mac3 has V6.0 from an intent
// without an outcome.
TYPED_TEST(LedgerStoreTest, FirmwareBelowTakesEachDevicesNewestFirmware) {
  std::string mac1 = "02:00:00:00:00:01", mac2 = "02:00:00:00:00:02", mac3 = "02:00:00:00:00:03";
  this->Write(MakeIntent(Operation::Reboot, mac1, "V5.9.0"), Result::Ok);
  std::this_thread::sleep_for(3ms);
  this->Write(MakeIntent(Operation::Upgrade, mac1, "V5.9.0"), Result::Ok, "V5.10.0");      // verified
  this->Write(MakeIntent(Operation::Upgrade, mac2, "v5.9.9"), Result::Failed, "V5.10.0");  // not verified
  this->Write(MakeIntent(Operation::SyncTime, mac3, "V6.0"));
  this->Reopen();

  Answer<DeviceFirmware> below = this->ledger_->FirmwareBelow("V5.10");
  ASSERT_FALSE(below.error) << below.error.message;
  // Versions compare number by number: 5.9.9 is below 5.10 although it sorts after it as text, and
  // 5.10.0 is not below 5.10. That leaves mac2 alone, its lower-case v making no difference.
  ASSERT_EQ(1u, below.rows.size());
  EXPECT_EQ(mac2, below.rows[0].mac);
  EXPECT_EQ("v5.9.9", below.rows[0].firmware);
  EXPECT_EQ(3u, this->ledger_->FirmwareBelow("V7").rows.size());
  // The older V5.9.0 record of mac1 plays no part, and 5.9.9 is not below 5.9, so no device is
  // left.
  EXPECT_EQ(0u, this->ledger_->FirmwareBelow("V5.9").rows.size());
}

// The answer holds one entry for a file, its newest attempt. QZVN-1 and QZVN-4 have a success and
// drop out, QZVN-2 is represented by the retry on the other device, and QZVN-3 by its refusal. The
// reboot names no file and must not show up.
TYPED_TEST(LedgerStoreTest, UnconfirmedUidsAreFilesWithoutASuccess) {
  auto uid = [](const std::string& file, const std::string& mac) {
    Intent intent = MakeIntent(Operation::SetUid, mac);
    intent.uidFile = file;
    intent.uidSha256 = Sha256Hex(file);
    return intent;
  };
  this->Write(uid("QZVN-1", "02:00:00:00:00:01"), Result::Ok);
  this->Write(uid("QZVN-2", "02:00:00:00:00:02"), Result::Failed);
  // Puts the retry in a later millisecond than the failed attempt, so which of the two is newer
  // does not hang on a tie.
  std::this_thread::sleep_for(3ms);
  std::string retried = this->Write(uid("QZVN-2", "02:00:00:00:00:03"));  // a crash: no outcome
  std::string refused = this->Write(uid("QZVN-3", "02:00:00:00:00:04"), Result::Refused);
  this->Write(uid("QZVN-4", "02:00:00:00:00:05"), Result::Failed);
  this->Write(uid("QZVN-4", "02:00:00:00:00:05"), Result::Ok);  // given again, and confirmed
  this->Write(MakeIntent(Operation::Reboot, "02:00:00:00:00:06"));
  this->Reopen();

  Answer<Entry> unconfirmed = this->ledger_->UnconfirmedUids();
  ASSERT_FALSE(unconfirmed.error) << unconfirmed.error.message;
  EXPECT_EQ(Sorted({retried, refused}), Sorted(Ids(unconfirmed.rows)));
  for (const Entry& e : unconfirmed.rows) {
    if (e.id == retried) {
      EXPECT_EQ(Result::Unknown, e.outcome.result);
    }
  }
}

TYPED_TEST(LedgerStoreTest, UidFileHistoryIsEveryIntentOfThatFileExactly) {
  // A label carries its name in intent.uid and the other operations in uidFile. UidFileHistory
  // must find both kinds.
  auto given = [](Operation op, const std::string& file, const std::string& mac) {
    Intent intent = MakeIntent(op, mac);
    (op == Operation::Label ? intent.uid : intent.uidFile) = file;
    return intent;
  };
  const std::string first = this->Write(given(Operation::SetUid, "QZVN-7.bin", "02:00:00:00:00:01"), Result::Failed);
  std::this_thread::sleep_for(3ms);
  const std::string again = this->Write(given(Operation::SetUid, "QZVN-7.bin", "02:00:00:00:00:02"));
  this->Write(given(Operation::SetUid, "QZVN-70.bin", "02:00:00:00:00:03"), Result::Ok);
  const std::string label = this->Write(given(Operation::Label, "SBKU-7", "02:00:00:00:00:01"), Result::Ok);
  this->Reopen();

  const Answer<Entry> file = this->ledger_->UidFileHistory("QZVN-7.bin");
  ASSERT_FALSE(file.error) << file.error.message;
  EXPECT_NE(Source::SpoolOnly, file.source);
  EXPECT_EQ((std::vector<std::string>{again, first}), Ids(file.rows)) << "newest first";
  EXPECT_EQ(std::vector<std::string>{label}, Ids(this->ledger_->UidFileHistory("SBKU-7").rows));
  // "QZVN-" is the start of three recorded names but equals none of them, so a prefix search would
  // be caught here.
  EXPECT_TRUE(this->ledger_->UidFileHistory("QZVN-").rows.empty());
}

// Words of a newer Sorbeck (an operation or a result this version does not know) leave
// out that record, or how it ended, not the whole answer; a damaged record still fails.
TYPED_TEST(LedgerStoreTest, ANewerSorbecksWordsDoNotFailTheAnswer) {
  const std::string mac = "02:00:00:00:00:01";
  const std::string known = this->Write(MakeIntent(Operation::Reboot, mac), Result::Ok);
  const std::string newerOperation = this->Write(MakeIntent(Operation::Osd, mac), Result::Ok);
  const std::string newerEnd = this->Write(MakeIntent(Operation::SyncTime, mac), Result::Failed);
  this->Reopen();
  // The changes come after Reopen because its Flush has delivered the rows by then; on the server
  // an UPDATE made earlier could find nothing to change.
  this->Sql("UPDATE ledger_intents SET operation = 'camera-name' WHERE id = '" + newerOperation + "'");
  this->Sql("UPDATE ledger_outcomes SET result = 'partly' WHERE intent_id = '" + newerEnd + "'");

  HistoryFilter device;
  device.mac = mac;
  const Answer<Entry> history = this->ledger_->History(device);
  ASSERT_FALSE(history.error) << history.error.message;
  EXPECT_EQ(Sorted({known, newerEnd}), Sorted(Ids(history.rows)));
  // The record with the unknown operation is left out of the rows but counted in newer, so a
  // caller can tell that the answer is not complete.
  EXPECT_EQ(1u, history.newer);
  for (const Entry& e : history.rows) {
    if (e.id != newerEnd) continue;
    EXPECT_EQ(Result::Unknown, e.outcome.result);
    EXPECT_FALSE(e.outcomeId.empty()) << "it has an end, in words not known here";
    EXPECT_EQ("cause", e.outcome.cause);
  }
  // An empty operation is treated as damage and not as a newer word, so the same question now
  // fails as a whole.
  this->Sql("UPDATE ledger_intents SET operation = '' WHERE id = '" + known + "'");
  EXPECT_EQ(ErrorKind::NotALedger, this->ledger_->History(device).error.kind);
}

TYPED_TEST(LedgerStoreTest, OutcomesBelongToOneIntent) {
  std::string id = this->Write(MakeIntent(Operation::Reboot, "02:00:00:00:00:01"));
  struct Case {
    const char* name;
    std::string intentId;
    Result result;
    ErrorKind expected;
  };
  // The cases share one intent and depend on their order: the refused Unknown must not use up the
  // intent's single outcome, or "the first" would fail, and "a second" is refused because "the
  // first" went in.
  const Case cases[] = {
      {"unknown is no outcome", id, Result::Unknown, ErrorKind::Invalid},
      {"no such intent", std::string(32, '0'), Result::Ok, ErrorKind::Invalid},
      {"the first", id, Result::Ok, ErrorKind::None},
      {"a second", id, Result::Failed, ErrorKind::Invalid},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, this->ledger_->RecordOutcome(c.intentId, {c.result, "", ""}).error.kind) << c.name;
  this->Reopen();
  std::vector<Entry> entries = ReadBack(*this->ledger_);
  ASSERT_EQ(1u, entries.size());
  // Still the first result: the refused Failed has not overwritten it.
  EXPECT_EQ(Result::Ok, entries[0].outcome.result);
}

// Firmware texts and causes come from devices: bytes that are not UTF-8, NUL and
// endless texts must neither be refused by a store nor stop the uploads behind them.
TYPED_TEST(LedgerStoreTest, DeviceTextsAreStoredCleaned) {
  // The length of 8 is needed because the text holds a NUL, where a plain C string would end: V,
  // 1, ff, fe, 00, x, c3, a9.
  Intent intent = MakeIntent(Operation::Upgrade, "02:00:00:00:00:01", std::string("V1\xff\xfe\0x\xc3\xa9", 8));
  intent.packageName = std::string(5000, 'p');
  Written written = this->ledger_->RecordIntent(intent);
  ASSERT_TRUE(written.ok()) << written.error.message;
  // The literal is split because \x80 would otherwise take the c and a of "cause" as further hex
  // digits. Its 8 bytes are 80, the five letters, and e2 82, the start of a three-byte character
  // that is cut off.
  ASSERT_TRUE(this->ledger_
                  ->RecordOutcome(written.id, {Result::Failed,
                                               std::string("\x80"
                                                           "cause\xe2\x82",
                                                           8),
                                               ""})
                  .ok());
  // An ordinary record behind the difficult one: if the first blocked the upload, this one would
  // not arrive either.
  std::string after = this->Write(MakeIntent(Operation::Reboot, "02:00:00:00:00:02"), Result::Ok);
  this->Reopen();

  std::vector<Entry> entries = ReadBack(*this->ledger_);
  ASSERT_EQ(2u, entries.size());
  const Entry& e = entries[0].id == written.id ? entries[0] : entries[1];
  // The bytes ff, fe and NUL each become one replacement character (ef bf bd), while the valid c3
  // a9 is kept as it is.
  EXPECT_EQ("V1\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx\xc3\xa9", e.intent.firmwareBefore);
  EXPECT_EQ(kMaxText, e.intent.packageName.size());
  // The broken e2 82 at the end gives two replacement characters, one for each byte.
  EXPECT_EQ(
      "\xef\xbf\xbd"
      "cause\xef\xbf\xbd\xef\xbf\xbd",
      e.outcome.cause);
}

TYPED_TEST(LedgerStoreTest, WorkersRecordAtOnce) {
  constexpr int kWorkers = 4, kEach = 40;
  // Sized before the threads start, and each worker appends to its own list, so the lists need no
  // lock.
  std::vector<std::vector<std::string>> ids(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        Written intent =
            this->ledger_->RecordIntent(MakeIntent(Operation::Reboot, "02:00:00:00:01:0" + std::to_string(w)));
        // A failed write is skipped here without a message; it shows up afterwards, when fewer
        // than the expected 320 ids (two records, four workers, 40 rounds) have been collected.
        if (!intent.ok()) continue;
        ids[w].push_back(intent.id);
        Written outcome = this->ledger_->RecordOutcome(intent.id, {Result::Ok, "", ""});
        if (outcome.ok()) ids[w].push_back(outcome.id);
        (void)this->ledger_->CurrentState();
      }
    });
  for (std::thread& t : workers) t.join();
  this->Reopen();

  std::set<std::string> written;
  for (const auto& list : ids) written.insert(list.begin(), list.end());
  EXPECT_EQ(2u * kWorkers * kEach, written.size());
  std::set<std::string> read = AllIds(*this->ledger_);
  // Equality works both ways: no record is lost, and none appears that no worker had been told of.
  EXPECT_EQ(written, read);
}

// Integrity of an SQLite file as SQLite itself judges it.
std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string verdict = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
    if (statement && sqlite3_step(statement) == SQLITE_ROW)
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
  }
  // Runs after a failed open too, because SQLite can hand out a handle even then; closing null
  // does nothing.
  sqlite3_close(db);
  return verdict;
}

// A writer killed with SIGKILL at random points, many times over: afterwards the store
// opens cleanly and holds every record whose write had returned (and, on the server,
// each once, whatever upload the kill interrupted).
TYPED_TEST(LedgerStoreTest, KilledWritersLoseNothingWritten) {
  // fork() copies just the calling thread, so a lock held by an uploader at that moment would stay
  // locked in the child for good.
  this->ledger_.reset();  // no uploader thread in this process while it forks
  constexpr int kKills = 30;
  // A fixed seed repeats the same delays on each run, though the exact write a kill lands on still
  // varies.
  std::mt19937 random(20261216);
  std::set<std::string> reported;
  for (int k = 0; k < kKills; ++k) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit alone. Returning from the test body would run the fixture's
    // destructors, which remove the folder and drop the database that the parent still needs.
    if (pid == 0) {
      close(fds[0]);
      Opened opened = this->store_.Open();
      if (!opened.ledger) _exit(2);
      // An id is reported after its write has returned, so whatever reaches the pipe must be found
      // in the store. Should the pipe fill up, the child waits here until it is killed, since the
      // parent reads afterwards.
      auto report = [&](const std::string& id) {
        std::string line = id + "\n";
        if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
      };
      for (int i = 0; i < 100000; ++i) {  // the kill comes long before
        Written intent = opened.ledger->RecordIntent(MakeIntent(Operation::Reboot, "02:00:00:00:00:01"));
        if (!intent.ok()) _exit(3);
        report(intent.id);
        // Odd rounds leave their intent open, so kills meet both finished and unfinished
        // operations.
        if (i % 2) continue;
        Written outcome = opened.ledger->RecordOutcome(intent.id, {Result::Ok, "", ""});
        if (!outcome.ok()) _exit(4);
        report(outcome.id);
      }
      _exit(0);
    }
    // The parent must close its copy of the write end, or the read loop below would never see the
    // end of the pipe.
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 80)(random)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit code tells which step failed in the child: 2 opening, 3 the intent, 4 the outcome, 5
    // the report.
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    // Takes complete lines and drops a tail without a newline, so an id cut off by the kill is not
    // counted as reported.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      reported.insert(text.substr(start, end - start));
  }
  ASSERT_FALSE(reported.empty());

  // Checked before this process opens the ledger again, so SQLite judges the file as the last kill
  // left it.
  EXPECT_EQ("ok", IntegrityCheck(this->store_.SpoolPath()));
  this->ledger_ = this->OpenLedger();
  ASSERT_TRUE(this->ledger_);
  ASSERT_TRUE(this->ledger_->Flush(60s)) << this->ledger_->CurrentState().problem;
  std::set<std::string> read = AllIds(*this->ledger_);
  std::size_t missing = 0;
  // Checked in one direction only: a kill between a write and its report leaves a record in the
  // store that the parent has not heard of.
  for (const std::string& id : reported) missing += read.count(id) ? 0 : 1;
  EXPECT_EQ(0u, missing) << "of " << reported.size() << " records written";
  if constexpr (std::is_same_v<TypeParam, ServerStore>) {
    // What the server holds is what the spool holds, each record once.
    Opened spool = Open(this->store_.SpoolPath(), {});
    ASSERT_TRUE(spool.ledger) << spool.error.message;
    EXPECT_EQ(AllIds(*spool.ledger), read);
    std::multiset<std::string> onServer = this->store_.database().Ids();
    // The ids in read are unique, while onServer keeps repeats, so a larger count on the server
    // means an upload was stored twice.
    EXPECT_EQ(read.size(), onServer.size()) << "a record is on the server twice";
  }
}

// An export reads every row, one at a time, newest first; it stops when told, and the
// count of a question is the number of rows it has without a limit.
TYPED_TEST(LedgerStoreTest, EveryRowIsStreamedAndCounted) {
  constexpr int kRecords = 2500;
  std::vector<std::string> written;
  for (int i = 0; i < kRecords; ++i)
    written.push_back(
        this->Write(MakeIntent(i % 5 ? Operation::Reboot : Operation::SyncTime, "02:00:00:00:00:01"), Result::Ok));
  this->Reopen();
  std::vector<std::string> streamed;
  const Answer<Entry> all = this->ledger_->EachEntry({}, [&](const Entry& e) {
    streamed.push_back(e.id);
    return true;
  });
  ASSERT_FALSE(all.error) << all.error.message;
  EXPECT_NE(Source::SpoolOnly, all.source);
  EXPECT_TRUE(all.rows.empty()) << "nothing held";
  ASSERT_EQ(std::size_t{kRecords}, streamed.size());
  EXPECT_EQ(written.back(), streamed.front()) << "newest first";
  std::size_t seen = 0;
  // The callback returns true for the first nine rows and false for the tenth, so exactly ten are
  // seen. Stopping this way is not an error.
  EXPECT_FALSE(this->ledger_->EachEntry({}, [&](const Entry&) { return ++seen < 10; }).error);
  EXPECT_EQ(10u, seen);
  HistoryFilter clock;
  clock.operation = Operation::SyncTime;
  clock.limit = 3;
  const Counted counted = this->ledger_->CountHistory(clock);
  ASSERT_FALSE(counted.error) << counted.error.message;
  // All 500 SyncTime records are counted although the filter's limit is 3.
  EXPECT_EQ(std::size_t{kRecords / 5}, counted.count) << "the limit does not count";
  EXPECT_EQ(std::size_t{kRecords}, this->ledger_->CountHistory({}).count);
}

// Where a pool file's UID went: by the file's name, or by its content under any name.
TYPED_TEST(LedgerStoreTest, UidGivenFindsAFileByItsNameOrItsContent) {
  auto uid = [](const std::string& file, const std::string& sha, const std::string& mac) {
    Intent intent = MakeIntent(Operation::SetUid, mac);
    intent.uidFile = file;
    intent.uidSha256 = sha;
    intent.uid = "SBKA-before";
    return intent;
  };
  const std::string named = this->Write(uid("QZVN-1.bin", "aa", "02:00:00:00:00:01"), Result::Ok);
  const std::string copied = this->Write(uid("QZVN-9.bin", "bb", "02:00:00:00:00:02"), Result::Ok);
  this->Write(uid("QZVN-2.bin", "cc", "02:00:00:00:00:03"), Result::Ok);
  this->Reopen();
  // The name and the content point to different records: "named" has this file name with other
  // content, and "copied" has the content under another name. Either match is enough.
  const Answer<Entry> found = this->ledger_->UidGiven("QZVN-1.bin", "bb");
  ASSERT_FALSE(found.error) << found.error.message;
  EXPECT_EQ(Sorted({named, copied}), Sorted(Ids(found.rows)));
  EXPECT_EQ(std::vector<std::string>{copied}, Ids(this->ledger_->UidGiven("", "bb").rows));
  EXPECT_TRUE(this->ledger_->UidGiven("QZVN-3.bin", "").rows.empty());
  ASSERT_EQ(1u, this->ledger_->UidGiven("QZVN-2.bin", "").rows.size());
  EXPECT_EQ("SBKA-before", this->ledger_->UidGiven("QZVN-2.bin", "").rows[0].intent.uid)
      << "the UID the device had before is on record";
}

// An older ledger (one beside a pool) merged in: its records with their ids, times and
// stations, each once however often it is merged.
TYPED_TEST(LedgerStoreTest, AnOlderLedgerIsMergedOnce) {
  const std::string own = this->Write(MakeIntent(Operation::Reboot, "02:00:00:00:00:01"), Result::Ok);
  const std::string older = this->store_.dir() / "older.sqlite";
  std::vector<std::string> olderIds;
  {
    // The inner block closes this handle before Merge reads the file.
    Opened opened = Open(older, {"bench-0", "", 5000});
    ASSERT_TRUE(opened.ledger) << opened.error.message;
    for (int i = 0; i < 3; ++i) {
      Written intent = opened.ledger->RecordIntent(MakeIntent(Operation::SetUid, "02:00:00:00:00:07"));
      ASSERT_TRUE(intent.ok());
      olderIds.push_back(intent.id);
      // The third intent stays open, so the older ledger holds three intents and two outcomes.
      if (i < 2) {
        ASSERT_TRUE(opened.ledger->RecordOutcome(intent.id, {Result::Ok, "", ""}).ok());
      }
    }
  }
  const Merged merged = this->ledger_->Merge(older);
  ASSERT_FALSE(merged.error) << merged.error.message;
  EXPECT_EQ(5u, merged.records) << "three intents, two outcomes";
  EXPECT_EQ(0u, this->ledger_->Merge(older).records) << "merged again: nothing new";
  // On the server run this also takes the merged records through the upload, so their station is
  // checked as it arrived there.
  this->Reopen();
  const std::vector<Entry> entries = ReadBack(*this->ledger_);
  ASSERT_EQ(4u, entries.size());
  std::vector<std::string> ids;
  for (const Entry& e : entries) {
    ids.push_back(e.id);
    // The test's own record belongs to station-1; the merged ones must keep the station that wrote
    // them.
    if (e.id != own) {
      EXPECT_EQ("bench-0", e.station);
    }
  }
  olderIds.push_back(own);
  EXPECT_EQ(Sorted(olderIds), Sorted(ids));
  // A path without a ledger has to be reported as an error, not merged as an empty one with zero
  // records.
  EXPECT_FALSE(this->ledger_->Merge(this->store_.dir() / "none.sqlite").error.kind == ErrorKind::None);
}

}  // namespace
