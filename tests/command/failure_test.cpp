// Devices that do not answer properly: every send still returns 0, the reply form
// hands back length 0, and nothing is left behind.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "command/command_client.h"
#include "command/exchange.h"
#include "command/replies.h"
#include "sim/command_server.h"
#include "tests/command/capture_server.h"
#include "tests/command/hostile_peer.h"
#include "tests/command/short_timeouts.h"

namespace {

// A loopback port that refuses connections: bound once, then released.
std::uint16_t RefusedPort() {
  CaptureServer probe("127.77.3.1", 0);
  return probe.Ok() ? probe.Port() : 1;
}

}  // namespace

TEST(ExchangeDefaults, TimeoutsAreTenSeconds) {
  EXPECT_EQ(CurrentExchangeSettings().sendTimeoutSeconds, 10);
  EXPECT_EQ(CurrentExchangeSettings().receiveTimeoutSeconds, 10);
}

TEST_F(ShortTimeouts, UnreachableDevice) {
  const std::string endpoint = "http://127.77.3.1:" + std::to_string(RefusedPort()) + "/Service";
  CommandClient client(endpoint.c_str());
  std::unique_ptr<char[]> reply;
  int length = -1;
  EXPECT_EQ(client.SendCmmdPacket(600, nullptr, 0, &reply, &length), 0);
  EXPECT_EQ(length, 0);
  ASSERT_TRUE(reply);
  EXPECT_STREQ(reply.get(), "");
  // The preset survives a failed connection: head 0, text present and empty.
  const ExchangeResult r = RunConfigProtocol(endpoint.c_str(), CmdHead{}, "x", 1);
  EXPECT_EQ(r.head.cmdLength, 0u);
  EXPECT_TRUE(r.hasText);
  EXPECT_EQ(r.text, "");
}

TEST_F(ShortTimeouts, EndpointThatIsNoDeviceAddressIsNeverUsed) {
  // A name is never looked up: "localhost" (resolved from /etc/hosts, so a regression
  // still stays off the network) must not reach the device listening on 127.0.0.1.
  CommandServer device("127.0.0.1", 0);
  ASSERT_EQ(device.Start(), 0);
  const std::string byName = "http://localhost:" + std::to_string(device.Port()) + "/Service";
  for (const char* endpoint : {"not a url", byName.c_str(), "http://127.0.0.1.5:80/Service"}) {
    CommandClient client(endpoint);
    std::unique_ptr<char[]> reply;
    int length = -1;
    EXPECT_EQ(client.SendCmmdPacket(705, nullptr, 0, &reply, &length), 0);
    EXPECT_EQ(length, 0) << endpoint;
  }
  EXPECT_TRUE(device.Received().empty());
  CommandClient none;
  none.RebootDevice();
  std::unique_ptr<char[]> reply;
  int length = -1;
  EXPECT_EQ(none.SendCmmdPacket(705, nullptr, 0, &reply, &length), 0);
  EXPECT_EQ(length, 0);
}

TEST_F(ShortTimeouts, StalledDeviceEndsAfterTheReceiveTimeout) {
  CommandServer device("127.77.3.2", 0);
  device.SetMisbehaviour(Misbehaviour::Late);
  device.SetLateDelay(std::chrono::seconds(20));
  ASSERT_EQ(device.Start(), 0);
  const std::string endpoint = "http://127.77.3.2:" + std::to_string(device.Port()) + "/Service";
  const auto start = std::chrono::steady_clock::now();
  CommandClient client(endpoint.c_str());
  std::unique_ptr<char[]> reply;
  int length = -1;
  EXPECT_EQ(client.SendCmmdPacket(600, nullptr, 0, &reply, &length), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(length, 0);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  device.Stop();  // wakes the stalled answer
}

TEST_F(ShortTimeouts, LargeTextGoesOutWhole) {
  // Beyond the usual 40960-byte buffer: sent in full, nothing overrun.
  CommandServer device("127.77.3.3", 0);
  ASSERT_EQ(device.Start(), 0);
  const std::string endpoint = "http://127.77.3.3:" + std::to_string(device.Port()) + "/Service";
  const std::string text(100000, 'A');
  CommandClient client(endpoint.c_str());
  client.SetUidData(text.c_str(), static_cast<int>(text.size()));
  const auto got = device.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, text);
  EXPECT_EQ(got[0].cmdLength, 100000u);
}

// A caller that gives up (the window closing during a batch) ends the exchange under
// way at once, at any stage, with the window's own settings: no connect time-out of
// its own and 10 s for a reply. A request under way is never cut short by it.
TEST(Cancel, EndsAnExchangeAtOnceWhereverItWaits) {
  ASSERT_EQ(CurrentExchangeSettings().connectTimeoutSeconds, 0);
  HostilePeer dropping("127.77.3.6", 0, HostilePeer::Kind::DropConnections);
  ASSERT_TRUE(dropping.Ok());
  CommandServer silent("127.77.3.7", 0);
  silent.SetMisbehaviour(Misbehaviour::Late);
  silent.SetLateDelay(std::chrono::seconds(30));
  ASSERT_EQ(silent.Start(), 0);
  const std::string silentEndpoint = "http://127.77.3.7:" + std::to_string(silent.Port()) + "/Service";
  for (const std::string& endpoint : {dropping.Endpoint(), silentEndpoint}) {
    std::atomic<bool> cancel{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread giveUp([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel = true;
    });
    const ExchangeResult r =
        RunConfigProtocol(endpoint.c_str(), CmdHead{4278190499u, 501, 0, 0, 3}, "{\n}", 3, &cancel);
    const auto took = std::chrono::steady_clock::now() - start;
    giveUp.join();
    EXPECT_EQ(static_cast<int>(r.cause), static_cast<int>(ExchangeCause::Cancelled)) << endpoint;
    EXPECT_LT(took, std::chrono::milliseconds(800)) << endpoint;
  }
  // The silent device had the whole request before the wait was given up.
  ASSERT_EQ(silent.Received().size(), 1u);
  EXPECT_EQ(silent.Received()[0].content, "{\n}");

  silent.Stop();

  // Given up before it began: no connection is even tried.
  std::uint16_t port = 0;
  const int listener = ListenOn("127.77.3.8", 0, 4, port);
  ASSERT_GE(listener, 0);
  const std::string idle = "http://127.77.3.8:" + std::to_string(port) + "/Service";
  std::atomic<bool> cancelled{true};
  const ExchangeResult none = RunConfigProtocol(idle.c_str(), CmdHead{4278190499u, 501, 0, 0, 0}, "", 0, &cancelled);
  EXPECT_EQ(static_cast<int>(none.cause), static_cast<int>(ExchangeCause::Cancelled));
  pollfd pending{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 100), 0);  // no connection waits to be accepted
  ::close(listener);
}

class Misbehaving : public ShortTimeouts, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(Misbehaving, EveryFormReturnsZeroAndNoReplyCounts) {
  CommandServer device("127.77.3.4", 0);
  device.SetMisbehaviour(GetParam());
  device.SetLateDelay(std::chrono::seconds(3));
  ASSERT_EQ(device.Start(), 0);
  const std::string endpoint = "http://127.77.3.4:" + std::to_string(device.Port()) + "/Service";
  CommandClient client(endpoint.c_str());

  std::unique_ptr<char[]> reply;
  int length = -1;
  EXPECT_EQ(client.SendCmmdPacket(600, nullptr, 0, &reply, &length), 0);
  ASSERT_TRUE(reply);
  const SdCardReply sd = ReadSdCardReply(reply.get(), length);
  if (GetParam() == Misbehaviour::Refuse) {
    EXPECT_GT(length, 0);
    EXPECT_EQ(sd.status, ReplyStatus::Failure);
  } else {
    EXPECT_EQ(length, 0);
    EXPECT_EQ(sd.status, ReplyStatus::Absent);
  }
  EXPECT_EQ(sd.Text(), "0.0/0.0 GB");
  EXPECT_EQ(client.SendCmmdPacket(501, cJSON_CreateObject()), 0);
  EXPECT_EQ(client.SendCmmdPacket(20918, "AAAA", 4), 0);
  EXPECT_EQ(device.Received().size(), 3u);
  device.Stop();
}

// The simulator's misbehaviours, each with the cause the exchange reports for it.
TEST_F(ShortTimeouts, SimulatorMisbehaviourGivesItsCause) {
  struct Expected {
    Misbehaviour m;
    ExchangeCause cause;
    const char* causeText;
  };
  const Expected table[] = {
      {Misbehaviour::Refuse, ExchangeCause::Answered, ""},  // a "failed" result is still an answer
      {Misbehaviour::Garbage, ExchangeCause::Unreadable, ""},
      {Misbehaviour::Late, ExchangeCause::TimedOut, ""},
      {Misbehaviour::CloseEarly, ExchangeCause::Closed, ""},
      {Misbehaviour::SoapFault, ExchangeCause::SoapFault, "Command refused"},
      {Misbehaviour::OmitHead, ExchangeCause::Answered, ""},
      {Misbehaviour::OmitText, ExchangeCause::Answered, ""},
  };
  for (const Expected& e : table) {
    CommandServer device("127.77.3.5", 0);
    device.SetMisbehaviour(e.m);
    device.SetLateDelay(std::chrono::seconds(3));
    ASSERT_EQ(device.Start(), 0);
    const std::string endpoint = "http://127.77.3.5:" + std::to_string(device.Port()) + "/Service";
    const ExchangeResult r = RunConfigProtocol(endpoint.c_str(), CmdHead{4278190499u, 600, 0, 0, 0}, "", 0);
    EXPECT_EQ(static_cast<int>(r.cause), static_cast<int>(e.cause)) << MisbehaviourName(e.m);
    EXPECT_EQ(r.causeText, e.causeText) << MisbehaviourName(e.m);
    device.Stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Simulator, Misbehaving,
                         ::testing::Values(Misbehaviour::Refuse, Misbehaviour::Garbage, Misbehaviour::Late,
                                           Misbehaviour::CloseEarly, Misbehaviour::SoapFault, Misbehaviour::OmitHead,
                                           Misbehaviour::OmitText),
                         [](const ::testing::TestParamInfo<Misbehaviour>& info) {
                           std::string name = MisbehaviourName(info.param);
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });
