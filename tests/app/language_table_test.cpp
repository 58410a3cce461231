/*
 * Tests how LanguageTable picks a language file and reads texts from it, and that the shipped
 * files are complete. The file tests run in a fresh working directory, because Load searches there
 * first: they write small ini files, load a language id and look up a text to see which file
 * answered. A table of cases covers the choice by id; single tests cover special files, edits
 * after loading, path length and fallback folders. The shipped files are read from the source tree
 * instead.
 */
#include "core/language_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "core/text_ids.h"
#include "platform/codepage.h"
#include "platform/ini.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory made the working directory for one test.
class TempCwd : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "sorbeck-lang-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the template has to be a writable string, and dir_
    // takes the name only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so that the process does not stay in a removed one.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static void Write(const fs::path& p, const std::string& body) { std::ofstream(p, std::ios::binary) << body; }
  // The smallest file these tests need: an id to be chosen by, and control text 1016 as a marker
  // that tells which file was read.
  static std::string LangFile(const std::string& id, const std::string& ctrl1016) {
    return "[Language]\nid=" + id + "\n[CTRLSTRINGTABLE]\n1016=" + ctrl1016 + "\n";
  }
  fs::path old_, dir_;
};

struct Choice {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // file name, id
  std::wstring user;
  std::string chosen;  // empty: none
};

class LanguageTableFiles : public TempCwd {};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const Choice& c, std::ostream* os) { *os << c.name; }

class LanguageChoice : public TempCwd, public ::testing::WithParamInterface<Choice> {};

TEST_P(LanguageChoice, ChoosesTheRightFile) {
  const Choice& c = GetParam();
  // Each file holds its own name as text 1016, so the lookup below proves which file was opened,
  // apart from what Path reports.
  for (const auto& [file, id] : c.files) Write(dir_ / file, LangFile(id, file));
  LanguageTable t;
  t.Load(c.user);
  if (c.chosen.empty()) {
    EXPECT_EQ(t.Path(), L"");
    EXPECT_EQ(t.CtrlText(1016), L"");
  } else {
    EXPECT_EQ(t.Path(), FromCodePage((dir_ / c.chosen).string()));
    EXPECT_EQ(t.CtrlText(1016), FromCodePage(c.chosen));
  }
}

// The two ExactMatch cases write the matching file last and first, so the order of creation must
// not matter. For 0407, which no file has, the 0409 file serves; with only 040C and 0804 present
// nothing is chosen. Ids are compared with case, 040c against 040C, while the suffix is not:
// CN.INI is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, LanguageChoice,
    ::testing::Values(Choice{"ExactMatchWins", {{"en.ini", "0409"}, {"cn.ini", "0804"}}, L"0804", "cn.ini"},
                      Choice{"ExactMatchWinsOtherOrder", {{"cn.ini", "0804"}, {"zz.ini", "0409"}}, L"0804", "cn.ini"},
                      Choice{"FallsBackTo0409", {{"en.ini", "0409"}, {"cn.ini", "0804"}}, L"0407", "en.ini"},
                      Choice{"NoMatchIsEmpty", {{"fr.ini", "040C"}, {"cn.ini", "0804"}}, L"0407", ""},
                      Choice{"CaseSensitiveId", {{"fr.ini", "040c"}}, L"040C", ""},
                      Choice{"NotIniIgnored", {{"cn.txt", "0804"}, {"en.ini", "0409"}}, L"0804", "en.ini"},
                      Choice{"UpperCaseSuffix", {{"CN.INI", "0804"}}, L"0804", "CN.INI"},
                      Choice{"NoFiles", {}, L"0804", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LanguageTableFiles, DirectoryNamedIniIsSkipped) {
  // The name alone would pass for a language file, so the choice must also look at what kind of
  // entry it is.
  fs::create_directory(dir_ / "cn.ini");
  LanguageTable t;
  t.Load(L"0804");
  EXPECT_EQ(t.Path(), L"");
}

TEST_F(LanguageTableFiles, FifoNamedIniDoesNotHoldTheStart) {
  // Opening it would wait for a writer that never comes.
  ASSERT_EQ(mkfifo((dir_ / "aa.ini").c_str(), 0600), 0);
  // Its id serves as the fallback for 0804, so getting its text shows that the search went on past
  // the FIFO.
  Write(dir_ / "en.ini", LangFile("0409", "Reboot"));
  LanguageTable t;
  t.Load(L"0804");
  EXPECT_EQ(t.CtrlText(1016), L"Reboot");
}

// Every lookup opens the file again: one swapped for a FIFO (or a device) while the
// program runs gives empty texts at once, as a missing file does.
TEST_F(LanguageTableFiles, FileSwappedForAFifoDoesNotHoldALookup) {
  Write(dir_ / "en.ini", LangFile("0409", "Reboot"));
  LanguageTable t;
  t.Load(L"0409");
  ASSERT_EQ(t.CtrlText(1016), L"Reboot");
  fs::remove(dir_ / "en.ini");
  ASSERT_EQ(mkfifo((dir_ / "en.ini").c_str(), 0600), 0);
  // The thread is detached and holds the promise through its own shared pointer, so the promise
  // outlives whichever side finishes first. A future from std::async would block in its destructor
  // instead.
  auto done = std::make_shared<std::promise<std::wstring>>();
  std::future<std::wstring> text = done->get_future();
  std::thread([&t, done] { done->set_value(t.CtrlText(1016)); }).detach();
  const bool returned = text.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned) {
    // A writer that closes at once lets a blocked reader go, so the test can end.
    const int w = open((dir_ / "en.ini").c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK the open fails rather than waits when no reader has the FIFO open, so w may
    // be negative.
    if (w >= 0) close(w);
    // The thread uses t by reference, so the test must not return while the lookup still runs.
    text.wait();
  }
  EXPECT_TRUE(returned) << "the lookup waited for a writer";
  EXPECT_EQ(text.get(), L"");
}

TEST_F(LanguageTableFiles, EmptyValueAndMissingKeyBothGiveEmptyText) {
  // Key 1016 is there with no value and 1017 is absent; 347 stands only in the other section.
  Write(dir_ / "cn.ini", "[Language]\nid=0804\n[CTRLSTRINGTABLE]\n1016=\n[STRINGTABLE]\n347=请选择设备\n");
  LanguageTable t;
  t.Load(L"0804");
  EXPECT_EQ(t.CtrlText(1016), L"");
  EXPECT_EQ(t.CtrlText(1017), L"");
  EXPECT_EQ(t.String(347), L"请选择设备");
  EXPECT_EQ(t.String(1016), L"");  // sections are kept apart
}

TEST_F(LanguageTableFiles, LooksUpAgainEveryTime) {
  Write(dir_ / "cn.ini", LangFile("0804", "old"));
  LanguageTable t;
  t.Load(L"0804");
  EXPECT_EQ(t.CtrlText(1016), L"old");
  // The file changes without another Load, so a table that kept its texts in memory would still
  // answer "old".
  Write(dir_ / "cn.ini", LangFile("0804", "new"));
  EXPECT_EQ(t.CtrlText(1016), L"new");
}

TEST_F(LanguageTableFiles, UsesTheWorkingDirectoryNotTheProgramsOne) {
  // Both folders hold a file of the same name and id, so only the working directory at the time of
  // Load can decide between them.
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  Write(dir_ / "a" / "cn.ini", LangFile("0804", "from a"));
  Write(dir_ / "b" / "cn.ini", LangFile("0804", "from b"));
  LanguageTable t;
  fs::current_path(dir_ / "b");
  t.Load(L"0804");
  EXPECT_EQ(t.CtrlText(1016), L"from b");
  fs::current_path(dir_ / "a");
  t.Load(L"0804");
  EXPECT_EQ(t.CtrlText(1016), L"from a");
}

TEST_F(LanguageTableFiles, PathLongerThanTheLimitIsNotChosen) {
  // The extra 1 is the separator between folder and file name. Lengths are taken after conversion
  // to wide characters, as Path returns them.
  const std::size_t dirLen = FromCodePage(dir_.string()).size() + 1;
  // Keeps the unsigned subtractions below from wrapping round and leaves at least five characters
  // for the shorter name.
  ASSERT_LT(dirLen + 8, LanguageTable::kMaxPath);
  // One name that fits exactly, one that is one character too long.
  const std::string fits(LanguageTable::kMaxPath - dirLen - 4, 'a');
  // With ".ini" adding 4, the first path comes to dirLen + (kMaxPath - dirLen - 4) + 4 = kMaxPath,
  // and this one to kMaxPath + 1.
  const std::string tooLong(LanguageTable::kMaxPath - dirLen - 3, 'b');
  // The id matches the user's exactly, so only the length can keep this file from being chosen.
  Write(dir_ / (tooLong + ".ini"), LangFile("0804", "long"));
  LanguageTable t;
  t.Load(L"0804");
  EXPECT_EQ(t.Path(), L"");
  // Just a fallback by its id, yet it is chosen while the exact match with the long path still
  // lies beside it.
  Write(dir_ / (fits + ".ini"), LangFile("0409", "fits"));
  t.Load(L"0804");
  EXPECT_EQ(t.Path().size(), LanguageTable::kMaxPath);
  EXPECT_EQ(t.CtrlText(1016), L"fits");
}

// The shipped files must hold every number the program looks up, or a control
// would show blank.
TEST(ShippedLanguageFiles, HoldEveryNumberTheProgramLooksUp) {
  for (const char* file : {"cn.ini", "en.ini"}) {
    const std::wstring text = ReadIniText(FromCodePage(std::string(SORBECK_SOURCE_DIR "/lang/") + file));
    // Stops here on an unreadable file, rather than failing once for every number.
    ASSERT_FALSE(text.empty()) << file;
    for (int n : text_ids::AllCtrlTextNumbers())
      EXPECT_TRUE(IniFind(text, L"CTRLSTRINGTABLE", std::to_wstring(n))) << file << " ctrl " << n;
    for (int n : text_ids::AllStringNumbers())
      EXPECT_TRUE(IniFind(text, L"STRINGTABLE", std::to_wstring(n))) << file << " string " << n;
  }
  const std::wstring cn = ReadIniText(FromCodePage(SORBECK_SOURCE_DIR "/lang/cn.ini"));
  const std::wstring en = ReadIniText(FromCodePage(SORBECK_SOURCE_DIR "/lang/en.ini"));
  // Load chooses by these ids, and 0409 is the one it falls back to.
  EXPECT_EQ(IniFind(cn, L"Language", L"id"), L"0804");
  EXPECT_EQ(IniFind(en, L"Language", L"id"), L"0409");
  EXPECT_EQ(IniFind(cn, L"STRINGTABLE", L"347"), L"请选择设备");
  // The space at the end belongs to the text, so reading must not trim it.
  EXPECT_EQ(IniFind(en, L"STRINGTABLE", L"211"), L"Channel ");
}

}  // namespace

namespace {

// The working directory wins; only when it has nothing to choose do the program's own
// folders serve, in order, by the same rule.
TEST_F(LanguageTableFiles, FallsBackToTheProgramsFoldersOnlyWhenTheWorkingDirectoryHasNone) {
  // Neither the working directory nor bin holds a file yet, so the first two loads have to reach
  // share.
  const fs::path beside = dir_ / "bin", share = dir_ / "share";
  fs::create_directories(beside);
  fs::create_directories(share);
  Write(share / "cn.ini", LangFile("0804", "share-cn"));
  Write(share / "en.ini", LangFile("0409", "share-en"));
  const std::vector<std::wstring> fallbacks = {FromCodePage(beside.string()), FromCodePage(share.string())};
  LanguageTable t;
  t.Load(L"0804", fallbacks);
  EXPECT_EQ(t.CtrlText(1016), L"share-cn");
  EXPECT_EQ(t.Id(), L"0804");
  t.Load(L"0407", fallbacks);
  EXPECT_EQ(t.CtrlText(1016), L"share-en");

  // An earlier folder wins even with a mere fallback: bin has only 0409, yet it goes before the
  // exact 0804 in share.
  Write(beside / "en.ini", LangFile("0409", "beside-en"));
  t.Load(L"0804", fallbacks);
  EXPECT_EQ(t.CtrlText(1016), L"beside-en");  // the first folder with a file to choose

  Write(dir_ / "de.ini", LangFile("0407", "cwd-de"));
  t.Load(L"0804", fallbacks);
  EXPECT_EQ(t.CtrlText(1016), L"beside-en");  // a file that fits nobody is no file to choose
  // Now the working directory has a 0409 file, which is enough to end the search before any
  // fallback folder.
  Write(dir_ / "en.ini", LangFile("0409", "cwd-en"));
  t.Load(L"0804", fallbacks);
  EXPECT_EQ(t.CtrlText(1016), L"cwd-en");
}

}  // namespace
