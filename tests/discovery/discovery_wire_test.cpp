// What discovery puts on the wire, captured on loopback.
#include <gtest/gtest.h>

#include "discovery/device_discovery.h"
#include "loopback_helpers.h"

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
