// Changes made through the operations layer go on record around their exchanges, with a
// real SQLite ledger and the simulator's command side as the device (on port 80 of
// loopback addresses, so run in a private network namespace).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ledger/ledger.h"
#include "operations/device_operations.h"
#include "sim/command_server.h"
#include "tests/command/short_timeouts.h"
#include "tests/devicelist/pool_files.h"

namespace fs = std::filesystem;

namespace {

// Not the machine's own network (where /proc/1 cannot be read, netns-run checked it).
bool OutsideTheMachinesNetwork() {
  char self[64] = {}, init[64] = {};
  if (readlink("/proc/self/ns/net", self, sizeof self - 1) <= 0) return false;
  return readlink("/proc/1/ns/net", init, sizeof init - 1) <= 0 || std::string(self) != init;
}

// A ledger that cannot write: a full disk halfway through a batch.
class RefusingLedger : public ledger::Ledger {
 public:
  ledger::Written RecordIntent(const ledger::Intent&) override { return {"", {ledger::ErrorKind::Full, "disk full"}}; }
  ledger::Written RecordOutcome(const std::string&, const ledger::Outcome&) override {
    return {"", {ledger::ErrorKind::Full, "disk full"}};
  }
  ledger::Answer<ledger::Entry> History(const ledger::HistoryFilter&) override { return {}; }
  ledger::Answer<ledger::DeviceFirmware> FirmwareBelow(const std::string&) override { return {}; }
  ledger::Answer<ledger::Entry> UnconfirmedUids() override { return {}; }
  ledger::State CurrentState() const override { return {}; }
  bool Flush(std::chrono::milliseconds) override { return true; }
  std::string Describe() const override { return "refusing"; }
};

class Recording : public ShortTimeouts {
 protected:
  void SetUp() override {
    ShortTimeouts::SetUp();
    if (!OutsideTheMachinesNetwork()) GTEST_FAIL() << "run this only through tools/netns-run";
    dir_ = fs::path(::testing::TempDir()) / ("ops-recording-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ledger::Opened opened = ledger::Open((dir_ / "ledger.sqlite").string(), {"bench-1", "", 5000});
    ASSERT_TRUE(opened.ledger) << opened.error.message;
    ledger_ = std::move(opened.ledger);
  }
  void TearDown() override {
    ledger_.reset();
    fs::remove_all(dir_);
    ShortTimeouts::TearDown();
  }
  std::vector<ledger::Entry> History(const std::string& mac) {
    ledger::HistoryFilter f;
    f.mac = mac;
    return ledger_->History(f).rows;
  }
  fs::path dir_;
  std::unique_ptr<ledger::Ledger> ledger_;
};

TEST_F(Recording, EveryChangeHasItsIntentAndOutcomeReadsDoNot) {
  CommandServer ok("127.0.6.1", 80), refusing("127.0.6.2", 80);
  ASSERT_EQ(ok.Start(), 0);
  ASSERT_EQ(refusing.Start(), 0);
  refusing.SetMisbehaviour(Misbehaviour::Refuse);
  const ops::Device a{"02:00:00:00:06:01", "127.0.6.1", "V1.0"};
  const ops::Device b{"02:00:00:00:06:02", "127.0.6.2", "V1.1"};
  const ops::Device gone{"02:00:00:00:06:03", "127.0.6.3", ""};  // nothing listens there

  const struct {
    ops::Operation op;
    ops::Device device;
    ledger::Operation recorded;
    ledger::Result result;
    const char* cause;
  } cases[] = {
      {ops::Operation::Reboot, a, ledger::Operation::Reboot, ledger::Result::Ok, ""},
      {ops::Operation::SyncTime, b, ledger::Operation::TimeSync, ledger::Result::Refused, "refused"},
      {ops::Operation::Restore, gone, ledger::Operation::Restore, ledger::Result::Failed, "connection refused"},
      {ops::Operation::Sound, a, ledger::Operation::SoundTest, ledger::Result::Ok, ""},
  };
  for (const auto& c : cases) {
    const ops::Outcome o = ops::Run(c.op, {}, c.device, {nullptr, ledger_.get()});
    EXPECT_TRUE(o.ledgerError.empty()) << o.ledgerError;
    const auto rows = History(c.device.mac);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].intent.operation, c.recorded);
    EXPECT_EQ(rows[0].intent.address, c.device.ip);
    EXPECT_EQ(rows[0].intent.firmwareBefore, c.device.firmware);
    EXPECT_EQ(rows[0].station, "bench-1");
    EXPECT_EQ(rows[0].outcome.result, c.result) << ledger::OperationText(c.recorded);
    EXPECT_EQ(rows[0].outcome.cause, c.cause);
  }
  // Reads change nothing and go on no record.
  for (ops::Operation read : {ops::Operation::SdCard, ops::Operation::Wifi, ops::Operation::Ptz})
    ops::Run(read, {}, b, {nullptr, ledger_.get()});
  EXPECT_EQ(History(b.mac).size(), 1u);
  EXPECT_EQ(History(a.mac).size(), 2u);
}

// The UID's file and digest go on record, never its bytes; the device has them.
TEST_F(Recording, AUidIsRecordedByItsFileAndDigest) {
  CommandServer device("127.0.6.4", 80);
  ASSERT_EQ(device.Start(), 0);
  fs::create_directories(dir_ / "Encrypts");
  fs::create_directories(dir_ / "UsedEncrypts");
  const std::string secret = "QZVN-SECRET-123456";
  std::ofstream(dir_ / "Encrypts" / "QZVN-7.bin", std::ios::binary) << secret;
  SettlePoolFile(dir_ / "Encrypts" / "QZVN-7.bin");
  const UidTakeResult taken = TakeUidFromPool(dir_.string(), {});
  ASSERT_EQ(taken.status, UidTakeStatus::Taken);
  const ops::Device d{"02:00:00:00:06:04", "127.0.6.4", ""};
  EXPECT_TRUE(ops::Run(ops::Operation::SetUid, ops::UidParams(taken), d, {nullptr, ledger_.get()}).ok);
  const auto rows = History(d.mac);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].intent.uidFile, "QZVN-7.bin");
  EXPECT_EQ(rows[0].intent.uidSha256, ledger::Sha256Hex(secret));
  EXPECT_EQ(rows[0].outcome.result, ledger::Result::Ok);
  std::ifstream file(dir_ / "ledger.sqlite", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(bytes.find(secret), std::string::npos);
  ASSERT_EQ(device.Received().size(), 1u);
}

// A change that cannot go on record is not made: the device hears nothing.
TEST_F(Recording, AChangeThatCannotBeRecordedIsNotMade) {
  CommandServer device("127.0.6.5", 80);
  ASSERT_EQ(device.Start(), 0);
  RefusingLedger full;
  const ops::Outcome o = ops::Run(ops::Operation::Reboot, {}, {"02:00:00:00:06:05", "127.0.6.5", ""}, {nullptr, &full});
  EXPECT_TRUE(o.notRecorded);
  EXPECT_EQ(o.ledgerError, "disk full");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.requests, 0u);
  EXPECT_TRUE(device.Received().empty());
}

}  // namespace
