#include "devicelist/uid_pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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

  void Put(const std::string& dir, const std::string& name, const std::string& bytes) {
    std::ofstream(base_ / dir / name, std::ios::binary) << bytes;
  }
  std::string Base() const { return base_.string(); }

  fs::path base_;
};

TEST(UidSerial, NameUpToLastDot) {
  const struct { const char* name; const char* serial; } cases[] = {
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
  fs::create_directories(base_ / "Encrypts" / "QZVN-dir");
  UidPoolFile f;
  EXPECT_EQ(FindUidPoolFile(Base(), &f), UidFindStatus::NoFile);
  Put("Encrypts", "QZVN-1.bin", "x");
  ASSERT_EQ(FindUidPoolFile(Base(), &f), UidFindStatus::Found);
  EXPECT_EQ(f.name, "QZVN-1.bin");
  EXPECT_EQ(f.serial, "QZVN-1");
}

TEST_F(UidPool, MissingPoolFolder) {
  fs::remove_all(base_ / "Encrypts");
  UidPoolFile f;
  EXPECT_EQ(FindUidPoolFile(Base(), &f), UidFindStatus::NoPoolFolder);
}

TEST_F(UidPool, TakenFileMovesAndEncodes) {
  Put("Encrypts", "QZVN-256.bin", std::string(256, '\xA5'));
  Put("Encrypts", "QZVN-empty", "");
  for (const auto& [name, length] : {std::pair<const char*, size_t>{"QZVN-256.bin", 344}, {"QZVN-empty", 0}}) {
    UidTakeResult r = TakeUidPoolFile(Base(), {name, UidSerialText(name)});
    ASSERT_EQ(r.status, UidTakeStatus::Taken) << name;
    EXPECT_EQ(r.base64.size(), length);
    EXPECT_FALSE(fs::exists(base_ / "Encrypts" / name));
    EXPECT_TRUE(fs::exists(base_ / "UsedEncrypts" / name));
  }
  Put("Encrypts", "QZVN-abc", "RIFF");
  EXPECT_EQ(TakeUidPoolFile(Base(), {"QZVN-abc", ""}).base64, "UklGRg==");
}

TEST_F(UidPool, RefusedFilesStayInThePool) {
  // Oversize: never read past 256 bytes, never handed out.
  Put("Encrypts", "QZVN-big.bin", std::string(257, 'u'));
  EXPECT_EQ(TakeUidPoolFile(Base(), {"QZVN-big.bin", ""}).status, UidTakeStatus::TooLarge);
  EXPECT_TRUE(fs::exists(base_ / "Encrypts" / "QZVN-big.bin"));

  // A used file of the same name is neither replaced nor is the UID handed out twice.
  Put("Encrypts", "QZVN-dup.bin", "new");
  Put("UsedEncrypts", "QZVN-dup.bin", "old");
  UidTakeResult dup = TakeUidPoolFile(Base(), {"QZVN-dup.bin", ""});
  EXPECT_EQ(dup.status, UidTakeStatus::MoveFailed);
  EXPECT_TRUE(dup.base64.empty());
  EXPECT_TRUE(fs::exists(base_ / "Encrypts" / "QZVN-dup.bin"));
  std::ifstream old(base_ / "UsedEncrypts" / "QZVN-dup.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");

  // No used folder: the program does not create it.
  fs::remove_all(base_ / "UsedEncrypts");
  Put("Encrypts", "QZVN-x.bin", "x");
  EXPECT_EQ(TakeUidPoolFile(Base(), {"QZVN-x.bin", ""}).status, UidTakeStatus::MoveFailed);
  EXPECT_TRUE(fs::exists(base_ / "Encrypts" / "QZVN-x.bin"));
  EXPECT_FALSE(fs::exists(base_ / "UsedEncrypts"));
}

}  // namespace
