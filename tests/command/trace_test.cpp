// The exchange's trace lines, against a plain-socket peer that answers as a hostile
// device would: terminal escape sequences and a megabyte of text in its reply.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command/exchange.h"
#include "command/service.h"
#include "platform/diagnostics.h"
#include "tests/command/capture_server.h"
#include "tests/command/short_timeouts.h"

namespace {

class Trace : public ShortTimeouts {
 protected:
  void SetUp() override {
    ShortTimeouts::SetUp();
    SetDiagWriter([this](DiagLevel, std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    SetDiagStream(stdout);
    ShortTimeouts::TearDown();
  }

  // The response of `peer` to a request of `content`, and the trace lines it left.
  ExchangeResult Exchange(const std::string& address, const std::string& reply, const char* content = "{\n}") {
    CaptureServer peer(address, 0);
    EXPECT_TRUE(peer.Ok());
    const std::string body = std::string(
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                 "xmlns:ns=\"") +
                             ServiceNamespace() +
                             "\"><SOAP-ENV:Body><ns:ConfigProtocolResponse><stCmdHead><cmd-length>" +
                             std::to_string(reply.size()) + "</cmd-length></stCmdHead><pCmdCentent>" + reply +
                             "</pCmdCentent></ns:ConfigProtocolResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    peer.ServeOnce("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
    const std::string endpoint = "http://" + address + ":" + std::to_string(peer.Port()) + "/Service";
    CmdHead head{4278190499u, 705, 0, 0, static_cast<std::uint32_t>(std::strlen(content))};
    return RunConfigProtocol(endpoint.c_str(), head, content, std::strlen(content));
  }

  std::vector<std::string> lines_;
};

// Any byte below 0x20 or DEL, or a C1 control in either form, apart from the line's
// own ending.
bool HoldsControlByte(const std::string& line) {
  const std::string body = line.substr(0, line.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto b = static_cast<unsigned char>(body[i]);
    if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F && (i == 0 || body[i - 1] == '\xC2'))) return true;
  }
  return false;
}

TEST_F(Trace, HostileReplyIsEscapedAndBoundedInTheTrace) {
  // Raw ESC (title, screen clear, colour), escaped ESC, a C1 CSI as character
  // reference and as a raw byte, BEL, then a megabyte of text.
  std::string reply =
      "{\"result\":\"ok\",\"x\":\"\x1b]0;pwned\x07\x1b[2J\x1b[31m&#x1b;[5m&#x9b;1m\x9b"
      "1m\"}";
  reply += std::string(1000000, 'A');
  const ExchangeResult r = Exchange("127.77.11.1", reply);
  ASSERT_TRUE(r.Answered());
  EXPECT_GT(r.text.size(), 1000000u);  // the caller gets the reply whole: only the trace is cut

  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "CmdCentent:{\n}\r\n");  // our own request, as it always was
  const std::string& line = lines_[1];
  EXPECT_EQ(line.rfind("CmdCentent:", 0), 0u);
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  EXPECT_LE(line.size(), kDiagTextLimit + 64);
  EXPECT_FALSE(HoldsControlByte(line)) << line.substr(0, 200);
  EXPECT_NE(line.find("\\x1b]0;pwned\\x07\\x1b[2J"), std::string::npos) << line.substr(0, 200);
  EXPECT_NE(line.find("more bytes not shown]"), std::string::npos);
}

TEST_F(Trace, OrdinaryReplyIsTracedAsItCame) {
  const ExchangeResult r = Exchange("127.77.11.2", "{\"result\":\"ok\",\"name\":\"中文\"}");
  ASSERT_TRUE(r.Answered());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1], "CmdCentent:{\"result\":\"ok\",\"name\":\"中文\"}\r\n");
}

}  // namespace
