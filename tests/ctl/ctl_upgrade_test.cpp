// sorbeckctl upgrade as a process against the simulated fleet of tools/netns-run
// (devices on 10.77.1.1 upward, each taking upgrade frames on port 4321), each case in
// a private network namespace of its own (see tests/ctl/CMakeLists.txt).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "command/owners.h"
#include "sim/upgrade_server.h"
#include "ledger/ledger.h"
#include "tests/ctl/run_ctl.h"
#include "tests/discovery/sim_control.h"
#include "tests/upgrade/raw_peer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Upgrades take longer than the other commands.
CtlRun RunUpgradeCtl(const std::vector<std::string>& args) { return RunCtl(args, "", std::chrono::seconds(90)); }

// The index fills only the last byte, in hex, so device 10 ends in "0a" and the form holds up to
// index 255. With --all the report names its targets this way, which makes these strings the keys
// into Devices().
std::string MacOf(int i) {
  char key[24];
  std::snprintf(key, sizeof key, "02:5b:20:00:00:%02x", i);
  return key;
}
// The index is counted from 0 and the host part from 1: device 0 is 10.77.1.1. Nothing carries
// into the third part, so the index must stay below 255.
std::string IpOf(int i) { return "10.77.1." + std::to_string(i + 1); }

// Splits the simulator's "ok key=value key=value" answer at white space, then each word at its
// first '='. Any other answer gives an empty map, so a lookup with [] yields an empty string and
// the caller's comparison fails instead of throwing.
std::map<std::string, std::string> Show(int i) {
  std::map<std::string, std::string> fields;
  const std::string answer = SimControl("up-show " + std::to_string(i));
  if (answer.rfind("ok ", 0) != 0) return fields;
  std::istringstream in(answer.substr(3));
  for (std::string pair; in >> pair;) {
    const auto eq = pair.find('=');
    fields[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return fields;
}

// The report's devices by target: each field's value as text (numbers in decimal), and
// under "<field>@" its JSON type, so a number written as a string is told apart.
std::map<std::string, std::map<std::string, std::string>> Devices(const std::string& json) {
  // Text that does not parse, or a report without "devices", leaves this map empty, because
  // cJSON's lookup and loop both accept null. The tests therefore check the size or use at()
  // before they rely on a device.
  std::map<std::string, std::map<std::string, std::string>> out;
  const JsonPtr doc(cJSON_Parse(json.c_str()));
  const cJSON* d = nullptr;
  cJSON_ArrayForEach(d, cJSON_GetObjectItemCaseSensitive(doc.get(), "devices")) {
    std::map<std::string, std::string> fields;
    const cJSON* f = nullptr;
    cJSON_ArrayForEach(f, d) {
      char number[32];
      // cJSON keeps numbers as doubles; "%.0f" prints them without exponent or fraction, so 10317
      // compares equal to std::to_string's text. The buffer is filled for every field but used
      // only for numbers.
      std::snprintf(number, sizeof number, "%.0f", f->valuedouble);
      fields[f->string] = cJSON_IsString(f)   ? f->valuestring
                          : cJSON_IsTrue(f)   ? "true"
                          : cJSON_IsFalse(f)  ? "false"
                          : cJSON_IsNumber(f) ? number
                                              : "";
      fields[std::string(f->string) + "@"] = cJSON_IsString(f)   ? "string"
                                             : cJSON_IsBool(f)   ? "bool"
                                             : cJSON_IsNumber(f) ? "number"
                                                                 : "other";
    }
    // Devices with the same target would overwrite each other, so a size check on the result also
    // shows that the targets are distinct.
    out[fields["target"]] = fields;
  }
  return out;
}

// Removes a ledger file with the -wal and -shm files SQLite keeps beside it, once every
// connection to it is closed (declare it before the ledger is opened).
class LedgerFiles {
 public:
  explicit LedgerFiles(std::string path) : path_(std::move(path)) {}
  ~LedgerFiles() {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path_ + suffix);
  }
  LedgerFiles(const LedgerFiles&) = delete;
  LedgerFiles& operator=(const LedgerFiles&) = delete;

 private:
  std::string path_;
};

// Gives each test a package file of its own, with the same bytes kept in memory to compare sizes
// and digests against what the tool reports and the devices received.
class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetworkNamespace()) << "run this only through tools/netns-run";
    // The process id keeps tests that run at the same time as separate processes from writing each
    // other's package.
    path_ = (fs::temp_directory_path() / ("sorbeck-ctl-up-" + std::to_string(getpid()) + ".bin")).string();
    // 10317 bytes travel as ten data requests of 1024 bytes and a last one of 77, eleven in all.
    // The byte offsets and frame counts expected further down follow from this size.
    content_.resize(10 * 1024 + 77);
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 29 + 5);
    const std::string version = "CTL-FW-5.1";
    // The version field is the 32 bytes from offset 4. It is zeroed first, so the ten characters
    // of the version are followed by 22 zeros and not by leftovers of the fill pattern.
    std::fill(content_.begin() + 4, content_.begin() + 36, '\0');
    std::copy(version.begin(), version.end(), content_.begin() + 4);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before any
    // test starts the tool.
    std::ofstream(path_, std::ios::binary).write(content_.data(), static_cast<std::streamsize>(content_.size()));
    char hex[17];
    // Sixteen digits with leading zeros, since the digest is compared as text with the one from
    // up-show.
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(
                      Fnv1a64(reinterpret_cast<const std::uint8_t*>(content_.data()), content_.size())));
    digest_ = hex;
  }
  void TearDown() override { fs::remove(path_); }
  std::string path_;
  std::string content_;
  std::string digest_;
};

}  // namespace

TEST_F(Upgrade, GoodFleetCompletesByteForByte) {
  const CtlRun r = RunUpgradeCtl({"upgrade", "--package", path_, "--all", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto devices = Devices(r.out);
  // No address is given here, so --all has to find all four simulated devices by itself.
  ASSERT_EQ(devices.size(), 4u) << r.out;
  for (int i = 0; i < 4; ++i) {
    const auto& d = devices.at(MacOf(i));
    EXPECT_EQ(d.at("result"), "completed");
    EXPECT_EQ(d.at("ok"), "true");
    EXPECT_EQ(d.at("version"), "CTL-FW-5.1");
    EXPECT_EQ(d.at("ok@"), "bool");
    EXPECT_EQ(d.at("bytes_sent"), std::to_string(content_.size()));
    EXPECT_EQ(d.at("bytes_sent@"), "number");
    EXPECT_EQ(d.at("package_length"), std::to_string(content_.size()));
    EXPECT_EQ(d.at("package_length@"), "number");
    EXPECT_EQ(d.count("verified"), 0u);  // only with --verify
    // The tool's own report cannot prove what arrived; this digest comes from the device's side.
    EXPECT_EQ(Show(i)["digest"], digest_);
    EXPECT_EQ(Show(i)["completed"], "1");
  }
}

TEST_F(Upgrade, RefusingDevicesAreReportedWithWhereAndWhy) {
  // The third data request is refused after two of 1024 bytes were accepted, hence "byte 2048"
  // below.
  ASSERT_EQ(SimControl("up-refuse 1 data 3"), "ok");
  ASSERT_EQ(SimControl("up-refuse 2 end"), "ok");
  ASSERT_EQ(SimControl("up-refuse 3 start"), "ok");
  const CtlRun r =
      RunUpgradeCtl({"upgrade", "--package", path_, IpOf(0), IpOf(1), IpOf(2), IpOf(3), "10.77.0.1", "--csv"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::map<std::string, std::string> lines;
  std::istringstream in(r.out);
  // Keys each line by its first column, the target as given on the command line. A carriage return
  // would stay at the end of the line, which is why the checks search for a part of it.
  for (std::string l; std::getline(in, l);) lines[l.substr(0, l.find(','))] = l;
  // The good device completes although the others in the same batch fail; the exit status is 1 all
  // the same.
  EXPECT_NE(lines[IpOf(0)].find(",completed,ok,completed"), std::string::npos) << r.out;
  EXPECT_NE(lines[IpOf(1)].find(",failed,FAILED,refused data at byte 2048"), std::string::npos) << r.out;
  EXPECT_NE(lines[IpOf(2)].find(",failed,FAILED,refused end"), std::string::npos) << r.out;
  EXPECT_NE(lines[IpOf(3)].find(",failed,FAILED,refused start"), std::string::npos) << r.out;
  EXPECT_NE(lines["10.77.0.1"].find("no connection"), std::string::npos) << r.out;
}

TEST_F(Upgrade, StalledDeviceIsBoundedByTheTimeLimit) {
  ASSERT_EQ(SimControl("up-stall 2 60000 data"), "ok");
  const CtlRun r = RunUpgradeCtl({"upgrade", "--package", path_, IpOf(1), IpOf(2), "--timeout", "2", "--json"});
  EXPECT_EQ(r.status, 1);
  // Far above the 2 s limit and far below the 60 s stall, so a slow machine passes but a run that
  // waits for the device does not.
  EXPECT_LT(r.seconds, 15.0);
  const auto devices = Devices(r.out);
  EXPECT_EQ(devices.at(IpOf(1)).at("result"), "completed");
  EXPECT_EQ(devices.at(IpOf(2)).at("result"), "failed");
  EXPECT_EQ(devices.at(IpOf(2)).at("detail"), "time-out waiting for the data reply at byte 0");
}

TEST_F(Upgrade, VerifyWaitsForTheNewVersion) {
  ASSERT_EQ(SimControl("up-refuse 3 end"), "ok");
  ASSERT_EQ(SimControl("up-reboot-ms 2 60000"), "ok");  // takes the package, never comes back
  const std::string ledgerPath = path_ + ".ledger.sqlite";
  const LedgerFiles removed(ledgerPath);
  const CtlRun r = RunUpgradeCtl(
      {"upgrade", "--package", path_, "--all", "--verify", "--verify-timeout", "6", "--json", "--ledger", ledgerPath});
  EXPECT_EQ(r.status, 1) << r.err;
  const auto devices = Devices(r.out);
  ASSERT_EQ(devices.size(), 4u) << r.out;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(devices.at(MacOf(i)).at("verified"), "true") << devices.at(MacOf(i)).at("detail");
    EXPECT_EQ(devices.at(MacOf(i)).at("verified@"), "bool");
    EXPECT_EQ(devices.at(MacOf(i)).at("result"), "completed");
    EXPECT_EQ(devices.at(MacOf(i)).at("ok"), "true");
  }
  // A script that reads "result" must not count a device it could not verify as done.
  EXPECT_EQ(devices.at(MacOf(2)).at("result"), "unverified");
  EXPECT_EQ(devices.at(MacOf(2)).at("verified"), "false");
  EXPECT_EQ(devices.at(MacOf(2)).at("verified@"), "bool");
  EXPECT_EQ(devices.at(MacOf(2)).at("ok"), "false");
  EXPECT_NE(devices.at(MacOf(2)).at("detail").find("not verified: did not come back within 6 s of the upgrade"),
            std::string::npos)
      << devices.at(MacOf(2)).at("detail");
  EXPECT_EQ(devices.at(MacOf(3)).at("result"), "failed");
  EXPECT_EQ(devices.at(MacOf(3)).count("verified"), 0u);

  // On record: the package by name, size and digest; each transfer's end, and each
  // verification with the version the device came back with; one that never came back
  // is no success.
  ledger::Opened opened = ledger::Open(ledgerPath, {"check", "", 5000});
  ASSERT_TRUE(opened.ledger) << opened.error.message;
  std::map<std::string, ledger::Entry> byMac, verified;
  for (const ledger::Entry& e : opened.ledger->History({}).rows)
    (e.intent.operation == ops::Operation::Verify ? verified : byMac)[e.intent.mac] = e;
  ASSERT_EQ(byMac.size(), 4u);
  for (const auto& [mac, e] : byMac) {
    EXPECT_EQ(e.intent.operation, ops::Operation::Upgrade);
    EXPECT_EQ(e.intent.packageName, fs::path(path_).filename().string());
    EXPECT_EQ(e.intent.packageSize, static_cast<std::int64_t>(content_.size()));
    EXPECT_EQ(e.intent.packageSha256, ledger::Sha256Hex(content_));
    EXPECT_FALSE(e.intent.firmwareBefore.empty()) << mac;
  }
  ASSERT_EQ(verified.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(byMac[MacOf(i)].outcome.result, ledger::Result::Ok) << "the transfer completed";
    EXPECT_EQ(verified[MacOf(i)].intent.packageSha256, ledger::Sha256Hex(content_));
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(verified[MacOf(i)].outcome.result, ledger::Result::Ok);
    EXPECT_EQ(verified[MacOf(i)].outcome.firmwareAfter, "CTL-FW-5.1");
  }
  EXPECT_EQ(verified[MacOf(2)].outcome.result, ledger::Result::Failed);
  EXPECT_EQ(verified[MacOf(2)].outcome.cause, "did not come back within 6 s of the upgrade");
  EXPECT_EQ(byMac[MacOf(3)].outcome.result, ledger::Result::Refused);
  EXPECT_EQ(byMac[MacOf(3)].outcome.cause, "refused end");
}

// A device back from its reboot with its old version fails at once, in the station's
// words, not at the end of the verification's time.
TEST_F(Upgrade, VerifyFailsADeviceBackWithItsOldVersionAtOnce) {
  ASSERT_EQ(SimControl("up-keep-version 1 on"), "ok");
  const CtlRun r =
      RunUpgradeCtl({"upgrade", "--package", path_, MacOf(1), "--verify", "--verify-timeout", "60", "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_LT(r.seconds, 20.0);
  const auto devices = Devices(r.out);
  ASSERT_EQ(devices.count(MacOf(1)), 1u) << r.out;
  EXPECT_EQ(devices.at(MacOf(1)).at("result"), "unverified");
  const std::string& detail = devices.at(MacOf(1)).at("detail");
  EXPECT_NE(detail.find("not verified: came back with "), std::string::npos) << detail;
  EXPECT_NE(detail.find(", not CTL-FW-5.1"), std::string::npos) << detail;
}

// The first SIGINT or SIGTERM ends every wait within a second: the abort requests go
// out and the report is written. The device here is the raw peer on 127.0.0.1.
TEST_F(Upgrade, SignalEndsEveryWaitWithinASecond) {
  struct Case {
    const char* name;
    int sig;
    std::uint16_t silentOn;  // the request whose reply never comes
    // The signal is sent once the peer has seen this many requests: 2 is the opening request and
    // the first data, 13 is the opening, eleven data and the end request.
    std::size_t framesBefore;
    const char* result;
    std::string bytesSent;
    std::vector<std::uint16_t> codes;
  };
  const std::string all = std::to_string(content_.size());
  // The full course of an upgrade: 101, eleven times 201, then 401. No 301 follows in the second
  // case: once the end request is out, no abort is sent and the result is "unknown".
  std::vector<std::uint16_t> whole{101};
  for (int i = 0; i < 11; ++i) whole.push_back(201);
  whole.push_back(401);
  const Case cases[] = {
      {"SIGINT while a data reply is awaited", SIGINT, 201, 2, "cancelled", "1024", {101, 201, 301}},
      {"SIGTERM while the end reply is awaited", SIGTERM, 401, 13, "unknown", all, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request code is read from bytes 4 and 5 of the frame, low byte first; an empty PeerReply
    // leaves the request unanswered. The peer has to listen before the tool starts, and a new one
    // per case begins with no codes on record.
    RawPeer peer([&](const Bytes& f, int) { return Le16(f, 4) == c.silentOn ? PeerReply{} : Accept(f); }, 4321);
    Background ctl({"upgrade", "--package", path_, "127.0.0.1", "--json"});
    // Without this wait the signal could land in an earlier stage, and the result and codes would
    // differ.
    ASSERT_TRUE(peer.WaitFrames(c.framesBefore, std::chrono::seconds(10)));
    ctl.Signal(c.sig);
    ASSERT_TRUE(ctl.Wait(std::chrono::seconds(15)));
    std::printf("%s: ended %.3f s after the signal\n", c.name, ctl.Seconds());
    EXPECT_LT(ctl.Seconds(), 1.0);
    // The tool must handle the signal and exit by itself with 1; being killed by it would leave no
    // report.
    EXPECT_TRUE(WIFEXITED(ctl.Status()) && WEXITSTATUS(ctl.Status()) == 1) << ctl.Status();
    const auto devices = Devices(ctl.Report());
    ASSERT_EQ(devices.count("127.0.0.1"), 1u) << ctl.Report();
    EXPECT_EQ(devices.at("127.0.0.1").at("result"), c.result);
    EXPECT_EQ(devices.at("127.0.0.1").at("bytes_sent"), c.bytesSent);
    EXPECT_EQ(devices.at("127.0.0.1").at("bytes_sent@"), "number");
    EXPECT_EQ(devices.at("127.0.0.1").at("ok"), "false");
    // Leaves the peer time to take in what was sent just before the exit, and a stray extra
    // request time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.Codes(), c.codes);
  }
}

TEST_F(Upgrade, SecondSignalEndsAtOnce) {
  // Neither the data nor the abort is ever answered: the first SIGINT waits for the
  // abort's reply, the second does not.
  RawPeer peer([](const Bytes& f, int) { return Le16(f, 4) == 101 ? Accept(f) : PeerReply{}; }, 4321);
  Background ctl({"upgrade", "--package", path_, "127.0.0.1", "--json"});
  ASSERT_TRUE(peer.WaitFrames(2, std::chrono::seconds(10)));
  ctl.Signal(SIGINT);
  // The second signal may go out only after the abort shows that the first was handled: two
  // pending SIGINTs would merge into one.
  ASSERT_TRUE(peer.WaitFrames(3, std::chrono::seconds(3)));
  EXPECT_EQ(peer.Codes().back(), 301);
  ctl.Signal(SIGINT);
  ASSERT_TRUE(ctl.Wait(std::chrono::seconds(15)));
  std::printf("second SIGINT: ended %.3f s after it\n", ctl.Seconds());
  EXPECT_LT(ctl.Seconds(), 0.2);
  // Here the process does end by the signal itself, so a calling shell sees an interrupted command
  // and not an exit status.
  EXPECT_TRUE(WIFSIGNALED(ctl.Status()) && WTERMSIG(ctl.Status()) == SIGINT) << ctl.Status();
}

TEST_F(Upgrade, BadArgumentsExitWith2) {
  EXPECT_EQ(RunUpgradeCtl({"upgrade", IpOf(0)}).status, 2);
  EXPECT_EQ(RunUpgradeCtl({"upgrade", "--package", "/nonexistent/fw.bin", IpOf(0)}).status, 2);
  EXPECT_EQ(RunUpgradeCtl({"upgrade", "--package", path_}).status, 2);
  EXPECT_EQ(RunUpgradeCtl({"upgrade", "--package", path_, "not-an-address"}).status, 2);
  // Packages that are no regular file would block (a FIFO), never end (/dev/zero) or
  // announce no length (a pipe): refused before anything is sent.
  const std::string fifo = path_ + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& package : {fifo, std::string("/dev/zero"), fs::temp_directory_path().string()}) {
    const CtlRun r = RunCtl({"upgrade", "--package", package, IpOf(0)}, "", std::chrono::seconds(15));
    EXPECT_EQ(r.status, 2) << package;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    EXPECT_LT(r.seconds, 5.0) << package;
  }
  fs::remove(fifo);
  // A package of no bytes, and one beyond what a start request can announce: refused
  // before anything is sent, not failed device by device.
  const std::string empty = path_ + ".empty", huge = path_ + ".huge";
  { std::ofstream(empty, std::ios::binary); }
  { std::ofstream(huge, std::ios::binary) << content_; }
  fs::resize_file(huge, (std::uint64_t(1) << 32) + 1);  // sparse
  for (const auto& [package, why] :
       {std::pair<std::string, const char*>{empty, "is empty"}, {huge, "is 4 GiB or more"}}) {
    const CtlRun r = RunCtl({"upgrade", "--package", package, IpOf(0)}, "", std::chrono::seconds(15));
    EXPECT_EQ(r.status, 2) << package;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  }
  fs::remove(empty);
  fs::remove(huge);
  EXPECT_EQ(Show(0)["frames"], "0");
}
