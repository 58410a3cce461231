/*
 * Pins the reply layout and the rules built on it, going from raw bytes to a DeviceRecord and then
 * to its texts and comparisons. Most tests build a reply from a FixtureDevice, change a byte or a
 * field, decode it and read it back through the accessors. A record keeps a copy of part of the
 * reply and works out its fields on demand, so the kind decides where some of them are read. The
 * last tests compare two decoded records to fix which differences count as a change.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "discovery/device_record.h"
#include "discovery/reply_codec.h"
#include "reply_fixture.h"

namespace {

// The fixed time 1234 lets tests recognise lastSeen. A refused reply fails the test but does not
// stop it, and the default record is returned.
DeviceRecord Decode(const std::vector<std::uint8_t>& reply) {
  DeviceRecord r;
  EXPECT_TRUE(DecodeReply(reply.data(), reply.size(), 1234, r));
  return r;
}

}  // namespace

TEST(DiscoveryProbe, IsTheEightListedBytes) {
  const auto p = MakeDiscoveryProbe();
  const std::uint8_t expected[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x5B};
  EXPECT_EQ(0, std::memcmp(p.data(), expected, 8));
}

// 1139 and 1140 straddle the minimum length. The heads with 17 or 1 in the last byte would pass if
// read big-endian, and {1, 0, 0, 1} would pass if only the first byte were checked.
TEST(ReplyKind, AcceptsOnlyLongEnoughKind1And17LittleEndian) {
  struct Case {
    std::size_t length;
    std::uint8_t head[4];
    std::uint32_t expected;
  } cases[] = {
      {1139, {1, 0, 0, 0}, 0}, {1140, {1, 0, 0, 0}, 1},  {1140, {17, 0, 0, 0}, 17}, {2048, {17, 0, 0, 0}, 17},
      {1200, {2, 0, 0, 0}, 0}, {1200, {0, 0, 0, 17}, 0}, {1200, {0, 0, 0, 1}, 0},   {1200, {1, 0, 0, 1}, 0},
      {8, {0, 0, 0, 0}, 0},    {0, {1, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    // At least four bytes are allocated so that the head can be copied even when the length passed
    // on is 0.
    std::vector<std::uint8_t> d(c.length < 4 ? 4 : c.length, 0);
    std::memcpy(d.data(), c.head, 4);
    EXPECT_EQ(c.expected, ReplyKind(d.data(), c.length)) << "length " << c.length << " head " << int(c.head[0]);
  }
  EXPECT_EQ(0u, ReplyKind(nullptr, 1200));
}

TEST(DeviceRecord, DecodesKind1Fields) {
  const DeviceRecord r = Decode(FixtureReply(FixtureDevice{}));
  EXPECT_EQ(1u, r.kind);
  EXPECT_EQ(1234, r.lastSeen);
  EXPECT_EQ("00:1a:2b:0c:0d:ff", r.MacKey());
  EXPECT_EQ(4, r.ChannelCount());
  EXPECT_EQ("10.0.0.9", r.IpAddress());
  EXPECT_EQ("255.255.255.0", r.SubnetMask());
  EXPECT_EQ("10.0.0.1", r.Gateway());
  EXPECT_EQ("V1.0.0", r.FirmwareVersion());
  EXPECT_EQ("UID-0001", r.P2pUid());
  EXPECT_EQ("SN-0001", r.SerialNumber());
  EXPECT_EQ(1, r.P2pType());
  EXPECT_EQ(90061u, r.UptimeSeconds());
  // 90061 = 25 * 3600 + 1 * 60 + 1.
  EXPECT_EQ("25:01:01", FormatUptime(r.UptimeSeconds()));
}

TEST(DeviceRecord, Kind17FieldsLieTwoBytesLater) {
  FixtureDevice d;
  d.kind = 17;
  auto reply = FixtureReply(d);
  // A kind-1 UID starts at 136 and a kind-17 one at 138, so reading at the wrong offset would give
  // a text starting with "XY".
  reply[136] = 'X';  // not part of the kind-17 UID
  reply[137] = 'Y';
  const DeviceRecord r = Decode(reply);
  EXPECT_EQ(17u, r.kind);
  EXPECT_EQ("UID-0001", r.P2pUid());
  EXPECT_EQ("SN-0001", r.SerialNumber());
  EXPECT_EQ(1, r.P2pType());
  EXPECT_EQ(90061u, r.UptimeSeconds());
  EXPECT_EQ("10.0.0.9", r.IpAddress());  // the shared head is unchanged
}

TEST(DeviceRecord, ImageIsReplyBytes8To1199AndShortReplyReadsZeroBeyond) {
  auto reply = FixtureReply(FixtureDevice{});
  reply[8] = 0xAB;
  reply[1199] = 0xCD;
  DeviceRecord r = Decode(reply);
  // Image index i holds reply byte i + 8, so the last index, 1191, is byte 1199.
  EXPECT_EQ(0xAB, r.image[0]);
  EXPECT_EQ(0xCD, r.image[kImageSize - 1]);
  // Same bytes, but only 1140 of them received: the uptime at 1188 reads as zero.
  ASSERT_TRUE(DecodeReply(reply.data(), 1140, 1, r));
  // r still held the full reply, with 0xCD in its last byte, so this also proves that decoding
  // clears the tail instead of leaving old bytes there.
  EXPECT_EQ(0u, r.UptimeSeconds());
  EXPECT_EQ("00:00:00", FormatUptime(r.UptimeSeconds()));
  EXPECT_EQ(0, r.image[kImageSize - 1]);
}

TEST(DeviceRecord, UnterminatedTextsEndAtTheImageEnd) {
  std::vector<std::uint8_t> reply(2048, 'A');
  // Without a valid kind, the run of 'A' bytes would be refused before any text was read.
  reply[0] = 1, reply[1] = reply[2] = reply[3] = 0;
  const DeviceRecord r = Decode(reply);
  // With no terminator the text runs from its offset to reply byte 1200, where the image ends:
  // 1200 - 104 = 1096 characters. The 848 bytes received after that never show.
  EXPECT_EQ(1200u - 104, r.FirmwareVersion().size());
  EXPECT_EQ(1200u - 200, r.SerialNumber().size());
  EXPECT_EQ(1200u - 24, r.IpAddress().size());
}

TEST(DeviceRecord, NonRepliesLeaveTheRecordAlone) {
  DeviceRecord r = Decode(FixtureReply(FixtureDevice{}));
  auto bad = FixtureReply(FixtureDevice{});
  bad[0] = 2;
  EXPECT_FALSE(DecodeReply(bad.data(), bad.size(), 99, r));
  EXPECT_FALSE(DecodeReply(bad.data(), 1139, 99, r));
  EXPECT_EQ(1u, r.kind);
  // Still the time of the first decode: the 99 of the refused calls must not refresh the device.
  EXPECT_EQ(1234, r.lastSeen);
}

TEST(MacKey, LowerCaseColonSeparated) {
  const std::uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x0C, 0x0D, 0xFF};
  EXPECT_EQ("00:1a:2b:0c:0d:ff", MakeMacKey(mac));
  const auto reply = FixtureReply(FixtureDevice{});
  EXPECT_EQ("00:1a:2b:0c:0d:ff", ReplyMacKey(reply.data(), reply.size()));
}

TEST(FormatUptime, HoursAreNotLimitedToTwoDigits) {
  // The largest value is 4294967295 = 1193046 * 3600 + 1695, and 1695 s is 28:15, so the hours
  // need seven digits.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "00:00:00"},     {59, "00:00:59"},      {3600, "01:00:00"},
      {90061, "25:01:01"}, {360000, "100:00:00"}, {std::numeric_limits<std::uint32_t>::max(), "1193046:28:15"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(text, FormatUptime(seconds)) << seconds;
}

TEST(P2pTypeName, TwoNamesAndNothingElse) {
  EXPECT_STREQ(L"tuya", P2pTypeName(0));
  EXPECT_STREQ(L"ZWP2P", P2pTypeName(1));
  // Unknown types give null rather than an empty text, so a caller must check before using the
  // name.
  EXPECT_EQ(nullptr, P2pTypeName(2));
  EXPECT_EQ(nullptr, P2pTypeName(255));
}

// Which changes make the list refresh.
TEST(ComparedFields, OnlyTheListedFieldsCount) {
  struct Case {
    const char* name;
    std::uint32_t kind;
    // Applied to a copy of the device, so each case differs from its original in that one field
    // only. "uid prefix" shortens UID-0001 to UID-000, which a comparison stopping at the shorter
    // text would miss.
    void (*change)(FixtureDevice&);
    bool differs;
  } cases[] = {
      {"nothing", 1, [](FixtureDevice&) {}, false},
      {"ip", 1, [](FixtureDevice& d) { d.ip = "10.0.0.10"; }, true},
      {"gateway", 1, [](FixtureDevice& d) { d.gateway = "10.0.0.254"; }, true},
      {"channels", 1, [](FixtureDevice& d) { d.channels = 8; }, true},
      {"firmware", 1, [](FixtureDevice& d) { d.firmware = "V1.0.1"; }, true},
      {"uid", 1, [](FixtureDevice& d) { d.uid = "UID-0002"; }, true},
      {"uid prefix", 1, [](FixtureDevice& d) { d.uid = "UID-000"; }, true},
      {"mask", 1, [](FixtureDevice& d) { d.mask = "255.255.0.0"; }, false},
      {"serial", 1, [](FixtureDevice& d) { d.serial = "SN-9"; }, false},
      {"p2p type", 1, [](FixtureDevice& d) { d.p2pType = 0; }, false},
      {"uptime kind 1", 1, [](FixtureDevice& d) { d.uptime += 5; }, false},
      {"uptime kind 17", 17, [](FixtureDevice& d) { d.uptime += 5; }, true},
      {"nothing kind 17", 17, [](FixtureDevice&) {}, false},
      {"mask kind 17", 17, [](FixtureDevice& d) { d.mask = "255.0.0.0"; }, false},
      {"uid kind 17", 17, [](FixtureDevice& d) { d.uid = "UID-0003"; }, true},
  };
  for (const Case& c : cases) {
    FixtureDevice before;
    before.kind = c.kind;
    FixtureDevice after = before;
    c.change(after);
    EXPECT_EQ(c.differs, ComparedFieldsDiffer(Decode(FixtureReply(before)), Decode(FixtureReply(after)))) << c.name;
  }
}

TEST(ComparedFields, Kind1Then17ReadsTheStoredImageWithKind17Offsets) {
  FixtureDevice d;
  const DeviceRecord stored = Decode(FixtureReply(d));
  d.kind = 17;
  // The stored kind-1 UID starts at 136, so read from 138 it is "D-0001" instead of "UID-0001".
  const DeviceRecord fresh = Decode(FixtureReply(d));
  // Same device data, but the old image read at 138 gives a different UID text.
  EXPECT_TRUE(ComparedFieldsDiffer(stored, fresh));
  // The MAC does not move with the kind, so both replies still belong to the same device.
  EXPECT_EQ(stored.MacKey(), fresh.MacKey());
}
