// sorbeckctl qr: which device's UID a target names, and the tool run as a process
// against the simulated fleet of tools/netns-run, which it finds by discovery.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ctl/qr_command.h"
#include "qr/qr_symbol.h"
#include "tests/discovery/sim_control.h"

namespace fs = std::filesystem;

namespace {

// The result is dereferenced without a check, so pass only text that ParseTarget accepts.
TargetSpec Target(const std::string& text) { return *ParseTarget(text); }

}  // namespace

TEST(CtlQrLookup, TargetsNameOneSeenDevice) {
  const std::vector<SeenUid> seen = {
      {"02:00:00:00:00:01", "10.77.1.1", "UID-A"},
      {"02:00:00:00:00:02", "10.77.1.2", ""},
      {"02:00:00:00:00:03", "10.77.1.3", "UID-C"},
      {"02:00:00:00:00:04", "10.77.1.3", "UID-D"},         // claims the same address
      {"02:00:00:00:00:05", "10.77.1.5\x1b[2J", "UID-E"},  // not an address at all
  };
  struct Case {
    const char* target;
    UidLookup::Status status;
    const char* uid;
  };
  // A MAC address matches whether written with dashes or colons, and still singles out a device
  // whose IP address is claimed twice. By that IP address the answer is Ambiguous with an empty
  // UID, not the first match. A device seen without a UID gives NoUid, which is distinct from
  // NotFound.
  const Case cases[] = {
      {"10.77.1.1", UidLookup::Status::Found, "UID-A"},
      {"02-00-00-00-00-01", UidLookup::Status::Found, "UID-A"},
      {"02:00:00:00:00:03", UidLookup::Status::Found, "UID-C"},
      {"10.77.1.2", UidLookup::Status::NoUid, ""},
      {"10.77.1.3", UidLookup::Status::Ambiguous, ""},
      {"10.77.1.5", UidLookup::Status::NotFound, ""},
      {"10.77.1.9", UidLookup::Status::NotFound, ""},
  };
  for (const Case& c : cases) {
    const UidLookup r = FindDeviceUid(Target(c.target), seen);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.uid, c.uid) << c.target;
  }
}

namespace {

// A status of -1 means the tool did not exit by itself, for instance because a signal ended it.
struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps image bytes unchanged. A file that cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs sorbeckctl with `args`, its output into files; killed after 60 s.
CtlRun RunCtl(const std::vector<std::string>& args, const fs::path& dir) {
  // Every run in the same folder overwrites these two files, so their contents are copied into the
  // result before returning. Files, unlike pipes, cannot fill up and stall the child while the
  // parent only polls.
  const fs::path out = dir / "stdout", err = dir / "stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
    // Set after the fork, so the test process keeps its own environment.
    setenv("SORBECK_CYCLE_MS", "300", 1);
    // The pointers refer to the strings in args, which stay alive until execv replaces the
    // process. execv also requires the closing null pointer.
    std::vector<char*> argv{const_cast<char*>(SORBECKCTL)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SORBECKCTL, argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and the buffered output inherited
    // from the test process, which exit would run and flush a second time.
    _exit(127);
  }
  CtlRun r;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // With WNOHANG, waitpid returns 0 while the child is still running. Once it returns the pid, the
  // child is reaped and status is filled in.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child still has to be waited for, or it would remain as a zombie.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "sorbeckctl did not end within 60 s";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  return r;
}

struct TempDir {
  TempDir() {
    std::string t = (fs::temp_directory_path() / "sorbeck-ctlqr-XXXXXX").string();
    // mkdtemp fills in the name inside t, so the string must be a modifiable variable.
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Uses the same encoder and drawing code as the qr library, so a match shows that the tool chose
// the right text and wrote the file intact, not that the symbol itself is correct.
std::string ExpectedBmp(const std::string& uid) {
  qr::CUnityBmp image;
  const auto symbol = qr::EncodeUid(uid);
  if (symbol) qr::DrawSymbol(*symbol, &image);
  const auto bytes = qr::BmpFileBytes(image);
  return {bytes.begin(), bytes.end()};
}

// The value of `key=` in a simulator "show" answer.
std::string Field(const std::string& answer, const std::string& key) {
  const auto at = answer.find(key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 1;
  return answer.substr(start, answer.find(' ', start) - start);
}

}  // namespace

TEST(CtlQrSim, TargetTakesTheDevicesUidFromDiscovery) {
  ASSERT_TRUE(InPrivateNetworkNamespace()) << "run through tools/netns-run";
  // Gives the device a known UID before the tool runs, so that the expected image can be computed
  // without asking the tool.
  ASSERT_EQ(SimControl("set 1 uid QRSIM-000001-ABCDE"), "ok");
  const std::string shown = SimControl("show 1");
  const std::string mac = Field(shown, "mac"), ip = Field(shown, "ip");
  ASSERT_FALSE(mac.empty());
  ASSERT_FALSE(ip.empty());
  const std::string expected = ExpectedBmp("QRSIM-000001-ABCDE");

  TempDir dir;
  // Both ways of naming the device must lead to the same UID and therefore to identical BMP bytes.
  for (const std::string& target : {ip, mac}) {
    SCOPED_TRACE(target);
    const fs::path bmp = dir.path / "label.bmp", png = dir.path / "label.png";
    const CtlRun r = RunCtl({"qr", target, "--bmp", bmp.string(), "--png", png.string()}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadAll(bmp), expected);
    // Only the eight-byte PNG signature is compared; the picture's content is checked through the
    // BMP.
    EXPECT_EQ(ReadAll(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
    // The code in half blocks, then the UID and the device.
    EXPECT_NE(r.out.find("\u2580"), std::string::npos);
    EXPECT_NE(r.out.find("QRSIM-000001-ABCDE  (" + target + ")\n"), std::string::npos) << r.out;
  }
}

TEST(CtlQrSim, MissingDeviceAndUnwritableFileFail) {
  ASSERT_TRUE(InPrivateNetworkNamespace()) << "run through tools/netns-run";
  TempDir dir;
  const fs::path bmp = dir.path / "never.bmp";
  CtlRun r = RunCtl({"qr", "10.77.9.9", "--bmp", bmp.string(), "--discover-time", "1"}, dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no device 10.77.9.9 answered"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(bmp));
  // The same text taken as text needs no device.
  r = RunCtl({"qr", "--text", "10.77.9.9", "--bmp", bmp.string()}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadAll(bmp), ExpectedBmp("10.77.9.9"));
  // A folder in the way: exit 1 with the reason, and nothing left beside it.
  fs::create_directory(dir.path / "folder.bmp");
  r = RunCtl({"qr", "UID-1", "--bmp", (dir.path / "folder.bmp").string()}, dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("folder.bmp: not a regular file"), std::string::npos) << r.err;
  // A FIFO (as a device node would) stays what it is, for BMP and PNG alike.
  const fs::path fifo = dir.path / "fifo.bmp";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* option : {"--bmp", "--png"}) {
    r = RunCtl({"qr", "UID-1", option, fifo.string()}, dir.path);
    EXPECT_EQ(r.status, 1) << option;
    EXPECT_NE(r.err.find("fifo.bmp: not a regular file"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_fifo(fifo)) << option;
  }
  // A text longer than a UID's code holds is refused as a bad argument, as the window
  // refuses it; 255 bytes are still taken.
  r = RunCtl({"qr", std::string(256, 'a')}, dir.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("256 bytes long; a UID's QR code holds at most 255"), std::string::npos) << r.err;
  r = RunCtl({"qr", std::string(255, 'a')}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"fifo.bmp", "folder.bmp", "never.bmp", "stderr", "stdout"}));
}
