// The request as it leaves on the wire and the responses the exchange understands,
// both against a plain-socket peer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "command/command_client.h"
#include "command/exchange.h"
#include "command/replies.h"
#include "command/service.h"
#include "platform/codepage.h"
#include "tests/command/capture_server.h"

namespace {

// Ends inside the quotes of xmlns:ns: the user of this string appends ServiceNamespace() and then
// the closing quote. The reboot test compares it byte for byte, so the order of the declarations
// counts as well.
const std::string kEnvelopeOpen =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:ns=\"";

// Cuts out the text between the content tags exactly as sent, with its escapes undecoded. 13 is
// the length of the opening tag. An absent tag gives "<missing>", which keeps it apart from an
// element that is there but empty.
std::string ContentElement(const std::string& request) {
  const std::size_t a = request.find("<pCmdCentent>");
  const std::size_t b = request.find("</pCmdCentent>");
  if (a == std::string::npos || b == std::string::npos) return "<missing>";
  return request.substr(a + 13, b - a - 13);
}

// Takes the port from the server, which must therefore be constructed first: the tests that bind
// port 0 learn the real number here.
std::string Endpoint(const CaptureServer& s, const char* address) {
  return "http://" + std::string(address) + ":" + std::to_string(s.Port()) + "/Service";
}

// 0xFF0001A3 is the 4278190499 that appears in decimal in the XML. `length` is stated by the
// caller and not checked against the content.
CmdHead Head(std::uint16_t code, std::uint32_t length) {
  CmdHead h;
  h.syncCode = 0xFF0001A3;
  h.cmdCode = code;
  h.cmdLength = length;
  return h;
}

// Content-Length is taken from the finished body, in bytes, so changes to the body must come
// before this call.
std::string HttpResponse(const std::string& body, const char* status = "200 OK") {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The declaration ends in the first newline of the result; WifiNamesInGbkAndUtf8ArriveAsTheirBytes
// finds it by that newline to swap it for another.
std::string Soap11(const std::string& inner) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:ns=\"" +
         ServiceNamespace() + "\"><SOAP-ENV:Body>" + inner + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Says 16 although the text in kText is 15 bytes long. ResponseRecord expects both unchanged,
// which shows that the exchange passes the head's number on without fitting it to the text.
const std::string kHead =
    "<stCmdHead><sync-code>4278190499</sync-code><cmd-code>600</cmd-code><reseved-w1>0</reseved-w1>"
    "<reseved-d2>0</reseved-d2><cmd-length>16</cmd-length></stCmdHead>";
const std::string kText = "<pCmdCentent>{\"result\":\"ok\"}</pCmdCentent>";

}  // namespace

// Compares the whole request, so header order, spacing, namespaces and the closing line break are
// fixed. The Host header leaves out the port since 80 is the default for http.
TEST(Wire, RebootRequestIsByteExactAndHostHasNoPortFor80) {
  CaptureServer server("127.77.1.1", 80);
  ASSERT_TRUE(server.Ok()) << "binding port 80 on loopback needs root";
  server.ServeOnce("");
  CommandClient client("http://127.77.1.1:80/Service");
  client.RebootDevice();

  // The content is an opening brace, a newline and a closing brace: 3 bytes, as cmd-length says.
  // The CR LF after the envelope belongs to the body and is counted in Content-Length.
  const std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + kEnvelopeOpen +
                           ServiceNamespace() +
                           "\"><SOAP-ENV:Body><ns:pConfigProtocol><stCmdHead>"
                           "<sync-code>4278190499</sync-code><cmd-code>501</cmd-code>"
                           "<reseved-w1>0</reseved-w1><reseved-d2>0</reseved-d2>"
                           "<cmd-length>3</cmd-length></stCmdHead><pCmdCentent>{\n}</pCmdCentent>"
                           "</ns:pConfigProtocol></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
  const std::string expected =
      "POST /Service HTTP/1.1\r\nHost: 127.77.1.1\r\nUser-Agent: gSOAP/2.8\r\n"
      "Content-Type: text/xml; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\nSOAPAction: \"\"\r\n\r\n" + body;
  EXPECT_EQ(server.Request(), expected);
}

// Port 0 lets the system pick a free port, and a port other than 80 has to be named in Host.
TEST(Wire, OtherPortsAppearInHost) {
  CaptureServer server("127.77.1.2", 0);
  ASSERT_TRUE(server.Ok());
  server.ServeOnce("");
  RunConfigProtocol(Endpoint(server, "127.77.1.2").c_str(), Head(501, 0), "", 0);
  EXPECT_NE(server.Request().find("\r\nHost: 127.77.1.2:" + std::to_string(server.Port()) + "\r\n"), std::string::npos);
}

struct EscapeCase {
  const char* name;
  const char* text;
  const char* onWire;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the bytes of the struct.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class WireEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(WireEscapes, ContentTextOnTheWire) {
  CaptureServer server("127.77.1.3", 0);
  ASSERT_TRUE(server.Ok());
  server.ServeOnce("");
  const char* text = GetParam().text;
  // The head states the length before escaping: "a&b<c>d" goes out as 17 bytes but is announced as
  // 7.
  RunConfigProtocol(Endpoint(server, "127.77.1.3").c_str(), Head(20918, std::strlen(text)), text, std::strlen(text));
  const std::string& request = server.Request();
  EXPECT_EQ(ContentElement(request), GetParam().onWire);
  EXPECT_EQ(request.find("xsi:type"), std::string::npos);
  EXPECT_EQ(request.find("\n "), std::string::npos);  // no indentation
}

// Of these characters &, <, > and DEL are escaped; tab, line breaks, quotes and UTF-8 bytes go out
// as they are. The names become part of the test names, so they must differ and be made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, WireEscapes,
    ::testing::Values(EscapeCase{"markup", "a&b<c>d", "a&amp;b&lt;c&gt;d"}, EscapeCase{"del", "\x7f", "&#x7F;"},
                      EscapeCase{"controls_and_quotes", "\t|\n|\r|\"|'", "\t|\n|\r|\"|'"},
                      EscapeCase{"utf8", "\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9"},
                      EscapeCase{"empty", "", ""}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST(Wire, EmptyContentAndLengthZero) {
  CaptureServer server("127.77.1.4", 0);
  ASSERT_TRUE(server.Ok());
  server.ServeOnce("");
  CommandClient client(Endpoint(server, "127.77.1.4").c_str());
  std::unique_ptr<char[]> reply;
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int length = -1;
  client.GetSdCardInfo(&reply, &length);
  const std::string& request = server.Request();
  EXPECT_NE(request.find("<cmd-code>600</cmd-code>"), std::string::npos);
  EXPECT_NE(request.find("<cmd-length>0</cmd-length></stCmdHead><pCmdCentent></pCmdCentent>"), std::string::npos);
  EXPECT_EQ(length, 0);
  // Without a usable answer the caller still gets a buffer holding an empty string, not a null
  // pointer.
  ASSERT_TRUE(reply);
  EXPECT_STREQ(reply.get(), "");
}

// What the exchange must make of one raw response. The two numbers are 0 where no head was read;
// hasText is false both when the text element is missing and when the whole response is refused.
struct ResponseCase {
  const char* name;
  std::string response;  // raw HTTP
  std::uint32_t cmdLength;
  std::uint16_t cmdCode;
  bool hasText;
  std::string text;
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class WireResponses : public ::testing::TestWithParam<ResponseCase> {};

// Sends the same request for each case, so a difference in the record comes from the response
// alone. A response that is refused leaves these members empty together: a 404 with a perfect
// envelope yields neither head nor text.
TEST_P(WireResponses, ResponseRecord) {
  const ResponseCase& c = GetParam();
  CaptureServer server("127.77.1.5", 0);
  ASSERT_TRUE(server.Ok());
  server.ServeOnce(c.response);
  const ExchangeResult r = RunConfigProtocol(Endpoint(server, "127.77.1.5").c_str(), Head(600, 0), "", 0);
  EXPECT_EQ(r.head.cmdLength, c.cmdLength);
  EXPECT_EQ(r.head.cmdCode, c.cmdCode);
  EXPECT_EQ(r.hasText, c.hasText);
  EXPECT_EQ(r.text, c.text);
}

const std::string kOk = "{\"result\":\"ok\"}";
const std::string kChinese = "{\"ssid\":\"\xe4\xb8\xad\xe6\x96\x87\"}";
// Not valid UTF-8, so it shows that content bytes pass through unconverted even under an XML
// declaration that says UTF-8.
const std::string kGbk = "{\"ssid\":\"\xd6\xd0\xce\xc4\"},{\"ssid\":\"\xb0\xec\xb9\xab\xca\xd2\"}";

// Elements are matched by local name in any order, and unknown ones are skipped. A missing head or
// text costs just that part. An xsi:type has to suit the field: unsignedByte passes for cmd-code,
// while unsignedInt is refused there, as is int for cmd-length. One refused type drops the whole
// response, the valid text included. An unfinished envelope, a missing response element and a
// fault also give an empty record.
INSTANTIATE_TEST_SUITE_P(
    Table, WireResponses,
    ::testing::Values(
        ResponseCase{
            "plain",
            HttpResponse(Soap11("<ns:ConfigProtocolResponse>" + kHead + kText + "</ns:ConfigProtocolResponse>")), 16,
            600, true, kOk},
        ResponseCase{"extra_elements",
                     HttpResponse(Soap11("<ns:ConfigProtocolResponse><extra>1</extra>"
                                         "<stCmdHead><other/><sync-code>1</sync-code><cmd-code>600</cmd-code>"
                                         "<cmd-length>16</cmd-length><more>x</more></stCmdHead>" +
                                         kText + "<tail><deep>t</deep></tail></ns:ConfigProtocolResponse>")),
                     16, 600, true, kOk},
        ResponseCase{"any_order_and_prefix",
                     HttpResponse(Soap11("<ns:ConfigProtocolResponse><ns:pCmdCentent>" + kOk +
                                         "</ns:pCmdCentent><q:stCmdHead xmlns:q=\"urn:q\"><q:cmd-length>16"
                                         "</q:cmd-length><ns:cmd-code>600</ns:cmd-code></q:stCmdHead>"
                                         "</ns:ConfigProtocolResponse>")),
                     16, 600, true, kOk},
        ResponseCase{"default_namespace_response",
                     HttpResponse(Soap11("<ConfigProtocolResponse xmlns=\"" + std::string(ServiceNamespace()) + "\">" +
                                         kHead + kText + "</ConfigProtocolResponse>")),
                     16, 600, true, kOk},
        ResponseCase{"missing_head",
                     HttpResponse(Soap11("<ns:ConfigProtocolResponse>" + kText + "</ns:ConfigProtocolResponse>")), 0, 0,
                     true, kOk},
        ResponseCase{"missing_text",
                     HttpResponse(Soap11("<ns:ConfigProtocolResponse>" + kHead + "</ns:ConfigProtocolResponse>")), 16,
                     600, false, ""},
        ResponseCase{"allowed_xsi_types",
                     HttpResponse(Soap11("<ns:ConfigProtocolResponse><stCmdHead>"
                                         "<cmd-code xsi:type=\"xsd:unsignedByte\">200</cmd-code>"
                                         "<cmd-length xsi:type=\"P-INT32\">16</cmd-length>"
                                         "<sync-code xsi:type=\"xsd:unsignedInt\">1</sync-code>"
                                         "</stCmdHead>" +
                                         kText + "</ns:ConfigProtocolResponse>")),
                     16, 200, true, kOk},
        ResponseCase{"refused_xsi_type",
                     HttpResponse(Soap11("<ns:ConfigProtocolResponse><stCmdHead>"
                                         "<cmd-length xsi:type=\"xsd:int\">16</cmd-length>"
                                         "</stCmdHead>" +
                                         kText + "</ns:ConfigProtocolResponse>")),
                     0, 0, false, ""},
        ResponseCase{"refused_wider_xsi_type",
                     HttpResponse(Soap11("<ns:ConfigProtocolResponse><stCmdHead>"
                                         "<cmd-code xsi:type=\"xsd:unsignedInt\">600</cmd-code>"
                                         "</stCmdHead>" +
                                         kText + "</ns:ConfigProtocolResponse>")),
                     0, 0, false, ""},
        ResponseCase{"soap12_envelope",
                     HttpResponse("<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/"
                                  "soap-envelope\"><env:Body><x:ConfigProtocolResponse xmlns:x=\"" +
                                  std::string(ServiceNamespace()) + "\">" + kHead + kText +
                                  "</x:ConfigProtocolResponse></env:Body></env:Envelope>"),
                     16, 600, true, kOk},
        ResponseCase{"utf8_text_survives",
                     HttpResponse(Soap11("<ns:ConfigProtocolResponse>" + kHead + "<pCmdCentent>" + kChinese +
                                         "</pCmdCentent></ns:ConfigProtocolResponse>")),
                     16, 600, true, kChinese},
        ResponseCase{"gbk_text_arrives_as_bytes",
                     HttpResponse(Soap11("<ns:ConfigProtocolResponse>" + kHead + "<pCmdCentent>" + kGbk +
                                         "</pCmdCentent></ns:ConfigProtocolResponse>")),
                     16, 600, true, kGbk},
        ResponseCase{"entities_decoded",
                     HttpResponse(Soap11("<ns:ConfigProtocolResponse>" + kHead +
                                         "<pCmdCentent>a&amp;b&lt;&#x4E2D;</pCmdCentent>"
                                         "</ns:ConfigProtocolResponse>")),
                     16, 600, true, "a&b<\xe4\xb8\xad"},
        ResponseCase{
            "http_error",
            HttpResponse(Soap11("<ns:ConfigProtocolResponse>" + kHead + kText + "</ns:ConfigProtocolResponse>"),
                         "404 Not Found"),
            0, 0, false, ""},
        ResponseCase{"malformed_xml", HttpResponse("<?xml version=\"1.0\"?><SOAP-ENV:Envelope <<<"), 0, 0, false, ""},
        ResponseCase{"response_element_missing",
                     HttpResponse(Soap11("<ns:SomethingElse>" + kHead + kText + "</ns:SomethingElse>")), 0, 0, false,
                     ""},
        ResponseCase{"soap_fault",
                     HttpResponse(Soap11("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode>"
                                         "<faultstring>no</faultstring></SOAP-ENV:Fault>"),
                                  "500 Internal Server Error"),
                     0, 0, false, ""}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

// Matching children by local name (whatever prefix) means the response element's own
// namespace is not checked either: a response in a foreign namespace is read too.
TEST(Wire, ResponseInForeignNamespaceIsReadAsWell) {
  CaptureServer server("127.77.1.6", 0);
  ASSERT_TRUE(server.Ok());
  server.ServeOnce(HttpResponse(
      Soap11("<f:ConfigProtocolResponse xmlns:f=\"urn:foreign\">" + kHead + kText + "</f:ConfigProtocolResponse>")));
  const ExchangeResult r = RunConfigProtocol(Endpoint(server, "127.77.1.6").c_str(), Head(600, 0), "", 0);
  EXPECT_EQ(r.head.cmdLength, 16u);
  EXPECT_EQ(r.text, kOk);
}

// Covers how a record becomes the caller's buffer and length. The length is the head's number,
// capped at 2147483647, and counts only when a text came; the string is the text cut to that
// length. With 5 the 15-byte text becomes {"res, with 1000 it stays whole while the length still
// says 1000. A caller must therefore not take the length for the length of the string.
TEST(Wire, ReplyFormTrustsHeadLengthOnlyWithText) {
  struct Case {
    std::string inner;
    int length;
    const char* reply;
  };
  const Case cases[] = {
      {"<stCmdHead><cmd-length>0</cmd-length></stCmdHead>" + kText, 0, ""},
      {"<stCmdHead><cmd-length>5</cmd-length></stCmdHead>" + kText, 5, "{\"res"},
      {"<stCmdHead><cmd-length>1000</cmd-length></stCmdHead>" + kText, 1000, "{\"result\":\"ok\"}"},
      // Beyond the signed range: the whole text, not a negative (absent) length.
      {"<stCmdHead><cmd-length>4294967295</cmd-length></stCmdHead>" + kText, 2147483647, "{\"result\":\"ok\"}"},
      {"<stCmdHead><cmd-length>16</cmd-length></stCmdHead>", 0, ""},
  };
  // ServeOnce answers a single request, so a case needs its own server and client.
  for (const Case& c : cases) {
    CaptureServer server("127.77.1.7", 0);
    ASSERT_TRUE(server.Ok());
    server.ServeOnce(HttpResponse(Soap11("<ns:ConfigProtocolResponse>" + c.inner + "</ns:ConfigProtocolResponse>")));
    CommandClient client(Endpoint(server, "127.77.1.7").c_str());
    std::unique_ptr<char[]> reply;
    int length = -1;
    // Null content with length 0 is a valid request. The return value is 0 for these cases, the
    // one without text included, so it does not tell whether text came.
    EXPECT_EQ(client.SendCmmdPacket(705, nullptr, 0, &reply, &length), 0);
    server.Request();
    EXPECT_EQ(length, c.length) << c.inner;
    ASSERT_TRUE(reply);
    EXPECT_STREQ(reply.get(), c.reply);
  }
}

// A Wi-Fi list whose names a device wrote in GBK, in UTF-8 and as a character
// reference, its length the byte count: every name arrives as the device's bytes and
// reads as the device meant it, under any XML declaration; none costs the list.
TEST(Wire, WifiNamesInGbkAndUtf8ArriveAsTheirBytes) {
  const std::string gbk = "\xd6\xd0\xce\xc4";                       // 中文
  // Its middle bytes ec b9 ab form a valid UTF-8 sequence, but b0 before them cannot start one, so
  // the encoding has to be judged over the whole name.
  const std::string gbkOffice = "\xb0\xec\xb9\xab\xca\xd2-5G";      // 办公室-5G, a pair that looks like UTF-8
  const std::string utf8 = "\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4";  // 办公室
  const std::string list = "{\"result\":\"ok\",\"ap_list\":[{\"ssid\":\"" + gbk +
                           "\",\"signal\":\"-40\"},{\"ssid\":\"" + gbkOffice + "\",\"signal\":\"-52\"},{\"ssid\":\"" +
                           utf8 + "\",\"signal\":\"-61\"},{\"ssid\":\"lab &amp; &#x4E2D;\",\"signal\":\"-70\"}]}";
  // The length counts bytes after the references are decoded: 13 bytes of markup become 4, so it
  // is 9 less than list.size(). The space between the two references is the same before and after
  // and drops out.
  const std::size_t wireLength =
      list.size() - std::string("&amp;&#x4E2D;").size() + std::string("&\xe4\xb8\xad").size();
  for (const char* declaration :
       {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version=\"1.0\" encoding=\"GB2312\"?>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", ""}) {
    SCOPED_TRACE(declaration);
    std::string body = Soap11("<ns:ConfigProtocolResponse><stCmdHead><cmd-code>705</cmd-code><cmd-length>" +
                              std::to_string(wireLength) + "</cmd-length></stCmdHead><pCmdCentent>" + list +
                              "</pCmdCentent></ns:ConfigProtocolResponse>");
    // Replaces what stands before the first newline and keeps the newline. The empty entry thus
    // leaves a body without a declaration. HttpResponse must come after this, since the swap
    // changes the length.
    body.replace(0, body.find('\n'), declaration);
    CaptureServer server("127.77.1.8", 0);
    ASSERT_TRUE(server.Ok());
    server.ServeOnce(HttpResponse(body));
    CommandClient client(Endpoint(server, "127.77.1.8").c_str());
    std::unique_ptr<char[]> reply;
    int length = -1;
    client.GetWifiList(&reply, &length);
    server.Request();
    const WifiReply wifi = ReadWifiReply(reply.get(), length);
    ASSERT_EQ(wifi.status, ReplyStatus::Success) << reply.get();
    ASSERT_EQ(wifi.networks.size(), 4u);
    EXPECT_EQ(wifi.networks[0].first, gbk);
    EXPECT_EQ(wifi.networks[1].first, gbkOffice);
    EXPECT_EQ(wifi.networks[2].first, utf8);
    // FromCodePage is given one name at a time, so GBK and UTF-8 names from the same list both
    // come out right.
    EXPECT_EQ(FromCodePage(wifi.networks[0].first), L"中文");
    EXPECT_EQ(FromCodePage(wifi.networks[1].first), L"办公室-5G");
    EXPECT_EQ(FromCodePage(wifi.networks[2].first), L"办公室");
    EXPECT_EQ(FromCodePage(wifi.networks[3].first), L"lab & 中");
    EXPECT_EQ(wifi.networks[3].second, "-70");
  }
}

// A device's own words in a fault, in GBK: read as it meant them.
TEST(Wire, FaultWordsInGbkAreRead) {
  CaptureServer server("127.77.1.9", 0);
  ASSERT_TRUE(server.Ok());
  server.ServeOnce(HttpResponse(Soap11("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode>"
                                       "<faultstring>\xbe\xdc\xbe\xf8</faultstring></SOAP-ENV:Fault>"),
                                "500 Internal Server Error"));
  const ExchangeResult r = RunConfigProtocol(Endpoint(server, "127.77.1.9").c_str(), Head(600, 0), "", 0);
  EXPECT_EQ(r.cause, ExchangeCause::SoapFault);
  // Unlike the content text, which keeps its bytes, a fault's words are converted to UTF-8 in the
  // record: 4 bytes of GBK become 6.
  EXPECT_EQ(r.causeText, "\xe6\x8b\x92\xe7\xbb\x9d");  // 拒绝
}
