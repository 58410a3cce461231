// sorbeckctl and the ledger, as a process next to a simulated fleet (tools/netns-run):
// every change is on record, the three questions of a production line have answers, a
// ledger that cannot be used stops a batch before any device hears of it, and a batch
// killed at any moment leaves no device that heard of it unrecorded. Full and read-only
// file systems are small tmpfs mounts in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "command/owners.h"
#include "ledger/ledger.h"
#include "tests/ctl/run_ctl.h"
#include "tests/devicelist/pool_files.h"
#include "tests/discovery/sim_control.h"
#include "tests/ledger/ledger_support.h"
#include "tests/ledger/private_mounts.h"

namespace fs = std::filesystem;

namespace {

std::string MacOf(int i) {
  char key[24];
  std::snprintf(key, sizeof key, "02:5b:20:00:00:%02x", i);
  return key;
}

int Received(int device) { return std::stoi(SimControl("cmd-received " + std::to_string(device)).substr(3)); }
int Answered(int device) { return std::stoi(SimControl("cmd-answered " + std::to_string(device)).substr(3)); }
std::string Address(int device) { return "10.77.1." + std::to_string(device + 1); }

// PRAGMA integrity_check's answer on a connection of its own: "ok" for a sound file.
std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string answer = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    answer.clear();
    auto add = [](void* out, int columns, char** values, char**) {
      for (int c = 0; c < columns; ++c) *static_cast<std::string*>(out) += values[c] ? values[c] : "NULL";
      return 0;
    };
    char* error = nullptr;
    if (sqlite3_exec(db, "PRAGMA integrity_check", add, &answer, &error) != SQLITE_OK) answer = error ? error : "?";
    sqlite3_free(error);
  }
  sqlite3_close(db);
  return answer;
}

// The entries of a `ledger --json` report.
std::vector<std::map<std::string, std::string>> Entries(const std::string& json, const char* list = "entries") {
  std::vector<std::map<std::string, std::string>> out;
  const JsonPtr doc(cJSON_Parse(json.c_str()));
  const cJSON* items = cJSON_GetObjectItemCaseSensitive(doc.get(), list);
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, items) {
    std::map<std::string, std::string> fields;
    const cJSON* f = nullptr;
    cJSON_ArrayForEach(f, item) fields[f->string] = cJSON_IsString(f) ? f->valuestring : "";
    out.push_back(fields);
  }
  return out;
}

class CtlLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetworkNamespace()) GTEST_FAIL() << "run this only through tools/netns-run";
    base_ = fs::path(::testing::TempDir()) / ("ctl-ledger-" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "Encrypts");
    fs::create_directories(base_ / "UsedEncrypts");
  }
  void TearDown() override {
    SimControl("cmd-misbehave all none");
    fs::remove_all(base_);
  }
  std::string Ledger() const { return (base_ / "ledger.sqlite").string(); }
  void PutUid(const std::string& name, const std::string& bytes) {
    std::ofstream(base_ / "Encrypts" / name, std::ios::binary) << bytes;
    SettlePoolFile(base_ / "Encrypts" / name);
  }
  fs::path base_;
};

TEST_F(CtlLedger, ChangesAreOnRecordAndTheLinesQuestionsHaveAnswers) {
  PutUid("QZVN-a.bin", "uid-for-a");
  PutUid("QZVN-b.bin", "uid-for-b");
  ASSERT_EQ(SimControl("cmd-misbehave 1 refuse"), "ok");
  const std::vector<std::string> where = {"--ledger", Ledger(), "--station", "line-2"};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), where.begin(), where.end());
    return RunCtl(args);
  };
  EXPECT_EQ(run({"set-uid", "--yes", "--pool", base_.string(), "--jobs", "1", MacOf(0), MacOf(1)}).status, 1);
  EXPECT_EQ(run({"reboot", MacOf(0)}).status, 0);
  EXPECT_EQ(run({"sync-time", MacOf(2)}).status, 0);
  EXPECT_EQ(run({"sd-card", MacOf(2)}).status, 0);  // a read: not on record

  const CtlRun all = run({"ledger", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  const auto entries = Entries(all.out);
  ASSERT_EQ(entries.size(), 4u) << all.out;
  EXPECT_EQ(entries[0].at("operation"), "time-sync");  // newest first
  EXPECT_EQ(entries[0].at("mac"), MacOf(2));
  EXPECT_EQ(entries[0].at("address"), "10.77.1.3");
  EXPECT_EQ(entries[0].at("station"), "line-2");
  EXPECT_EQ(entries[0].at("outcome"), "ok");
  EXPECT_EQ(entries[1].at("operation"), "reboot");
  // What a user typed to run it finds it too.
  for (const char* word : {"sync-time", "time-sync"}) {
    const auto synced = Entries(run({"ledger", "--json", "--operation", word}).out);
    ASSERT_EQ(synced.size(), 1u) << word;
    EXPECT_EQ(synced[0].at("mac"), MacOf(2)) << word;
  }
  EXPECT_EQ(Entries(run({"ledger", "--json", "--operation", "set-uid"}).out).size(), 2u);

  // Which UID went to this MAC: the file and its digest, never the UID.
  const auto mine = Entries(run({"ledger", "--json", "--mac", "02-5B-20-00-00-00", "--operation", "uid"}).out);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].at("uid_file"), "QZVN-a.bin");
  EXPECT_EQ(mine[0].at("uid_sha256"), ledger::Sha256Hex("uid-for-a"));
  EXPECT_EQ(all.out.find("uid-for-a"), std::string::npos);

  // Which UID files no device confirmed: the one the refusing device got.
  const auto unconfirmed = Entries(run({"ledger", "--json", "--unconfirmed-uids"}).out);
  ASSERT_EQ(unconfirmed.size(), 1u);
  EXPECT_EQ(unconfirmed[0].at("uid_file"), "QZVN-b.bin");
  EXPECT_EQ(unconfirmed[0].at("outcome"), "refused");
  EXPECT_EQ(Entries(run({"ledger", "--json", "--outcome", "refused"}).out).size(), 1u);

  // Which cameras still run the old firmware (devices 0 and 2 run V3, device 1 V5).
  std::set<std::string> old;
  for (const auto& d : Entries(run({"ledger", "--json", "--firmware-below", "V4"}).out, "devices"))
    old.insert(d.at("mac"));
  EXPECT_EQ(old, (std::set<std::string>{MacOf(0), MacOf(2)}));

  const CtlRun csv = run({"ledger", "--csv", "--since", "1h"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out.rfind("time,station,operation,mac,address,outcome,cause,", 0), 0u) << csv.out;
  EXPECT_EQ(Entries(run({"ledger", "--json", "--since", "2999-01-01"}).out).size(), 0u);
  const CtlRun bad = run({"ledger", "--since", "yesterday"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--since"), std::string::npos) << bad.err;
}

// A ledger that cannot be used is said before any device hears of the batch: a link, a
// FIFO, a folder, another file, a missing folder, a read-only and a full file system.
TEST_F(CtlLedger, AnUnusableLedgerStopsTheBatchBeforeAnyDevice) {
  ASSERT_TRUE(private_mounts::Entered()) << private_mounts::Enter();
  fs::create_directories(base_ / "elsewhere");
  fs::create_symlink(base_ / "elsewhere" / "real.sqlite", base_ / "link.sqlite");
  ASSERT_EQ(mkfifo((base_ / "fifo.sqlite").c_str(), 0600), 0);
  std::ofstream(base_ / "notes.sqlite") << "not a database at all, just notes";
  const private_mounts::Tmpfs readOnly((base_ / "ro").string(), "1m", true);
  ASSERT_EQ(readOnly.Error(), "");
  const private_mounts::Tmpfs full((base_ / "full").string(), "64k");
  ASSERT_EQ(full.Error(), "");
  ASSERT_TRUE(private_mounts::FillUp(full.Where() + "/filler"));
  const int before = Received(0);
  for (const char* name : {"link.sqlite", "fifo.sqlite", "elsewhere", "notes.sqlite", "missing/ledger.sqlite",
                           "ro/ledger.sqlite", "full/ledger.sqlite"}) {
    const CtlRun r = RunCtl({"reboot", "--ledger", (base_ / name).string(), Address(0)}, "", std::chrono::seconds(30));
    EXPECT_EQ(r.status, 2) << name << "\n" << r.err;
    EXPECT_NE(r.err.find("--ledger"), std::string::npos) << name << "\n" << r.err;
    EXPECT_NE(r.err.find("nothing was sent"), std::string::npos) << name << "\n" << r.err;
  }
  EXPECT_EQ(Received(0), before);
  EXPECT_FALSE(fs::exists(base_ / "elsewhere" / "real.sqlite"));
  EXPECT_FALSE(fs::exists(base_ / "ro" / "ledger.sqlite"));
}

// Reading the ledger makes and changes nothing: a missing ledger is said, not made; an
// archive on read-only media reads; questions that take no filters refuse them.
TEST_F(CtlLedger, ReadingTheLedgerChangesNothing) {
  ASSERT_TRUE(private_mounts::Entered()) << private_mounts::Enter();
  const CtlRun missing = RunCtl({"ledger", "--ledger", Ledger()});
  EXPECT_EQ(missing.status, 2) << missing.err;
  EXPECT_NE(missing.err.find(Ledger()), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(Ledger()));

  ASSERT_EQ(RunCtl({"reboot", "--ledger", Ledger(), Address(0)}).status, 0);
  private_mounts::Tmpfs archive((base_ / "archive").string(), "1m");
  ASSERT_EQ(archive.Error(), "");
  fs::copy_file(Ledger(), archive.Where() + "/ledger.sqlite");
  ASSERT_TRUE(archive.MakeReadOnly());
  const CtlRun read = RunCtl({"ledger", "--json", "--ledger", archive.Where() + "/ledger.sqlite"});
  ASSERT_EQ(read.status, 0) << read.err;
  const auto entries = Entries(read.out);
  ASSERT_EQ(entries.size(), 1u) << read.out;
  EXPECT_EQ(entries[0].at("address"), Address(0));

  for (const std::vector<std::string>& mixed : {std::vector<std::string>{"--firmware-below", "V4", "--mac", MacOf(0)},
                                                {"--firmware-below", "V4", "--since", "1h"},
                                                {"--unconfirmed-uids", "--operation", "uid"},
                                                {"--unconfirmed-uids", "--outcome", "ok"},
                                                {"--unconfirmed-uids", "--limit", "5"}}) {
    std::vector<std::string> args = {"ledger", "--ledger", Ledger()};
    args.insert(args.end(), mixed.begin(), mixed.end());
    const CtlRun r = RunCtl(args);
    EXPECT_EQ(r.status, 2) << mixed[0] << " " << mixed[2];
    EXPECT_NE(r.err.find("excludes"), std::string::npos) << r.err;
  }
}

// A server out of reach: the run records into the station's spool, says what waits,
// and ends after one attempt at the server rather than waiting out its time.
TEST_F(CtlLedger, AServerOutOfReachDoesNotHoldTheRunUp) {
  setenv("SORBECK_UID_POOL", base_.c_str(), 1);
  const std::string uri = "postgresql:///ledger?host=" + (base_ / "no-server").string();
  const CtlRun r = RunCtl({"reboot", "--ledger", uri, Address(0)});
  unsetenv("SORBECK_UID_POOL");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("2 records wait for the ledger's server"), std::string::npos) << r.err;  // intent, outcome
  EXPECT_LT(r.seconds, 6.0) << r.err;  // it waited its whole 10 s before
  EXPECT_FALSE(fs::exists(base_ / "ledger-spool.sqlite")) << "one spool for the PC, whichever pool";
  ledger::Opened spool = ledger::Open(OwnDataFolder() + "/ledger-spool.sqlite", {"check", "", 5000, true});
  ASSERT_TRUE(spool.ledger) << spool.error.message;
  EXPECT_EQ(spool.ledger->History({}).rows.size(), 1u);
}

// A disk that fills up during a batch: the devices served before it are on record; the
// rest are told "not sent" and hear nothing. The room left is tried in steps until the
// disk runs out midway (how much a record takes is SQLite's business).
TEST_F(CtlLedger, ALedgerThatFillsUpMidBatchSendsNothingMore) {
  ASSERT_TRUE(private_mounts::Entered()) << private_mounts::Enter();
  constexpr int kDevices = 4;
  bool midway = false;
  for (int room = 8; room <= 96 && !midway; room += 4) {
    const private_mounts::Tmpfs disk((base_ / "disk").string(), "1m");
    ASSERT_EQ(disk.Error(), "");
    const std::string path = disk.Where() + "/ledger.sqlite";
    ASSERT_TRUE(ledger::Open(path, {"line-1", "", 5000}).ledger);  // made, with its schema
    const std::string filler = disk.Where() + "/filler";
    ASSERT_TRUE(private_mounts::FillUp(filler));
    fs::resize_file(filler, fs::file_size(filler) - static_cast<std::uintmax_t>(room) * 1024);
    int before[kDevices];
    for (int i = 0; i < kDevices; ++i) before[i] = Received(i);
    std::vector<std::string> args = {"reboot", "--json", "--jobs", "1", "--ledger", path};
    for (int i = 0; i < kDevices; ++i) args.push_back(Address(i));
    const CtlRun r = RunCtl(args);
    fs::remove(filler);
    if (r.status == 2 && r.out.empty()) {  // too little room to open it: refused before any device
      EXPECT_NE(r.err.find("nothing was sent"), std::string::npos) << r.err;
      for (int i = 0; i < kDevices; ++i) EXPECT_EQ(Received(i), before[i]) << Address(i);
      continue;
    }
    const auto devices = Entries(r.out, "devices");
    ASSERT_EQ(devices.size(), static_cast<std::size_t>(kDevices)) << r.out << r.err;
    ledger::Opened after = ledger::Open(path, {"check", "", 5000, true});
    ASSERT_TRUE(after.ledger) << after.error.message;
    std::map<std::string, int> intents;
    for (const auto& e : after.ledger->History({}).rows) ++intents[e.intent.address];
    int sent = 0, kept = 0;
    for (int i = 0; i < kDevices; ++i) {
      const std::string& detail = devices[static_cast<std::size_t>(i)].at("detail");
      const int heard = Received(i) - before[i];
      if (detail.rfind("not sent: the ledger cannot record it", 0) == 0) {
        ++kept;
        EXPECT_EQ(heard, 0) << Address(i) << " room " << room;
        EXPECT_EQ(intents[Address(i)], 0) << Address(i) << " room " << room;
        EXPECT_EQ(r.status, 2) << "a ledger that cannot be written, as the manual says";
      } else {
        ++sent;
        EXPECT_EQ(heard, 1) << Address(i) << ": " << detail;
        EXPECT_EQ(intents[Address(i)], 1) << Address(i) << ": " << detail;
        EXPECT_EQ(kept, 0) << "a device served after the disk was full: " << Address(i);
      }
    }
    midway = sent > 0 && kept > 0;
    std::printf("%d KiB of room: %d devices served, %d kept from the batch\n", room, sent, kept);
  }
  EXPECT_TRUE(midway) << "no room left made the disk run out midway";
}

// A batch killed at random moments, again and again, reboots (one exchange) and
// encodings (two) alike. Per device, after every kill: every command it heard has an
// intent; every outcome is backed by replies it gave; a reply it gave without an
// outcome belongs to an operation whose end nobody saw (the kill came between the
// reply and the write), and no more of those are new than jobs ran at once. The file
// passes PRAGMA integrity_check and opens for the next batch.
TEST_F(CtlLedger, KilledBatchLeavesNoDeviceThatHeardOfItUnrecorded) {
  const int devices = std::stoi(SimControl("count").substr(3));
  ASSERT_GE(devices, 50);
  constexpr int kLateMs = 100;
  ASSERT_EQ(SimControl("cmd-late-ms all " + std::to_string(kLateMs)), "ok");
  ASSERT_EQ(SimControl("cmd-misbehave all late"), "ok");
  // Devices hear of nothing but these batches in this namespace.
  for (int i = 0; i < devices; ++i) ASSERT_EQ(Received(i), 0);
  std::mt19937 random(20916);
  constexpr int kJobs = 4;
  constexpr int kKills = 30;
  constexpr int kDiscoveryMs = 500;
  std::size_t unknownBefore = 0;
  int killsMidExchange = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const bool encode = kill % 2 == 1;
    // The batch: 50 devices by 4 at a time, each exchange 100 ms late; about 1.4 s of
    // reboots or 2.7 s of encodings after discovery; the kill falls before their end.
    const int batchMs = encode ? 2500 : 1200;
    const auto after = std::chrono::milliseconds(kDiscoveryMs + static_cast<int>(random() % batchMs));
    Background ctl({encode ? "encode" : "reboot", "--all", "--jobs", std::to_string(kJobs), "--discover-time",
                    std::to_string(kDiscoveryMs / 1000.0), "--ledger", Ledger()});
    std::this_thread::sleep_for(after);
    ctl.Signal(SIGKILL);
    ASSERT_TRUE(ctl.Wait(std::chrono::seconds(5)));
    // Replies under way when the client died are given (or not) within the late time.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kLateMs));

    ASSERT_EQ(IntegrityCheck(Ledger()), "ok") << "after kill " << kill;
    ledger::Opened opened = ledger::Open(Ledger(), {"check", "", 5000});
    ASSERT_TRUE(opened.ledger) << opened.error.message;  // the next batch can record
    ledger::HistoryFilter all;
    all.limit = SIZE_MAX;
    const auto answer = opened.ledger->History(all);
    ASSERT_FALSE(answer.error) << answer.error.message;
    struct Tally {
      int intentExchanges = 0;   // what the intents allow to be sent
      int outcomeExchanges = 0;  // what the outcomes say was answered
      int unknownExchanges = 0;  // what operations without an outcome may have had answered
    };
    std::map<std::string, Tally> tally;
    std::size_t unknown = 0;
    for (const auto& e : answer.rows) {
      const int exchanges = e.intent.operation == ops::Operation::Encode ? 2 : 1;
      Tally& t = tally[e.intent.address];
      t.intentExchanges += exchanges;
      if (e.outcome.result == ledger::Result::Unknown) {
        ++unknown;
        t.unknownExchanges += exchanges;
      } else {
        EXPECT_EQ(e.outcome.result, ledger::Result::Ok) << e.intent.address << ": " << e.outcome.cause;
        t.outcomeExchanges += exchanges;
      }
    }
    int heard = 0;
    for (int i = 0; i < devices; ++i) {
      const Tally& t = tally[Address(i)];
      const int received = Received(i), answered = Answered(i);
      heard += received;
      EXPECT_LE(received, t.intentExchanges) << Address(i) << " heard a command without an intent, kill " << kill;
      EXPECT_GE(answered, t.outcomeExchanges) << Address(i) << ": an outcome the device never gave, kill " << kill;
      EXPECT_LE(answered - t.outcomeExchanges, t.unknownExchanges)
          << Address(i) << ": a reply without its outcome outside an unfinished operation, kill " << kill;
    }
    const std::size_t fresh = unknown - unknownBefore;
    EXPECT_LE(fresh, static_cast<std::size_t>(kJobs)) << "after kill " << kill;
    if (fresh > 0) ++killsMidExchange;
    std::printf("kill %2d (%s) after %4lld ms: %5d commands heard in all, %4zu intents, %3zu without outcome (+%zu)\n",
                kill, encode ? "encode" : "reboot", static_cast<long long>(after.count()), heard, answer.rows.size(),
                unknown, fresh);
    unknownBefore = unknown;
  }
  // Most kills fall while exchanges are under way: the test saw what it is about.
  std::printf("%d of %d kills left operations without an outcome\n", killsMidExchange, kKills);
  EXPECT_GE(killsMidExchange, kKills / 2);
}

// One ledger for the PC, whichever pool a command takes (or none): set-uid with a
// pool, reboot without one and the ledger command all meet in the PC's data folder. A
// ledger an earlier Sorbeck kept beside the pool is merged in once, and said once.
TEST_F(CtlLedger, OnePcKeepsOneLedgerAndAnOlderOneIsMergedOnce) {
  PutUid("QZVN-a.bin", "uid-for-a");
  PutUid("QZVN-b.bin", "uid-for-b");
  std::string older;
  {
    ledger::Opened opened = ledger::Open(Ledger(), {"bench-old", "", 5000});
    ASSERT_TRUE(opened.ledger) << opened.error.message;
    ledger::Intent intent;
    intent.operation = ops::Operation::Reboot;
    intent.mac = MacOf(3);
    older = opened.ledger->RecordIntent(intent).id;
  }
  const CtlRun uid = RunCtl({"set-uid", "--yes", "--pool", base_.string(), MacOf(0)});
  EXPECT_EQ(uid.status, 0) << uid.err;
  EXPECT_NE(uid.err.find("was merged into " + OwnDataFolder() + "/ledger.sqlite (1 records)"), std::string::npos)
      << uid.err;
  EXPECT_FALSE(fs::exists(Ledger())) << "the older ledger is renamed once merged";
  EXPECT_TRUE(fs::exists(Ledger() + ".merged"));
  const CtlRun again = RunCtl({"set-uid", "--yes", "--pool", base_.string(), MacOf(1)});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("merged"), std::string::npos) << "said once: " << again.err;
  EXPECT_EQ(RunCtl({"reboot", Address(2)}).status, 0);

  const CtlRun all = RunCtl({"ledger", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::multiset<std::string> operations;
  std::set<std::string> ids;
  for (const auto& e : Entries(all.out)) {
    operations.insert(e.at("operation"));
    ids.insert(e.at("id"));
  }
  EXPECT_EQ(operations, (std::multiset<std::string>{"uid", "uid", "reboot", "reboot"}));
  EXPECT_EQ(ids.count(older), 1u) << "the older ledger's record, with its own id";
  EXPECT_FALSE(fs::exists(base_ / "ledger.sqlite"));
  EXPECT_FALSE(fs::exists(base_ / "ledger-spool.sqlite"));
}

// The settings in force and where each came from: the settings file, overridden by the
// environment, overridden by an option; a line the file should not hold is warned of.
TEST_F(CtlLedger, SettingsComeFromTheFileTheEnvironmentAndTheOptions) {
  fs::create_directories(OwnXdgFolder() + "/config/sorbeck");
  const std::string file = OwnXdgFolder() + "/config/sorbeck/sorbeck.conf";
  std::ofstream(file) << "# bench 9\nledger = " << Ledger() << "\npool = /srv/pool-from-file\n"
                      << "label-queue = labels-9\nstation = from-file\ncolour = blue\n";
  fs::create_directories(OwnXdgFolder() + "/etc/sorbeck");
  std::ofstream(OwnXdgFolder() + "/etc/sorbeck/sorbeck.conf") << "station = from-the-system\n";
  setenv("SORBECK_STATION", "from-the-environment", 1);
  const CtlRun shown = RunCtl({"settings", "--json", "--pool", base_.string()});
  unsetenv("SORBECK_STATION");
  ASSERT_EQ(shown.status, 0) << shown.err;
  std::map<std::string, std::pair<std::string, std::string>> settings;
  for (const auto& row : Entries(shown.out, "settings"))
    if (row.at("name") != "settings-file") settings[row.at("name")] = {row.at("value"), row.at("from")};
  EXPECT_EQ(settings["ledger"], std::make_pair(Ledger(), file + ", line 2"));
  EXPECT_EQ(settings["pool"], std::make_pair(base_.string(), std::string("--pool")));
  EXPECT_EQ(settings["label-queue"], std::make_pair(std::string("labels-9"), file + ", line 4"));
  EXPECT_EQ(settings["station"], std::make_pair(std::string("from-the-environment"), std::string("SORBECK_STATION")));
  EXPECT_EQ(settings["server"].first, "");
  EXPECT_NE(shown.err.find(file + ", line 6: \"colour\" is not a setting"), std::string::npos) << shown.err;

  // A command takes them: its record is in the file's ledger, under the file's name.
  ASSERT_EQ(RunCtl({"reboot", Address(0)}).status, 0);
  ledger::Opened opened = ledger::Open(Ledger(), {"check", "", 5000, true});
  ASSERT_TRUE(opened.ledger) << opened.error.message;
  const auto rows = opened.ledger->History({}).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].station, "from-file");
  fs::remove(file);
}

// The factory view shows the ledger this PC's stations write, as the settings file names it.
TEST_F(CtlLedger, TheFactoryViewOpensTheLedgerTheSettingsFileNames) {
  fs::create_directories(OwnXdgFolder() + "/config/sorbeck");
  const std::string file = OwnXdgFolder() + "/config/sorbeck/sorbeck.conf";
  const std::string named = (base_ / "line-3.sqlite").string();
  std::ofstream(named) << "not a ledger, but the one named";
  std::ofstream(file) << "ledger = " << named << "\n";
  const CtlRun r = RunCtl({"serve", "--pool", base_.string()}, "", std::chrono::seconds(10));
  fs::remove(file);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(file + ", line 1: " + named + ": "), std::string::npos) << r.err;
}

// A PC that never recorded anything: no records yet, said as that, and nothing made.
TEST_F(CtlLedger, AFreshInstallHasNoRecordsYetAndMakesNothing) {
  for (const char* format : {"--json", "--csv", "--verbose"}) {
    const CtlRun r = RunCtl({"ledger", format});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("no records yet"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("--ledger"), std::string::npos) << "blames an option never given: " << r.err;
  }
  EXPECT_EQ(Entries(RunCtl({"ledger", "--json"}).out).size(), 0u);
  EXPECT_FALSE(fs::exists(OwnDataFolder())) << "a read made the data folder";
}

// A ledger with one garbled page in its middle takes no record, and so no device
// hears of the batch.
TEST_F(CtlLedger, AGarbledLedgerStopsTheBatchBeforeAnyDevice) {
  ASSERT_EQ(RunCtl({"reboot", "--all", "--ledger", Ledger()}).status, 0);
  for (int batch = 0; batch < 30; ++batch) ASSERT_EQ(RunCtl({"sync-time", "--all", "--ledger", Ledger()}).status, 0);
  const auto pages = fs::file_size(Ledger()) / 4096;
  ASSERT_GE(pages, 16u);
  {
    std::fstream file(Ledger(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(pages / 2 * 4096));
    for (int i = 0; i < 4096; ++i) file.put(static_cast<char>(i * 2654435761u >> 9));
  }
  int before[4];
  for (int i = 0; i < 4; ++i) before[i] = Received(i);
  const CtlRun r = RunCtl({"reboot", "--all", "--ledger", Ledger()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was sent"), std::string::npos) << r.err;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Received(i), before[i]) << Address(i);
}

// A UID file whose UID went to a device before, copied back into the pool (a restored
// backup, a second bench's copy) under its own name or another: refused before it is
// sent, named, and set aside so that it is never offered again.
TEST_F(CtlLedger, AUidFileCopiedBackIntoThePoolIsRefusedNamedAndSetAside) {
  const std::vector<std::string> where = {"--ledger", Ledger(), "--yes", "--pool", base_.string(), "--jobs", "1"};
  auto setUid = [&](std::vector<std::string> targets) {
    std::vector<std::string> args = {"set-uid", "--json"};
    args.insert(args.end(), where.begin(), where.end());
    args.insert(args.end(), targets.begin(), targets.end());
    return RunCtl(args);
  };
  PutUid("QZVN-a.bin", "uid-for-a");
  ASSERT_EQ(setUid({MacOf(0)}).status, 0);
  fs::copy_file(base_ / "UsedEncrypts" / "QZVN-a.bin", base_ / "Encrypts" / "QZVN-a.bin");
  SettlePoolFile(base_ / "Encrypts" / "QZVN-a.bin");
  PutUid("QZVN-c.bin", "uid-for-a");  // the same UID under another name
  PutUid("QZVN-d.bin", "uid-for-d");
  const int before = Received(1);
  const CtlRun r = setUid({MacOf(1)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto devices = Entries(r.out, "devices");
  ASSERT_EQ(devices.size(), 1u);
  const std::string& detail = devices[0].at("detail");
  for (const char* file : {"QZVN-a.bin", "QZVN-c.bin"}) {
    EXPECT_NE(detail.find("UID file " + std::string(file)), std::string::npos) << detail;
    EXPECT_TRUE(fs::exists(base_ / "DuplicateEncrypts" / file)) << file;
  }
  EXPECT_NE(detail.find("given to " + MacOf(0)), std::string::npos) << detail;
  EXPECT_EQ(devices[0].at("uidFile"), "QZVN-d.bin");
  EXPECT_EQ(Received(1) - before, 1) << "one UID, the fresh one";
  EXPECT_TRUE(fs::is_empty(base_ / "Encrypts"));

  // Two files holding one UID in one batch: the second device gets none of it.
  PutUid("QZVN-x.bin", "uid-for-x");
  PutUid("QZVN-y.bin", "uid-for-x");
  const int before2 = Received(2), before3 = Received(3);
  const CtlRun twice = setUid({MacOf(2), MacOf(3)});
  EXPECT_EQ(twice.status, 1) << twice.out;
  EXPECT_EQ(Received(2) - before2, 1);
  EXPECT_EQ(Received(3) - before3, 0);
  EXPECT_TRUE(fs::exists(base_ / "DuplicateEncrypts" / "QZVN-y.bin"));
  const auto uids = Entries(RunCtl({"ledger", "--json", "--ledger", Ledger(), "--operation", "uid"}).out);
  std::map<std::string, std::set<std::string>> macsOfFile;
  for (const auto& e : uids) macsOfFile[e.at("uid_sha256")].insert(e.at("mac"));
  for (const auto& [sha, macs] : macsOfFile) EXPECT_EQ(macs.size(), 1u) << "a UID on two devices: " << sha;
}

// A device that reports a UID the ledger has for another device (its label): reported,
// and given no second one.
TEST_F(CtlLedger, ADeviceReportingAnotherDevicesUidIsGivenNone) {
  PutUid("QZVN-a.bin", "uid-for-a");
  {
    ledger::Opened opened = ledger::Open(Ledger(), {"bench-1", "", 5000});
    ASSERT_TRUE(opened.ledger) << opened.error.message;
    ledger::Intent label;
    label.operation = ops::Operation::Label;
    label.mac = MacOf(0);
    label.uid = "SBKU-CLONED-1";
    const ledger::Written w = opened.ledger->RecordIntent(label);
    ASSERT_TRUE(opened.ledger->RecordOutcome(w.id, {ledger::Result::Ok, "", ""}).ok());
  }
  ASSERT_EQ(SimControl("set 1 uid SBKU-CLONED-1"), "ok");
  const int before = Received(1);
  const CtlRun r = RunCtl({"set-uid", "--json", "--yes", "--pool", base_.string(), "--ledger", Ledger(), MacOf(1)});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto devices = Entries(r.out, "devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_NE(devices[0].at("detail").find("reports UID SBKU-CLONED-1, which the ledger has for " + MacOf(0)),
            std::string::npos)
      << devices[0].at("detail");
  EXPECT_EQ(Received(1), before);
  EXPECT_TRUE(fs::exists(base_ / "Encrypts" / "QZVN-a.bin")) << "the file stays in the pool";
}

// A shared ledger's server out of reach: said at once, and no UID is given from this
// PC's records alone unless the operator asked for that by name.
TEST_F(CtlLedger, AServerOutOfReachGivesNoUidUnlessTold) {
  PutUid("QZVN-a.bin", "uid-for-a");
  const std::string uri = "postgresql:///ledger?host=" + (base_ / "no-server").string();
  const int before = Received(0);
  const CtlRun held = RunCtl({"set-uid", "--json", "--yes", "--pool", base_.string(), "--ledger", uri, MacOf(0)});
  EXPECT_EQ(held.status, 1) << held.out << held.err;
  EXPECT_NE(held.err.find("the ledger's server cannot be reached"), std::string::npos) << held.err;
  EXPECT_LT(held.err.find("cannot be reached"), held.err.find("records wait")) << "said as the run begins";
  EXPECT_NE(held.out.find("the ledger's server cannot be reached, so where this UID went before cannot be told"),
            std::string::npos)
      << held.out;
  EXPECT_EQ(Received(0), before);
  EXPECT_TRUE(fs::exists(base_ / "Encrypts" / "QZVN-a.bin"));

  const CtlRun told = RunCtl(
      {"set-uid", "--json", "--yes", "--decide-without-server", "--pool", base_.string(), "--ledger", uri, MacOf(0)});
  EXPECT_EQ(told.status, 0) << told.out << told.err;
  EXPECT_EQ(Received(0) - before, 1);
}

// A factory's server with 40,000 records: --csv and --json give every one, written as
// they are read; a table shows the newest thousand and says how many more there are;
// a limit is what was asked. Reading from this PC makes no spool.
TEST_F(CtlLedger, AnExportOfAServerGivesEveryRow) {
  if (ledger_test::ServerHost().empty()) GTEST_SKIP() << "no test server: run through ctest";
  ledger_test::ServerDatabase database(ledger_test::ServerHost());
  {
    ledger::Opened opened = ledger::Open(database.uri(), {"bench-1", (base_ / "spool.sqlite").string(), 5000});
    ASSERT_TRUE(opened.ledger) << opened.error.message;
    ASSERT_TRUE(opened.ledger->Flush(std::chrono::seconds(30)));  // the schema is there
  }
  constexpr int kRecords = 40000;
  ledger_test::PgColumn(database.uri(),
                        "INSERT INTO ledger_intents SELECT md5(g::text), 1700000000000 + g, 'bench-' || g % 3,"
                        " CASE WHEN g % 2 = 0 THEN 'reboot' ELSE 'time-sync' END, '02:5b:20:00:00:01', '10.77.1.2',"
                        " 'V1', '', '', '', -1, '' FROM generate_series(1, " +
                            std::to_string(kRecords) + ") AS g");
  const std::vector<std::string> where = {"ledger", "--ledger", database.uri()};
  auto run = [&](std::vector<std::string> more) {
    std::vector<std::string> args = where;
    args.insert(args.end(), more.begin(), more.end());
    return RunCtl(args, "", std::chrono::seconds(120));
  };
  const CtlRun csv = run({"--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), kRecords + 1) << "a heading and every row";
  const CtlRun json = run({"--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(Entries(json.out).size(), std::size_t{kRecords});
  const CtlRun table = run({});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 1000 + 2) << "heading, rows, the rest's line";
  EXPECT_NE(table.out.find("... 39000 more"), std::string::npos) << table.out.substr(table.out.size() - 200);
  const CtlRun limited = run({"--csv", "--limit", "5", "--operation", "reboot"});
  EXPECT_EQ(std::count(limited.out.begin(), limited.out.end(), '\n'), 6);
  EXPECT_FALSE(fs::exists(OwnDataFolder() + "/ledger-spool.sqlite")) << "a read made a spool";
  EXPECT_FALSE(fs::exists(OwnDataFolder())) << "a read made the data folder";
}

// The pool is used up in the order of its files' names, whatever order the folder
// lists them in (as the manual says).
TEST_F(CtlLedger, PoolFilesGoOutInTheOrderOfTheirNames) {
  for (const char* name : {"QZVN-0003.bin", "QZVN-0001.bin", "QZVN-0004.bin", "QZVN-0002.bin"})
    PutUid(name, std::string("uid of ") + name);
  const CtlRun r = RunCtl({"set-uid", "--yes", "--jobs", "1", "--pool", base_.string(), "--ledger", Ledger(), MacOf(0),
                           MacOf(1), MacOf(2), MacOf(3)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (int i = 0; i < 4; ++i) {
    const auto given = Entries(RunCtl({"ledger", "--json", "--ledger", Ledger(), "--mac", MacOf(i)}).out);
    ASSERT_EQ(given.size(), 1u) << MacOf(i);
    EXPECT_EQ(given[0].at("uid_file"), "QZVN-000" + std::to_string(i + 1) + ".bin") << MacOf(i);
  }
}

}  // namespace

// The mount namespace is made before any thread starts (it cannot be made after).
int main(int argc, char** argv) {
  private_mounts::Enter();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
