// sorbeckctl and a fleet on another subnet, behind a router that broadcasts and group
// probes do not cross (tools/netns-run --routed-lan): unicast probes find it, bad
// targets are refused before anything is sent, and commands given by address reach
// its devices and name them by their own answers.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "command/owners.h"
#include "tests/ctl/run_ctl.h"
#include "tests/devicelist/pool_files.h"
#include "tests/discovery/sim_control.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRouted = "SORBECK_SIM_CONTROL_ROUTED";

std::string RoutedMac(int i) {
  char key[24];
  std::snprintf(key, sizeof key, "02:5b:20:02:00:%02x", i);
  return key;
}

// The "mac" of every object of the report's `list` ("devices", as in every report).
std::vector<std::string> Macs(const std::string& json, const char* list = "devices") {
  std::vector<std::string> macs;
  const JsonPtr doc(cJSON_Parse(json.c_str()));
  const cJSON* items = cJSON_GetObjectItemCaseSensitive(doc.get(), list);
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, items) {
    const cJSON* mac = cJSON_GetObjectItemCaseSensitive(item, "mac");
    macs.push_back(cJSON_IsString(mac) ? mac->valuestring : "");
  }
  return macs;
}

std::set<std::string> RoutedOf(const std::vector<std::string>& macs) {
  std::set<std::string> out;
  for (const auto& m : macs)
    if (m.rfind("02:5b:20:02:", 0) == 0) out.insert(m);
  return out;
}

int ProbesAnswered() { return std::stoi(SimControl("probes", kRouted).substr(3)); }

class CtlRouted : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetworkNamespace() || !std::getenv(kRouted))
      GTEST_FAIL() << "run this only through tools/netns-run --routed-lan";
    base_ = fs::path(::testing::TempDir()) / ("ctl-routed-" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "Encrypts");
    fs::create_directories(base_ / "UsedEncrypts");
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string Ledger() const { return (base_ / "ledger.sqlite").string(); }
  fs::path base_;
};

TEST_F(CtlRouted, FleetBehindTheRouterAppearsOnlyThroughUnicastProbes) {
  const int routed = std::stoi(SimControl("count", kRouted).substr(3));
  ASSERT_GE(routed, 3);
  std::set<std::string> all;
  for (int i = 0; i < routed; ++i) all.insert(RoutedMac(i));

  const CtlRun plain = RunCtl({"discover", "--json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(Macs(plain.out).empty()) << "the PC's own LAN answers the broadcast";
  EXPECT_TRUE(RoutedOf(Macs(plain.out)).empty()) << plain.out;
  EXPECT_EQ(ProbesAnswered(), 0) << "no broadcast or group probe crossed the router";

  const CtlRun block = RunCtl({"discover", "--json", "--probe", "10.99.0.0/24"});
  ASSERT_EQ(block.status, 0) << block.err;
  EXPECT_EQ(RoutedOf(Macs(block.out)), all) << block.out;

  // A file of targets, comments and blank lines included; a range and single addresses.
  const fs::path file = base_ / "probes.txt";
  std::ofstream(file) << "# behind the router\n\n10.99.0.1   # the first\n10.99.0.2-10.99.0.3\n";
  const CtlRun listed = RunCtl({"discover", "--json", "--probe-file", file.string(), "--probe", "10.99.0.1"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(RoutedOf(Macs(listed.out)), (std::set<std::string>{RoutedMac(0), RoutedMac(1), RoutedMac(2)}));

  // A silent device is not listed, as on the LAN.
  ASSERT_EQ(SimControl("silent 1", kRouted), "ok");
  const CtlRun silent = RunCtl({"discover", "--json", "--probe", "10.99.0.0/24"});
  EXPECT_EQ(RoutedOf(Macs(silent.out)).count(RoutedMac(1)), 0u) << silent.out;
  EXPECT_EQ(RoutedOf(Macs(silent.out)).size(), all.size() - 1);
  ASSERT_EQ(SimControl("silent 1 off", kRouted), "ok");
}

// Two /16 blocks take about 8 s to sweep at the pace; the fleet sits in the second.
// Discovery waits for the sweep it started, whatever its own time, and finds it.
TEST_F(CtlRouted, DiscoveryWaitsForTheSweepItStarted) {
  const int routed = std::stoi(SimControl("count", kRouted).substr(3));
  std::set<std::string> all;
  for (int i = 0; i < routed; ++i) all.insert(RoutedMac(i));
  const auto start = std::chrono::steady_clock::now();
  const CtlRun r = RunCtl({"discover", "--json", "--probe", "10.98.0.0/16", "--probe", "10.99.0.0/16"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("two /16 blocks: %.1f s\n", took);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RoutedOf(Macs(r.out)), all) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(CtlRouted, BadTargetsAreRefusedBeforeAnythingIsSent) {
  const fs::path file = base_ / "bad.txt";
  std::ofstream(file) << "10.99.0.1\n# fine so far\n10.99.0.0/12\n";
  const fs::path unicastRange = base_ / "group.txt";
  std::ofstream(unicastRange) << "10.99.0.1\n\n\n224.0.0.250-224.0.0.255\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"discover", "--probe", "10.0.0.0/8"}, "--probe: \"10.0.0.0/8\" is wider than a /16 (nothing was sent)"},
      {{"discover", "--probe", "10.99.0.1-10.99.0.0"}, "ends before it starts"},
      {{"discover", "--probe", "10.99.0.1,255.255.255.255"}, "\"255.255.255.255\" holds a multicast, broadcast"},
      {{"discover", "--probe", "10.99.0.300"}, "is not an address, a range"},
      {{"discover", "--probe-file", file.string()}, file.string() + ": line 3: \"10.99.0.0/12\" is wider than a /16"},
      {{"discover", "--probe-file", unicastRange.string()},
       "line 4: \"224.0.0.250-224.0.0.255\" holds a multicast, broadcast or reserved address"},
      {{"discover", "--probe-file", (base_ / "none.txt").string()}, "none.txt cannot be read"},
      {{"reboot", "--ledger", Ledger(), "--probe", "10.99.0.0/15", "10.99.0.1"}, "is wider than a /16"},
  };
  for (const Case& c : cases) {
    const CtlRun r = RunCtl(c.args);
    EXPECT_EQ(r.status, 2) << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_EQ(ProbesAnswered(), 0);
  EXPECT_EQ(SimControl("cmd-received 0", kRouted), "ok 0") << "no command went out either";
}

// Given by address, a device behind the router is probed there first: its own answer
// names its MAC and firmware in the report and the ledger; one that does not answer is
// still commanded, with no MAC, as before.
TEST_F(CtlRouted, CommandsByAddressReachTheDeviceAndNameIt) {
  const CtlRun reboot = RunCtl({"reboot", "--json", "--ledger", Ledger(), "10.99.0.2", "10.99.0.250"});
  EXPECT_EQ(reboot.status, 1) << reboot.err;  // nothing at .250
  EXPECT_EQ(Macs(reboot.out, "devices"), (std::vector<std::string>{RoutedMac(1), ""})) << reboot.out;
  EXPECT_EQ(SimControl("cmd-received 1", kRouted), "ok 1");
  const CtlRun csv = RunCtl({"reboot", "--csv", "--ledger", Ledger(), "10.99.0.3"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_NE(csv.out.find("\r\n10.99.0.3," + RoutedMac(2) + ",10.99.0.3,yes,ok,ok,"), std::string::npos) << csv.out;

  std::ofstream(base_ / "Encrypts" / "QZVN-r.bin", std::ios::binary) << "uid-for-routed";
  SettlePoolFile(base_ / "Encrypts" / "QZVN-r.bin");
  const CtlRun uid = RunCtl({"set-uid", "--yes", "--pool", base_.string(), "--ledger", Ledger(), "10.99.0.1"});
  EXPECT_EQ(uid.status, 0) << uid.err << uid.out;
  EXPECT_NE(uid.out.find(RoutedMac(0)), std::string::npos) << uid.out;
  const CtlRun history = RunCtl({"ledger", "--json", "--ledger", Ledger(), "--mac", RoutedMac(0)});
  ASSERT_EQ(history.status, 0) << history.err;
  const JsonPtr doc(cJSON_Parse(history.out.c_str()));
  const cJSON* entries = cJSON_GetObjectItemCaseSensitive(doc.get(), "entries");
  ASSERT_EQ(cJSON_GetArraySize(entries), 1) << history.out;
  const cJSON* entry = cJSON_GetArrayItem(entries, 0);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(entry, "address")->valuestring, "10.99.0.1");
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(entry, "operation")->valuestring, "uid");
  // The reboots by address are on record under their devices too.
  const CtlRun reboots = RunCtl({"ledger", "--json", "--ledger", Ledger(), "--mac", RoutedMac(1)});
  EXPECT_EQ(Macs(reboots.out, "entries"), std::vector<std::string>{RoutedMac(1)}) << reboots.out;
}

}  // namespace
