// sorbeckctl and the ledger, as a process next to a simulated fleet (tools/netns-run):
// every change is on record, the three questions of a production line have answers, a
// ledger that cannot be used stops a batch before any device hears of it, and a batch
// killed at any moment leaves no device that heard of it unrecorded.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace fs = std::filesystem;

namespace {

std::string MacOf(int i) {
  char key[24];
  std::snprintf(key, sizeof key, "02:5b:20:00:00:%02x", i);
  return key;
}

int Received(int device) { return std::stoi(SimControl("cmd-received " + std::to_string(device)).substr(3)); }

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

// A ledger that cannot be used is said before any device hears of the batch.
TEST_F(CtlLedger, AnUnusableLedgerStopsTheBatchBeforeAnyDevice) {
  fs::create_directories(base_ / "elsewhere");
  fs::create_symlink(base_ / "elsewhere" / "real.sqlite", base_ / "link.sqlite");
  ASSERT_EQ(mkfifo((base_ / "fifo.sqlite").c_str(), 0600), 0);
  std::ofstream(base_ / "notes.sqlite") << "not a database at all, just notes";
  const int before = Received(0);
  for (const char* name : {"link.sqlite", "fifo.sqlite", "elsewhere", "notes.sqlite", "missing/ledger.sqlite"}) {
    const CtlRun r = RunCtl({"reboot", "--ledger", (base_ / name).string(), "10.77.1.1"}, "", std::chrono::seconds(30));
    EXPECT_EQ(r.status, 2) << name << "\n" << r.err;
    EXPECT_NE(r.err.find("--ledger"), std::string::npos) << name << "\n" << r.err;
    EXPECT_NE(r.err.find("nothing was sent"), std::string::npos) << name << "\n" << r.err;
  }
  EXPECT_EQ(Received(0), before);
  EXPECT_FALSE(fs::exists(base_ / "elsewhere" / "real.sqlite"));
}

// A batch killed at random moments: every device that heard a command has its intent,
// and no more outcomes are missing than exchanges were under way.
TEST_F(CtlLedger, KilledBatchLeavesNoDeviceThatHeardOfItUnrecorded) {
  const int devices = std::stoi(SimControl("count").substr(3));
  ASSERT_GE(devices, 50);
  ASSERT_EQ(SimControl("cmd-late-ms all 300"), "ok");
  ASSERT_EQ(SimControl("cmd-misbehave all late"), "ok");
  // Devices hear of nothing but these batches in this namespace.
  for (int i = 0; i < devices; ++i) ASSERT_EQ(Received(i), 0);
  std::mt19937 random(20916);
  constexpr int kJobs = 4;
  constexpr int kKills = 8;
  std::size_t missingOutcomesBefore = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    // Discovery takes its first 2 s; the batch then runs about 4 s.
    const auto after = std::chrono::milliseconds(2300 + random() % 3200);
    Background ctl({"reboot", "--all", "--jobs", std::to_string(kJobs), "--ledger", Ledger()});
    std::this_thread::sleep_for(after);
    ctl.Signal(SIGKILL);
    ASSERT_TRUE(ctl.Wait(std::chrono::seconds(5)));

    ledger::Opened opened = ledger::Open(Ledger(), {"check", "", 5000});
    ASSERT_TRUE(opened.ledger) << opened.error.message;  // opens cleanly after every kill
    ledger::HistoryFilter all;
    all.limit = SIZE_MAX;
    const auto answer = opened.ledger->History(all);
    ASSERT_FALSE(answer.error) << answer.error.message;
    std::map<std::string, int> intents;
    std::size_t missing = 0;
    for (const auto& e : answer.rows) {
      ++intents[e.intent.address];
      if (e.outcome.result == ledger::Result::Unknown) ++missing;
    }
    for (int i = 0; i < devices; ++i) {
      const int now = Received(i);
      EXPECT_GE(intents["10.77.1." + std::to_string(i + 1)], now) << "device " << i << " after kill " << kill;
    }
    int reached = 0;
    for (int i = 0; i < devices; ++i) reached += Received(i);
    std::printf("kill %d after %lld ms: %d commands received in all, %zu intents, %zu without outcome\n", kill,
                static_cast<long long>(after.count()), reached, answer.rows.size(), missing);
    EXPECT_LE(missing - missingOutcomesBefore, static_cast<std::size_t>(kJobs)) << "after kill " << kill;
    missingOutcomesBefore = missing;
  }
}

}  // namespace
