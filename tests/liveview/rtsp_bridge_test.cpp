// The RTSP to MPEG-TS bridge against the simulated cameras (sim/rtsp-camera.py, started
// by tools/netns-run --rtsp): a peer that is not our code, over real RTSP. What the
// bridge hands the player is read back by Debian's ffmpeg, not by our code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

// Camera addresses as tests/liveview/CMakeLists.txt sets them up.
constexpr const char* kInband = "10.77.1.1";       // H.264 baseline, parameter sets in-band
constexpr const char* kSdpOnly = "10.77.1.2";      // H.264, parameter sets only in the SDP
constexpr const char* kHevcSdpOnly = "10.77.1.3";  // H.265, the same
constexpr const char* kBFrames = "10.77.1.4";      // H.264 high with two B-frames
constexpr long long kFramePeriod = 90000 / 25;     // the cameras' 25 fps on the 90 kHz clock

std::string MainUrl(const char* ip) { return std::string("rtsp://") + ip + "/main.264"; }

// About `seconds` of the bridge's TS from the camera's first picture on.
std::string Record(const char* ip, int seconds) {
  RtspTsBridge bridge(MainUrl(ip));
  std::string ts;
  if (!bridge.Connect()) return ts;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  unsigned char buf[4096];
  while (Clock::now() < end) {
    const ssize_t n = bridge.ReadTs(buf, sizeof buf);
    if (n <= 0) break;
    ts.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  }
  return ts;
}

// One video packet as ffmpeg's trace_headers filter reads it from the TS.
struct TracedPacket {
  bool key = false;
  long long pts = 0, dts = 0;
  std::vector<int> units;  // NAL unit types in order
};

// Reads `ts` back with Debian's ffmpeg; empty when it is not installed.
std::vector<TracedPacket> Trace(const std::string& ts) {
  std::vector<TracedPacket> packets;
  char path[] = "/tmp/sorbeck-bridge-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return packets;
  const bool written = write(fd, ts.data(), ts.size()) == static_cast<ssize_t>(ts.size());
  close(fd);
  const std::string command = std::string("ffmpeg -hide_banner -nostats -nostdin -i ") + path +
                              " -map 0:v:0 -c copy -bsf:v trace_headers -f null - 2>&1";
  FILE* out = written ? popen(command.c_str(), "r") : nullptr;
  char line[512];
  while (out && std::fgets(line, sizeof line, out)) {
    const std::string l = line;
    const auto at = l.find("] Packet: ");
    if (at != std::string::npos) {
      TracedPacket p;
      p.key = l.find(", key frame,") != std::string::npos;
      const auto pts = l.find(", pts "), dts = l.find(", dts ");
      if (pts == std::string::npos || dts == std::string::npos) continue;
      p.pts = std::atoll(l.c_str() + pts + 6);
      p.dts = std::atoll(l.c_str() + dts + 6);
      packets.push_back(p);
    } else if (!packets.empty() && l.find(" nal_unit_type ") != std::string::npos) {
      const auto eq = l.rfind("= ");
      if (eq != std::string::npos) packets.back().units.push_back(std::atoi(l.c_str() + eq + 2));
    }
  }
  if (out) pclose(out);
  unlink(path);
  return packets;
}

// The clock references of the TS's packets, in order (27 MHz units / 300).
std::vector<long long> ClockReferences(const std::string& ts) {
  std::vector<long long> pcr;
  for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const auto* p = reinterpret_cast<const unsigned char*>(ts.data() + at);
    if (p[0] != 0x47 || (p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) continue;
    pcr.push_back(static_cast<long long>(p[6]) << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7);
  }
  return pcr;
}

// The video PES packets of a TS whose header gives their length, each with its
// payload; pictures of 64 KiB or more have none and are left out.
std::vector<std::string> WholePesPackets(const std::string& ts) {
  std::vector<std::string> whole;
  std::string pes;
  auto done = [&] {
    if (pes.size() < 9) return;
    const std::size_t length = static_cast<unsigned char>(pes[4]) << 8 | static_cast<unsigned char>(pes[5]);
    if (length != 0) whole.push_back(pes.substr(9 + static_cast<unsigned char>(pes[8]), length - 3 - pes[8]));
  };
  for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const auto* p = reinterpret_cast<const unsigned char*>(ts.data() + at);
    if (p[0] != 0x47 || ((p[1] & 0x1f) << 8 | p[2]) != 0x100 || (p[3] & 0x10) == 0) continue;
    const std::size_t payload = 4 + ((p[3] & 0x20) ? 1u + p[4] : 0u);
    if (payload >= 188) continue;
    if (p[1] & 0x40) {
      done();
      pes.clear();
    }
    pes.append(reinterpret_cast<const char*>(p + payload), 188 - payload);
  }
  return whole;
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

struct ParameterSetCase {
  const char* ip;
  bool hevc;
};
void PrintTo(const ParameterSetCase& c, std::ostream* os) { *os << c.ip << (c.hevc ? " H.265" : " H.264"); }

class ParameterSets : public RtspBridge, public ::testing::WithParamInterface<ParameterSetCase> {};

// A camera that gives its parameter sets only in the SDP has them put before every
// key frame; one that sends them itself keeps them there.
TEST_P(ParameterSets, PrecedeEveryKeyFrame) {
  const ParameterSetCase c = GetParam();
  const std::vector<TracedPacket> packets = Trace(Record(c.ip, 4));
  if (packets.empty() && system("command -v ffmpeg >/dev/null") != 0)
    GTEST_SKIP() << "no ffmpeg (Debian package ffmpeg)";
  const std::vector<int> needed = c.hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
  const auto isKeySlice = [&](int t) { return c.hevc ? t >= 16 && t <= 21 : t == 5; };
  const auto isSlice = [&](int t) { return c.hevc ? t <= 21 : t >= 1 && t <= 5; };
  int keyFrames = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const TracedPacket& p = packets[i];
    const auto slice = std::find_if(p.units.begin(), p.units.end(), isSlice);
    if (slice == p.units.end() || !isKeySlice(*slice)) continue;
    ++keyFrames;
    EXPECT_TRUE(p.key) << "packet " << i;
    for (int type : needed)
      EXPECT_NE(std::find(p.units.begin(), slice, type), slice) << "packet " << i << " lacks NAL unit type " << type;
  }
  EXPECT_GE(keyFrames, 3) << packets.size() << " packets";
}

INSTANTIATE_TEST_SUITE_P(Cameras, ParameterSets,
                         ::testing::Values(ParameterSetCase{kSdpOnly, false}, ParameterSetCase{kHevcSdpOnly, true},
                                           ParameterSetCase{kInband, false}),
                         [](const ::testing::TestParamInfo<ParameterSetCase>& i) {
                           return std::string(i.param.ip == kInband ? "InBand"
                                              : i.param.hevc        ? "HevcSdpOnly"
                                                                    : "SdpOnly");
                         });

// B-frames come after the picture they precede. At the wire their decoding times
// rise, never pass their presentation and leave it at most a few pictures ahead;
// the clock reference that the player follows rises with them (stream_times_test.cpp
// checks the steps on the picture orders cameras send).
TEST_F(RtspBridge, BFramesKeepTheirOrderUnderRisingTimes) {
  const std::string ts = Record(kBFrames, 4);
  const std::vector<TracedPacket> packets = Trace(ts);
  if (packets.empty() && system("command -v ffmpeg >/dev/null") != 0)
    GTEST_SKIP() << "no ffmpeg (Debian package ffmpeg)";
  ASSERT_GE(packets.size(), 75u);
  int reordered = 0;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    const TracedPacket& p = packets[i];
    reordered += p.pts < packets[i - 1].pts;
    EXPECT_GT(p.dts, packets[i - 1].dts) << "packet " << i;
    EXPECT_LE(p.dts, p.pts) << "packet " << i;
    EXPECT_LE(p.pts - p.dts, 4 * kFramePeriod) << "packet " << i;
  }
  EXPECT_GE(reordered, 20) << "the camera sent no B-frames";
  const std::vector<long long> pcr = ClockReferences(ts);
  ASSERT_GE(pcr.size(), 75u);
  for (std::size_t i = 1; i < pcr.size(); ++i) EXPECT_GT(pcr[i], pcr[i - 1]) << "reference " << i;
}

// A picture's PES packet gives its length and ends with two access-unit delimiters: a
// player then passes it on whole at once, not a frame interval later when the next
// one begins (at 10 fps or less, later than its time).
TEST_F(RtspBridge, EveryPictureIsClosedInItsOwnPacket) {
  for (const char* ip : {kInband, kHevcSdpOnly}) {
    const std::vector<std::string> pes = WholePesPackets(Record(ip, 3));
    ASSERT_GE(pes.size(), 40u) << ip;
    const std::string end = ip == kInband ? std::string("\0\0\0\1\x09\xf0\0\0\0\1\x09\xf0", 12)
                                          : std::string("\0\0\0\1\x46\x01\x50\0\0\0\1\x46\x01\x50", 14);
    for (std::size_t i = 0; i < pes.size(); ++i)
      EXPECT_EQ(pes[i].substr(pes[i].size() - std::min(pes[i].size(), end.size())), end) << ip << " packet " << i;
  }
}

}  // namespace
