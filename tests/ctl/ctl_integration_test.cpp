// sorbeckctl run as a process against simulated devices: the discovery fleet of
// tools/netns-run and command servers on port 80 of loopback addresses, inside a
// private network namespace (see tests/ctl/CMakeLists.txt).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command/command_client.h"
#include "command/owners.h"
#include "platform/base64.h"
#include "sim/command_server.h"
#include "tests/command/hostile_peer.h"
#include "tests/ctl/run_ctl.h"
#include "tests/discovery/sim_control.h"
#include "tests/devicelist/pool_files.h"

namespace fs = std::filesystem;

namespace {

struct JsonDoc {
  // owned is declared before doc and so is initialised first; swapping the two members would make
  // doc read an unset pointer. doc is borrowed and is null when the text does not parse, which
  // callers check before going deeper.
  explicit JsonDoc(const std::string& text) : owned(cJSON_Parse(text.c_str())), doc(owned.get()) {}
  JsonPtr owned;
  cJSON* doc;
};

// An absent key, a null and a value of another type all come back as "<missing>", so a comparison
// fails with readable text instead of a crash on a null string.
std::string Str(const cJSON* o, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsString(v) ? v->valuestring : "<missing>";
}

// An absent key or a value that is not a boolean reads as false.
bool Bool(const cJSON* o, const char* key) { return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(o, key)); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Splits at line feeds and leaves a carriage return in place, which is why the CSV header below
  // is compared with a trailing \r. A final line feed adds no empty line.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string MacOf(int i) {
  char key[24];
  // The fleet's keys differ in the last byte, written as two hex digits: device 10 ends in 0a. The
  // 17 characters and the terminator fit the 24 bytes.
  std::snprintf(key, sizeof key, "02:5b:20:00:00:%02x", i);
  return key;
}

// Command side of one device: port 80, as the endpoint every device has.
std::unique_ptr<CommandServer> Device(const std::string& address, Misbehaviour m = Misbehaviour::None) {
  auto d = std::make_unique<CommandServer>(address, 80);
  d->SetMisbehaviour(m);
  // Three seconds is longer than the one-second timeout the tests use against a late device, so
  // the tool has to give up first. Behaviour and delay are set before Start, so the first request
  // already meets them.
  d->SetLateDelay(std::chrono::milliseconds(3000));
  // A fatal assertion needs a void function, so a server that cannot start is recorded as a
  // failure and still returned.
  if (d->Start() != 0) ADD_FAILURE() << "cannot serve on " << address << ":80";
  return d;
}

std::string Printed(cJSON* doc) {
  // Takes over the document, so callers can pass a freshly made one straight in. The printed text
  // is a second allocation with its own owner.
  const JsonPtr owned(doc);
  const JsonTextPtr p(cJSON_Print(doc));
  return p ? p.get() : "";
}

class Ctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests bind port 80 and talk to a simulated fleet, which needs the private namespace. A
    // fatal failure in SetUp keeps the test body from running.
    if (!InPrivateNetworkNamespace()) GTEST_FAIL() << "run this only through tools/netns-run";
  }
};

// With the cable pulled no probe leaves the PC: that is an error, not an empty LAN, so a
// line script does not go on with an empty list. (Run with the LAN down.)
TEST_F(Ctl, DiscoverFailsWhenNoProbeCanBeSent) {
  for (const char* format : {"--json", "--csv", "--time"}) {
    // The table, the default, is asked for with no format at all.
    std::vector<std::string> args{"discover", "--time", "1"};
    // Here "--time" stands for no format option. The others go in right after the subcommand,
    // giving for example: discover --json --time 1.
    if (std::string(format) != "--time") args.insert(args.begin() + 1, format);
    const CtlRun r = RunCtl(args);
    EXPECT_EQ(r.status, 1) << format << "\n" << r.out;
    EXPECT_NE(r.err.find("no probe could be sent"), std::string::npos) << r.err;
    // Standard output must stay empty, so a script reading it cannot take half a report for a
    // result.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST_F(Ctl, DiscoverInEachFormat) {
  // The number starts at the fourth character of the control reply, after a three-character
  // prefix.
  const int devices = std::stoi(SimControl("count").substr(3));
  ASSERT_GE(devices, 3);
  ASSERT_EQ(SimControl("set 1 firmware V1,\"x\" y"), "ok");
  ASSERT_EQ(SimControl("set 2 uid SBKA-\x1b[2J"), "ok");
  // Texts that would read otherwise than they are: a right-to-left override, a
  // zero-width space, a left-to-right override.
  const std::string uid3 = "QZVN-\u202E123456-ABCDE\u200B", firmware3 = "\u202EFW\u202D1.0gpj.exe";
  ASSERT_EQ(SimControl("set 3 uid " + uid3), "ok");
  ASSERT_EQ(SimControl("set 3 firmware " + firmware3), "ok");
  // The form expected in the table and CSV: each character that is invisible or changes the
  // reading order is spelled as its code point, and the rest stays.
  const std::string uid3Shown = "QZVN-<U+202E>123456-ABCDE<U+200B>", firmware3Shown = "<U+202E>FW<U+202D>1.0gpj.exe";

  const CtlRun json = RunCtl({"discover", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  JsonDoc doc(json.out);
  ASSERT_TRUE(cJSON_IsObject(doc.doc)) << json.out;
  EXPECT_EQ(Str(doc.doc, "command"), "discover");
  EXPECT_TRUE(Bool(doc.doc, "ok"));
  const cJSON* found = cJSON_GetObjectItem(doc.doc, "devices");
  ASSERT_EQ(cJSON_GetArraySize(found), devices);
  for (int i = 0; i < devices; ++i) {
    const cJSON* d = cJSON_GetArrayItem(found, i);
    EXPECT_EQ(Str(d, "mac"), MacOf(i));  // ascending keys
    // Fleet addresses count from 1 and indexes from 0, so device 0 is 10.77.1.1.
    EXPECT_EQ(Str(d, "ip"), "10.77.1." + std::to_string(i + 1));
    const std::string show = SimControl("show " + std::to_string(i));
    // The blank after the number matters: without it kind=1 would also match kind=17.
    EXPECT_NE(show.find("kind=" + std::to_string(static_cast<int>(cJSON_GetObjectItem(d, "kind")->valuedouble)) + " "),
              std::string::npos)
        << show;
    // Eight characters is HH:MM:SS with two-digit hours.
    EXPECT_EQ(Str(d, "uptime").size(), 8u);
  }
  EXPECT_EQ(Str(cJSON_GetArrayItem(found, 1), "firmware"), "V1,\"x\" y");
  EXPECT_EQ(Str(cJSON_GetArrayItem(found, 2), "p2pUid"), "SBKA-\x1b[2J");
  // JSON carries the data as the device sent it.
  EXPECT_EQ(Str(cJSON_GetArrayItem(found, 3), "p2pUid"), uid3);
  EXPECT_EQ(Str(cJSON_GetArrayItem(found, 3), "firmware"), firmware3);

  const CtlRun csv = RunCtl({"discover", "--csv", "--time", "1.5"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  auto lines = Lines(csv.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(devices + 1));
  EXPECT_EQ(lines[0], "mac,ip,firmware,p2p_uid,uptime,kind\r");
  // Searching backwards from position 0 can match only at the start, so this asks whether the line
  // begins with the text.
  EXPECT_EQ(lines[1].rfind(MacOf(0) + ",10.77.1.1,", 0), 0u) << lines[1];
  EXPECT_NE(lines[2].find(",10.77.1.2,\"V1,\"\"x\"\" y\",SBKA-"), std::string::npos) << lines[2];
  EXPECT_NE(lines[4].find(",10.77.1.4," + firmware3Shown + "," + uid3Shown + ","), std::string::npos) << lines[4];
  // The escaped form being present is not enough; the raw characters must also be gone from the
  // whole output.
  EXPECT_EQ(csv.out.find("\u202E"), std::string::npos);
  EXPECT_EQ(csv.out.find("\u200B"), std::string::npos);

  const CtlRun table = RunCtl({"discover"});
  ASSERT_EQ(table.status, 0) << table.err;
  lines = Lines(table.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(devices + 1));
  EXPECT_EQ(lines[0].rfind("MAC                IP         FIRMWARE", 0), 0u) << lines[0];
  for (int i = 0; i < devices; ++i) EXPECT_EQ(lines[i + 1].rfind(MacOf(i) + "  10.77.1.", 0), 0u) << lines[i + 1];
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos);  // a device cannot drive the terminal
  EXPECT_NE(table.out.find("SBKA-<U+001B>[2J"), std::string::npos);
  EXPECT_NE(lines[4].find(firmware3Shown), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find(uid3Shown), std::string::npos) << lines[4];
  for (const char* hidden : {"\u202E", "\u202D", "\u200B"}) EXPECT_EQ(table.out.find(hidden), std::string::npos);

  // Probes can be sent elsewhere: to a port where nothing answers, nothing is found.
  const CtlRun none = RunCtl({"discover", "--json", "--probe-target", "127.0.0.1:9", "--time", "1"});
  // Finding nothing is success as long as probes went out, in contrast to the status 1 of a run
  // that could send none.
  ASSERT_EQ(none.status, 0) << none.err;
  JsonDoc empty(none.out);
  EXPECT_EQ(Str(empty.doc, "command"), "discover");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(empty.doc, "devices")), 0) << none.out;
  EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItem(empty.doc, "devices"))) << none.out;
}

TEST_F(Ctl, BatchRebootWithRefusingAndUnreachableDevice) {
  auto good = Device("127.0.2.1");
  auto refusing = Device("127.0.2.2", Misbehaviour::Refuse);
  // 127.0.2.3: nobody listens.
  const CtlRun r = RunCtl({"reboot", "127.0.2.1", "127.0.2.2", "127.0.2.3", "--json"});
  // One success among three does not make the run succeed, and the failures do not stop the other
  // devices from being handled and listed.
  EXPECT_EQ(r.status, 1) << r.err;
  JsonDoc doc(r.out);
  ASSERT_NE(doc.doc, nullptr) << r.out;
  EXPECT_EQ(Str(doc.doc, "command"), "reboot");
  EXPECT_FALSE(Bool(doc.doc, "ok"));
  const cJSON* list = cJSON_GetObjectItem(doc.doc, "devices");
  ASSERT_EQ(cJSON_GetArraySize(list), 3);
  const struct {
    const char* target;
    bool answered;
    const char* result;
    bool ok;
    const char* detail;
  } want[] = {{"127.0.2.1", true, "ok", true, ""},
              {"127.0.2.2", true, "failed", false, "refused"},
              {"127.0.2.3", false, nullptr, false, "connection refused"}};
  for (int i = 0; i < 3; ++i) {
    const cJSON* d = cJSON_GetArrayItem(list, i);
    EXPECT_EQ(Str(d, "target"), want[i].target);
    EXPECT_EQ(Str(d, "ip"), want[i].target);
    EXPECT_EQ(Bool(d, "answered"), want[i].answered) << i;
    EXPECT_EQ(Bool(d, "ok"), want[i].ok) << i;
    EXPECT_EQ(Str(d, "detail"), want[i].detail) << i;
    if (want[i].result) {
      EXPECT_EQ(Str(d, "result"), want[i].result) << i;
    } else {
      EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(d, "result"))) << i;
    }
  }
  // Exactly the catalogue's reboot: code 501, "{" LF "}", length 3.
  for (auto* dev : {good.get(), refusing.get()}) {
    const auto got = dev->Received();
    // A single request per server also shows that a refusal is not tried again.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].syncCode, 0xFF0001A3u);
    EXPECT_EQ(got[0].cmdCode, 501);
    EXPECT_EQ(got[0].cmdLength, 3u);
    EXPECT_EQ(got[0].content, "{\n}");
  }

  // The same for people, and success only when every device took it.
  const CtlRun table = RunCtl({"reboot", "127.0.2.1", "127.0.2.2", "127.0.2.3"});
  EXPECT_EQ(table.status, 1);
  const auto lines = Lines(table.out);
  ASSERT_EQ(lines.size(), 4u) << table.out;
  // Targets named by address have no known MAC, so that column is empty and only as wide as its
  // heading.
  EXPECT_EQ(lines[0], "TARGET     MAC  IP         ANSWERED  RESULT  STATUS  DETAIL");
  EXPECT_EQ(lines[1], "127.0.2.1       127.0.2.1  yes       ok      ok");
  EXPECT_EQ(lines[2], "127.0.2.2       127.0.2.2  yes       failed  FAILED  refused");
  EXPECT_EQ(lines[3], "127.0.2.3       127.0.2.3  no        -       FAILED  connection refused");
  EXPECT_EQ(RunCtl({"reboot", "127.0.2.1"}).status, 0);

  // The exchange's trace goes to standard error with --verbose, else nowhere; never
  // into the report.
  EXPECT_EQ(table.err.find("CmdCentent"), std::string::npos) << table.err;
  const CtlRun verbose = RunCtl({"reboot", "127.0.2.1", "--json", "--verbose"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_NE(verbose.err.find("CmdCentent:{\n}\r\n"), std::string::npos) << verbose.err;
  EXPECT_EQ(verbose.out.find("CmdCentent"), std::string::npos) << verbose.out;
  EXPECT_NE(JsonDoc(verbose.out).doc, nullptr) << verbose.out;
}

TEST_F(Ctl, JobsGiveTheSameReportAsSequential) {
  std::vector<std::unique_ptr<CommandServer>> devices;
  // The late device comes first, so with several jobs later targets finish before it. If rows were
  // written in order of completion, the two reports would differ.
  const Misbehaviour kinds[] = {Misbehaviour::Late,       Misbehaviour::None,     Misbehaviour::Refuse,
                                Misbehaviour::SoapFault,  Misbehaviour::None,     Misbehaviour::Garbage,
                                Misbehaviour::CloseEarly, Misbehaviour::OmitText, Misbehaviour::None};
  std::vector<std::string> args = {"restore", "--timeout", "1", "--json"};
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    const std::string ip = "127.0.3." + std::to_string(i + 1);
    devices.push_back(Device(ip, kinds[i]));
    args.push_back(ip);
  }
  args.push_back("127.0.3.99");  // unreachable

  // Works on a copy of the arguments, so the two runs differ in the number of jobs and nothing
  // else.
  auto with = [&](const char* jobs) {
    auto a = args;
    a.insert(a.begin() + 1, {"--jobs", jobs});
    return RunCtl(a);
  };
  const auto t0 = std::chrono::steady_clock::now();
  const CtlRun sequential = with("1");
  const auto t1 = std::chrono::steady_clock::now();
  const CtlRun parallel = with("8");
  const auto t2 = std::chrono::steady_clock::now();
  EXPECT_EQ(sequential.status, 1);
  EXPECT_EQ(parallel.status, 1);
  // Compared as whole texts: order, wording and spacing must not depend on the number of jobs.
  EXPECT_EQ(parallel.out, sequential.out);
  JsonDoc doc(parallel.out);
  const cJSON* list = cJSON_GetObjectItem(doc.doc, "devices");
  ASSERT_EQ(cJSON_GetArraySize(list), 10);
  // Index 7 is the server that leaves out the text: an answer without text counts as success, as
  // in the outcome rules. Index 9 is the address nobody serves.
  const bool ok[] = {false, true, false, false, true, false, false, true, true, false};
  // Each failure says why, in the stable words scripts may match.
  const char* detail[] = {"timed out",         "", "refused", "SOAP fault: Command refused", "", "unreadable reply",
                          "connection closed", "", "",        "connection refused"};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Bool(cJSON_GetArrayItem(list, i), "ok"), ok[i]) << i;
    EXPECT_EQ(Str(cJSON_GetArrayItem(list, i), "detail"), detail[i]) << i;
  }
  // The late device holds up only its own job.
  EXPECT_LT(t2 - t1, t1 - t0 + std::chrono::seconds(1));
  for (auto& d : devices) {
    // Stopped before counting, so the number of requests is final.
    d->Stop();
    ASSERT_EQ(d->Received().size(), 2u);  // once per run
  }
  // Table form too.
  auto a = args;
  // Without --json the same arguments ask for the table. One copy then gets the long option and
  // the other the short -j.
  a.erase(std::find(a.begin(), a.end(), "--json"));
  auto b = a;
  a.insert(a.begin() + 1, {"--jobs", "1"});
  b.insert(b.begin() + 1, {"-j", "5"});
  EXPECT_EQ(RunCtl(a).out, RunCtl(b).out);
}

class CtlPool : public Ctl {
 protected:
  void SetUp() override {
    Ctl::SetUp();
    // The process id keeps test processes running side by side out of each other's pool. Leftovers
    // under the same name are removed before the two directories are made.
    base_ = fs::path(::testing::TempDir()) / ("ctl-pool-" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "Encrypts");
    fs::create_directories(base_ / "UsedEncrypts");
  }
  void TearDown() override { fs::remove_all(base_); }
  // Writes a file whose bytes depend on the seed and returns them, so a test can tell which file
  // was sent. With seed 1 the bytes start at 31 and go up by 7, modulo 256. An empty dir puts the
  // file beside the two pool directories, outside the pool's own files.
  std::string Put(const std::string& dir, const std::string& name, std::size_t size, int seed) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * 7 + seed * 31) & 0xff);
    // The stream is a temporary and closes at the end of this statement, so the bytes are on file
    // before the next line settles it. Tests that need a file still in the making write it without
    // that step.
    std::ofstream(base_ / dir / name, std::ios::binary) << bytes;
    SettlePoolFile(base_ / dir / name);
    return bytes;
  }
  // A set, because directory order is not defined.
  std::set<std::string> Names(const std::string& dir) const {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(base_ / dir)) s.insert(e.path().filename().string());
    return s;
  }
  std::string Pool() const { return base_.string(); }
  fs::path base_;
};

TEST_F(CtlPool, SetUidMovesExactlyOneFilePerDevice) {
  std::map<std::string, std::string> base64Of;  // file name -> Base64 of its bytes
  for (int i = 0; i < 4; ++i) {
    const std::string name = "QZVN-00" + std::to_string(i) + ".bin";
    const std::string bytes = Put("Encrypts", name, i == 0 ? 256 : 40 + i, i);
    base64Of[name] = Base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  Put("Encrypts", "qzvn-lower.bin", 10, 9);
  Put("Encrypts", "README.txt", 10, 9);
  auto a = Device("127.0.4.1");
  auto b = Device("127.0.4.2");
  // The third device cannot be reached: its file is used up all the same, as in the window.
  const CtlRun r = RunCtl({"set-uid", "--pool", Pool(), "--yes", "--jobs", "3", "--json", "--verbose", "127.0.4.1",
                           "127.0.4.2", "127.0.4.3"});
  EXPECT_EQ(r.status, 1) << r.err;

  const auto used = Names("UsedEncrypts");
  ASSERT_EQ(used.size(), 3u);
  EXPECT_EQ(Names("Encrypts").size(), 3u);  // one QZVN file and the two others
  std::set<std::string> sent;
  for (auto* d : {a.get(), b.get()}) {
    const auto got = d->Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmdCode, 20916);
    EXPECT_EQ(got[0].cmdLength, got[0].content.size());
    sent.insert(got[0].content);
  }
  ASSERT_EQ(sent.size(), 2u);  // two different UIDs
  std::set<std::string> usedContents;
  for (const auto& n : used) usedContents.insert(base64Of.at(n));
  for (const auto& s : sent) EXPECT_TRUE(usedContents.count(s)) << "sent a UID that is not in UsedEncrypts";
  // Not even the diagnostics show a UID.
  for (const auto& [name, text] : base64Of) {
    EXPECT_EQ(r.out.find(text), std::string::npos);
    EXPECT_EQ(r.err.find(text), std::string::npos);
  }
  JsonDoc doc(r.out);
  const cJSON* list = cJSON_GetObjectItem(doc.doc, "devices");
  ASSERT_EQ(cJSON_GetArraySize(list), 3);
  EXPECT_TRUE(Bool(cJSON_GetArrayItem(list, 0), "ok"));
  EXPECT_TRUE(Bool(cJSON_GetArrayItem(list, 1), "ok"));
  EXPECT_FALSE(Bool(cJSON_GetArrayItem(list, 2), "answered"));
  EXPECT_TRUE(used.count(Str(cJSON_GetArrayItem(list, 2), "uidFile")));

  // The last file, then an empty pool: nothing more is sent.
  const CtlRun more = RunCtl({"set-uid", "--pool", Pool(), "--yes", "127.0.4.1", "127.0.4.2"});
  EXPECT_EQ(more.status, 1);
  EXPECT_EQ(Names("UsedEncrypts").size(), 4u);
  EXPECT_EQ(a->Received().size() + b->Received().size(), 3u);
  EXPECT_NE(more.out.find("no UID file left in the pool"), std::string::npos) << more.out;
  // A device that was never contacted has not failed to answer.
  const CtlRun none = RunCtl({"set-uid", "--pool", Pool(), "--yes", "--csv", "127.0.4.2"});
  EXPECT_NE(none.out.find("127.0.4.2,,127.0.4.2,-,-,FAILED,no UID file left in the pool"), std::string::npos)
      << none.out;
}

TEST_F(CtlPool, SetUidAsksUnlessYes) {
  Put("Encrypts", "QZVN-77.bin", 32, 1);
  auto a = Device("127.0.4.1");
  // The question follows the user's language, as the window does.
  setenv("LC_ALL", "zh_CN.UTF-8", 1);
  const CtlRun no = RunCtl({"set-uid", "--pool", Pool(), "127.0.4.1"}, "n\n");
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(no.status, 1);
  EXPECT_NE(no.err.find("当前序列号：QZVN-77"), std::string::npos) << no.err;
  EXPECT_NE(no.err.find("是否使用？"), std::string::npos) << no.err;
  const CtlRun english = RunCtl({"set-uid", "--pool", Pool(), "127.0.4.1"}, "n\n");
  unsetenv("LC_ALL");
  EXPECT_EQ(english.status, 1);
  EXPECT_NE(english.err.find("Current serial: QZVN-77\nUse it? [y/N]"), std::string::npos) << english.err;
  EXPECT_EQ(english.err.find("当前"), std::string::npos) << english.err;
  EXPECT_EQ(Names("Encrypts"), std::set<std::string>{"QZVN-77.bin"});
  EXPECT_TRUE(a->Received().empty());
  // No answer at all (end of input) is no.
  EXPECT_EQ(RunCtl({"set-uid", "--pool", Pool(), "127.0.4.1"}).status, 1);
  EXPECT_TRUE(a->Received().empty());

  const CtlRun yes = RunCtl({"set-uid", "--pool", Pool(), "127.0.4.1"}, "y\n");
  EXPECT_EQ(yes.status, 0) << yes.out << yes.err;
  EXPECT_EQ(Names("UsedEncrypts"), std::set<std::string>{"QZVN-77.bin"});
  EXPECT_EQ(a->Received().size(), 1u);

  // A name without a "." gives no serial: the question shows the name itself.
  Put("Encrypts", "QZVN88", 32, 1);
  const CtlRun noDot = RunCtl({"set-uid", "--pool", Pool(), "127.0.4.1"}, "n\n");
  EXPECT_NE(noDot.err.find("Current serial: (no serial in the file name: QZVN88)"), std::string::npos) << noDot.err;
}

TEST_F(CtlPool, SetUidSendsNothingWhenTheFileCannotLeaveThePool) {
  // Neither file can be used: QZVN-1.bin has a namesake in UsedEncrypts, and QZVN-2.bin is 300
  // bytes where 256 is the limit. Either one ends the run without sending.
  Put("Encrypts", "QZVN-1.bin", 32, 1);
  const std::string earlier = Put("UsedEncrypts", "QZVN-1.bin", 16, 2);
  Put("Encrypts", "QZVN-2.bin", 300, 3);
  auto a = Device("127.0.4.1");
  for (int attempt = 0; attempt < 2; ++attempt) {  // whichever of the two comes first
    const CtlRun r = RunCtl({"set-uid", "--pool", Pool(), "--yes", "127.0.4.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.find("cannot be moved") != std::string::npos || r.out.find("over 256 bytes") != std::string::npos)
        << r.out;
  }
  EXPECT_TRUE(a->Received().empty());
  EXPECT_EQ(Names("Encrypts"), (std::set<std::string>{"QZVN-1.bin", "QZVN-2.bin"}));
  std::ifstream in(base_ / "UsedEncrypts" / "QZVN-1.bin", std::ios::binary);
  // The namesakes differ in size and seed, 16 bytes against 32, so overwriting the used one would
  // show in its bytes.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), earlier);  // never replaced
}

// A pool entry that is a link, FIFO or second name is passed over and named: nothing
// from outside the pool is sent, nothing blocks, nothing goes out twice.
TEST_F(CtlPool, SetUidPassesOverHostileEntries) {
  const std::string secret = Put("", "secret", 24, 5);
  // The link has a name that fits the pattern but leads to a file outside Encrypts. Following it
  // would send those bytes as a UID.
  fs::create_symlink(base_ / "secret", base_ / "Encrypts" / "QZVN-a.bin");
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the run.
  ASSERT_EQ(mkfifo((base_ / "Encrypts" / "QZVN-b.bin").c_str(), 0600), 0);
  Put("UsedEncrypts", "QZVN-old.bin", 16, 6);
  // A second name for a file already used: sending it would give the same UID to another device.
  fs::create_hard_link(base_ / "UsedEncrypts" / "QZVN-old.bin", base_ / "Encrypts" / "QZVN-c.bin");
  const std::string good = Put("Encrypts", "QZVN-d.bin", 40, 7);
  auto a = Device("127.0.4.1");
  auto b = Device("127.0.4.2");
  const CtlRun r = RunCtl({"set-uid", "--pool", Pool(), "--yes", "--json", "127.0.4.1", "127.0.4.2"});
  EXPECT_EQ(r.status, 1) << r.err;  // the second device finds no file left
  ASSERT_EQ(a->Received().size(), 1u);
  // The one usable file goes to the first device named, so the three odd entries before it in the
  // pool neither stopped the run nor took its place.
  EXPECT_EQ(a->Received()[0].content, Base64Encode(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()));
  EXPECT_TRUE(b->Received().empty());
  for (const char* name :
       {"QZVN-a.bin (not a plain file", "QZVN-b.bin (not a plain file", "QZVN-c.bin (has other names"})
    EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;
  // The good file alone has moved; the entries passed over stay where they were, for someone to
  // look at.
  EXPECT_EQ(Names("UsedEncrypts"), (std::set<std::string>{"QZVN-old.bin", "QZVN-d.bin"}));
  EXPECT_EQ(Names("Encrypts"), (std::set<std::string>{"QZVN-a.bin", "QZVN-b.bin", "QZVN-c.bin"}));
}

// A device named by its MAC key is looked for again after the yes: one that moved to
// another address while the question stood gets nothing, and the file stays.
TEST_F(CtlPool, SetUidSendsNothingWhenTheDeviceMovedDuringTheQuestion) {
  Put("Encrypts", "QZVN-9.bin", 32, 1);
  const std::string mac = "02:5b:20:00:00:01";
  const int before = std::stoi(SimControl("cmd-received 1").substr(3));
  auto yesAfter = [](std::string change) -> Answer {
    return [change](const std::string& err) -> std::optional<std::string> {
      if (err.find("[y/N]") == std::string::npos) return std::nullopt;
      if (!change.empty()) SimControl(change);
      return std::string("y\n");
    };
  };
  const CtlRun moved =
      RunCtl({"set-uid", "--pool", Pool(), mac}, "", std::chrono::seconds(60), yesAfter("set 1 ip 10.77.1.99"));
  SimControl("set 1 ip 10.77.1.2");
  EXPECT_EQ(moved.status, 1) << moved.err;
  EXPECT_NE(moved.out.find("device gone or moved"), std::string::npos) << moved.out;
  EXPECT_EQ(std::stoi(SimControl("cmd-received 1").substr(3)), before);
  EXPECT_EQ(Names("Encrypts"), std::set<std::string>{"QZVN-9.bin"});
  EXPECT_TRUE(Names("UsedEncrypts").empty());

  const CtlRun stayed = RunCtl({"set-uid", "--pool", Pool(), mac}, "", std::chrono::seconds(60), yesAfter(""));
  EXPECT_EQ(stayed.status, 0) << stayed.out << stayed.err;
  EXPECT_EQ(std::stoi(SimControl("cmd-received 1").substr(3)), before + 1);
  EXPECT_EQ(Names("UsedEncrypts"), std::set<std::string>{"QZVN-9.bin"});
}

// A line tops up the pool with a copy while set-uid --yes runs: the half-copied file is
// passed over and named, never sent; once settled, the whole file goes out.
TEST_F(CtlPool, SetUidNeverSendsAFileBeingCopiedIn) {
  auto a = Device("127.0.4.1");
  const std::string whole = Put("", "source.bin", 64, 9);
  const fs::path copy = base_ / "Encrypts" / "QZVN-5.bin";
  // Twenty of 64 bytes, and no settling afterwards, so the file looks like a copy in progress.
  std::ofstream(copy, std::ios::binary) << whole.substr(0, 20);
  const CtlRun during = RunCtl({"set-uid", "--pool", Pool(), "--yes", "127.0.4.1"});
  EXPECT_EQ(during.status, 1);
  EXPECT_NE(during.out.find("QZVN-5.bin (still being written"), std::string::npos) << during.out;
  EXPECT_TRUE(a->Received().empty());
  EXPECT_EQ(Names("Encrypts"), std::set<std::string>{"QZVN-5.bin"});

  // Appending completes the same file, and settling it makes it usable. The content sent must be
  // the encoding of all 64 bytes.
  std::ofstream(copy, std::ios::binary | std::ios::app) << whole.substr(20);
  SettlePoolFile(copy);
  const CtlRun after = RunCtl({"set-uid", "--pool", Pool(), "--yes", "127.0.4.1"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  ASSERT_EQ(a->Received().size(), 1u);
  EXPECT_EQ(a->Received()[0].content, Base64Encode(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()));
}

// A line tops up the pool with cp while a batch runs: each run sends a file whole or
// not at all, and what went out is what the used pile holds.
TEST_F(CtlPool, SetUidWhileAFileIsCopiedInSendsOnlyWholeFiles) {
  auto a = Device("127.0.4.1");
  const std::string whole = Put("", "source.bin", 96, 5);
  const fs::path copy = base_ / "Encrypts" / "QZVN-7.bin";
  // Set by the writer thread and read by the loop below, hence atomic.
  std::atomic<bool> copied{false};
  std::thread writer([&] {
    std::ofstream out(copy, std::ios::binary);
    // Eight steps of 12 bytes with a quarter of a second after each spread the copy over about two
    // seconds, long enough for several runs to meet an unfinished file.
    for (std::size_t at = 0; at < whole.size(); at += 12) {
      out << whole.substr(at, 12) << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    copied = true;
  });
  const std::string sent = Base64Encode(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size());
  int runs = 0;
  // The limit on runs ends the test with a failed check below, instead of looping for ever, if the
  // file is never sent.
  while (a->Received().empty() && runs < 40) {
    // Read before the run starts: if the copy was unfinished then, nothing may have gone out by
    // the time the run ends. Reading it afterwards would blame a run for a copy that finished
    // meanwhile.
    const bool done = copied;
    const CtlRun r = RunCtl({"set-uid", "--pool", Pool(), "--yes", "127.0.4.1"});
    ++runs;
    if (!done) {
      EXPECT_TRUE(a->Received().empty()) << "sent while being copied in, after " << runs << " runs";
      EXPECT_EQ(r.status, 1) << r.out << r.err;
    }
    // Once the copy is complete the file is settled by hand, so the next run can use it without
    // waiting.
    if (copied && a->Received().empty()) SettlePoolFile(copy);
  }
  // Joined before the fatal checks, because leaving the function with a joinable thread would end
  // the whole process.
  writer.join();
  ASSERT_EQ(a->Received().size(), 1u);
  EXPECT_EQ(a->Received()[0].content, sent);
  std::ifstream used(base_ / "UsedEncrypts" / "QZVN-7.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(used), {}), whole);
  // More than two runs shows that the loop really overlapped the copy.
  EXPECT_GT(runs, 2);
}

// A pool that cannot be listed is an error in the arguments, not an empty pool.
TEST_F(CtlPool, SetUidRefusesAnUnreadablePool) {
  // A plain file in place of the directory exists but cannot be listed, even by root, whom
  // permission bits would not stop.
  fs::remove_all(base_ / "Encrypts");
  Put("", "Encrypts", 4, 1);
  auto a = Device("127.0.4.1");
  const CtlRun r = RunCtl({"set-uid", "--pool", Pool(), "--yes", "127.0.4.1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot be read"), std::string::npos) << r.err;
  EXPECT_TRUE(a->Received().empty());
}

TEST_F(Ctl, DocumentsAreTheCataloguesByteForByte) {
  auto d = Device("127.0.5.1");
  // Clears the server's record, adds the target and returns what this one run sent, so earlier
  // commands do not mix in.
  auto run = [&](std::vector<std::string> args) {
    d->ClearReceived();
    args.push_back("127.0.5.1");
    const CtlRun r = RunCtl(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return d->Received();
  };

  // The encoding dialog's defaults.
  StreamEncodeParams p;
  // The expected documents come from the same builders given these parameters, so the comparison
  // tests how options become parameters and the bytes put on the wire. Fields not set here keep
  // the struct's initial values.
  p.channel = 0;
  p.mainResolution = 6;
  p.mainFrameRate = 2500;
  p.mainBitrateType = 0;
  p.mainBitrate = 2048;
  p.mainQuality = 0;
  p.subResolution = 0;
  p.subFrameRate = 2500;
  p.subBitrate = 256;
  auto got = run({"encode"});
  // One encode command is two requests, the sub stream first and the main stream second, both
  // carrying the same parameters object.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].cmdCode, 205);
  EXPECT_EQ(got[0].content, Printed(MakeVideoDoc(StreamSelector::Sub, p)));
  EXPECT_EQ(got[1].content, Printed(MakeVideoDoc(StreamSelector::Main, p)));
  EXPECT_EQ(got[1].cmdLength, got[1].content.size());

  // The values the options below should map to: channel 2 becomes 1, 15 frames become 1500, uwxga
  // is 12, medium is 2 and vga is 8.
  p.channel = 1;
  p.mainResolution = 12;
  p.mainFrameRate = 1500;
  p.mainBitrateType = 1;
  p.mainBitrate = 4096;
  p.mainQuality = 2;
  p.mainCodec = 1;
  p.subResolution = 8;
  p.subFrameRate = 100;
  p.subBitrate = 512;
  got = run({"encode", "--channel",           "2",    "--main-resolution", "uwxga", "--main-fps",
             "15",     "--main-bitrate-type", "vbr",  "--main-bitrate",    "4096",  "--main-quality",
             "medium", "--main-codec",        "h265", "--sub-resolution",  "vga",   "--sub-fps",
             "1",      "--sub-bitrate",       "512"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].content, Printed(MakeVideoDoc(StreamSelector::Sub, p)));
  EXPECT_EQ(got[1].content, Printed(MakeVideoDoc(StreamSelector::Main, p)));

  // The OSD dialog's defaults, then texts and positions.
  OsdParams o;
  o.text[0].enabled = 1;
  // Copies the four letters and relies on the rest of the array being zero. The two-character text
  // further down copies three units to bring its own terminator.
  std::copy_n(u"CH01", 4, o.text[0].text);
  o.time.enabled = 1;
  o.time.x = 703.0f / 704.0f;
  got = run({"osd"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cmdCode, 221);
  EXPECT_EQ(got[0].content, Printed(MakeOsdDoc(o)));

  o.text[0].enabled = 0;
  o.text[1].enabled = 1;
  std::copy_n(u"大门", 3, o.text[1].text);
  o.text[1].x = 352.0f / 704.0f;
  o.text[1].y = 287.0f / 576.0f;
  // Switching the time off does not drop its format and position; they are still part of the
  // document.
  o.time.enabled = 0;
  // The expected document carries the number for MMDDYYYYhhmmss in this field.
  o.time.unused = 3;
  o.time.x = 10.5f / 704.0f;
  o.time.y = 575.0f / 576.0f;
  got = run({"osd", "--hide", "1", "--text2", "大门", "--pos2", "center", "--no-time", "--time-pos", "10.5,575",
             "--time-format", "MMDDYYYYhhmmss"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, Printed(MakeOsdDoc(o)));
  // Bytes of 0x80 and above weigh three in the length, as the core sends it.
  EXPECT_EQ(got[0].cmdLength, got[0].content.size() + 2 * 6);

  // For these commands the document is fixed. The tabs in the restore text are how cJSON prints an
  // object, and the last two send no content at all.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string content;
  } simple[] = {
      {{"restore"}, 17, "{\n\t\"type\":\t\"simple\"\n}"},
      {{"ptz", "test"}, 301, Printed(MakePtzDoc(8))},
      {{"ptz", "rightdown"}, 301, Printed(MakePtzDoc(7))},
      {{"sd-card"}, 600, ""},
      {{"wifi"}, 705, ""},
  };
  for (const auto& s : simple) {
    got = run(s.args);
    ASSERT_EQ(got.size(), 1u) << s.args[0];
    EXPECT_EQ(got[0].cmdCode, s.code);
    EXPECT_EQ(got[0].content, s.content);
  }

  got = run({"sync-time"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cmdCode, 203);
  JsonDoc time(got[0].content);
  std::string keys;
  // The time itself changes from run to run, so the names and their order are compared. A document
  // that does not parse gives an empty list and fails the check instead of crashing.
  for (const cJSON* k = time.doc ? time.doc->child : nullptr; k; k = k->next) keys += std::string(k->string) + " ";
  EXPECT_EQ(keys, "year month day hour minute second tz_offset ");

  got = run({"sound"});
  // The sound is split over 89 requests. The first carries 1280 characters and the last a
  // remainder of 444, so a change in piece size or in the sound shows up here.
  ASSERT_EQ(got.size(), 89u);
  EXPECT_EQ(got[0].content.size(), 1280u);
  EXPECT_EQ(got[88].content.size(), 444u);
}

TEST_F(Ctl, RepliesAreReported) {
  SimDeviceSettings settings;
  // Sizes are in units of 1024 bytes: 2097152 / 1048576 gives 2.0 GB in all, and half of that is
  // available. The detail puts the available figure first.
  settings.sdTotalKb = "2097152";
  settings.sdAvailableKb = "1048576";
  // One name as a device for Chinese PCs writes it, in GBK: read as such, and the list whole.
  settings.wifi = {{"办公室-5G", "-52"}, {"lab,\"a\"", "80%"}, {"\xd6\xd0\xce\xc4", "-60"}};
  auto d = Device("127.0.5.1");
  d->SetSettings(settings);
  auto refusing = Device("127.0.5.2", Misbehaviour::Refuse);

  CtlRun r = RunCtl({"sd-card", "127.0.5.1", "127.0.5.2", "--json"});
  EXPECT_EQ(r.status, 1);
  JsonDoc sd(r.out);
  const cJSON* list = cJSON_GetObjectItem(sd.doc, "devices");
  ASSERT_EQ(cJSON_GetArraySize(list), 2);
  EXPECT_EQ(Str(cJSON_GetArrayItem(list, 0), "detail"), "1.0/2.0 GB");
  // Figures as JSON numbers, as the detail shows them.
  ASSERT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "availableGb")));
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "availableGb")->valuedouble, 1.0);
  ASSERT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "totalGb")));
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "totalGb")->valuedouble, 2.0);
  EXPECT_FALSE(Bool(cJSON_GetArrayItem(list, 1), "ok"));
  EXPECT_EQ(Str(cJSON_GetArrayItem(list, 1), "result"), "failed");

  r = RunCtl({"wifi", "127.0.5.1", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  JsonDoc wifi(r.out);
  const cJSON* nets = cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(wifi.doc, "devices"), 0), "networks");
  // All three networks must be there: the name in GBK must neither be dropped nor cut the list
  // short.
  ASSERT_EQ(cJSON_GetArraySize(nets), 3);
  EXPECT_EQ(Str(cJSON_GetArrayItem(nets, 0), "ssid"), "办公室-5G");
  EXPECT_EQ(Str(cJSON_GetArrayItem(nets, 2), "ssid"), "中文");
  EXPECT_EQ(Str(cJSON_GetArrayItem(nets, 1), "ssid"), "lab,\"a\"");
  EXPECT_EQ(Str(cJSON_GetArrayItem(nets, 1), "signal"), "80%");

  r = RunCtl({"wifi", "127.0.5.1"});
  // In the table form the networks follow as lines of their own, each starting with the target.
  EXPECT_NE(r.out.find("127.0.5.1  wifi  办公室-5G  -52\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("127.0.5.1  wifi  中文  -60\n"), std::string::npos) << r.out;
}

TEST_F(Ctl, TimeoutBoundsAStalledDevice) {
  auto late = Device("127.0.5.3", Misbehaviour::Late);
  const auto t0 = std::chrono::steady_clock::now();
  const CtlRun r = RunCtl({"reboot", "--timeout", "1", "127.0.5.3"});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("FAILED  timed out"), std::string::npos) << r.out;
  // The limit lies just below the server's delay, so passing it proves the tool stopped at its own
  // timeout and did not wait for the reply.
  EXPECT_LT(took, std::chrono::milliseconds(2900));  // the device answers only after 3 s
}

// A device that drips its reply, and a host that drops connection attempts, are
// both held to --timeout (the system alone would retry a connection for minutes), the
// unanswered probe of the address included.
TEST_F(Ctl, TimeoutBoundsADrippingOrDroppingDevice) {
  HostilePeer drip("127.0.5.4", 80, HostilePeer::Kind::Drip);
  HostilePeer drop("127.0.5.5", 80, HostilePeer::Kind::DropConnections);
  ASSERT_TRUE(drip.Ok() && drop.Ok());
  for (const char* target : {"127.0.5.4", "127.0.5.5"}) {
    const auto t0 = std::chrono::steady_clock::now();
    const CtlRun r = RunCtl({"sd-card", "--timeout", "2", target});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("%s: sorbeckctl --timeout 2 ended after %lld ms\n", target, static_cast<long long>(took.count()));
    EXPECT_EQ(r.status, 1) << target;
    EXPECT_NE(r.out.find("FAILED  timed out"), std::string::npos) << r.out;
    EXPECT_LT(took, std::chrono::milliseconds(2900)) << target;
  }
}

TEST_F(Ctl, MacKeysAndAllAreResolvedByDiscovery) {
  const int devices = std::stoi(SimControl("count").substr(3));
  ASSERT_GE(devices, 4);
  // The fleet's devices report loopback addresses where their command servers listen.
  std::vector<std::unique_ptr<CommandServer>> servers;
  for (int i = 0; i < devices; ++i) {
    const std::string ip = "127.0.6." + std::to_string(i + 1);
    // Server i and fleet device i share an index from here on, which the checks on servers[i] rely
    // on.
    ASSERT_EQ(SimControl("set " + std::to_string(i) + " ip " + ip), "ok");
    // One refusing device in the middle shows that a run over all devices goes on past a failure
    // and still ends with status 1.
    servers.push_back(Device(ip, i == 2 ? Misbehaviour::Refuse : Misbehaviour::None));
  }

  CtlRun r = RunCtl({"reboot", "--all", "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  JsonDoc all(r.out);
  const cJSON* list = cJSON_GetObjectItem(all.doc, "devices");
  ASSERT_EQ(cJSON_GetArraySize(list), devices) << r.out;
  for (int i = 0; i < devices; ++i) {
    const cJSON* d = cJSON_GetArrayItem(list, i);
    // Devices added by --all have no spelling from the operator, so the MAC key serves as the
    // target, in ascending order.
    EXPECT_EQ(Str(d, "target"), MacOf(i));
    EXPECT_EQ(Str(d, "mac"), MacOf(i));
    EXPECT_EQ(Str(d, "ip"), "127.0.6." + std::to_string(i + 1));
    EXPECT_TRUE(Bool(d, "answered"));
    EXPECT_EQ(Bool(d, "ok"), i != 2);
    EXPECT_EQ(servers[i]->Received().size(), 1u);
  }

  // Named targets keep their order; an absent MAC is reported, not skipped.
  r = RunCtl({"reboot", "--json", MacOf(3), "02:5B:20:00:00:EE", "127.0.6.1", MacOf(0)});
  EXPECT_EQ(r.status, 1);
  JsonDoc named(r.out);
  list = cJSON_GetObjectItem(named.doc, "devices");
  ASSERT_EQ(cJSON_GetArraySize(list), 3);  // 127.0.6.1 and MAC 0 are one device
  EXPECT_EQ(Str(cJSON_GetArrayItem(list, 0), "ip"), "127.0.6.4");
  EXPECT_TRUE(Bool(cJSON_GetArrayItem(list, 0), "ok"));
  EXPECT_EQ(Str(cJSON_GetArrayItem(list, 1), "detail"), "not found by discovery");
  // The target was given as an address, and discovery supplied its MAC. That is how the later
  // MacOf(0) is recognised as the same device.
  EXPECT_EQ(Str(cJSON_GetArrayItem(list, 2), "mac"), MacOf(0));
  EXPECT_TRUE(Bool(cJSON_GetArrayItem(list, 2), "ok"));
  // One request from the --all run and one from this run. A third would mean that the device named
  // twice was rebooted twice.
  EXPECT_EQ(servers[0]->Received().size(), 2u);

  // Once every named device is seen, the discovery run ends early.
  const auto t0 = std::chrono::steady_clock::now();
  r = RunCtl({"sync-time", "--discover-time", "30", MacOf(1), MacOf(3)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Far below the 30 seconds allowed for discovery, so waiting out the full time would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(Ctl, BadArgumentsExitWith2) {
  // A working server at the address used in the rows, so a command that slipped through despite
  // its bad option would be recorded.
  auto d = Device("127.0.7.1");
  // A row gives the arguments and a piece of the message expected on standard error. The nan rows
  // are there because number parsers commonly accept that word, and comparisons with it are false,
  // so a simple range check could let it through.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "subcommand is required"},
      {{"frobnicate"}, "\"frobnicate\" is not a command"},  // named, not "a subcommand is required"
      {{"frobnicate", "127.0.7.1", "--json"}, "\"frobnicate\" is not a command"},
      {{"--bogus"}, "--bogus"},
      {{"reboot"}, "no target"},
      {{"reboot", "127.0.7"}, "neither an IPv4 address nor a MAC key"},
      {{"reboot", "127.0.7.1/x"}, "neither an IPv4 address nor a MAC key"},
      {{"reboot", "--jobs", "0", "127.0.7.1"}, "--jobs"},
      {{"reboot", "--timeout", "0", "127.0.7.1"}, "--timeout"},
      {{"reboot", "--json", "--csv", "127.0.7.1"}, "excludes"},
      {{"reboot", "--bogus", "127.0.7.1"}, "--bogus"},
      {{"ptz", "sideways", "127.0.7.1"}, "sideways"},
      {{"ptz"}, "word"},
      {{"encode", "--main-resolution", "cif", "127.0.7.1"}, "--main-resolution"},
      {{"encode", "--main-bitrate", "lots", "127.0.7.1"}, "--main-bitrate"},
      {{"osd", "--text1", "0123456789012345678901", "127.0.7.1"}, "at most 21"},
      {{"osd", "--pos1", "middle", "127.0.7.1"}, "--pos1"},
      {{"set-uid", "127.0.7.1"}, "--pool"},
      {{"set-uid", "--pool", "/nonexistent-pool", "--yes", "127.0.7.1"}, "Encrypts does not exist"},
      {{"discover", "--probe-target", "10.77.1"}, "--probe-target"},
      {{"discover", "--time", "0"}, "--time"},
      {{"discover", "--time", "nan"}, "--time"},
      {{"reboot", "--discover-time", "NaN", "--all"}, "--discover-time"},
      {{"discover", "127.0.7.1"}, "127.0.7.1"},
  };
  for (const auto& c : cases) {
    // Ten seconds is enough, since arguments should be refused before any device is looked for or
    // contacted.
    const CtlRun r = RunCtl(c.args, "", std::chrono::seconds(10));
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, 2) << line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << line << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << line;
    EXPECT_TRUE(r.out.empty()) << line << "\n" << r.out;
  }
  EXPECT_TRUE(d->Received().empty());
  const CtlRun version = RunCtl({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("sorbeckctl ", 0), 0u) << version.out;
  // Help is not an error.
  const CtlRun help = RunCtl({"encode", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--main-resolution"), std::string::npos);
  // The help promises what the command takes, and says what an option does not do
  // (its lines may be wrapped).
  const auto flat = [](const std::string& text) {
    // Turns line feeds into blanks and squeezes runs of blanks into one, so a phrase is found even
    // where the help wraps and indents it: "vga, or\n    its number" becomes "vga, or its number".
    std::string t;
    for (char c : text) {
      if (c == '\n') c = ' ';
      if (c != ' ' || (!t.empty() && t.back() != ' ')) t += c;
    }
    return t;
  };
  // The same wording as the choice lists built in the core test, so the help printed by the
  // program is shown to use them.
  for (const char* says : {"720p, 960p, 1080p, qxga or uwxga, or its number: 6, 3, 7, 9 or 12",
                           "cif, d1, 640x360, qvga or vga, or its number: 0, 1, 10, 11 or 8",
                           "or 0 to 5; matters only with --main-bitrate-type vbr"})
    EXPECT_NE(flat(help.out).find(says), std::string::npos) << says << "\n" << help.out;
  const CtlRun osdHelp = RunCtl({"osd", "--help"});
  EXPECT_EQ(osdHelp.status, 0);
  for (const char* says : {"time overlay: topleft, topright, bottomright, bottomleft, center or X,Y", "never sent"})
    EXPECT_NE(flat(osdHelp.out).find(says), std::string::npos) << says << "\n" << osdHelp.out;
}

}  // namespace
