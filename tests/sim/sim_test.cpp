// The simulator's replies checked byte by byte against fixtures written from the
// layout table, and its responder and control channel on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>

#include "sim/fleet.h"
#include "sim/reply_encoder.h"
#include "sim/simulator.h"

namespace {

// A fixed device for the byte checks. Both layout tests use the same values and differ only in
// kind, so a difference between their fixtures comes from the layout. The texts are shorter than
// their fields, which leaves zero bytes behind them to be checked as well.
SimDevice Sample(std::uint32_t kind) {
  SimDevice d;
  d.mac = {0x00, 0x1a, 0x2b, 0x0c, 0x0d, 0xff};
  d.ip = "10.77.1.9";
  d.mask = "255.255.0.0";
  d.gateway = "10.77.0.1";
  d.firmware = "V1.0";
  d.p2pUid = "UIDX";
  d.serial = "SN1";
  d.p2pType = 1;
  d.channels = 4;
  d.kind = kind;
  return d;
}

using Fixture = std::map<std::size_t, std::vector<std::uint8_t>>;

// Leaves out the terminator; ExpectBytes demands it anyway, because bytes a fixture does not list
// must be zero.
std::vector<std::uint8_t> Text(const char* t) { return std::vector<std::uint8_t>(t, t + std::strlen(t)); }

// Compares a whole reply with a sparse fixture of offset and bytes. Bytes not listed are expected
// to be 0, so a stray value in a gap between fields fails too.
void ExpectBytes(const std::vector<std::uint8_t>& reply, const Fixture& fixture) {
  // Has to be an ASSERT: the loop below indexes the reply up to 1199 and would read past the end
  // of a shorter one.
  ASSERT_EQ(1200u, reply.size());
  std::vector<std::uint8_t> expected(1200, 0);
  for (const auto& [offset, bytes] : fixture) std::copy(bytes.begin(), bytes.end(), expected.begin() + offset);
  // Checks byte by byte instead of comparing the vectors, so that a failure names each wrong
  // offset.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], reply[i]) << "offset " << i;
}

TEST(SimReply, Kind1BytesMatchTheLayout) {
  // 90061 = 0x00015FCD, little-endian CD 5F 01 00
  ExpectBytes(EncodeReply(Sample(1), 90061), {{0, {0x01, 0, 0, 0}},
                                              {12, {0x04}},
                                              {16, {0x00, 0x1a, 0x2b, 0x0c, 0x0d, 0xff}},
                                              {24, Text("10.77.1.9")},
                                              {40, Text("255.255.0.0")},
                                              {56, Text("10.77.0.1")},
                                              {104, Text("V1.0")},
                                              {136, Text("UIDX")},
                                              {200, Text("SN1")},
                                              {335, {0x01}},
                                              {1188, {0xCD, 0x5F, 0x01, 0x00}}});
}

// The fields up to the firmware at 104 lie where kind 1 has them. From the P2P UID on they lie two
// bytes later: 136 becomes 138, 200 becomes 202, 335 becomes 337 and 1188 becomes 1190.
TEST(SimReply, Kind17BytesMatchTheLayout) {
  ExpectBytes(EncodeReply(Sample(17), 90061), {{0, {0x11, 0, 0, 0}},
                                               {12, {0x04}},
                                               {16, {0x00, 0x1a, 0x2b, 0x0c, 0x0d, 0xff}},
                                               {24, Text("10.77.1.9")},
                                               {40, Text("255.255.0.0")},
                                               {56, Text("10.77.0.1")},
                                               {104, Text("V1.0")},
                                               {138, Text("UIDX")},
                                               {202, Text("SN1")},
                                               {337, {0x01}},
                                               {1190, {0xCD, 0x5F, 0x01, 0x00}}});
}

// The address has 19 characters for a 16-byte field, so 15 are kept at offsets 24 to 38 and the
// terminator stands at 39. The mask's "255" must still begin at 40.
TEST(SimReply, OverlongTextsKeepTheirTerminatorInsideTheField) {
  SimDevice d = Sample(1);
  d.ip = "123.123.123.123.123";  // 16 bytes of space at 24
  const auto r = EncodeReply(d, 0);
  EXPECT_EQ(0, std::memcmp(&r[24], "123.123.123.123", 15));
  EXPECT_EQ(0, r[39]);
  EXPECT_EQ('2', r[40]);  // the mask follows untouched
}

TEST(SimFleet, AddressesSkipHostBytes0And255AndHold1000Devices) {
  EXPECT_EQ((std::vector<std::string>{"127.0.0.253", "127.0.0.254", "127.0.1.1"}), DeviceAddresses("127.0.0.253", 3));
  const auto all = DeviceAddresses("10.77.1.1", 1000);
  ASSERT_EQ(1000u, all.size());
  // Each block holds 254 hosts. Three blocks take 762 devices, and the remaining 238 end at
  // 10.77.4.238.
  EXPECT_EQ("10.77.4.238", all.back());
  // A set drops duplicates, so a full size proves the addresses distinct; the MACs are checked the
  // same way below.
  EXPECT_EQ(1000u, std::set<std::string>(all.begin(), all.end()).size());
  EXPECT_TRUE(DeviceAddresses("not an address", 3).empty());
  FleetOptions o;
  o.devices = 1000;
  Fleet fleet(o);
  std::set<std::array<std::uint8_t, 6>> macs;
  for (std::size_t i = 0; i < fleet.Size(); ++i) macs.insert(fleet.Device(i).mac);
  EXPECT_EQ(1000u, macs.size());
}

class SimLoopback : public ::testing::Test {
 protected:
  SimLoopback() : fleet(Options()), sim(fleet, SimOptions()) {}
  static FleetOptions Options() {
    FleetOptions o;
    o.devices = 3;
    o.firstAddress = "127.0.0.2";
    o.kind = "1";
    return o;
  }
  static SimulatorOptions SimOptions() {
    SimulatorOptions s;
    s.bindAddress = "127.0.0.1";
    // Port 0 lets the system choose a free port; the tests ask ProbePort() for it once the
    // simulator is open.
    s.probePort = 0;
    s.joinMulticast = false;
    return s;
  }
  void SetUp() override {
    std::string error;
    // A failed ASSERT in SetUp keeps the test body from running against a simulator that did not
    // open.
    ASSERT_TRUE(sim.Open(error)) << error;
    sim.StartThread();
    fd = socket(AF_INET, SOCK_DGRAM, 0);
  }
  void TearDown() override {
    sim.StopThread();
    close(fd);
  }
  void Send(const std::vector<std::uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sim.ProbePort());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Replies until none arrives for 300 ms: sender address -> bytes.
  std::map<std::string, std::vector<std::uint8_t>> Collect() {
    // Keyed by sender, so a second reply from one address replaces the first: the size counts the
    // devices that answered, not the datagrams.
    std::map<std::string, std::vector<std::uint8_t>> out;
    // Larger than the 1200 bytes of a reply, so one that is too long shows up as such instead of
    // being cut to fit.
    std::uint8_t buf[4096];
    pollfd p{fd, POLLIN, 0};
    // The 300 ms start anew after each datagram. A timeout returns 0 and an error -1, and both end
    // the loop.
    while (poll(&p, 1, 300) == 1) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      // Replies have to leave from the probe port, although their addresses differ by device.
      EXPECT_EQ(sim.ProbePort(), ntohs(from.sin_port));
      out[text].assign(buf, buf + n);
    }
    return out;
  }
  const std::vector<std::uint8_t> probe = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x5B};
  // Must stay declared before sim, which is constructed from it; members are initialised in the
  // order of declaration.
  Fleet fleet;
  Simulator sim;
  int fd = -1;
};

TEST_F(SimLoopback, EveryDeviceAnswersFromItsOwnAddressWithItsOwnIpText) {
  Send(probe);
  const auto replies = Collect();
  ASSERT_EQ(3u, replies.size());
  for (const auto& [from, bytes] : replies) {
    ASSERT_EQ(1200u, bytes.size());
    EXPECT_EQ(1, bytes[0]);
    EXPECT_EQ(from, std::string(reinterpret_cast<const char*>(&bytes[24])));
  }
  EXPECT_TRUE(replies.count("127.0.0.2") && replies.count("127.0.0.4"));
  // One probe counts once, however many devices answer it.
  EXPECT_EQ(1u, sim.ProbesAnswered());
}

// A probe sent to one device's own address reaches that device alone, which answers
// alone; the probes above (to the simulator's address) stand for a broadcast.
TEST(SimUnicast, AProbeToADevicesAddressIsAnsweredByThatDeviceAlone) {
  FleetOptions o;
  o.devices = 3;
  o.firstAddress = "127.0.0.2";
  Fleet fleet(o);
  SimulatorOptions so;
  so.bindAddress = "127.0.0.3";  // the second device's
  so.probePort = 0;
  so.joinMulticast = false;
  Simulator sim(fleet, so);
  std::string error;
  ASSERT_TRUE(sim.Open(error)) << error;
  sim.StartThread();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sim.ProbePort());
  inet_pton(AF_INET, "127.0.0.3", &to.sin_addr);
  const std::uint8_t probe[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x5B};
  sendto(fd, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // A vector, unlike the map in Collect, would also show the same device answering twice.
  std::vector<std::string> texts;
  std::uint8_t buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 300) == 1) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // The IP text fills offsets 24 to 39, so a shorter datagram does not hold the whole field.
    if (n >= 40) texts.emplace_back(reinterpret_cast<const char*>(&buf[24]));
  }
  EXPECT_EQ(texts, std::vector<std::string>{"127.0.0.3"});
  sim.StopThread();
  close(fd);
}

TEST_F(SimLoopback, OtherDatagramsAreIgnored) {
  // The right length with only the last byte changed; the next datagram has the wrong length as
  // well as the wrong bytes.
  Send({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x5C});
  Send(std::vector<std::uint8_t>(9, 0));
  // Waiting out Collect's timeout also gives the simulator's thread time to handle both datagrams
  // before the counter is read.
  EXPECT_TRUE(Collect().empty());
  EXPECT_EQ(0u, sim.ProbesAnswered());
}

TEST_F(SimLoopback, ControlLinesSilenceSwitchKindAndChangeFields) {
  EXPECT_EQ("ok", sim.Execute("silent 1"));
  EXPECT_EQ("ok", sim.Execute("kind 0 17"));
  // The MAC ending in 02 names device 2, the same one the next line names by index. The value is
  // the rest of the line, so the space in "V9 beta" belongs to it.
  EXPECT_EQ("ok", sim.Execute("set 02:5b:20:00:00:02 firmware V9 beta"));
  EXPECT_EQ("ok", sim.Execute("set 2 uptime 90061"));
  EXPECT_EQ("error no device 7", sim.Execute("silent 7"));
  // Kind 2 is refused and device 0 keeps the kind 17 set before, as its reply shows below.
  EXPECT_EQ("error bad field or value: kind 2", sim.Execute("kind 0 2"));
  EXPECT_EQ(0u, sim.Execute("frobnicate 0").find("error"));
  Send(probe);
  auto replies = Collect();
  ASSERT_EQ(2u, replies.size());
  EXPECT_EQ(0u, replies.count("127.0.0.3"));
  EXPECT_EQ(17, replies["127.0.0.2"][0]);
  EXPECT_EQ("V9 beta", std::string(reinterpret_cast<const char*>(&replies["127.0.0.4"][104])));
  const auto& r = replies["127.0.0.4"];
  // Puts the little-endian uptime together. The top byte is made unsigned first, because as an int
  // a value of 128 or more would be shifted into the sign bit.
  const std::uint32_t uptime = r[1188] | r[1189] << 8 | r[1190] << 16 | static_cast<std::uint32_t>(r[1191]) << 24;
  EXPECT_GE(uptime, 90061u);
  // The uptime runs on after being set, so up to two seconds may pass before the reply is made.
  EXPECT_LE(uptime, 90063u);
  EXPECT_EQ("ok", sim.Execute("silent all off"));
  Send(probe);
  EXPECT_EQ(3u, Collect().size());
}

TEST_F(SimLoopback, AnnounceSendsUnsolicitedReplies) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &any.sin_addr);
  // Binding with port 0 gives the socket a port before it has sent anything, so that getsockname
  // can supply the target for the announcement.
  bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(mine.sin_port));
  // The number in the answer is how many devices announced themselves. The Collect that follows
  // also empties the socket, so the later check sees only device 1's reply.
  EXPECT_EQ("ok 3", sim.Execute("announce all " + target));
  EXPECT_EQ(3u, Collect().size());
  EXPECT_EQ("ok 1", sim.Execute("announce 1 " + target));
  EXPECT_EQ(1u, Collect().count("127.0.0.3"));
}

}  // namespace
