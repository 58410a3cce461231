// Discovery with its real probe destinations against a simulated fleet, on real
// sockets. Runs only inside tools/netns-run (see tests/discovery/CMakeLists.txt).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <thread>

#include "discovery/device_discovery.h"
#include "loopback_helpers.h"
#include "reply_fixture.h"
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
  for (int i = 0; i < devices; ++i) {
    const auto r = d->FindDevice(MacOf(i));
    ASSERT_TRUE(r) << MacOf(i);
    EXPECT_EQ("10.77.1." + std::to_string(i + 1), r->IpAddress());
  }
  EXPECT_EQ(devices, TableSize(*d));
}

// Each of the two real destinations reaches the whole fleet by itself.
TEST_F(Namespace, BroadcastAndMulticastProbesEachReachTheFleet) {
  for (const ProbeTarget& target : DiscoveryConfig{}.probeTargets) {
    RecordingSink own;
    DiscoveryConfig c;
    c.probeTargets = {target};
    c.listenPort = 0;  // the listener is not part of this
    c.cyclePeriod = std::chrono::milliseconds(300);
    DeviceDiscovery d(c);
    d.SetOwner(&own);
    d.Start();
    EXPECT_TRUE(own.WaitFor(DeviceUpdate::Added, devices, "", std::chrono::seconds(5))) << target.address;
  }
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

// A reply's own address is the device's word: one from the LAN that claims this PC's
// loopback address, or an address no device can have, is refused and named; a reply
// from this PC (a simulator) may have a loopback address.
TEST_F(Namespace, ClaimedAddressesAreJudgedByWhereTheReplyCameFrom) {
  DiscoveryConfig c;
  c.probeTargets.clear();  // listener only
  c.listenPort = FreeUdpPort();
  DeviceDiscovery d(c);
  sink.Attach(&d);
  d.SetOwner(&sink);
  d.Start();
  struct Case {
    const char* from;
    const char* claimed;
    DeviceAddressProblem problem;
  };
  const Case cases[] = {
      {"10.77.0.1", "127.0.0.1", DeviceAddressProblem::Loopback},
      {"10.77.0.1", "0.0.0.0", DeviceAddressProblem::Unspecified},
      {"10.77.0.1", "239.239.239.51", DeviceAddressProblem::Multicast},
      {"10.77.0.1", "255.255.255.255", DeviceAddressProblem::Broadcast},
      {"10.77.0.1", "10.77.1.200", DeviceAddressProblem::None},
      {"127.0.0.1", "127.0.0.5", DeviceAddressProblem::None},
  };
  std::uint8_t n = 0;
  for (const Case& k : cases) {
    FixtureDevice f;
    f.ip = k.claimed;
    f.mac[5] = ++n;
    const std::vector<std::uint8_t> reply = FixtureReply(f);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, k.from, &from.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0) << k.from;
    sockaddr_in to = from;
    to.sin_port = htons(c.listenPort);
    const std::string key = MakeMacKey(f.mac);
    // Again until heard: the listener may not be bound yet.
    bool heard = false;
    for (int attempt = 0; attempt < 20 && !heard; ++attempt) {
      sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      heard = sink.WaitFor(DeviceUpdate::Added, 1, key, std::chrono::milliseconds(100));
    }
    close(fd);
    ASSERT_TRUE(heard) << k.claimed;
    EXPECT_EQ(d.FindDevice(key)->AddressProblem(), k.problem) << k.from << " claims " << k.claimed;
  }
}

// Addresses on the PC's own link are covered by one broadcast out of it: unicast to
// each would wait for its neighbour entry (about 3 s a batch in the send queue: a /22
// took 9 s) and flood the LAN with ARP requests.
TEST_F(Namespace, OnLinkSweepEndsAtOnceWithOneBroadcast) {
  DiscoveryConfig c;
  c.probeTargets.clear();  // the sweep alone
  c.cyclePeriod = std::chrono::milliseconds(60000);
  AddressSpan lan;
  ASSERT_FALSE(ParseProbeTarget("10.77.0.0/16", lan));
  c.unicastTargets = {lan};
  DeviceDiscovery d(c);
  sink.Attach(&d);
  d.SetOwner(&sink);
  const auto start = std::chrono::steady_clock::now();
  d.Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, devices, "", std::chrono::seconds(3)));
  while (d.UnicastSweepsDone() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("on-link /16: swept in %lld ms, %llu probes\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              static_cast<unsigned long long>(d.ProbesSent()));
  EXPECT_GE(d.UnicastSweepsDone(), 1u);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(d.ProbesSent(), 1u);
}

// A link without broadcast (a VPN tunnel, PPP) carries no limited broadcast: the
// addresses routed over it without a gateway are probed one by one. The tunnel is a
// TUN device whose other end is this test, which counts what reaches it.
TEST_F(Namespace, AddressesOverATunnelAreProbedOneByOne) {
  const int tun = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
  ASSERT_GE(tun, 0) << std::strerror(errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "sbk-tun0", IFNAMSIZ - 1);
  ASSERT_EQ(ioctl(tun, TUNSETIFF, &ifr), 0) << std::strerror(errno);
  ASSERT_EQ(std::system("ip addr add 10.50.0.1/32 dev sbk-tun0 && ip link set sbk-tun0 up && "
                        "ip route add 10.50.0.0/24 dev sbk-tun0"),
            0);
  DiscoveryConfig c;
  c.probeTargets.clear();  // the sweep alone
  c.cyclePeriod = std::chrono::milliseconds(60000);
  AddressSpan block;
  ASSERT_FALSE(ParseProbeTarget("10.50.0.0/24", block));
  c.unicastTargets = {block};
  DeviceDiscovery d(c);
  d.Start();
  // Every address of the block but its first and last and this PC's own.
  constexpr std::size_t kProbed = 256 - 3;
  std::set<std::uint32_t> probed;  // addresses a probe to port 5555 went to
  const auto start = std::chrono::steady_clock::now();
  while (probed.size() < kProbed && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    pollfd p{tun, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    unsigned char packet[2048];
    const ssize_t n = read(tun, packet, sizeof packet);
    if (n < 28 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP) continue;
    const std::size_t udp = (packet[0] & 0x0f) * 4u;
    if (static_cast<std::size_t>(n) < udp + 8 || ((packet[udp + 2] << 8) | packet[udp + 3]) != 5555) continue;
    std::uint32_t to = 0;
    std::memcpy(&to, packet + 16, 4);
    probed.insert(ntohl(to));
  }
  d.Stop();
  close(tun);
  EXPECT_EQ(probed.size(), kProbed) << "a tunnel's addresses were left to a broadcast it does not carry";
  EXPECT_EQ(probed.count(0xFFFFFFFFu), 0u);
}

TEST_F(Namespace, SilentDeviceIsAgedOutAndComesBack) {
  // Calendar seconds: a limit of 2 s keeps devices that answered one cycle ago.
  auto d = Make(std::chrono::milliseconds(200), /*ageLimit=*/2);
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, devices, "", std::chrono::seconds(5)));
  ASSERT_EQ("ok", SimControl("silent 3"));
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Removed, 1, MacOf(3), std::chrono::seconds(5)));
  // The record goes once the Removed notification has returned.
  for (int i = 0; i < 100 && d->FindDevice(MacOf(3)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

// Launched with --routes none: no route sends a broadcast or group probe anywhere, yet
// the interface is up and cabled, and a socket bound to it reaches the fleet.
TEST_F(Namespace, WithoutAnyRouteTheInterfaceIsStillProbed) {
  auto d = Make(std::chrono::milliseconds(300));
  d->Start();
  EXPECT_TRUE(sink.WaitFor(DeviceUpdate::Added, devices, "", std::chrono::seconds(5)));
}

// Launched with --second-lan: a second fleet behind a second bridge (the camera LAN
// beside the office LAN) is found as well as the first.
TEST_F(Namespace, DevicesBehindEveryInterfaceAreFound) {
  const std::string second = SimControl("count", "SORBECK_SIM_CONTROL2");
  ASSERT_EQ(0u, second.find("ok ")) << "run this with tools/netns-run --second-lan N";
  const int others = std::stoi(second.substr(3));
  auto d = Make(std::chrono::milliseconds(300));
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, devices + others, "", std::chrono::seconds(5)))
      << sink.Count(DeviceUpdate::Added) << " of " << devices + others;
  for (int i = 0; i < others; ++i) {
    char key[24];
    std::snprintf(key, sizeof key, "02:5b:20:01:00:%02x", i);
    const auto r = d->FindDevice(key);
    ASSERT_TRUE(r) << key;
    EXPECT_EQ("10.78.1." + std::to_string(i + 1), r->IpAddress());
  }
  EXPECT_TRUE(d->FindDevice(MacOf(0)));
  // Each fleet answered through its own bridge only.
  EXPECT_NE("ok 0", SimControl("probes", "SORBECK_SIM_CONTROL2"));
}

// Launched with --routed-lan: devices behind the router hear no broadcast; probed by
// unicast they are listed, refreshed every cycle and aged out like any other.
TEST_F(Namespace, RoutedDevicesAreFoundByUnicastAndAgedLikeAnyOther) {
  const std::string answer = SimControl("count", "SORBECK_SIM_CONTROL_ROUTED");
  ASSERT_EQ(0u, answer.find("ok ")) << "run this with tools/netns-run --routed-lan N";
  const int routed = std::stoi(answer.substr(3));
  auto routedMac = [](int i) {
    char key[24];
    std::snprintf(key, sizeof key, "02:5b:20:02:00:%02x", i);
    return std::string(key);
  };
  auto d = Make(std::chrono::milliseconds(200), /*ageLimit=*/2);
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, devices, "", std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(devices, TableSize(*d)) << "the broadcast does not cross the router";

  ProbeList list;
  ASSERT_FALSE(list.Add("10.99.0.0/24"));
  d->SetUnicastTargets(list.Spans());
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, devices + routed, "", std::chrono::seconds(5)));
  for (int i = 0; i < routed; ++i) {
    const auto r = d->FindDevice(routedMac(i));
    ASSERT_TRUE(r) << routedMac(i);
    EXPECT_EQ("10.99.0." + std::to_string(i + 1), r->IpAddress());
  }
  // Each device answered its own probes only: one a cycle.
  ASSERT_EQ("ok", SimControl("silent 1", "SORBECK_SIM_CONTROL_ROUTED"));
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Removed, 1, routedMac(1), std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(1, sink.Count(DeviceUpdate::Removed)) << "the others are refreshed every cycle";
  ASSERT_EQ("ok", SimControl("silent 1 off", "SORBECK_SIM_CONTROL_ROUTED"));
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, 2, routedMac(1), std::chrono::seconds(5)));

  // Without the targets the routed devices age out; the LAN stays.
  d->SetUnicastTargets({});
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Removed, 1 + routed, "", std::chrono::seconds(6)));
  EXPECT_EQ(devices, TableSize(*d));
}

// Every address of the targets is probed once a sweep, blocks without their network
// and broadcast addresses, at no more than the pace allows. (Loopback: every 127.x
// address reaches a socket bound to any address of this namespace.)
TEST_F(Namespace, UnicastSweepProbesEveryAddressOnceAtItsPace) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  const int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any));
  // Loopback spans, which reach this namespace whatever the address (a list refuses
  // them: they are for devices on this PC, as command line targets are).
  AddressSpan block, range;
  ASSERT_FALSE(ParseProbeTarget("127.1.0.0/21", block));
  ASSERT_FALSE(ParseProbeTarget("127.2.0.250-127.2.1.5", range));
  const std::uint64_t expected = 2046 + 12;

  DiscoveryConfig c;
  c.probeTargets = {};
  c.unicastTargets = {block, range};
  c.unicastPort = PortOf(fd);
  c.listenPort = FreeUdpPort();
  c.cyclePeriod = std::chrono::milliseconds(60000);  // one sweep
  DeviceDiscovery d(c);
  d.Start();
  std::map<std::string, int> hits;
  std::chrono::steady_clock::time_point first, last;
  std::uint8_t buf[64];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) break;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, 0);
    const auto now = std::chrono::steady_clock::now();
    if (hits.empty()) first = now;
    last = now;
    ASSERT_EQ(8, n);
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<const in_pktinfo*>(CMSG_DATA(h))->ipi_addr, text, sizeof text);
      ++hits[text];
    }
  }
  close(fd);
  EXPECT_EQ(expected, hits.size());
  EXPECT_EQ(expected, d.ProbesSent());
  for (const auto& [address, count] : hits) EXPECT_EQ(1, count) << address;
  EXPECT_EQ(0u, hits.count("127.1.0.0"));
  EXPECT_EQ(0u, hits.count("127.1.7.255"));
  EXPECT_EQ(1u, hits.count("127.2.0.255"));  // inside a range it is just an address
  // At most 16 a millisecond, and two slices' worth at once.
  const double ms = std::chrono::duration<double, std::milli>(last - first).count();
  std::printf("%llu probes in %.1f ms\n", static_cast<unsigned long long>(expected), ms);
  EXPECT_GE(ms, (expected - 2 * kUnicastProbesPerMs) / double(kUnicastProbesPerMs));
}

// Replies are read as they arrive: with the real five-second cycle the fleet is
// listed long before a second cycle.
TEST_F(Namespace, FirstDevicesAreListedWithinMilliseconds) {
  auto d = Make(std::chrono::milliseconds(5000));
  const auto start = std::chrono::steady_clock::now();
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, devices, "", std::chrono::seconds(7)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

// Launched with --routes down: every send fails; the prober must rest, not spin.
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
