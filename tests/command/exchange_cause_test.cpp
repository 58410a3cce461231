// Why an exchange failed, told apart at the wire: each case is a raw loopback peer
// (plain sockets, not our encoder nor gSOAP) that fails in one way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "command/exchange.h"
#include "tests/command/capture_server.h"
#include "tests/command/hostile_peer.h"
#include "tests/command/short_timeouts.h"

namespace {

// What the peer does after it has read the request.
enum class Act { Answer, Silent, Reset };

// One connection: reads the request, then answers with `bytes` and closes (Answer),
// holds the connection open without a word (Silent), or resets it (Reset).
class RawPeer {
 public:
  // Binds with port 0 and reads the chosen port back with getsockname. The socket is listening
  // before the constructor returns, so a client may connect at once. On failure fd_ is -1, no
  // thread exists and Endpoint() is empty, so check Ok() first.
  RawPeer(const std::string& address, Act act, std::string bytes) : act_(act), bytes_(std::move(bytes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    endpoint_ = "http://" + address + ":" + std::to_string(ntohs(sa.sin_port)) + "/Service";
    // Started last, when the fields Run() reads are already set.
    thread_ = std::thread([this] { Run(); });
  }
  // The thread is joined before fd_ is closed because Run() polls and accepts on it. stop_ only
  // shortens the Silent wait; if no client ever connected, the join can take the full five seconds
  // of the first poll.
  ~RawPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  const std::string& Endpoint() const { return endpoint_; }

 private:
  void Run() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // The request is read before the act: closing a socket with unread data would send a reset and
    // blur the line between an orderly close and Reset.
    ReadHttpRequest(c);
    if (act_ == Act::Answer) {
      std::size_t at = 0;
      while (at < bytes_.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
        // has already gone into an error return instead of a SIGPIPE that would end the test
        // program.
        const ssize_t n = ::send(c, bytes_.data() + at, bytes_.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    } else if (act_ == Act::Silent) {
      // Until the client gives up (its close reads as 0) or the test ends; bounded.
      char buf[256];
      // 100 rounds of 100 ms bound the silence to about ten seconds, and stop_ is seen within one
      // round.
      for (int i = 0; i < 100 && !stop_; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) break;
      }
    } else {
      linger hard{1, 0};  // close sends RST
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(c);
  }

  Act act_;
  std::string bytes_;
  int fd_ = -1;
  std::string endpoint_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Content-Length is computed from the whole body. A case that cuts the result afterwards therefore
// still promises the full size, which is how the client can tell that the body is incomplete.
std::string Http(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string Envelope(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="
         "\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>" +
         inner + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The cmd-length of 15 is the byte count of {"result":"ok"}; change both together.
const std::string kGoodBody = Envelope(
    "<ns:ConfigProtocolResponse xmlns:ns=\"urn:sorbeck:config-protocol\"><stCmdHead><sync-code>4278190499"
    "</sync-code><cmd-code>705</cmd-code><reseved-w1>0</reseved-w1><reseved-d2>0</reseved-d2><cmd-length>15"
    "</cmd-length></stCmdHead><pCmdCentent>{\"result\":\"ok\"}</pCmdCentent></ns:ConfigProtocolResponse>");

// The text goes in unescaped, so a case can place raw control bytes and character references such
// as &#10; in it.
std::string Fault(const std::string& faultstring) {
  return Envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>" + faultstring +
                  "</faultstring></SOAP-ENV:Fault>");
}

// One peer behaviour and the result it must produce; bytes matter only for Act::Answer.
struct Case {
  const char* name;
  Act act;
  std::string bytes;
  ExchangeCause cause;
  std::string causeText;
};

class ExchangeCauses : public ShortTimeouts {
 protected:
  void SetUp() override {
    ShortTimeouts::SetUp();
    // Set after the base class has done its own set-up, so nothing there can overwrite it.
    CurrentExchangeSettings().connectTimeoutSeconds = 1;
  }
  // Sends code 705 without text, which matches the code in kGoodBody.
  static ExchangeResult Exchange(const std::string& endpoint) {
    return RunConfigProtocol(endpoint.c_str(), CmdHead{4278190499u, 705, 0, 0, 0}, "", 0);
  }
};

}  // namespace

TEST_F(ExchangeCauses, EachPeerFailureIsToldApart) {
  // Used whole for the answered case and cut at three places for the closed ones: after the blank
  // line (the + 4 keeps it), at half its size, and at byte 30, which falls just behind
  // "Content-Type:" in the second line.
  const std::string good = Http("200 OK", kGoodBody);
  // The expected fault text is cut with kMaxCauseTextBytes, so it follows the constant. The escape
  // byte and the line feed each become one question mark, while the printable [2J stays.
  const std::string longWords(300, 'w');
  const Case cases[] = {
      {"answered", Act::Answer, good, ExchangeCause::Answered, ""},
      {"silent", Act::Silent, "", ExchangeCause::TimedOut, ""},
      {"closed_after_headers", Act::Answer, good.substr(0, good.find("\r\n\r\n") + 4), ExchangeCause::Closed, ""},
      {"closed_mid_body", Act::Answer, good.substr(0, good.size() / 2), ExchangeCause::Closed, ""},
      {"closed_without_a_word", Act::Answer, "", ExchangeCause::Closed, ""},
      {"closed_mid_header", Act::Answer, good.substr(0, 30), ExchangeCause::Closed, ""},
      {"reset", Act::Reset, "", ExchangeCause::Closed, ""},
      {"fault_500", Act::Answer, Http("500 Internal Server Error", Fault("Command refused")), ExchangeCause::SoapFault,
       "Command refused"},
      // The device's words reach a terminal: control characters go, the length is bounded.
      {"fault_hostile_words", Act::Answer, Http("200 OK", Fault("bad\x1b[2J&#10;" + longWords)),
       ExchangeCause::SoapFault, ("bad?[2J?" + longWords).substr(0, kMaxCauseTextBytes)},
      {"http_404", Act::Answer, Http("404 Not Found", ""), ExchangeCause::HttpStatus, "404"},
      {"garbage_bytes", Act::Answer, "\x01\x02 not a response at all \xff\xfe\r\n\r\n<<<", ExchangeCause::Unreadable,
       ""},
      {"html_page", Act::Answer, Http("200 OK", "<html><body>router login</body></html>"), ExchangeCause::Unreadable,
       ""},
      {"malformed_xml", Act::Answer, Http("200 OK", "<?xml version=\"1.0\"?><SOAP-ENV:Envelope <<>>"),
       ExchangeCause::Unreadable, ""},
      {"other_element", Act::Answer, Http("200 OK", Envelope("<ns:Other xmlns:ns=\"urn:x\"/>")),
       ExchangeCause::Unreadable, ""},
  };
  for (const Case& c : cases) {
    // A peer serves a single connection, so each case gets its own; it is destroyed at the end of
    // the round, outside the measured time.
    RawPeer peer("127.77.6.1", c.act, c.bytes);
    ASSERT_TRUE(peer.Ok()) << c.name;
    const auto t0 = std::chrono::steady_clock::now();
    const ExchangeResult r = Exchange(peer.Endpoint());
    const auto took = std::chrono::steady_clock::now() - t0;
    // Compared as integers so that a failure prints the two numbers; a scoped enum without a
    // printer would show as raw bytes.
    EXPECT_EQ(static_cast<int>(r.cause), static_cast<int>(c.cause)) << c.name;
    EXPECT_EQ(r.causeText, c.causeText) << c.name;
    EXPECT_EQ(r.Answered(), c.cause == ExchangeCause::Answered) << c.name;
    // What the window sees is unchanged: no head without an answer.
    if (!r.Answered()) {
      EXPECT_EQ(r.head.cmdLength, 0u) << c.name;
    }
    // Bounds the silent case, and also catches a broken answer that is only noticed when a long
    // time-out runs out.
    EXPECT_LT(took, std::chrono::seconds(4)) << c.name;
  }
}

TEST_F(ExchangeCauses, PortWithoutListenerIsRefused) {
  std::uint16_t port = 1;
  {
    CaptureServer probe("127.77.6.2", 0);  // bound once, then released
    ASSERT_TRUE(probe.Ok());
    // Read while the probe still holds the port; the closing brace releases it, so the connection
    // attempt below meets no listener.
    port = probe.Port();
  }
  const ExchangeResult r = Exchange("http://127.77.6.2:" + std::to_string(port) + "/Service");
  EXPECT_EQ(static_cast<int>(r.cause), static_cast<int>(ExchangeCause::Refused));
  // causeText is filled for a SOAP fault or an HTTP status; a refused connection is told by the
  // cause alone.
  EXPECT_EQ(r.causeText, "");
  EXPECT_FALSE(r.Answered());
  // The preset of a failed connection stays: head 0, text present and empty.
  EXPECT_TRUE(r.hasText);
  EXPECT_EQ(r.text, "");
}

TEST_F(ExchangeCauses, EndpointThatIsNoAddressSendsNothing) {
  // localhost would normally resolve to loopback, but a host name is not accepted as an address.
  // The cause must be NoAddress and not Refused, whether or not something listens on port 80.
  const ExchangeResult r = Exchange("http://localhost:80/Service");
  EXPECT_EQ(static_cast<int>(r.cause), static_cast<int>(ExchangeCause::NoAddress));
  EXPECT_FALSE(r.Answered());
}
