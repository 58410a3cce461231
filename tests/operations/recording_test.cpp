// Changes made through the operations layer go on record around their exchanges, with a
// real SQLite ledger and the simulator's command side as the device (on port 80 of
// loopback addresses, so run in a private network namespace).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ledger/ledger.h"
#include "operations/device_operations.h"
#include "sim/command_server.h"
#include "tests/command/short_timeouts.h"
#include "tests/devicelist/pool_files.h"
#include "tests/operations/test_ledgers.h"

namespace fs = std::filesystem;

namespace {

// Not the machine's own network (where /proc/1 cannot be read, netns-run checked it).
bool OutsideTheMachinesNetwork() {
  char self[64] = {}, init[64] = {};
  if (readlink("/proc/self/ns/net", self, sizeof self - 1) <= 0) return false;
  return readlink("/proc/1/ns/net", init, sizeof init - 1) <= 0 || std::string(self) != init;
}

// Runs `body` in a child with a mount namespace of its own (and a user namespace when
// not root), so what it mounts never reaches the machine. The child's word: empty on
// success, "skip: ..." when no such namespace can be made here.
std::string InPrivateMounts(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string word;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNS | (uid ? CLONE_NEWUSER : 0)) != 0) {
      word = std::string("skip: no private mount namespace: ") + std::strerror(errno);
    } else {
      if (uid) {
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
      }
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        word = std::string("skip: mounts not private: ") + std::strerror(errno);
      else word = body();
    }
    const ssize_t ignored = write(fds[1], word.data(), word.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string word;
  char buffer[1024];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) word.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child died: " + word;
  return word;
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

// A UID file is on record before it leaves the pool: had the program died after the
// move, the file would be listed as unconfirmed. The change then writes its outcome to
// that same record.
TEST_F(Recording, AUidIsOnRecordBeforeItsFileLeavesThePool) {
  CommandServer device("127.0.6.6", 80);
  ASSERT_EQ(device.Start(), 0);
  fs::create_directories(dir_ / "Encrypts");
  fs::create_directories(dir_ / "UsedEncrypts");
  std::ofstream(dir_ / "Encrypts" / "QZVN-8.bin", std::ios::binary) << "QZVN-SECRET-8";
  SettlePoolFile(dir_ / "Encrypts" / "QZVN-8.bin");
  bool inThePool = false;
  SlowLedger watched(*ledger_, std::chrono::milliseconds(0), [&](const ledger::Intent& intent) {
    inThePool = fs::exists(dir_ / "Encrypts" / intent.uidFile) && !fs::exists(dir_ / "UsedEncrypts" / intent.uidFile);
  });
  const ops::Device d{"02:00:00:00:06:06", "127.0.6.6", "V2"};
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
  const fs::path pool = dir_ / "pool";
  fs::create_directories(pool / "Encrypts");
  fs::create_directories(pool / "UsedEncrypts");
  std::ofstream(pool / "Encrypts" / "QZVN-10.bin", std::ios::binary) << "QZVN-SECRET-10";
  SettlePoolFile(pool / "Encrypts" / "QZVN-10.bin");
  const std::string word = InPrivateMounts([&]() -> std::string {
    const fs::path mnt = dir_ / "mnt";
    fs::create_directories(mnt);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
      return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
    ledger::Opened opened = ledger::Open((mnt / "ledger.sqlite").string(), {"bench-1", "", 5000});
    if (!opened.ledger) return "open: " + opened.error.message;
    {
      std::ofstream filler(mnt / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    const ops::Device d{"02:00:00:00:06:08", "127.0.6.8", ""};
    const ops::UidTake take = ops::TakeUid(
        pool.string(), {}, [&] { return d; }, opened.ledger.get());
    if (take.taken.status != UidTakeStatus::NotRecorded)
      return "status " + std::to_string(static_cast<int>(take.taken.status)) + ", " + take.ledgerError;
    if (take.ledgerError.empty()) return "no reason given";
    if (!take.intentId.empty() || !take.taken.content.empty()) return "something handed out";
    if (!fs::exists(pool / "Encrypts" / "QZVN-10.bin") || !fs::is_empty(pool / "UsedEncrypts"))
      return "the file left the pool";
    return "";
  });
  if (word.rfind("skip:", 0) == 0) GTEST_SKIP() << word;
  EXPECT_EQ(word, "");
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
