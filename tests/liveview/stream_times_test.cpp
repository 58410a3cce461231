// Decoding and live times of a camera's pictures (liveview/stream_times.h), for the
// picture orders cameras send.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "liveview/stream_times.h"

namespace {

constexpr std::int64_t kFrame = 3600;  // 25 fps on the 90 kHz clock

struct Timed {
  std::int64_t pts, dts;
};

TEST(StreamTimes, DecodingTimesRiseAPictureAtATime) {
  struct Case {
    const char* name;
    std::vector<int> group;  // after the key frame, each group's pictures in sending order
  } cases[] = {
      {"no B-frames", {1}},
      {"one B-frame", {2, 1}},
      {"two B-frames", {3, 1, 2}},         // I0 P3 B1 B2 P6 B4 B5 ...
      {"pyramid of three", {4, 2, 1, 3}},  // B2 a reference for B1 and B3
  };
  for (const Case& c : cases) {
    const int size = *std::max_element(c.group.begin(), c.group.end());
    std::vector<std::int64_t> sent = {0};
    for (int start = 0; start + size <= 100; start += size)
      for (int n : c.group) sent.push_back((start + n) * kFrame);
    StreamTimes times;
    std::vector<Timed> out;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // The stream's first packet comes before its clock is known.
      Timed t{i == 0 ? StreamTimes::kNone : sent[i], StreamTimes::kNone};
      times.Decode(t.pts, t.dts);
      out.push_back(t);
    }
    for (std::size_t i = 1; i < out.size(); ++i) {
      SCOPED_TRACE(std::string(c.name) + ", packet " + std::to_string(i));
      EXPECT_EQ(out[i].pts, sent[i]);  // shown when the camera says
      EXPECT_LE(out[i].dts, out[i].pts);
      EXPECT_GT(out[i].dts, out[i - 1].dts);
      // After the first pictures, a picture's step: the times never stand still.
      if (i >= 4) {
        EXPECT_GE(out[i].dts - out[i - 1].dts, kFrame);
      }
    }
  }
}

TEST(StreamTimes, DepthComesDownToWhatTheStreamShows) {
  StreamTimes times;
  std::int64_t last = 0;
  for (int n = 0; n < 50; ++n) {
    std::int64_t pts = n * kFrame, dts = StreamTimes::kNone;
    times.Decode(pts, dts);
    EXPECT_EQ(pts, n * kFrame);
    if (n >= 30) {
      EXPECT_EQ(dts, pts) << n;  // no B-frames: decoded when shown
    }
    EXPECT_GE(dts, last);
    last = dts;
  }
  EXPECT_EQ(times.Depth(), 0u);
}

TEST(StreamTimes, LiveTimesFollowArrivalAndKeepTheReordering) {
  StreamTimes times;
  // Arrivals late and early on the camera's clock; two at the same instant.
  const std::int64_t arrivals[] = {1000, 1000 + 3000, 1000 + 9000, 1000 + 9000, 1000 + 15000};
  std::int64_t lastDts = StreamTimes::kNone;
  for (int n = 0; n < 5; ++n) {
    std::int64_t pts = n * kFrame + (n % 2 ? 7200 : 0), dts = n * kFrame;
    const std::int64_t reorder = pts - dts;
    times.Live(arrivals[n], pts, dts);
    EXPECT_EQ(pts - dts, reorder) << n;
    if (lastDts != StreamTimes::kNone) EXPECT_GT(dts, lastDts) << n;
    else EXPECT_EQ(dts, 0);
    if (n != 3) {
      EXPECT_EQ(dts, arrivals[n] - arrivals[0]) << n;
    }
    lastDts = dts;
  }
}

// A camera whose clock jumps (set anew while it streams) with B-frames in flight: no
// picture may be due more than a second after it arrives, or the player holds it.
TEST(StreamTimes, AClockThatJumpsNeverPutsAPictureFarAhead) {
  for (const std::int64_t jump : {std::int64_t{3600} * 90000, std::int64_t{-3600} * 90000}) {
    StreamTimes times;
    const int group[] = {3, 1, 2};
    for (int start = 0, i = 0; start < 300; start += 3)
      for (int n : group) {
        const std::int64_t camera = (start + n) * kFrame + (start >= 150 ? jump : 0);
        std::int64_t pts = camera, dts = StreamTimes::kNone;
        times.Decode(pts, dts);
        times.Live(++i * kFrame, pts, dts);
        EXPECT_LE(pts - dts, 90000) << "jump " << jump << ", picture " << start + n;
        EXPECT_GE(pts, dts);
      }
  }
}

// A camera without B-frames: the depth assumed at the start comes down after a second,
// and the pictures' live times must keep rising through it, or the player drops the
// ones due before those it has shown (at 5 fps they stepped back by 400 ms).
TEST(StreamTimes, ADepthThatComesDownNeverPutsAPictureBeforeTheLast) {
  StreamTimes times;
  std::int64_t lastPts = StreamTimes::kNone, firstWait = -1, lastWait = -1;
  for (int n = 0; n < 80; ++n) {
    std::int64_t pts = n * kFrame, dts = StreamTimes::kNone;
    times.Decode(pts, dts);
    const std::int64_t arrival = 5000 + n * kFrame;
    times.Live(arrival, pts, dts);
    if (lastPts != StreamTimes::kNone) {
      EXPECT_GT(pts, lastPts) << n;
    }
    lastPts = pts;
    if (n == 1) firstWait = pts - dts;
    lastWait = pts - dts;
  }
  EXPECT_EQ(times.Depth(), 0u);
  EXPECT_GT(firstWait, 0);
  EXPECT_EQ(lastWait, 0);  // and in the end each is due when it comes
}

// At 10 fps and less a picture hardly waits for B-frames that do not come: the depth
// assumed at the start held each back by 200 to 400 ms for a second.
TEST(StreamTimes, ASlowStreamHardlyWaitsForBFrames) {
  for (const std::int64_t interval : {std::int64_t{9000}, std::int64_t{18000}}) {
    StreamTimes times;
    for (int n = 0; n < 20; ++n) {
      std::int64_t pts = n * interval, dts = StreamTimes::kNone;
      times.Decode(pts, dts);
      times.Live(n * interval, pts, dts);
      EXPECT_LE(pts - dts, interval) << interval << ", picture " << n;
      if (interval == 18000 && n >= 5) {
        EXPECT_EQ(pts - dts, 0) << "picture " << n;
      }
    }
  }
}

}  // namespace
