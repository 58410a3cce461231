// What discovery puts on the wire, captured on loopback.
#include <gtest/gtest.h>

#include "discovery/device_discovery.h"
#include "loopback_helpers.h"
#include "reply_fixture.h"

TEST(DiscoveryWire, ProbeBytesGoToEveryTarget) {
  const int a = BoundUdp();
  const int b = BoundUdp();
  DiscoveryConfig c;
  c.probeTargets = {{"127.0.0.1", PortOf(a)}, {"127.0.0.1", PortOf(b)}};
  c.listenPort = FreeUdpPort();
  c.cyclePeriod = std::chrono::milliseconds(50);
  DeviceDiscovery d(c);
  d.Start();
  const std::uint8_t expected[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x5B};
  for (int fd : {a, b}) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    std::uint8_t buf[64];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_EQ(8, n);
    EXPECT_EQ(0, std::memcmp(buf, expected, 8));
    close(fd);
  }
}

// A device probed by unicast alone: the same eight bytes, and its answer is read as a
// broadcast answer is. Targets set while running are probed at once, not next cycle.
TEST(DiscoveryWire, UnicastTargetsAreProbedAndTheirAnswersRead) {
  FakeDevices device;
  FixtureDevice fixture;
  fixture.ip = "127.0.0.1";
  device.SetReplies({FixtureReply(fixture)});
  DiscoveryConfig c;
  c.probeTargets = {};
  c.unicastPort = device.Port();
  c.listenPort = FreeUdpPort();
  c.cyclePeriod = std::chrono::milliseconds(60000);  // one cycle: a later probe is not the cycle's
  DeviceDiscovery d(c);
  RecordingSink sink(&d);
  d.SetOwner(&sink);
  d.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(device.Probes(), 0) << "nothing to probe yet";
  EXPECT_EQ(d.ProbesSent(), 0u);

  AddressSpan self;  // a device on this PC: as a command line target, not a list's
  ASSERT_FALSE(ParseProbeTarget("127.0.0.1", self));
  d.SetUnicastTargets({self});
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, 1, "00:1a:2b:0c:0d:ff", std::chrono::seconds(2)));
  EXPECT_EQ(device.Probes(), 1) << "once a sweep";
  EXPECT_EQ(d.ProbesSent(), 1u);
  EXPECT_EQ(d.FindDevice("00:1a:2b:0c:0d:ff")->IpAddress(), "127.0.0.1");
}
