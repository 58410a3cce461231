// The upgrader against the simulator's upgrade side on loopback addresses (port 4321,
// so in a private network namespace of its own), with a real SQLite ledger.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "ledger/ledger.h"
#include "operations/package.h"
#include "operations/upgrader.h"
#include "sim/fleet.h"
#include "sim/upgrade_server.h"
#include "tests/operations/test_ledgers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDevices = 6;

std::string IpOf(std::size_t i) { return "127.0.7." + std::to_string(i + 1); }
std::string MacOf(std::size_t i) { return "02:00:00:00:07:0" + std::to_string(i + 1); }

bool OutsideTheMachinesNetwork() {
  char self[64] = {}, init[64] = {};
  if (readlink("/proc/self/ns/net", self, sizeof self - 1) <= 0) return false;
  return readlink("/proc/1/ns/net", init, sizeof init - 1) <= 0 || std::string(self) != init;
}

long Threads() {
  long n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class Upgrades : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<SimDevice> devices(kDevices);
    for (std::size_t i = 0; i < kDevices; ++i) {
      devices[i].mac = {0x02, 0, 0, 0, 0x07, static_cast<std::uint8_t>(i + 1)};
      devices[i].ip = IpOf(i);
      devices[i].firmware = "old";
    }
    fleet_ = new Fleet(devices);
    server_ = new UpgradeServer(*fleet_, upgrade::kUpgradePort);
    UpgradeBehaviour b;
    b.rebootMs = 0;
    server_->SetDefaultBehaviour(b);
    for (std::size_t i = 0; i < kDevices; ++i) added_ = server_->Add(i, IpOf(i)) && (i == 0 || added_);
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete fleet_;
  }
  void SetUp() override {
    if (!OutsideTheMachinesNetwork()) GTEST_FAIL() << "run this only through tools/netns-run";
    ASSERT_TRUE(added_);
    server_->Control("up-reset all");
    dir_ = fs::path(::testing::TempDir()) / ("ops-upgrader-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ledger::Opened opened = ledger::Open((dir_ / "ledger.sqlite").string(), {"bench-2", "", 5000});
    ASSERT_TRUE(opened.ledger) << opened.error.message;
    ledger_ = std::move(opened.ledger);
    package_ = (dir_ / "fw.bin").string();
    std::string bytes(20 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    const std::string version = "OPS-FW-1";
    std::copy(version.begin(), version.end(), bytes.begin() + 4);
    std::fill(bytes.begin() + 4 + static_cast<long>(version.size()), bytes.begin() + 36, '\0');
    std::ofstream(package_, std::ios::binary) << bytes;
    content_ = bytes;
  }
  void TearDown() override {
    server_->Control("up-reset all");
    ledger_.reset();
    fs::remove_all(dir_);
  }
  static ops::UpgradeSettings Quick() {
    ops::UpgradeSettings s;
    s.timeouts.connect = 1000ms;
    s.timeouts.reply = 2000ms;
    s.timeouts.endReply = 2000ms;
    s.timeouts.idleWake = 50ms;
    s.timeouts.shutdownAbort = 300ms;
    return s;
  }
  ops::UpgradeBatch Batch(std::size_t count, ledger::Ledger* ledger) {
    ops::UpgradeBatch b;
    b.package = package_;
    b.ledger = ledger;
    for (std::size_t i = 0; i < count; ++i) b.targets.push_back({MacOf(i), {MacOf(i), IpOf(i), "old"}});
    return b;
  }
  std::vector<ledger::Entry> History(std::size_t device) {
    ledger::HistoryFilter f;
    f.mac = MacOf(device);
    return ledger_->History(f).rows;
  }

  static Fleet* fleet_;
  static UpgradeServer* server_;
  static bool added_;
  fs::path dir_;
  std::unique_ptr<ledger::Ledger> ledger_;
  std::string package_;
  std::string content_;
};

Fleet* Upgrades::fleet_ = nullptr;
UpgradeServer* Upgrades::server_ = nullptr;
bool Upgrades::added_ = false;

// A ledger that takes 150 ms a write keeps no caller waiting: Start, Progress and
// Unfinished return at once while the upgrader writes. Each intent is written before
// the device's first byte, each outcome after its end.
TEST_F(Upgrades, EveryCallReturnsAtOnceAndEachTransferIsOnRecordAroundIt) {
  // What each device had received when its intent was written.
  std::mutex m;
  std::vector<std::uint64_t> atIntent;
  SlowLedger slow(*ledger_, 150ms, [&](const ledger::Intent& intent) {
    for (std::size_t i = 0; i < kDevices; ++i)
      if (IpOf(i) == intent.address) {
        std::lock_guard<std::mutex> lock(m);
        atIntent.push_back(server_->Stats(i).connections);
      }
  });
  ops::Upgrader upgrader(Quick());
  std::vector<ops::UpgradeOutcome> told(3);
  ops::UpgradeBatch batch = Batch(3, &slow);
  batch.ended = [&](std::size_t i, const ops::UpgradeOutcome& o) {
    std::lock_guard<std::mutex> lock(m);
    told[i] = o;
  };
  std::vector<std::uint64_t> before;
  for (std::size_t i = 0; i < 3; ++i) before.push_back(server_->Stats(i).connections);
  auto longest = Clock::duration::zero();
  auto timed = [&](auto&& call) {
    const auto t = Clock::now();
    call();
    longest = std::max(longest, Clock::now() - t);
  };
  timed([&] { upgrader.Start(std::move(batch)); });
  const auto deadline = Clock::now() + 10s;
  std::size_t unfinished = 1;
  while (unfinished > 0 && Clock::now() < deadline) {
    timed([&] { unfinished = upgrader.Unfinished(); });
    for (std::size_t i = 0; i < 3; ++i) timed([&] { upgrader.Progress(MacOf(i)); });
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(unfinished, 0u);
  EXPECT_LT(longest, 50ms);
  upgrader.Stop();  // the last outcomes are on record when it returns
  ASSERT_EQ(atIntent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(atIntent[i], before[i]) << "device " << i << " was reached before its intent";
    EXPECT_EQ(told[i].end, ops::UpgradeEnd::Transferred);
    EXPECT_TRUE(told[i].Completed());
    EXPECT_EQ(told[i].progress.version, "OPS-FW-1");
    const auto rows = History(i);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, told[i].intentId);
    EXPECT_EQ(rows[0].intent.operation, ops::Operation::Upgrade);
    EXPECT_EQ(rows[0].intent.packageName, "fw.bin");
    EXPECT_EQ(rows[0].intent.packageSize, static_cast<std::int64_t>(content_.size()));
    EXPECT_EQ(rows[0].intent.packageSha256, ledger::Sha256Hex(content_));
    EXPECT_EQ(rows[0].outcome.result, ledger::Result::Ok);
    EXPECT_EQ(server_->Stats(i).completed, 1u);
  }
}

// sorbeckctl's limit and the window's pacing: never more transfers under way than the
// jobs allow, and new threads no closer than the pacing.
TEST_F(Upgrades, JobsBoundTheTransfersUnderWayAndPacingSpreadsTheirStarts) {
  server_->Control("up-stall all 30 data");
  struct Case {
    unsigned jobs;
    std::chrono::milliseconds pacing;
  };
  for (const Case c : {Case{2, 0ms}, Case{0, 150ms}}) {
    ops::UpgradeSettings s = Quick();
    s.jobs = c.jobs;
    s.startPacing = c.pacing;
    ops::Upgrader upgrader(s);
    upgrader.Start(Batch(kDevices, nullptr));
    std::size_t most = 0;
    std::vector<Clock::time_point> seen(kDevices);
    const auto start = Clock::now();
    while (upgrader.Tally().ended < kDevices && Clock::now() < start + 20s) {
      std::size_t running = 0;
      for (std::size_t i = 0; i < kDevices; ++i) {
        const auto p = upgrader.Progress(MacOf(i));
        if (p && seen[i] == Clock::time_point{}) seen[i] = Clock::now();
        running += p && p->state == UploadState::Running;
      }
      most = std::max(most, running);
      std::this_thread::sleep_for(5ms);
    }
    const ops::UpgradeTally tally = upgrader.Tally();
    EXPECT_EQ(tally.ended, kDevices);
    EXPECT_EQ(tally.failed, 0u);
    if (c.jobs > 0) {
      EXPECT_LE(most, c.jobs);
    }
    if (c.pacing > 0ms) {
      EXPECT_GE(seen.back() - seen.front(), (kDevices - 1) * c.pacing - 20ms);
      EXPECT_GT(most, 1u);  // paced, not one after the other
    }
  }
}

// The cancel flag (sorbeckctl's signal) ends the transfers under way with their abort
// and leaves the rest unbegun: on record as cancelled, or never recorded at all.
TEST_F(Upgrades, TheCancelFlagEndsWhatRunsAndBeginsNothingMore) {
  server_->Control("up-stall all 200 data");
  std::atomic<bool> cancel{false};
  ops::UpgradeSettings s = Quick();
  s.jobs = 2;
  s.cancel = &cancel;
  std::vector<std::uint64_t> aborted, frames;
  for (std::size_t i = 0; i < 4; ++i) {
    aborted.push_back(server_->Stats(i).aborted);
    frames.push_back(server_->Stats(i).frames);
  }
  std::thread flag([&] {
    // Once both of the first two are sending data.
    for (int i = 0; i < 500 && (server_->Stats(0).frames < frames[0] + 2 || server_->Stats(1).frames < frames[1] + 2);
         ++i)
      std::this_thread::sleep_for(10ms);
    cancel = true;
  });
  const auto start = Clock::now();
  Clock::time_point flagged;
  const auto outcomes = ops::RunUpgrades(s, Batch(4, ledger_.get()), [&](const ops::UpgradeTally&) {
    if (cancel && flagged == Clock::time_point{}) flagged = Clock::now();
  });
  flag.join();
  EXPECT_LT(Clock::now() - start, 8s);
  EXPECT_LT(Clock::now() - flagged, 1s) << "the flag took too long to end the batch";
  ASSERT_EQ(outcomes.size(), 4u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(outcomes[i].end, ops::UpgradeEnd::Transferred);
    EXPECT_EQ(outcomes[i].progress.state, UploadState::Cancelled);
    EXPECT_EQ(server_->Stats(i).aborted, aborted[i] + 1);
    const auto rows = History(i);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome.result, ledger::Result::Cancelled);
  }
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(outcomes[i].end, ops::UpgradeEnd::NotBegun);
    EXPECT_TRUE(History(i).empty());
    EXPECT_EQ(server_->Stats(i).aborted, aborted[i]);
  }
}

// A second transfer for a device under way replaces the first (the window's second
// start): the first ends cancelled on record, the second begins from 0 and completes.
TEST_F(Upgrades, ANewTransferForTheSameDeviceReplacesTheOneUnderWay) {
  server_->Control("up-stall 0 40 data");
  ops::Upgrader upgrader(Quick());
  std::mutex m;
  std::vector<ops::UpgradeOutcome> told;
  auto note = [&](std::size_t, const ops::UpgradeOutcome& o) {
    std::lock_guard<std::mutex> lock(m);
    told.push_back(o);
  };
  const std::uint64_t connections = server_->Stats(0).connections;
  const std::uint64_t frames = server_->Stats(0).frames;
  ops::UpgradeBatch first = Batch(1, ledger_.get());
  first.ended = note;
  upgrader.Start(std::move(first));
  // The start and four data requests: well under way.
  for (int i = 0; i < 300 && server_->Stats(0).frames < frames + 5; ++i) std::this_thread::sleep_for(10ms);
  ops::UpgradeBatch second = Batch(1, ledger_.get());
  second.ended = note;
  upgrader.Start(std::move(second));
  server_->Control("up-stall all 0");
  for (int i = 0; i < 500 && upgrader.Tally().ended < 2; ++i) std::this_thread::sleep_for(10ms);
  upgrader.Stop();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].progress.state, UploadState::Cancelled);
  EXPECT_TRUE(told[1].Completed());
  EXPECT_NE(told[0].intentId, told[1].intentId);
  EXPECT_EQ(server_->Stats(0).connections, connections + 2);
  EXPECT_EQ(server_->Stats(0).received, content_.size());
  const auto rows = History(0);  // newest first
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].outcome.result, ledger::Result::Ok);
  EXPECT_EQ(rows[1].outcome.result, ledger::Result::Cancelled);
}

// A transfer that cannot go on record is not made: the device hears nothing.
TEST_F(Upgrades, ATransferThatCannotBeRecordedIsNotMade) {
  RefusingLedger full;
  const std::uint64_t connections = server_->Stats(0).connections;
  const auto outcomes = ops::RunUpgrades(Quick(), Batch(1, &full));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].end, ops::UpgradeEnd::NotRecorded);
  EXPECT_EQ(outcomes[0].ledgerError, "disk full");
  EXPECT_EQ(server_->Stats(0).connections, connections);
}

// A station serves device after device on one upgrader, its package read once: it
// keeps no thread for the devices it has done.
TEST_F(Upgrades, AStationKeepsNoThreadPerDeviceServed) {
  ops::UpgradeSettings s = Quick();
  s.retireThreads = true;
  ops::Upgrader station(s);
  const ops::PackageRecord described = ops::ReadPackage(package_)->Record();
  EXPECT_EQ(described.sha256, ledger::Sha256Hex(content_));
  long threads = 0;
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < kDevices; ++i) {
      std::promise<ops::UpgradeOutcome> done;
      ops::UpgradeBatch one;
      one.package = package_;
      one.ledger = ledger_.get();
      one.described = described;
      // A new key each round, as new devices come to the station.
      one.targets = {{MacOf(i) + "/" + std::to_string(round), {MacOf(i), IpOf(i), "old"}}};
      one.ended = [&done](std::size_t, const ops::UpgradeOutcome& o) { done.set_value(o); };
      station.Start(std::move(one));
      auto told = done.get_future();
      ASSERT_EQ(told.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(told.get().Completed());
      EXPECT_FALSE(station.Progress(MacOf(i) + "/" + std::to_string(round)).has_value());
    }
    if (round == 0) threads = Threads();
  }
  EXPECT_LE(Threads(), threads) << "threads grow with the devices served";
  EXPECT_EQ(History(0).size(), 3u);
}

// Stop ends a digest under way (a package of nearly 4 GiB takes seconds to read)
// without waiting for it; the batch's devices were never begun.
TEST_F(Upgrades, StopDoesNotWaitForTheDigestOfALargePackage) {
  const std::string big = (dir_ / "big.bin").string();
  { std::ofstream(big, std::ios::binary) << content_; }
  fs::resize_file(big, (std::uint64_t(1) << 32) - 1);  // sparse
  ops::Upgrader upgrader(Quick());
  std::promise<ops::UpgradeOutcome> done;
  ops::UpgradeBatch batch = Batch(1, ledger_.get());
  batch.package = big;
  batch.ended = [&done](std::size_t, const ops::UpgradeOutcome& o) { done.set_value(o); };
  const std::uint64_t connections = server_->Stats(0).connections;
  upgrader.Start(std::move(batch));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(upgrader.Unfinished(), 1u);
  const auto t = Clock::now();
  upgrader.Stop();
  EXPECT_LT(Clock::now() - t, 500ms);
  EXPECT_EQ(done.get_future().get().end, ops::UpgradeEnd::NotBegun);
  EXPECT_TRUE(History(0).empty());
  EXPECT_EQ(server_->Stats(0).connections, connections);
}

}  // namespace
