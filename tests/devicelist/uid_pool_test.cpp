#include "devicelist/uid_pool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/devicelist/pool_files.h"
#include "platform/base64.h"
#include "platform/config_file.h"

namespace fs = std::filesystem;

namespace {

class UidPool : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("uidpool-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "Encrypts");
    fs::create_directories(base_ / "UsedEncrypts");
  }
  void TearDown() override { fs::remove_all(base_); }

  // A file written long ago, as a pool's files are.
  void Put(const std::string& dir, const std::string& name, const std::string& bytes) {
    std::ofstream(base_ / dir / name, std::ios::binary) << bytes;
    SettlePoolFile(base_ / dir / name);
  }
  std::string Base() const { return base_.string(); }
  std::string Read(const std::string& rel) const {
    std::ifstream in(base_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::set<std::string> Names(const std::string& dir) const {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(base_ / dir)) s.insert(e.path().filename().string());
    return s;
  }

  fs::path base_;
};

TEST(UidSerial, NameUpToLastDot) {
  const struct {
    const char* name;
    const char* serial;
  } cases[] = {
      {"QZVN-000123.bin", "QZVN-000123"},
      {"QZVN000123", ""},
      {"QZVN.a.b", "QZVN.a"},
  };
  for (const auto& c : cases) EXPECT_EQ(UidSerialText(c.name), c.serial) << c.name;
}

TEST_F(UidPool, OnlyCaseSensitivePrefixIsTaken) {
  Put("Encrypts", "qzvn-lower.bin", "x");
  Put("Encrypts", "ABCD-other.bin", "x");
  Put("Encrypts", ".QZVN-hidden", "x");
  UidTakeResult r = TakeUidFromPool(Base(), {});
  EXPECT_EQ(r.status, UidTakeStatus::NoFile);
  EXPECT_EQ(r.skippedCount, 0u);
  Put("Encrypts", "QZVN-1.bin", "x");
  r = TakeUidFromPool(Base(), {});
  ASSERT_EQ(r.status, UidTakeStatus::Taken);
  EXPECT_EQ(r.file.name, "QZVN-1.bin");
  EXPECT_EQ(r.file.serial, "QZVN-1");
  EXPECT_EQ(r.base64, "eA==");
}

TEST(UidPoolFolder, GivenThenEnvironmentThenBesideTheProgram) {
  unsetenv("SORBECK_UID_POOL");
  const std::string beside = UidPoolFolder("");
  EXPECT_FALSE(beside.empty());
  EXPECT_EQ(UidPoolFolder("/srv/pool"), "/srv/pool");
  setenv("SORBECK_UID_POOL", "/srv/line3", 1);
  EXPECT_EQ(UidPoolFolder(""), "/srv/line3");
  EXPECT_EQ(UidPoolFolder("/srv/pool"), "/srv/pool");
  unsetenv("SORBECK_UID_POOL");
  EXPECT_EQ(UidPoolFolder(""), beside);
}

// The user's data folder, where the PC's ledger is kept by default: named without
// being made, and made for its owner alone.
TEST(UserDataFolder, IsNamedWithoutBeingMadeAndMadeForTheOwnerAlone) {
  char tmpl[] = "/tmp/data-folder-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string data = std::string(tmpl) + "/share";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  struct stat st {};
  EXPECT_EQ(UserDataFolder(false), data + "/sorbeck");
  EXPECT_NE(stat((data + "/sorbeck").c_str(), &st), 0);
  EXPECT_EQ(UserDataFolder(true), data + "/sorbeck");
  EXPECT_EQ(stat((data + "/sorbeck").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(tmpl);
}

TEST_F(UidPool, MissingOrUnreadablePoolFolder) {
  fs::remove_all(base_ / "Encrypts");
  EXPECT_EQ(TakeUidFromPool(Base(), {}).status, UidTakeStatus::NoPoolFolder);
  // Something that is not a folder cannot be listed: not the same as an empty pool.
  Put("", "Encrypts", "a file");
  EXPECT_EQ(TakeUidFromPool(Base(), {}).status, UidTakeStatus::PoolUnreadable);
  if (geteuid() != 0) {
    fs::remove(base_ / "Encrypts");
    fs::create_directories(base_ / "Encrypts");
    Put("Encrypts", "QZVN-1.bin", "x");
    fs::permissions(base_ / "Encrypts", fs::perms::none);
    EXPECT_EQ(TakeUidFromPool(Base(), {}).status, UidTakeStatus::PoolUnreadable);
    fs::permissions(base_ / "Encrypts", fs::perms::owner_all);
  }
}

TEST_F(UidPool, TakenFileMovesAndEncodes) {
  Put("Encrypts", "QZVN-256.bin", std::string(256, '\xA5'));
  Put("Encrypts", "QZVN-1", "\x01");
  std::set<std::string> taken;
  for (int i = 0; i < 2; ++i) {
    UidTakeResult r = TakeUidFromPool(Base(), {});
    ASSERT_EQ(r.status, UidTakeStatus::Taken);
    const std::string bytes = r.file.name == "QZVN-256.bin" ? std::string(256, '\xA5') : "\x01";
    EXPECT_EQ(r.base64, Base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_FALSE(fs::exists(base_ / "Encrypts" / r.file.name));
    EXPECT_TRUE(fs::exists(base_ / "UsedEncrypts" / r.file.name));
    taken.insert(r.file.name);
  }
  EXPECT_EQ(taken, (std::set<std::string>{"QZVN-256.bin", "QZVN-1"}));
  EXPECT_EQ(TakeUidFromPool(Base(), {}).status, UidTakeStatus::NoFile);
}

TEST_F(UidPool, NoOrAMovedDeviceKeepsTheFile) {
  Put("Encrypts", "QZVN-1.bin", "x");
  UidTakeSteps no;
  no.confirm = [](const UidPoolFile& f) { return f.serial != "QZVN-1"; };
  EXPECT_EQ(TakeUidFromPool(Base(), no).status, UidTakeStatus::NotConfirmed);
  UidTakeSteps gone;
  gone.targetStillValid = [] { return false; };
  EXPECT_EQ(TakeUidFromPool(Base(), gone).status, UidTakeStatus::TargetChanged);
  EXPECT_EQ(Names("Encrypts"), std::set<std::string>{"QZVN-1.bin"});
  EXPECT_TRUE(Names("UsedEncrypts").empty());
}

// The record step comes last, while the file is still in the pool, with the bytes that
// will be handed out; a no keeps the file where it is.
TEST_F(UidPool, TheRecordStepComesLastAndANoKeepsTheFile) {
  Put("Encrypts", "QZVN-1.bin", "uid-bytes");
  int asked = 0;
  UidTakeSteps steps;
  steps.confirm = [](const UidPoolFile&) { return false; };
  steps.record = [&](const UidPoolFile&, const std::string&) { return ++asked, true; };
  EXPECT_EQ(TakeUidFromPool(Base(), steps).status, UidTakeStatus::NotConfirmed);
  steps.confirm = {};
  steps.targetStillValid = [] { return false; };
  EXPECT_EQ(TakeUidFromPool(Base(), steps).status, UidTakeStatus::TargetChanged);
  EXPECT_EQ(asked, 0);

  steps.targetStillValid = {};
  steps.record = [&](const UidPoolFile& f, const std::string& content) {
    ++asked;
    EXPECT_EQ(f.name, "QZVN-1.bin");
    EXPECT_EQ(content, "uid-bytes");
    EXPECT_TRUE(fs::exists(base_ / "Encrypts" / "QZVN-1.bin"));
    return asked > 1;
  };
  const UidTakeResult kept = TakeUidFromPool(Base(), steps);
  EXPECT_EQ(kept.status, UidTakeStatus::NotRecorded);
  EXPECT_TRUE(kept.content.empty());
  EXPECT_EQ(Names("Encrypts"), std::set<std::string>{"QZVN-1.bin"});
  EXPECT_TRUE(Names("UsedEncrypts").empty());
  EXPECT_EQ(TakeUidFromPool(Base(), steps).status, UidTakeStatus::Taken);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Read("UsedEncrypts/QZVN-1.bin"), "uid-bytes");
}

TEST_F(UidPool, FilesThatCannotLeaveThePoolStay) {
  // A used file of the same name is neither replaced nor is the UID handed out twice.
  Put("Encrypts", "QZVN-dup.bin", "new");
  Put("UsedEncrypts", "QZVN-dup.bin", "old");
  UidTakeResult dup = TakeUidFromPool(Base(), {});
  EXPECT_EQ(dup.status, UidTakeStatus::MoveFailed);
  EXPECT_TRUE(dup.base64.empty());
  EXPECT_EQ(Read("Encrypts/QZVN-dup.bin"), "new");
  EXPECT_EQ(Read("UsedEncrypts/QZVN-dup.bin"), "old");

  // No used folder: the program does not create it.
  fs::remove_all(base_ / "UsedEncrypts");
  EXPECT_EQ(TakeUidFromPool(Base(), {}).status, UidTakeStatus::MoveFailed);
  EXPECT_TRUE(fs::exists(base_ / "Encrypts" / "QZVN-dup.bin"));
  EXPECT_FALSE(fs::exists(base_ / "UsedEncrypts"));
}

// Entries that are not plain files of the pool's own, or that could give one UID to
// two devices, are passed over and named; the files behind them are still served.
TEST_F(UidPool, HostileEntriesArePassedOver) {
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  Put("outside", "secret", "outside the pool");
  Put("Encrypts", "QZVN-real.bin", "real-uid");
  Put("UsedEncrypts", "QZVN-given.bin", "given-uid");
  struct Entry {
    const char* name;
    UidSkipReason reason;
  };
  const Entry entries[] = {
      {"QZVN-link-out.bin", UidSkipReason::NotRegular},  // symlink out of the pool
      {"QZVN-link-in.bin", UidSkipReason::NotRegular},   // symlink to a pool file
      {"QZVN-link-in2.bin", UidSkipReason::NotRegular},  // a second link to the same file
      {"QZVN-hard.bin", UidSkipReason::Linked},          // hard link to a given-out file
      {"QZVN-fifo.bin", UidSkipReason::NotRegular},      // would block a plain open
      {"QZVN-dir.bin", UidSkipReason::NotRegular},      {"QZVN-big.bin", UidSkipReason::TooLarge},
  };
  fs::create_symlink(outside / "secret", base_ / "Encrypts" / "QZVN-link-out.bin");
  fs::create_symlink("QZVN-real.bin", base_ / "Encrypts" / "QZVN-link-in.bin");
  fs::create_symlink(base_ / "Encrypts" / "QZVN-real.bin", base_ / "Encrypts" / "QZVN-link-in2.bin");
  fs::create_hard_link(base_ / "UsedEncrypts" / "QZVN-given.bin", base_ / "Encrypts" / "QZVN-hard.bin");
  ASSERT_EQ(mkfifo((base_ / "Encrypts" / "QZVN-fifo.bin").c_str(), 0600), 0);
  fs::create_directories(base_ / "Encrypts" / "QZVN-dir.bin");
  Put("Encrypts", "QZVN-big.bin", std::string(257, 'u'));

  std::vector<std::string> sent;
  UidTakeResult r;
  for (int i = 0; i < 4; ++i) {
    r = TakeUidFromPool(Base(), {});
    if (r.status != UidTakeStatus::Taken) break;
    sent.push_back(r.base64);
  }
  // Exactly the one real file went out, once; then nothing more.
  EXPECT_EQ(sent, std::vector<std::string>{Base64Encode(reinterpret_cast<const std::uint8_t*>("real-uid"), 8)});
  EXPECT_EQ(r.status, UidTakeStatus::NoFile);
  ASSERT_EQ(r.skippedCount, std::size(entries));
  std::map<std::string, UidSkipReason> skipped;
  for (const auto& e : r.skipped) skipped[e.name] = e.reason;
  for (const Entry& e : entries) {
    ASSERT_TRUE(skipped.count(e.name)) << e.name;
    EXPECT_EQ(skipped[e.name], e.reason) << e.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(base_ / "Encrypts" / e.name))) << e.name << " left where it was";
  }
  EXPECT_EQ(Names("UsedEncrypts"), (std::set<std::string>{"QZVN-given.bin", "QZVN-real.bin"}));
  EXPECT_EQ(Read("outside/secret"), "outside the pool");
}

// What is handed out is exactly the file that was offered and is now in UsedEncrypts,
// whatever happened to the entry while the operator was asked.
TEST_F(UidPool, ChangesWhileConfirmingAreCaught) {
  // Replaced by another file: nothing moves, nothing goes out, the new file stays.
  Put("Encrypts", "QZVN-1.bin", "offered");
  UidTakeSteps swap;
  swap.confirm = [&](const UidPoolFile&) {
    Put("", "other", "swapped-in");
    fs::rename(base_ / "other", base_ / "Encrypts" / "QZVN-1.bin");
    return true;
  };
  UidTakeResult r = TakeUidFromPool(Base(), swap);
  EXPECT_EQ(r.status, UidTakeStatus::Changed);
  EXPECT_TRUE(r.base64.empty());
  EXPECT_EQ(Read("Encrypts/QZVN-1.bin"), "swapped-in");
  EXPECT_TRUE(Names("UsedEncrypts").empty());

  // Replaced by a FIFO: no wait, nothing moves.
  UidTakeSteps fifo;
  fifo.confirm = [&](const UidPoolFile&) {
    fs::remove(base_ / "Encrypts" / "QZVN-1.bin");
    return mkfifo((base_ / "Encrypts" / "QZVN-1.bin").c_str(), 0600) == 0;
  };
  Put("Encrypts", "QZVN-1.bin", "offered");
  EXPECT_EQ(TakeUidFromPool(Base(), fifo).status, UidTakeStatus::Changed);
  EXPECT_TRUE(Names("UsedEncrypts").empty());
  fs::remove(base_ / "Encrypts" / "QZVN-1.bin");

  // A second name made meanwhile: moved back, nothing goes out.
  Put("Encrypts", "QZVN-2.bin", "two");
  UidTakeSteps link;
  link.confirm = [&](const UidPoolFile&) {
    fs::create_hard_link(base_ / "Encrypts" / "QZVN-2.bin", base_ / "outside-copy");
    return true;
  };
  r = TakeUidFromPool(Base(), link);
  EXPECT_EQ(r.status, UidTakeStatus::Changed);
  EXPECT_EQ(Read("Encrypts/QZVN-2.bin"), "two");
  EXPECT_TRUE(Names("UsedEncrypts").empty());
  fs::remove(base_ / "outside-copy");

  // Rewritten in place: not the file the operator confirmed; it stays, nothing goes out.
  UidTakeSteps rewrite;
  rewrite.confirm = [&](const UidPoolFile&) {
    std::ofstream(base_ / "Encrypts" / "QZVN-2.bin", std::ios::binary | std::ios::trunc) << "rewritten";
    return true;
  };
  r = TakeUidFromPool(Base(), rewrite);
  EXPECT_EQ(r.status, UidTakeStatus::Changed);
  EXPECT_EQ(Read("Encrypts/QZVN-2.bin"), "rewritten");
  EXPECT_TRUE(Names("UsedEncrypts").empty());
}

// A file still on its way into the pool (a line topping it up while the station runs)
// is never handed out as it happens to be at that moment: empty, cut short or growing.
TEST_F(UidPool, HalfWrittenFilesAreNotHandedOut) {
  // Being copied in: written just now, passed over and named, left where it is.
  std::ofstream(base_ / "Encrypts" / "QZVN-a-copying.bin", std::ios::binary) << "QZVN-half";
  Put("Encrypts", "QZVN-b-empty.bin", "");
  UidTakeResult r = TakeUidFromPool(Base(), {});
  EXPECT_EQ(r.status, UidTakeStatus::NoFile);
  std::map<std::string, UidSkipReason> skipped;
  for (const auto& e : r.skipped) skipped[e.name] = e.reason;
  EXPECT_EQ(skipped, (std::map<std::string, UidSkipReason>{{"QZVN-a-copying.bin", UidSkipReason::StillBeingWritten},
                                                           {"QZVN-b-empty.bin", UidSkipReason::Empty}}));
  EXPECT_TRUE(Names("UsedEncrypts").empty());

  // Once the copy has settled, the whole file goes out.
  std::ofstream(base_ / "Encrypts" / "QZVN-a-copying.bin", std::ios::app | std::ios::binary) << "-and-the-rest";
  SettlePoolFile(base_ / "Encrypts" / "QZVN-a-copying.bin");
  r = TakeUidFromPool(Base(), {});
  ASSERT_EQ(r.status, UidTakeStatus::Taken);
  EXPECT_EQ(r.base64, Base64Encode(reinterpret_cast<const std::uint8_t*>("QZVN-half-and-the-rest"), 22));

  // A writer that appends while the question is open: what was shown is not what would
  // go out, so nothing does and the file stays whole in the pool.
  Put("Encrypts", "QZVN-c.bin", "QZVN-first-part");
  UidTakeSteps append;
  append.confirm = [&](const UidPoolFile&) {
    std::ofstream(base_ / "Encrypts" / "QZVN-c.bin", std::ios::app | std::ios::binary) << "-second-part";
    return true;
  };
  r = TakeUidFromPool(Base(), append);
  EXPECT_EQ(r.status, UidTakeStatus::Changed);
  EXPECT_TRUE(r.base64.empty());
  EXPECT_EQ(Read("Encrypts/QZVN-c.bin"), "QZVN-first-part-second-part");
  EXPECT_EQ(Names("UsedEncrypts"), std::set<std::string>{"QZVN-a-copying.bin"});
}

}  // namespace
