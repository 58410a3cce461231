// The factory view's rules without a browser: which language a browser gets, how the
// access token is kept, what counts as loopback, and how device texts leave the views.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/text_ids.h"
#include "web/server.h"
#include "web/texts.h"
#include "web/token.h"
#include "web/views.h"

namespace fs = std::filesystem;

namespace {

// A tag without q weighs 1, so in the second case en-US beats zh-CN at 0.8. Languages the page
// lacks are passed over: fr-FR outweighs zh at 0.5, yet Chinese is wanted. With q=0 a language is
// ruled out, and English is the answer when nothing usable is left. The last case wants whole tags
// compared without regard to case: ZH-cn counts.
TEST(FactoryLanguage, TheHeaviestKnownLanguageOfTheBrowserWins) {
  const struct {
    const char* header;
    web::Language want;
  } cases[] = {
      {"zh-CN,zh;q=0.9,en;q=0.8", web::Language::Chinese},
      {"en-US,en;q=0.9,zh-CN;q=0.8", web::Language::English},
      {"fr-FR, zh;q=0.5, de;q=0.4", web::Language::Chinese},
      {"en;q=0.1, zh-TW;q=0.2", web::Language::Chinese},
      {"de-DE", web::Language::English},
      {"", web::Language::English},
      {"zh;q=0", web::Language::English},
      {"zhx, ZH-cn", web::Language::Chinese},
  };
  for (const auto& c : cases) EXPECT_EQ(web::FromAcceptLanguage(c.header), c.want) << c.header;
}

// The ids run from first to last inclusive, so a text added inside that range fails here until
// both language files carry it.
TEST(FactoryLanguage, EveryTextOfThePageIsInBothLanguageFiles) {
  web::Texts texts;
  // The empty wide literal joins with the macro's string and makes the whole path wide;
  // SORBECK_LANG_DIR must therefore expand to a string literal.
  texts.Load({std::wstring(L"" SORBECK_LANG_DIR)});
  ASSERT_EQ(texts.Problem(), "");
  for (web::Language l : {web::Language::Chinese, web::Language::English})
    for (int n = text_ids::kFactoryViewFirst; n <= text_ids::kFactoryViewLast; ++n)
      EXPECT_FALSE(texts.Of(l).at(n).empty()) << n << " in " << web::LanguageTag(l);
  // The loop above would still pass with the two files swapped; one known Chinese text catches
  // that.
  EXPECT_EQ(texts.Of(web::Language::Chinese).at(text_ids::kFactoryViewFirst), "工厂视图");
}

TEST(FactoryAddress, LoopbackIsOnly127And1) {
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(web::IsLoopback(a)) << a;
  for (const char* a : {"0.0.0.0", "10.77.0.1", "::", "::ffff:127.0.0.1", "localhost", ""})
    EXPECT_FALSE(web::IsLoopback(a)) << a;
}

// Each test starts with dir_ absent, not empty: SetUp removes what an earlier run left but creates
// nothing. The process id in the name keeps test processes running at once apart.
class FactoryToken : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sorbeck-token-" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Uses lstat, so a link would report its own mode and not its target's. A missing file gives
  // 01000, which no value masked with 0777 can equal, so it fails a comparison with an expected
  // mode.
  static unsigned Mode(const fs::path& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
  }
  fs::path dir_;
};

TEST_F(FactoryToken, MadeOnceForItsOwnerAloneAndReadBackTheSame) {
  // Neither directory exists yet, so the call has to create the parent as well, and with mode
  // 0700.
  const fs::path path = dir_ / "config" / "serve-token";
  const web::Token made = web::LoadOrMakeToken(path, false);
  ASSERT_EQ(made.error, "");
  EXPECT_TRUE(made.made);
  EXPECT_EQ(made.value.size(), 64u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(path.parent_path()), 0700u);
  const web::Token again = web::LoadOrMakeToken(path, false);
  EXPECT_FALSE(again.made) << "shown once only";
  EXPECT_EQ(again.value, made.value);
  // The second argument asks for a new token even though a good one is stored.
  const web::Token renewed = web::LoadOrMakeToken(path, true);
  EXPECT_TRUE(renewed.made);
  EXPECT_NE(renewed.value, made.value);
  EXPECT_TRUE(web::SameToken(renewed.value, renewed.value));
  EXPECT_FALSE(web::SameToken(made.value, renewed.value));
  // A 63-character prefix must not match, and below, two empty strings must not either, although
  // they are equal: an unset token lets nobody in.
  EXPECT_FALSE(web::SameToken(renewed.value.substr(0, 63), renewed.value));
  EXPECT_FALSE(web::SameToken("", ""));
}

TEST_F(FactoryToken, AFileOthersMayReadOrALinkIsRefusedAndLeftAlone) {
  fs::create_directories(dir_);
  const fs::path open = dir_ / "open-token";
  std::ofstream(open) << std::string(64, 'a') << "\n";
  // The stream creates the file under the umask, so the mode is set explicitly. The content has a
  // made token's length, which leaves the mode as the thing refused.
  chmod(open.c_str(), 0644);
  const web::Token refused = web::LoadOrMakeToken(open, false);
  EXPECT_TRUE(refused.value.empty());
  EXPECT_NE(refused.error.find("others"), std::string::npos) << refused.error;
  EXPECT_EQ(refused.error.find(std::string(64, 'a')), std::string::npos) << "the token is never said";
  // Refusing must not tighten the file's mode behind the owner's back.
  EXPECT_EQ(Mode(open), 0644u);
  const fs::path link = dir_ / "link-token";
  fs::create_symlink(open, link);
  EXPECT_TRUE(web::LoadOrMakeToken(link, false).value.empty());
  EXPECT_TRUE(web::LoadOrMakeToken(link, true).value.empty()) << "not replaced through a link either";
  const fs::path garbage = dir_ / "garbage-token";
  std::ofstream(garbage) << "not a token\n";
  // With the mode a made token has, the content is what gets this file refused.
  chmod(garbage.c_str(), 0600);
  EXPECT_TRUE(web::LoadOrMakeToken(garbage, false).value.empty());
}

// Answers the questions from fixed rows.
class FixedView : public ledger::FactoryView {
 public:
  ledger::Answer<ledger::HourCount> Throughput(const ledger::Range&) override { return {}; }
  // One cause carries what both output forms must handle: a leading equals sign that a spreadsheet
  // takes for a formula, double quotes, markup and the right-to-left override U+202E.
  ledger::Answer<ledger::CauseGroup> FailureCauses(const ledger::Range&) override {
    ledger::Answer<ledger::CauseGroup> a;
    ledger::CauseGroup g;
    g.cause = "=HYPERLINK(\"x\") <b>\xE2\x80\xAE";
    g.failures = 2;
    g.devices.push_back(
        {"02:00:00:00:00:01", "10.77.1.1", "bench", ledger::Operation::Upgrade, ledger::Result::Failed, 1, "i1"});
    a.rows.push_back(g);
    return a;
  }
  ledger::Answer<ledger::Alert> Alerts() override { return {}; }
  ledger::Answer<ledger::SeenDevice> FirmwareBelow(const std::string&) override { return {}; }
  // An error without rows, as from a ledger that can't be reached; the test of bad arguments
  // expects a 503 from it.
  ledger::Answer<ledger::StationStatus> Stations() override {
    ledger::Answer<ledger::StationStatus> a;
    a.error = {ledger::ErrorKind::Server, "ledger server: gone"};
    return a;
  }
  ledger::Answer<std::string> FindDevices(const std::string&, std::size_t) override { return {}; }
  ledger::Answer<ledger::Entry> DeviceHistory(const std::string&) override { return {}; }
  ledger::Answer<ledger::Stamped<ledger::Sighting>> DeviceSightings(const std::string&) override { return {}; }
  ledger::Answer<std::string> Changes() override { return {}; }
  std::string Describe() const override { return "fixed"; }
};

TEST(FactoryViews, DeviceTextsLeaveSpelledOutAndCsvKeepsTheCliRules) {
  FixedView fixed;
  web::Views views(&fixed, [] { return std::int64_t{0}; });
  const web::Arguments day = {{"from", "1000"}, {"to", "2000"}};
  const web::Reply json = views.Answer("failures", day, false);
  ASSERT_EQ(json.status, 200);
  EXPECT_NE(json.body.find("<b><U+202E>"), std::string::npos) << json.body;
  EXPECT_EQ(json.body.find("\xE2\x80\xAE"), std::string::npos) << "no bidi control reaches the page";
  const web::Reply csv = views.Answer("failures", day, true);
  EXPECT_EQ(csv.type, "text/csv; charset=utf-8");
  // The quotes inside the field are doubled and the field itself is quoted, the apostrophe stops
  // the formula, and the override is spelled <U+202E>. The device's MAC follows as the next
  // column.
  EXPECT_NE(csv.body.find("\"'=HYPERLINK(\"\"x\"\") <b><U+202E>\",02:00:00:00:00:01"), std::string::npos) << csv.body;
  EXPECT_NE(csv.body.find("\r\n"), std::string::npos);
}

TEST(FactoryViews, BadArgumentsAndAnUnreadableLedgerAreSaidSo) {
  FixedView fixed;
  web::Views views(&fixed, [] { return std::int64_t{0}; });
  EXPECT_EQ(views.Answer("failures", {{"from", "x"}, {"to", "2"}}, false).status, 400);
  // The range is 99,999,999,998 ms, about 1157 days, so it is refused for its length although both
  // ends are numbers.
  EXPECT_EQ(views.Answer("throughput", {{"from", "1"}, {"to", "99999999999"}}, false).status, 400) << "a month at most";
  EXPECT_EQ(views.Answer("firmware", {}, false).status, 400);
  EXPECT_EQ(views.Answer("nothing", {}, false).status, 404);
  // The question is valid here, so the ledger's error gives 503 and not 400, and its message has
  // to reach the body.
  const web::Reply down = views.Answer("stations", {}, false);
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.body.find("gone"), std::string::npos);
}

TEST(FactoryViews, AStationIsSilentAfterThreeMissedHeartbeats) {
  ledger::StationStatus s;
  s.timeMs = 100'000;
  s.heartbeat.intervalMs = 10'000;
  // The limit is 100,000 + 3 × 10,000 = 130,000 ms: at exactly that time the station still counts
  // as running, one millisecond later it is silent.
  EXPECT_STREQ(web::StationState(s, 130'000), "running");
  EXPECT_STREQ(web::StationState(s, 130'001), "silent");
  // A last heartbeat overrides the clock: one millisecond after it the station is stopped, not
  // running.
  s.heartbeat.last = true;
  EXPECT_STREQ(web::StationState(s, 100'001), "stopped");
}

}  // namespace
