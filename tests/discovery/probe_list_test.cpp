// Unicast probe targets: what each form names, what is refused and how the error
// reads, list files with their line numbers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "discovery/probe_list.h"

namespace {

// Turns one dotted address into the number AddressSpan holds, for use with Contains. A text that
// does not parse fails the test with the text shown, but the function still returns, so pass it
// only literals known to be good.
std::uint32_t A(const char* text) {
  AddressSpan s;
  EXPECT_FALSE(ParseProbeTarget(text, s)) << text;
  return s.first;
}

// One accepted text and the two ends of the span it must give, both inclusive.
struct TargetCase {
  const char* text;
  const char* first;
  const char* last;
};

TEST(ProbeList, EachFormNamesItsAddresses) {
  const TargetCase cases[] = {
      {"10.0.5.7", "10.0.5.7", "10.0.5.7"},
      {"  10.0.5.7\t", "10.0.5.7", "10.0.5.7"},
      {"10.0.5.10-10.0.5.90", "10.0.5.10", "10.0.5.90"},
      {"10.0.5.10 - 10.0.5.90", "10.0.5.10", "10.0.5.90"},
      {"10.0.4.250-10.0.5.3", "10.0.4.250", "10.0.5.3"},  // a range may cross a /24
      {"10.0.5.0/24", "10.0.5.1", "10.0.5.254"},          // no network or broadcast address
      {"10.0.5.77/24", "10.0.5.1", "10.0.5.254"},         // host bits do not matter
      {"10.1.0.0/16", "10.1.0.1", "10.1.255.254"},
      {"10.0.5.8/30", "10.0.5.9", "10.0.5.10"},
      {"10.0.5.8/31", "10.0.5.8", "10.0.5.9"},  // a point-to-point pair: both are hosts
      {"10.0.5.8/32", "10.0.5.8", "10.0.5.8"},
      {"1.0.0.0-1.0.0.1", "1.0.0.0", "1.0.0.1"},
      {"223.255.255.254", "223.255.255.254", "223.255.255.254"},
  };
  for (const TargetCase& c : cases) {
    AddressSpan s;
    EXPECT_FALSE(ParseProbeTarget(c.text, s)) << c.text;
    EXPECT_EQ(AddressText(s.first), c.first) << c.text;
    EXPECT_EQ(AddressText(s.last), c.last) << c.text;
  }
}

// An empty message means that only the problem kind is checked for that text.
struct BadCase {
  const char* text;
  ProbeListProblem problem;
  const char* message;
};

TEST(ProbeList, BadTargetsAreRefusedWithTheirReason) {
  const BadCase cases[] = {
      {"10.0.0.0/15", ProbeListProblem::BlockTooWide, "\"10.0.0.0/15\" is wider than a /16"},
      {"0.0.0.0/0", ProbeListProblem::BlockTooWide, "\"0.0.0.0/0\" is wider than a /16"},
      {"10.0.0.0-10.1.0.0", ProbeListProblem::RangeTooWide, "\"10.0.0.0-10.1.0.0\" holds more than 65536 addresses"},
      {"10.0.5.90-10.0.5.10", ProbeListProblem::Reversed, "\"10.0.5.90-10.0.5.10\" ends before it starts"},
      {"239.239.239.51", ProbeListProblem::NotUnicast,
       "\"239.239.239.51\" holds a multicast, broadcast or reserved address"},
      {"255.255.255.255", ProbeListProblem::NotUnicast, ""},
      {"223.255.255.250-224.0.0.5", ProbeListProblem::NotUnicast, ""},
      {"224.0.0.0/24", ProbeListProblem::NotUnicast, ""},
      {"0.0.0.0", ProbeListProblem::NotUnicast, ""},
      {"240.0.0.1", ProbeListProblem::NotUnicast, ""},
      {"10.0.5", ProbeListProblem::Malformed, ""},
      {"10.0.5.256", ProbeListProblem::Malformed, ""},
      {"010.0.5.1", ProbeListProblem::Malformed, ""},
      {"camera.local", ProbeListProblem::Malformed,
       "\"camera.local\" is not an address, a range (a.b.c.d-e.f.g.h) or a block (a.b.c.d/N)"},
      {"10.0.5.0/33", ProbeListProblem::Malformed, ""},
      {"10.0.5.0/", ProbeListProblem::Malformed, ""},
      {"10.0.5.0/2x", ProbeListProblem::Malformed, ""},
      {"10.0.5.1-", ProbeListProblem::Malformed, ""},
      {"10.0.5.1 10.0.5.2", ProbeListProblem::Malformed, ""},
      {"", ProbeListProblem::Malformed, ""},
  };
  for (const BadCase& c : cases) {
    // A fresh list for each case, so Empty() below shows that the refused target left nothing
    // behind.
    ProbeList list;
    const ProbeListError e = list.Add(c.text);
    EXPECT_EQ(e.problem, c.problem) << c.text;
    if (*c.message) {
      EXPECT_EQ(DescribeProbeListError(e), c.message);
    }
    EXPECT_TRUE(list.Empty()) << c.text;
  }
}

TEST(ProbeList, OverlapsAreProbedOnceAndTheTotalIsBounded) {
  ProbeList list;
  ASSERT_FALSE(list.Add("10.0.5.0/24"));
  ASSERT_FALSE(list.Add("10.0.5.100-10.0.6.10"));
  ASSERT_FALSE(list.Add("10.0.5.7"));
  ASSERT_FALSE(list.Add("10.0.9.1"));
  ASSERT_EQ(list.Spans().size(), 2u);
  EXPECT_EQ(list.Count(), 254u + 1u + 11u + 1u);  // .1 to .254, .255, 10.0.6.0 to .10, 10.0.9.1
  // The /24 leaves out its .255, but the range runs across it, so it is a target after all.
  // Nothing names .0, so that one stays out.
  EXPECT_TRUE(list.Contains(A("10.0.5.255")));
  EXPECT_FALSE(list.Contains(A("10.0.5.0")));
  EXPECT_FALSE(list.Contains(A("10.0.6.11")));

  // A /16 adds 65534 hosts: 267 + 65534 = 65801 fits under 131072, while the next one would make
  // 131335.
  ASSERT_FALSE(list.Add("10.1.0.0/16"));
  const ProbeListError e = list.Add("10.2.0.0/16");  // a third /16 goes over
  EXPECT_EQ(e.problem, ProbeListProblem::TooMany);
  EXPECT_EQ(DescribeProbeListError(e), "\"10.2.0.0/16\" takes the targets beyond 131072 addresses in all");
  // A target that goes over the total is refused whole, not filled up to the limit.
  EXPECT_FALSE(list.Contains(A("10.2.0.1")));
}

// The good text mixes a full-line comment, a trailing comment, a blank line, leading spaces, a
// CRLF ending and a last line without a newline.
TEST(ProbeList, ListTextNamesTheBadLine) {
  ProbeList list;
  EXPECT_FALSE(
      list.AddText("# cameras behind the router\n"
                   "10.99.0.0/24   # hall\n"
                   "\n"
                   "  10.98.1.5\r\n"
                   "10.97.0.10-10.97.0.12"));
  EXPECT_EQ(list.Count(), 254u + 1u + 3u);

  // Line numbers start at 1 and count blank and comment lines too. In the last text the two /16
  // blocks come to 131068 addresses, so the 254 of the /24 are what goes over.
  struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"10.0.0.1\n# fine\n10.0.0.0/8\n", "line 3: \"10.0.0.0/8\" is wider than a /16"},
      {"10.0.0.1\nten.0.0.2\n",
       "line 2: \"ten.0.0.2\" is not an address, a range (a.b.c.d-e.f.g.h) or a block (a.b.c.d/N)"},
      {"\n\n10.0.0.1-10.0.0.255 # spans the .255\n10.0.1.1-239.0.0.1\n",
       "line 4: \"10.0.1.1-239.0.0.1\" holds more than 65536 addresses"},
      {"10.0.0.0/16\n10.1.0.0/16\n10.2.0.0/24\n",
       "line 3: \"10.2.0.0/24\" takes the targets beyond 131072 addresses in all"},
  };
  for (const auto& c : bad) {
    ProbeList l;
    // One address is added beforehand, so a count of 1 at the end shows both that the good lines
    // ahead of the bad one were dropped and that earlier targets survived.
    ASSERT_FALSE(l.Add("10.50.0.1"));
    EXPECT_EQ(DescribeProbeListError(l.AddText(c.text)), c.message);
    EXPECT_EQ(l.Count(), 1u) << "nothing of a bad text is kept";
  }
}

// What a file made to hurt holds: a NUL inside a line, a Notepad byte-order mark, raw
// bytes and control characters, the PC's own address. Each bad line is refused with a
// message whose every byte shows; the mark alone is no fault.
TEST(ProbeList, HostileLinesAreRefusedVisibly) {
  // The text is a std::string with an explicit length where it holds a NUL, since a plain literal
  // would end there: 10 characters, the NUL, "junk" and the newline make 16. Only one leading
  // byte-order mark is skipped, so a doubled one shows up in the message.
  struct {
    std::string text;
    const char* message;
  } bad[] = {
      {std::string("10.99.0.10\0junk\n", 16),
       "line 1: \"10.99.0.10<U+0000>junk\" is not an address, a range (a.b.c.d-e.f.g.h) or a block (a.b.c.d/N)"},
      {std::string("10.99.0.10\0\n", 12),
       "line 1: \"10.99.0.10<U+0000>\" is not an address, a range (a.b.c.d-e.f.g.h) or a block (a.b.c.d/N)"},
      {"10.99.0.1\n10.99.\xFF\x1b[2J\n",
       "line 2: \"10.99.<0xFF><U+001B>[2J\" is not an address, a range (a.b.c.d-e.f.g.h) or a block (a.b.c.d/N)"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "10.99.0.1\n",
       "line 1: \"<U+FEFF>10.99.0.1\" is not an address, a range (a.b.c.d-e.f.g.h) or a block (a.b.c.d/N)"},
      {"127.0.0.1\n", "line 1: \"127.0.0.1\" holds a loopback address: this PC, not a device"},
      {"10.99.0.1\n126.255.255.250-127.0.0.2\n",
       "line 2: \"126.255.255.250-127.0.0.2\" holds a loopback address: this PC, not a device"},
      {std::string(100, 'x') + "\n",
       "line 1: \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\" is not an address, a range "
       "(a.b.c.d-e.f.g.h) or a block (a.b.c.d/N)"},
  };
  for (const auto& c : bad) {
    ProbeList l;
    EXPECT_EQ(DescribeProbeListError(l.AddText(c.text)), c.message);
    EXPECT_TRUE(l.Empty());
  }
  ProbeList l;
  EXPECT_EQ(DescribeProbeListError(l.Add("127.0.0.0/24")),
            "\"127.0.0.0/24\" holds a loopback address: this PC, not a device");
  // The literal is split after the mark because a hex escape takes every hex digit that follows,
  // and would swallow the "10".
  EXPECT_FALSE(
      l.AddText("\xEF\xBB\xBF"
                "10.99.0.1\r\n10.99.0.2\r\n"));  // saved by Notepad
  EXPECT_EQ(l.Count(), 2u);
  // A device named on the command line may be this PC's, as a simulator is.
  AddressSpan span;
  // The loopback rule belongs to ProbeList; ParseProbeTarget by itself accepts such an address.
  EXPECT_FALSE(ParseProbeTarget("127.77.50.1", span));
}

// Every line costs a look-up in the merged addresses, not a merge of all of them: a
// megabyte of overlapping blocks after a /16 of single addresses parses at once.
TEST(ProbeList, LongListsParseInNearLinearTime) {
  std::string text;
  for (std::uint32_t host = 1; host < 65535; ++host) text += AddressText(0x0A010000u + host) + "\n";
  for (int n = 0; n < 28950; ++n) text += "10.1.0.0/16\n";
  timespec start{}, end{};
  // CPU time of this thread, so a busy machine does not stretch the measurement.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  ProbeList list;
  EXPECT_FALSE(list.AddText(text));
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  // The nanosecond difference may be negative and still adds up: 1.9 s to 2.1 s gives 1 - 0.8 =
  // 0.2.
  const double seconds = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  std::printf("%zu bytes, %d lines: %.3f s of CPU\n", text.size(), 65534 + 28950, seconds);
  EXPECT_EQ(list.Count(), 65534u);
  // Neighbouring single addresses must join into one span, not only overlapping ones.
  EXPECT_EQ(list.Spans().size(), 1u);
  // Each line merged everything before it: 25 s on the machine this was measured on.
  EXPECT_LT(seconds, 2.0);
}

TEST(ProbeList, FilesAreReadWithinTheirBound) {
  char dir[] = "/tmp/probe-list-XXXXXX";
  // mkdtemp writes the final name into its argument, hence the writable array.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string good = std::string(dir) + "/probes.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before AddFile
  // reads it.
  std::ofstream(good) << "10.99.0.0/24\n10.99.1.1\n";
  ProbeList list;
  EXPECT_FALSE(list.AddFile(good));
  EXPECT_EQ(list.Count(), 255u);

  const std::string big = std::string(dir) + "/big.txt";
  {
    // The inner scope closes the stream, and so flushes it, before the size is checked.
    std::ofstream out(big);
    // Each line is 10 bytes and the loop runs once more than the bound divided by 10, so the file
    // ends 1 to 10 bytes over. It holds nothing but comments, which leaves size as the only reason
    // to refuse it.
    for (std::size_t n = 0; n <= kMaxProbeFileBytes / 10; ++n) out << "# padding\n";
  }
  EXPECT_EQ(list.AddFile(big).problem, ProbeListProblem::FileTooLarge);

  const ProbeListError missing = list.AddFile(std::string(dir) + "/none.txt");
  EXPECT_EQ(missing.problem, ProbeListProblem::Unreadable);
  EXPECT_NE(DescribeProbeListError(missing).find("none.txt cannot be read (No such file"), std::string::npos);
  // A FIFO would block whoever reads it: it is refused, not opened for reading.
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(list.AddFile(fifo).problem, ProbeListProblem::Unreadable);
  EXPECT_EQ(list.AddFile(dir).problem, ProbeListProblem::Unreadable);
  // Still the 255 from the first file: none of the four refused paths changed the list.
  EXPECT_EQ(list.Count(), 255u);
  // rmdir removes only an empty directory, so the files go first.
  for (const std::string& f : {good, big, fifo}) std::remove(f.c_str());
  rmdir(dir);
}

}  // namespace
