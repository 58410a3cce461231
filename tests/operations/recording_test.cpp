// Changes made through the operations layer go on record around their exchanges, with a
// real SQLite ledger and the simulator's command side as the device (on port 80 of
// loopback addresses, so run in a private network namespace). A full disk is a small
// tmpfs in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ledger/ledger.h"
#include "operations/device_operations.h"
#include "sim/command_server.h"
#include "tests/command/short_timeouts.h"
#include "tests/devicelist/pool_files.h"
#include "tests/ledger/private_mounts.h"
#include "tests/operations/test_ledgers.h"

namespace fs = std::filesystem;

namespace {

// Not the machine's own network (where /proc/1 cannot be read, netns-run checked it).
bool OutsideTheMachinesNetwork() {
  char self[64] = {}, init[64] = {};
  if (readlink("/proc/self/ns/net", self, sizeof self - 1) <= 0) return false;
  return readlink("/proc/1/ns/net", init, sizeof init - 1) <= 0 || std::string(self) != init;
}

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
    std::size_t exchanges;  // what the device hears: one record however many there are
  } cases[] = {
      {ops::Operation::Reboot, a, ops::Operation::Reboot, ledger::Result::Ok, "", 1},
      {ops::Operation::SyncTime, b, ops::Operation::SyncTime, ledger::Result::Refused, "refused", 1},
      {ops::Operation::Restore, gone, ops::Operation::Restore, ledger::Result::Failed, "connection refused", 0},
      {ops::Operation::Sound, a, ops::Operation::Sound, ledger::Result::Ok, "", 0},
      {ops::Operation::Encode, a, ops::Operation::Encode, ledger::Result::Ok, "", 2},
      {ops::Operation::Encode, b, ops::Operation::Encode, ledger::Result::Refused, "refused", 2},
      {ops::Operation::Osd, a, ops::Operation::Osd, ledger::Result::Ok, "", 1},
      {ops::Operation::Osd, b, ops::Operation::Osd, ledger::Result::Refused, "refused", 1},
  };
  for (const auto& c : cases) {
    CommandServer* heard = c.device.ip == a.ip ? &ok : c.device.ip == b.ip ? &refusing : nullptr;
    const std::size_t rowsBefore = History(c.device.mac).size();
    const std::size_t heardBefore = heard ? heard->Received().size() : 0;
    const ops::Outcome o = ops::Run(c.op, {}, c.device, {nullptr, ledger_.get()});
    EXPECT_TRUE(o.ledgerError.empty()) << o.ledgerError;
    const auto rows = History(c.device.mac);
    ASSERT_EQ(rows.size(), rowsBefore + 1) << ledger::OperationText(c.recorded);
    // The sound clip comes in pieces, as many as it has (not counted here).
    if (heard && c.exchanges > 0) {
      EXPECT_EQ(heard->Received().size() - heardBefore, c.exchanges) << ledger::OperationText(c.recorded);
      EXPECT_EQ(o.requests, c.exchanges) << ledger::OperationText(c.recorded);
    }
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
  EXPECT_EQ(History(b.mac).size(), 3u);
  EXPECT_EQ(History(a.mac).size(), 4u);
}

// The encoding's two exchanges are one change: one intent before the first, one
// outcome after the second, judged over both.
TEST_F(Recording, TheEncodingsTwoExchangesHaveOneOutcome) {
  CommandServer device("127.0.6.6", 80);
  ASSERT_EQ(device.Start(), 0);
  device.SetLateDelay(std::chrono::milliseconds(300));
  device.SetMisbehaviour(Misbehaviour::Late);
  const ops::Device d{"02:00:00:00:06:06", "127.0.6.6", "V2.0"};
  ops::Outcome o;
  std::thread run([&] { o = ops::Run(ops::Operation::Encode, {}, d, {nullptr, ledger_.get()}); });
  // The first is on its way: its intent is there already, with no outcome yet.
  for (int i = 0; i < 2000 && device.Received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto during = History(d.mac);
  // The second exchange finds the device gone mid-reply.
  device.SetMisbehaviour(Misbehaviour::CloseEarly);
  run.join();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].intent.operation, ops::Operation::Encode);
  EXPECT_EQ(during[0].outcome.result, ledger::Result::Unknown);
  ASSERT_EQ(device.Received().size(), 2u);
  EXPECT_EQ(o.requests, 2u);
  EXPECT_EQ(o.answered, 1u);
  const auto rows = History(d.mac);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, during[0].id);
  EXPECT_EQ(rows[0].outcome.result, ledger::Result::Failed);
  EXPECT_EQ(rows[0].outcome.cause.rfind("answered 1 of 2 requests (", 0), 0u) << rows[0].outcome.cause;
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

// A disk that fills up halfway through a batch: what was recorded stays; a change
// whose intent cannot be written is not made, and one whose outcome cannot be written
// was made and says so (the ledger then shows its outcome as unknown).
TEST_F(Recording, AFullDiskStopsChangesBeforeTheDeviceHearsOfThem) {
  ASSERT_TRUE(private_mounts::Entered()) << private_mounts::Enter();
  const private_mounts::Tmpfs tmpfs((dir_ / "disk").string(), "1m");
  ASSERT_EQ(tmpfs.Error(), "");
  const std::string& disk = tmpfs.Where();
  ledger::Opened opened = ledger::Open(disk + "/ledger.sqlite", {"bench-1", "", 5000});
  ASSERT_TRUE(opened.ledger) << opened.error.message;
  ledger::Ledger& full = *opened.ledger;
  CommandServer device("127.0.6.5", 80);
  ASSERT_EQ(device.Start(), 0);
  const ops::Device d{"02:00:00:00:06:05", "127.0.6.5", "V1.0"};
  EXPECT_TRUE(ops::Run(ops::Operation::Reboot, {}, d, {nullptr, &full}).ok);

  // The outcome's write finds the disk full: the device did it all the same.
  device.SetLateDelay(std::chrono::milliseconds(300));
  device.SetMisbehaviour(Misbehaviour::Late);
  ops::Outcome late;
  std::thread run([&] { late = ops::Run(ops::Operation::Reboot, {}, d, {nullptr, &full}); });
  for (int i = 0; i < 2000 && device.Received().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(private_mounts::FillUp(disk + "/filler"));
  run.join();
  EXPECT_TRUE(late.ok);
  EXPECT_FALSE(late.notRecorded);
  EXPECT_NE(late.ledgerError.find("full"), std::string::npos) << late.ledgerError;

  // Then nothing more is sent.
  device.SetMisbehaviour(Misbehaviour::None);
  const ops::Outcome o = ops::Run(ops::Operation::Reboot, {}, d, {nullptr, &full});
  EXPECT_TRUE(o.notRecorded);
  EXPECT_NE(o.ledgerError.find("full"), std::string::npos) << o.ledgerError;
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.requests, 0u);
  EXPECT_EQ(device.Received().size(), 2u);

  opened.ledger.reset();
  fs::remove(disk + "/filler");
  ledger::Opened again = ledger::Open(disk + "/ledger.sqlite", {"bench-1", "", 5000});
  ASSERT_TRUE(again.ledger) << again.error.message;
  ledger::HistoryFilter all;
  const auto rows = again.ledger->History(all).rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].outcome.result, ledger::Result::Unknown);
  EXPECT_EQ(rows[1].outcome.result, ledger::Result::Ok);
}

// A UID file is on record before it leaves the pool: had the program died after the
// move, the file would be listed as unconfirmed. The change then writes its outcome to
// that same record.
TEST_F(Recording, AUidIsOnRecordBeforeItsFileLeavesThePool) {
  CommandServer device("127.0.6.9", 80);
  ASSERT_EQ(device.Start(), 0);
  fs::create_directories(dir_ / "Encrypts");
  fs::create_directories(dir_ / "UsedEncrypts");
  std::ofstream(dir_ / "Encrypts" / "QZVN-8.bin", std::ios::binary) << "QZVN-SECRET-8";
  SettlePoolFile(dir_ / "Encrypts" / "QZVN-8.bin");
  bool inThePool = false;
  SlowLedger watched(*ledger_, std::chrono::milliseconds(0), [&](const ledger::Intent& intent) {
    inThePool = fs::exists(dir_ / "Encrypts" / intent.uidFile) && !fs::exists(dir_ / "UsedEncrypts" / intent.uidFile);
  });
  const ops::Device d{"02:00:00:00:06:09", "127.0.6.9", "V2"};
  const ops::UidTake take = ops::TakeUid(
      dir_.string(), {}, [&] { return d; }, &watched);
  ASSERT_EQ(take.taken.status, UidTakeStatus::Taken);
  EXPECT_TRUE(inThePool);
  EXPECT_TRUE(fs::exists(dir_ / "UsedEncrypts" / "QZVN-8.bin"));
  const auto unconfirmed = ledger_->UnconfirmedUids().rows;
  ASSERT_EQ(unconfirmed.size(), 1u);
  EXPECT_EQ(unconfirmed[0].id, take.intentId);
  EXPECT_EQ(unconfirmed[0].intent.uidSha256, ledger::Sha256Hex("QZVN-SECRET-8"));

  EXPECT_TRUE(ops::Run(ops::Operation::SetUid, ops::UidParams(take), d, {nullptr, ledger_.get()}).ok);
  const auto rows = History(d.mac);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, take.intentId);
  EXPECT_EQ(rows[0].outcome.result, ledger::Result::Ok);
  EXPECT_TRUE(ledger_->UnconfirmedUids().rows.empty());
  EXPECT_EQ(device.Received().size(), 1u);
}

// A file that cannot leave the pool after its intent is on record as not sent.
TEST_F(Recording, AUidThatCannotLeaveThePoolIsOnRecordAsNotSent) {
  fs::create_directories(dir_ / "Encrypts");
  fs::create_directories(dir_ / "UsedEncrypts");
  std::ofstream(dir_ / "Encrypts" / "QZVN-9.bin", std::ios::binary) << "new";
  std::ofstream(dir_ / "UsedEncrypts" / "QZVN-9.bin", std::ios::binary) << "old";
  SettlePoolFile(dir_ / "Encrypts" / "QZVN-9.bin");
  const ops::Device d{"02:00:00:00:06:07", "127.0.6.7", ""};
  const ops::UidTake take = ops::TakeUid(
      dir_.string(), {}, [&] { return d; }, ledger_.get());
  EXPECT_EQ(take.taken.status, UidTakeStatus::MoveFailed);
  const auto rows = History(d.mac);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].intent.uidFile, "QZVN-9.bin");
  EXPECT_EQ(rows[0].outcome.result, ledger::Result::Failed);
  EXPECT_EQ(rows[0].outcome.cause, "not sent: the file could not be moved to UsedEncrypts");
  EXPECT_TRUE(fs::exists(dir_ / "Encrypts" / "QZVN-9.bin"));
}

// A ledger on a full file system cannot take the intent: the file stays in the pool,
// where the next try finds it, and nothing goes to the device.
TEST_F(Recording, AUidWhoseIntentCannotBeWrittenStaysInThePool) {
  ASSERT_TRUE(private_mounts::Entered()) << private_mounts::Enter();
  const private_mounts::Tmpfs tmpfs((dir_ / "uid-disk").string(), "1m");
  ASSERT_EQ(tmpfs.Error(), "");
  ledger::Opened opened = ledger::Open(tmpfs.Where() + "/ledger.sqlite", {"bench-1", "", 5000});
  ASSERT_TRUE(opened.ledger) << opened.error.message;
  ASSERT_TRUE(private_mounts::FillUp(tmpfs.Where() + "/filler"));
  fs::create_directories(dir_ / "Encrypts");
  fs::create_directories(dir_ / "UsedEncrypts");
  std::ofstream(dir_ / "Encrypts" / "QZVN-10.bin", std::ios::binary) << "QZVN-SECRET-10";
  SettlePoolFile(dir_ / "Encrypts" / "QZVN-10.bin");
  const ops::Device d{"02:00:00:00:06:08", "127.0.6.8", ""};
  const ops::UidTake take = ops::TakeUid(
      dir_.string(), {}, [&] { return d; }, opened.ledger.get());
  EXPECT_EQ(take.taken.status, UidTakeStatus::NotRecorded);
  EXPECT_NE(take.ledgerError.find("full"), std::string::npos) << take.ledgerError;
  EXPECT_TRUE(take.intentId.empty());
  EXPECT_TRUE(take.taken.content.empty());
  EXPECT_TRUE(fs::exists(dir_ / "Encrypts" / "QZVN-10.bin"));
  EXPECT_TRUE(fs::is_empty(dir_ / "UsedEncrypts"));
}

}  // namespace

// The mount namespace is made before any thread starts (it cannot be made after).
int main(int argc, char** argv) {
  private_mounts::Enter();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
