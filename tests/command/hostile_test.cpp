// A hostile device at port 80 cannot exhaust the client: a flood is cut off at the
// response limit, a dripping answer ends at the transfer time-out and a dropped
// connection attempt at the connect time-out, when one is set.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "command/command_client.h"
#include "command/exchange.h"
#include "tests/command/hostile_peer.h"

namespace {

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CurrentExchangeSettings();
    CurrentExchangeSettings().sendTimeoutSeconds = 1;
    CurrentExchangeSettings().receiveTimeoutSeconds = 1;
  }
  void TearDown() override { CurrentExchangeSettings() = saved_; }
  ExchangeSettings saved_;
};

long PeakKilobytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Timed {
  ExchangeResult result;
  std::chrono::milliseconds took{};
};

Timed Exchange(const std::string& endpoint) {
  const auto t0 = std::chrono::steady_clock::now();
  Timed t;
  t.result = RunConfigProtocol(endpoint.c_str(), CmdHead{4278190499u, 705, 0, 0, 0}, "", 0);
  t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return t;
}

}  // namespace

TEST_F(Hostile, FloodedReplyStaysFarBelowItsSize) {
  // Long enough for 200 MB over loopback even on a slow machine.
  CurrentExchangeSettings().receiveTimeoutSeconds = 10;
  HostilePeer peer("127.77.4.1", 0, HostilePeer::Kind::Flood);
  ASSERT_TRUE(peer.Ok());
  const long before = PeakKilobytes();
  const Timed t = Exchange(peer.Endpoint());
  const long grown = PeakKilobytes() - before;
  std::printf("flood: peak memory grew by %ld KiB; %zu body bytes sent; %lld ms\n", grown, peer.BytesSent(),
              static_cast<long long>(t.took.count()));
  EXPECT_LT(grown, 64 * 1024);
  EXPECT_FALSE(t.result.answered);
  EXPECT_EQ(t.result.head.cmdLength, 0u);
  EXPECT_LT(peer.BytesSent(), HostilePeer::kFloodBytes);
}

TEST_F(Hostile, DrippingReplyEndsWithinTheTimeout) {
  HostilePeer peer("127.77.4.2", 0, HostilePeer::Kind::Drip);
  ASSERT_TRUE(peer.Ok());
  const Timed t = Exchange(peer.Endpoint());
  std::printf("drip: ended after %lld ms, %zu bytes dripped\n", static_cast<long long>(t.took.count()),
              peer.BytesSent());
  EXPECT_FALSE(t.result.answered);
  EXPECT_LT(t.took, std::chrono::milliseconds(2500));  // a byte every 100 ms would run 100 s
}

TEST_F(Hostile, DroppedConnectionEndsAtTheConnectTimeout) {
  HostilePeer peer("127.77.4.3", 0, HostilePeer::Kind::DropConnections);
  ASSERT_TRUE(peer.Ok());
  CurrentExchangeSettings().connectTimeoutSeconds = 1;
  const Timed t = Exchange(peer.Endpoint());
  std::printf("drop: ended after %lld ms\n", static_cast<long long>(t.took.count()));
  EXPECT_FALSE(t.result.answered);
  EXPECT_LT(t.took, std::chrono::milliseconds(2500));  // the system's own would retry for minutes
}

TEST(ExchangeDefaults, WindowLeavesTheConnectTimeoutToTheSystem) {
  EXPECT_EQ(CurrentExchangeSettings().connectTimeoutSeconds, 0);
}
