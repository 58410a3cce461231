// Discovery with its real probe destinations against a simulated fleet, on real
// sockets. Runs only inside tools/netns-run (see tests/discovery/CMakeLists.txt).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <memory>

#include "discovery/device_discovery.h"
#include "loopback_helpers.h"
#include "sim_control.h"

namespace {

// tools/netns-run gives device i the i-th address from 10.77.1.1 and the fleet MACs
// 02:5b:20:00:00:<i>.
std::string MacOf(int i) {
  char key[24];
  std::snprintf(key, sizeof key, "02:5b:20:00:00:%02x", i);
  return key;
}

int TableSize(const DeviceDiscovery& d) {
  int n = 0;
  d.ForEachDevice([&](const std::string&, const DeviceRecord&) { ++n; });
  return n;
}

class Namespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetworkNamespace()) GTEST_FAIL() << "run this only through tools/netns-run";
    devices = std::stoi(SimControl("count").substr(3));
    ASSERT_GT(devices, 0);
  }
  // The real destinations and listen port; only the pace is quicker.
  std::unique_ptr<DeviceDiscovery> Make(std::chrono::milliseconds cycle, std::int64_t ageLimit = 20) {
    DiscoveryConfig c;
    c.cyclePeriod = cycle;
    c.ageLimitSeconds = ageLimit;
    auto d = std::make_unique<DeviceDiscovery>(c);
    sink.Attach(d.get());
    d->SetOwner(&sink);
    return d;
  }
  int devices = 0;
  RecordingSink sink;
};

TEST_F(Namespace, FleetFoundWithTheRealDestinations) {
  auto d = Make(std::chrono::milliseconds(300));
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, devices, "", std::chrono::seconds(5)));
  const int probesBefore = std::stoi(SimControl("probes").substr(3));
  for (int i = 0; i < devices; ++i) {
    const auto r = d->FindDevice(MacOf(i));
    ASSERT_TRUE(r) << MacOf(i);
    EXPECT_EQ("10.77.1." + std::to_string(i + 1), r->IpAddress());
  }
  EXPECT_EQ(devices, TableSize(*d));
  // Both probes reach the fleet: broadcast and multicast, two per cycle.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const int probes = std::stoi(SimControl("probes").substr(3)) - probesBefore;
  EXPECT_GE(probes, 4);
  EXPECT_EQ(0, probes % 2);
}

TEST_F(Namespace, UnsolicitedRepliesReachTheListener) {
  DiscoveryConfig c;
  c.probeTargets.clear();  // listener only
  c.cyclePeriod = std::chrono::milliseconds(300);
  DeviceDiscovery d(c);
  sink.Attach(&d);
  d.SetOwner(&sink);
  d.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sink.Count(DeviceUpdate::Added) < devices && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(0u, SimControl("announce all 10.77.0.1:5556").find("ok"));
    sink.WaitFor(DeviceUpdate::Added, devices, "", std::chrono::milliseconds(200));
  }
  EXPECT_EQ(devices, sink.Count(DeviceUpdate::Added));
}

TEST_F(Namespace, SilentDeviceIsAgedOutAndComesBack) {
  auto d = Make(std::chrono::milliseconds(200), /*ageLimit=*/1);
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, devices, "", std::chrono::seconds(5)));
  ASSERT_EQ("ok", SimControl("silent 3"));
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Removed, 1, MacOf(3), std::chrono::seconds(4)));
  EXPECT_FALSE(d->FindDevice(MacOf(3)));
  EXPECT_EQ(1, sink.Count(DeviceUpdate::Removed));  // the others keep answering
  EXPECT_EQ(devices - 1, TableSize(*d));
  ASSERT_EQ("ok", SimControl("silent 3 off"));
  EXPECT_TRUE(sink.WaitFor(DeviceUpdate::Added, devices + 1, "", std::chrono::seconds(3)));
}

// Launched with --routes broadcast: the group send fails, the broadcast still works.
TEST_F(Namespace, WithoutAMulticastRouteTheBroadcastStillFindsTheFleet) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kProbePort);
  inet_pton(AF_INET, "239.239.239.51", &group.sin_addr);
  const std::uint8_t byte = 0;
  EXPECT_EQ(-1, sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&group), sizeof group));
  EXPECT_EQ(ENETUNREACH, errno);
  close(fd);

  auto d = Make(std::chrono::milliseconds(300));
  d->Start();
  EXPECT_TRUE(sink.WaitFor(DeviceUpdate::Added, devices, "", std::chrono::seconds(5)));
}

// Launched with --routes none: every send fails; the prober must rest, not spin.
TEST_F(Namespace, WhenEverySendFailsTheProberDoesNotSpin) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  {
    auto d = Make(std::chrono::milliseconds(100));
    d->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  getrusage(RUSAGE_SELF, &after);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  const double cpu = ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
  EXPECT_LT(cpu, 150.0);
  EXPECT_EQ("ok 0", SimControl("probes"));
  EXPECT_EQ(0, sink.Count(DeviceUpdate::Added));
}

}  // namespace
