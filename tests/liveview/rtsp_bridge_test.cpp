// The RTSP to MPEG-TS bridge against the simulated camera (sim/rtsp-camera.py, started
// by tools/netns-run --rtsp): a peer that is not our code, over real RTSP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "liveview/rtsp_ts_bridge.h"
#include "sim_control.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads about `bytes` of TS; false if the stream ends first.
bool ReadSome(RtspTsBridge& bridge, std::string& out, std::size_t bytes) {
  unsigned char buf[4096];
  while (out.size() < bytes) {
    const ssize_t n = bridge.ReadTs(buf, sizeof buf);
    if (n <= 0) return false;
    out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  }
  return true;
}

class RtspBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetworkNamespace() || !std::getenv("SORBECK_RTSP_CONTROL"))
      GTEST_SKIP() << "run through tools/netns-run --rtsp";
  }
  void TearDown() override { CameraControl("start all"); }
};

TEST_F(RtspBridge, MainStreamBecomesMpegTs) {
  RtspTsBridge bridge("rtsp://10.77.1.1/main.264");
  ASSERT_TRUE(bridge.Connect());
  std::string ts;
  ASSERT_TRUE(ReadSome(bridge, ts, 188 * 400));
  // Whole 188-byte packets, each starting with the sync byte.
  const std::size_t packets = ts.size() / 188;
  for (std::size_t i = 0; i < packets; ++i) ASSERT_EQ(static_cast<unsigned char>(ts[i * 188]), 0x47) << i;
  // The tables (SDT, PAT) open the stream, and H.264 start codes follow in the payload.
  bool pat = false;
  for (std::size_t i = 0; i < 4; ++i)
    pat |=
        ((static_cast<unsigned char>(ts[i * 188 + 1]) & 0x1f) << 8 | static_cast<unsigned char>(ts[i * 188 + 2])) == 0;
  EXPECT_TRUE(pat);
  EXPECT_NE(ts.find(std::string("\0\0\0\1", 4)), std::string::npos);
}

TEST_F(RtspBridge, EndsWhenTheCameraDropsTheStream) {
  RtspTsBridge bridge("rtsp://10.77.1.1/sub.264");
  ASSERT_TRUE(bridge.Connect());
  std::string ts;
  ASSERT_TRUE(ReadSome(bridge, ts, 188 * 50));
  ASSERT_EQ(CameraControl("stop 10.77.1.1"), "ok");
  const auto start = Clock::now();
  unsigned char buf[4096];
  while (bridge.ReadTs(buf, sizeof buf) > 0) ASSERT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(bridge.ReadTs(buf, sizeof buf), 0);  // stays ended
  // While the camera refuses, connecting fails quickly; once it serves, it works again.
  EXPECT_FALSE(bridge.Connect());
  ASSERT_EQ(CameraControl("start 10.77.1.1"), "ok");
  EXPECT_TRUE(bridge.Connect());
}

TEST_F(RtspBridge, NothingListeningFailsWithinTheConnectLimit) {
  const auto start = Clock::now();
  RtspTsBridge bridge("rtsp://10.77.0.1/main.264");  // the PC's address: no server
  EXPECT_FALSE(bridge.Connect());
  unsigned char buf[16];
  EXPECT_EQ(bridge.ReadTs(buf, sizeof buf), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

TEST_F(RtspBridge, PipeClosesOnAbort) {
  RtspTsBridge bridge("rtsp://10.77.1.1/main.264");
  const int fd = bridge.StartPipe();
  ASSERT_GE(fd, 0);
  char buf[4096];
  ASSERT_GT(read(fd, buf, sizeof buf), 0);
  bridge.Abort();
  const auto start = Clock::now();
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) ASSERT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(n, 0);  // end of stream for the player
}

}  // namespace
