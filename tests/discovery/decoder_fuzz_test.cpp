// Random datagrams through the decoder and every field read: no crash, no read outside
// the buffers (the ASan pass runs this too).
#include <gtest/gtest.h>

#include <random>

#include "discovery/device_record.h"
#include "discovery/reply_codec.h"

TEST(DecoderFuzz, RandomDatagramsStayInsideTheirBuffers) {
  std::mt19937 random(20240611);
  DeviceRecord previous;
  // A fixed seed makes each run draw the same datagrams, so a failure at some i can be reproduced.
  previous.kind = 1;
  std::size_t accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 3000)(random);
    std::vector<std::uint8_t> data(length);
    const int fill = std::uniform_int_distribution<int>(0, 2)(random);
    // Fill 1 leaves texts without a terminator. Fill 2 puts a zero in about one byte of eight, so
    // texts end at arbitrary places.
    for (auto& b : data)
      b = fill == 0 ? static_cast<std::uint8_t>(random()) : fill == 1 ? 'A' : (random() % 8 ? 'z' : 0);
    // Four random bytes would almost never form an accepted kind, so about half the datagrams get
    // a valid one.
    if (length >= 4 && random() % 2) {
      data[0] = random() % 2 ? 1 : 17;
      data[1] = data[2] = data[3] = 0;
    }
    DeviceRecord r;
    if (!DecodeReply(data.data(), data.size(), i, r)) {
      EXPECT_EQ(0u, ReplyKind(data.data(), data.size()));
      continue;
    }
    ++accepted;
    EXPECT_GE(length, kReplyMinSize);
    EXPECT_EQ(ReplyMacKey(data.data(), data.size()), r.MacKey());
    EXPECT_LE(r.IpAddress().size() + r.SubnetMask().size() + r.Gateway().size() + r.FirmwareVersion().size() +
                  r.P2pUid().size() + r.SerialNumber().size(),
              6 * kImageSize);
    (void)FormatUptime(r.UptimeSeconds());
    (void)P2pTypeName(r.P2pType());
    (void)r.ChannelCount();
    (void)ComparedFieldsDiffer(previous, r);
    previous = r;
  }
  // Guards against a run that rejects nearly everything: about 62% of lengths reach 1140 and half
  // of those get a valid kind, so some 6,200 are expected.
  EXPECT_GT(accepted, 1000u);
}
