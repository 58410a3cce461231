#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/diagnostics.h"

namespace {

// Well-formed UTF-8 without a character a terminal acts on: C0, DEL or C1.
bool HoldsControlByte(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return true;
    unsigned cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return true;
      cp = cp << 6 | (c & 0x3F);
    }
    if (cp <= 0x9F) return true;
    i += n;
  }
  return false;
}

TEST(DiagPrintable, EscapesWhatATerminalWouldObey) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"{\"result\":\"ok\"}", "{\"result\":\"ok\"}"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"nul\0in"s, "nul\\x00in"},
      {"del\x7f", "del\\x7f"},
      {"c1 raw \x9b"
       "31m",
       "c1 raw \\x9b31m"},  // a Latin-1 terminal's CSI
      {"c1 utf8 \xc2\x9b"
       "31m",
       "c1 utf8 \\xc2\\x9b31m"},                       // U+009B
      {"nbsp \xc2\xa0 stays", "nbsp \xc2\xa0 stays"},  // U+00A0 is no control
      {"中文", "中文"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"cut short \xe4\xb8", "cut short \\xe4\\xb8"},
      {"a \\x1b typed", "a \\\\x1b typed"},  // a device cannot fake an escape
  };
  for (const auto& [in, want] : cases) {
    const std::string got = DiagPrintable(in);
    EXPECT_EQ(got, want);
    EXPECT_FALSE(HoldsControlByte(got)) << got;
  }
}

TEST(DiagPrintable, CutsAtTheLimitOnAWholeCharacterWithANote) {
  // A limit that falls inside an escape or a character leaves it out whole.
  EXPECT_EQ(DiagPrintable("\x1b\x1b\x1b", 10), "\\x1b\\x1b [1 more bytes not shown]");
  EXPECT_EQ(DiagPrintable("a中b中", 6), "a中b [3 more bytes not shown]");

  std::string megabyte(1000000, 'A');
  for (std::size_t i = 0; i < megabyte.size(); i += 1000) megabyte[i] = '\x1b';
  const std::string got = DiagPrintable(megabyte);
  EXPECT_LE(got.size(), kDiagTextLimit + 40);
  EXPECT_FALSE(HoldsControlByte(got));
  const std::size_t shown = got.find(" [");
  ASSERT_NE(shown, std::string::npos);
  EXPECT_LE(shown, kDiagTextLimit);
  // Every byte is shown or counted: each escape stands for one byte in four characters.
  std::size_t escapes = 0;
  for (std::size_t at = got.find("\\x1b"); at < shown; at = got.find("\\x1b", at + 1)) ++escapes;
  EXPECT_EQ(escapes, 5u);
  EXPECT_EQ(got.substr(shown), " [" + std::to_string(1000000 - (shown - 3 * escapes)) + " more bytes not shown]");
}

// Restores the default destination (standard output, everything) after each test.
class DiagSink : public ::testing::Test {
 protected:
  void TearDown() override {
    SetDiagThreshold(DiagLevel::Trace);
    SetDiagStream(stdout);
  }
};

TEST_F(DiagSink, ThresholdAndDestinationDecideWhatIsWritten) {
  std::vector<std::string> lines;
  SetDiagWriter([&](DiagLevel, std::string_view line) { lines.emplace_back(line); });
  SetDiagThreshold(DiagLevel::Info);
  EXPECT_FALSE(DiagEnabled(DiagLevel::Trace));
  Diag(DiagLevel::Trace, "CmdCentent:%s\r\n", "dropped");
  Diag(DiagLevel::Warning, "sendto %s:%u failed with error: %d\n", "239.239.239.51", 5555u, 101);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "sendto 239.239.239.51:5555 failed with error: 101\n");

  // A line longer than any fixed buffer is written whole.
  const std::string big(100000, 'x');
  Diag(DiagLevel::Warning, "%s\n", big.c_str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], big + "\n");

  SetDiagStream(nullptr);  // nowhere
  EXPECT_FALSE(DiagEnabled(DiagLevel::Warning));
  Diag(DiagLevel::Warning, "lost\n");
  EXPECT_EQ(lines.size(), 2u);
}

// Lines of several threads arrive whole and unmixed on a stream.
TEST_F(DiagSink, ConcurrentLinesDoNotInterleaveOnAStream) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  SetDiagStream(file);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  const std::string body(700, '#');  // more than one stdio write unit together
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Diag(DiagLevel::Warning, "%d %s %d\n", t, body.c_str(), i);
    });
  for (auto& th : threads) th.join();
  SetDiagStream(stdout);
  std::rewind(file);
  char line[2048];
  int count = 0;
  while (std::fgets(line, sizeof line, file)) {
    int t = -1, i = -1;
    char mark[800] = {};
    ASSERT_EQ(std::sscanf(line, "%d %799s %d", &t, mark, &i), 3) << line;
    EXPECT_EQ(std::string(mark), body);
    ++count;
  }
  std::fclose(file);
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
