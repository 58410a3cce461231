// A hostile device at port 80 cannot exhaust the client: a flood is cut off at the
// response limit, a dripping answer ends at the transfer time-out and a dropped
// connection attempt at the connect time-out, when one is set.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "command/command_client.h"
#include "command/exchange.h"
#include "tests/command/capture_server.h"
#include "tests/command/hostile_peer.h"
#include "tests/command/short_timeouts.h"

namespace {

class Hostile : public ShortTimeouts {};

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
  EXPECT_FALSE(t.result.Answered());
  EXPECT_EQ(static_cast<int>(t.result.cause), static_cast<int>(ExchangeCause::Unreadable));  // over the limit
  EXPECT_EQ(t.result.head.cmdLength, 0u);
  EXPECT_LT(peer.BytesSent(), HostilePeer::kFloodBytes);
}

TEST_F(Hostile, DrippingReplyEndsWithinTheTimeout) {
  HostilePeer peer("127.77.4.2", 0, HostilePeer::Kind::Drip);
  ASSERT_TRUE(peer.Ok());
  const Timed t = Exchange(peer.Endpoint());
  std::printf("drip: ended after %lld ms, %zu bytes dripped\n", static_cast<long long>(t.took.count()),
              peer.BytesSent());
  EXPECT_FALSE(t.result.Answered());
  EXPECT_EQ(static_cast<int>(t.result.cause), static_cast<int>(ExchangeCause::TimedOut));  // the whole-message deadline
  EXPECT_LT(t.took, std::chrono::milliseconds(2500));  // a byte every 100 ms would run 100 s
}

// A peer that keeps each wait just inside the receive time-out would renew it without
// end, and a read that waits its full time-out would end long after the whole-message
// limit: every wait is bounded by what is left of that limit.
TEST_F(Hostile, SlowDripsEndAtTheWholeMessageLimit) {
  CurrentExchangeSettings().sendTimeoutSeconds = 2;
  CurrentExchangeSettings().receiveTimeoutSeconds = 2;
  struct Case {
    const char* name;
    HostilePeer::Kind kind;
    int everyMs;
  };
  const Case cases[] = {
      {"a body byte every 1.8 s", HostilePeer::Kind::Drip, 1800},
      {"a header line every 0.9 s", HostilePeer::Kind::DripHeaders, 900},
  };
  for (const Case& c : cases) {
    HostilePeer peer("127.77.4.5", 0, c.kind, std::chrono::milliseconds(c.everyMs));
    ASSERT_TRUE(peer.Ok());
    const Timed t = Exchange(peer.Endpoint());
    std::printf("%s: ended after %lld ms\n", c.name, static_cast<long long>(t.took.count()));
    EXPECT_EQ(static_cast<int>(t.result.cause), static_cast<int>(ExchangeCause::TimedOut)) << c.name;
    // Two reads of 1.8 s each came to 3.6 s, three header lines to 2.7 s.
    EXPECT_GE(t.took, std::chrono::milliseconds(1900)) << c.name;
    EXPECT_LT(t.took, std::chrono::milliseconds(2600)) << c.name;
  }
}

// A command that spent time before its exchange gives the rest as the whole exchange's
// limit: the connection attempt and the reply both end by it.
TEST_F(Hostile, WholeTimeoutBoundsConnectionAndReply) {
  CurrentExchangeSettings().sendTimeoutSeconds = 10;
  CurrentExchangeSettings().receiveTimeoutSeconds = 10;
  CurrentExchangeSettings().connectTimeoutSeconds = 10;
  CurrentExchangeSettings().wholeTimeout = std::chrono::milliseconds(1500);
  HostilePeer drip("127.77.4.6", 0, HostilePeer::Kind::Drip, std::chrono::milliseconds(300));
  HostilePeer drop("127.77.4.7", 0, HostilePeer::Kind::DropConnections);
  ASSERT_TRUE(drip.Ok() && drop.Ok());
  for (const HostilePeer* peer : {&drip, &drop}) {
    const Timed t = Exchange(peer->Endpoint());
    EXPECT_EQ(static_cast<int>(t.result.cause), static_cast<int>(ExchangeCause::TimedOut)) << peer->Endpoint();
    EXPECT_GE(t.took, std::chrono::milliseconds(1400)) << peer->Endpoint();
    EXPECT_LT(t.took, std::chrono::milliseconds(2200)) << peer->Endpoint();
  }
}

TEST_F(Hostile, DroppedConnectionEndsAtTheConnectTimeout) {
  HostilePeer peer("127.77.4.3", 0, HostilePeer::Kind::DropConnections);
  ASSERT_TRUE(peer.Ok());
  CurrentExchangeSettings().connectTimeoutSeconds = 1;
  const Timed t = Exchange(peer.Endpoint());
  std::printf("drop: ended after %lld ms\n", static_cast<long long>(t.took.count()));
  EXPECT_FALSE(t.result.Answered());
  EXPECT_EQ(static_cast<int>(t.result.cause), static_cast<int>(ExchangeCause::TimedOut));
  EXPECT_LT(t.took, std::chrono::milliseconds(2500));  // the system's own would retry for minutes
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Shapes that cost the parser more than their size: an element with 100,000
// attributes (each looked for among the ones before it), a megabyte of character
// references, deep nesting. Each costs well under a second of CPU before it fails.
TEST_F(Hostile, ExpensiveShapesCostLittleCpu) {
  CurrentExchangeSettings().receiveTimeoutSeconds = 10;  // the CPU, not the clock, is what runs out
  std::string attributes;
  for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i) + "=\"x\"";
  std::string references;
  while (references.size() < 1000000) references += "&#x4E2D;";
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  const std::string open =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body>";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"attributes on the response", open + "<ConfigProtocolResponse" + attributes + "><pCmdCentent>{}</pCmdCentent>"},
      {"attributes on the text", open + "<ConfigProtocolResponse><pCmdCentent" + attributes + ">{}</pCmdCentent>"},
      {"attributes on the envelope",
       "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"" +
           attributes + "><SOAP-ENV:Body><ConfigProtocolResponse><pCmdCentent>{}</pCmdCentent>"},
      {"character references", open + "<ConfigProtocolResponse><pCmdCentent>" + references + "</pCmdCentent>"},
      {"deep nesting", open + "<ConfigProtocolResponse>" + deep},
  };
  for (const Case& c : cases) {
    CaptureServer server("127.77.4.8", 0);
    ASSERT_TRUE(server.Ok());
    server.ServeOnce("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(c.body.size()) +
                     "\r\nConnection: close\r\n\r\n" + c.body);
    const double before = ThreadCpuSeconds();
    const Timed t = Exchange("http://127.77.4.8:" + std::to_string(server.Port()) + "/Service");
    const double cpu = ThreadCpuSeconds() - before;
    server.Request();
    std::printf("%s (%zu bytes): %.3f s of CPU, %lld ms\n", c.name, c.body.size(), cpu,
                static_cast<long long>(t.took.count()));
    EXPECT_FALSE(t.result.Answered()) << c.name;
    EXPECT_LT(cpu, 0.5) << c.name;
  }
}

TEST(ExchangeDefaults, WindowLeavesTheConnectTimeoutToTheSystem) {
  EXPECT_EQ(CurrentExchangeSettings().connectTimeoutSeconds, 0);
}

// Children are matched by local name (SOAP_XML_IGNORENS), and so is the envelope: an
// answer in an envelope of any namespace is read. Kept so: the device writes every
// byte of its answer anyway, and the reply readers judge the document itself.
TEST_F(Hostile, EnvelopeOfAForeignNamespaceIsRead) {
  CaptureServer server("127.77.4.4", 0);
  ASSERT_TRUE(server.Ok());
  const std::string body =
      "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"urn:not-soap\"><e:Body><ConfigProtocolResponse>"
      "<stCmdHead><cmd-code>705</cmd-code><cmd-length>2</cmd-length></stCmdHead>"
      "<pCmdCentent>{}</pCmdCentent></ConfigProtocolResponse></e:Body></e:Envelope>";
  server.ServeOnce("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
  const Timed t = Exchange("http://127.77.4.4:" + std::to_string(server.Port()) + "/Service");
  EXPECT_TRUE(t.result.Answered());
  EXPECT_EQ(t.result.text, "{}");
  EXPECT_EQ(t.result.head.cmdLength, 2u);
}
