// The camera-side check of the RTSP guard: what a camera may make FFmpeg hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "liveview/rtsp_guard.h"

namespace {

using rtsp_guard::CameraStreamCheck;
using Bytes = std::vector<std::uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Reply(const std::string& status, const std::string& body = "") {
  return Text("RTSP/1.0 " + status + "\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
}

const std::string kSdp =
    "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=video 0 RTP/AVP 98\r\n"
    "a=rtpmap:98 H265/90000\r\nm=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";

// One interleaved RTP packet of `type` at `timestamp` whose payload starts with `head`.
Bytes Rtp(int type, std::uint32_t timestamp, Bytes head, std::size_t size) {
  Bytes rtp = {0x80,
               static_cast<std::uint8_t>(type),
               0,
               1,
               static_cast<std::uint8_t>(timestamp >> 24),
               static_cast<std::uint8_t>(timestamp >> 16),
               static_cast<std::uint8_t>(timestamp >> 8),
               static_cast<std::uint8_t>(timestamp),
               0,
               0,
               0,
               1};
  rtp.insert(rtp.end(), head.begin(), head.end());
  rtp.resize(12 + size, 0x55);
  Bytes frame = {'$', 0, static_cast<std::uint8_t>(rtp.size() >> 8), static_cast<std::uint8_t>(rtp.size())};
  frame.insert(frame.end(), rtp.begin(), rtp.end());
  return frame;
}

// Feeds `data` in pieces of `piece` bytes; the bytes passed on, and whether all were fine.
bool FeedAll(CameraStreamCheck& check, const Bytes& data, Bytes& out, std::size_t piece = 1000) {
  for (std::size_t at = 0; at < data.size(); at += piece)
    if (!check.Feed(data.data() + at, std::min(piece, data.size() - at), out)) return false;
  return true;
}

CameraStreamCheck Described() {
  CameraStreamCheck check;
  Bytes out;
  const Bytes sdp = Reply("200 OK", kSdp);
  EXPECT_TRUE(FeedAll(check, sdp, out, 7));
  EXPECT_EQ(out, sdp);
  return check;
}

TEST(RtspGuardCheck, PassesWholeMessagesAndFramesOnly) {
  CameraStreamCheck check = Described();
  Bytes out;
  const Bytes frame = Rtp(96, 1, {0x65}, 1400);
  ASSERT_TRUE(check.Feed(frame.data(), 700, out));
  EXPECT_TRUE(out.empty());  // half a frame is held back
  ASSERT_TRUE(check.Feed(frame.data() + 700, frame.size() - 700, out));
  EXPECT_EQ(out, frame);
  EXPECT_EQ(check.LastStatus(), 200);
}

TEST(RtspGuardCheck, ErrorStatusIsKept) {
  CameraStreamCheck check;
  Bytes out;
  ASSERT_TRUE(FeedAll(check, Reply("404 Not Found"), out));
  EXPECT_EQ(check.LastStatus(), 404);
}

// FFmpeg would follow a redirect to wherever it points, outside the guard: the reply
// never reaches it.
TEST(RtspGuardCheck, RedirectsAreNotPassedOn) {
  for (const char* status : {"301 Moved Permanently", "302 Moved Temporarily", "305 Use Proxy"}) {
    CameraStreamCheck check;
    Bytes out;
    const Bytes reply =
        Text(std::string("RTSP/1.0 ") + status + "\r\nCSeq: 2\r\nLocation: rtsp://203.0.113.9:8554/main.264\r\n\r\n");
    EXPECT_FALSE(FeedAll(check, reply, out)) << status;
    EXPECT_EQ(check.Fault(), StreamFault::Redirected) << status;
    EXPECT_TRUE(out.empty()) << status;
  }
}

TEST(RtspGuardCheck, OversizedRepliesAreCut) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"SDP announced as 1 GiB",
       Text("RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 1073741824\r\n\r\n" + std::string(4000, 'a'))},
      {"SDP one byte over the bound",
       Text("RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(rtsp_guard::kMaxBody + 1) + "\r\n\r\n")},
      {"length of too many digits", Text("RTSP/1.0 200 OK\r\nContent-Length: 0000000000001\r\n\r\n")},
      {"header lines without end", Text("RTSP/1.0 200 OK\r\nX: " + std::string(rtsp_guard::kMaxHeader, 'x'))},
  };
  for (const Case& c : cases) {
    CameraStreamCheck check;
    Bytes out;
    EXPECT_FALSE(FeedAll(check, c.bytes, out)) << c.name;
    EXPECT_EQ(check.Fault(), StreamFault::Oversized) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;  // the reader never sees the announcement
  }
}

TEST(RtspGuardCheck, EndlessFragmentedNalIsCut) {
  struct Case {
    const char* name;
    int type;
    Bytes start, more;
  } cases[] = {
      {"H.264 FU-A", 96, {0x7c, 0x85}, {0x7c, 0x05}},
      {"H.265 FU", 98, {0x62, 0x01, 0x93}, {0x62, 0x01, 0x13}},
  };
  for (const Case& c : cases) {
    CameraStreamCheck check = Described();
    Bytes out;
    std::uint32_t timestamp = 0;
    ASSERT_TRUE(FeedAll(check, Rtp(c.type, timestamp, c.start, 1400), out)) << c.name;
    bool fine = true;
    std::size_t sent = 0;
    // New timestamps on every packet: the NAL unit's own bound must catch it.
    for (int i = 0; fine && i < 20000; ++i, sent += 1400)
      fine = FeedAll(check, Rtp(c.type, ++timestamp, c.more, 1400), out);
    EXPECT_FALSE(fine) << c.name;
    EXPECT_EQ(check.Fault(), StreamFault::Oversized) << c.name;
    EXPECT_LE(sent, rtsp_guard::kMaxNal) << c.name;
  }
}

TEST(RtspGuardCheck, PictureBoundAndWhatItLeavesAlone) {
  {
    // Unfragmented slices of one timestamp beyond a picture's bound.
    CameraStreamCheck check = Described();
    Bytes out;
    bool fine = true;
    for (int i = 0; fine && i < 20000; ++i) fine = FeedAll(check, Rtp(96, 7, {0x41}, 1400), out);
    EXPECT_FALSE(fine);
  }
  {
    // Ended fragments, new pictures and audio pass however long the stream runs.
    CameraStreamCheck check = Described();
    Bytes out;
    for (std::uint32_t ts = 0; ts < 3000; ++ts) {
      ASSERT_TRUE(FeedAll(check, Rtp(96, ts, {0x7c, 0x85}, 1400), out));
      ASSERT_TRUE(FeedAll(check, Rtp(96, ts, {0x7c, 0x45}, 1400), out));
      ASSERT_TRUE(FeedAll(check, Rtp(8, ts, {0x7c, 0x85}, 1400), out));  // audio bytes that look like FU-A
      out.clear();
    }
  }
}

TEST(RtspGuardCheck, NoiseIsCutAStrayBrokenUnitIsNot) {
  struct Case {
    const char* name;
    int type;
    Bytes slice, broken;
  } cases[] = {
      {"H.264", 96, {0x41}, {0xc1}},              // the forbidden bit
      {"H.265", 98, {0x02, 0x01}, {0x02, 0x00}},  // temporal layer 0 does not exist
  };
  for (const Case& c : cases) {
    {
      // A camera whose stream carries a broken unit now and then goes on.
      CameraStreamCheck check = Described();
      Bytes out;
      for (std::uint32_t ts = 0; ts < 2000; ++ts)
        ASSERT_TRUE(FeedAll(check, Rtp(c.type, ts, ts % 16 == 0 ? c.broken : c.slice, 1000), out)) << c.name << ts;
    }
    {
      // Random bytes as RTP video: cut within a few dozen packets.
      CameraStreamCheck check = Described();
      Bytes out;
      std::uint32_t seed = 12345;
      int sent = 0;
      bool fine = true;
      for (; fine && sent < 1000; ++sent) {
        Bytes head(2);
        for (auto& b : head) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
        fine = FeedAll(check, Rtp(c.type, static_cast<std::uint32_t>(sent), head, 1000), out);
      }
      EXPECT_FALSE(fine) << c.name;
      EXPECT_EQ(check.Fault(), StreamFault::Unreadable) << c.name;
      EXPECT_LE(sent, 40) << c.name;
    }
  }
}

}  // namespace
