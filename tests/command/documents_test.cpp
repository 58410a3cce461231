// Every command of the catalogue as the simulated device receives it: code, head and
// the exact printed document.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <thread>

#include <QByteArray>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "command/command_client.h"
#include "command/endpoint.h"
#include "command/owners.h"
#include "platform/resources.h"
#include "sim/command_server.h"

namespace {

// One received request, cut down to what differs between commands. The length is the one announced
// in the head, kept apart from content.size() because the two differ once the text holds non-ASCII
// bytes.
struct Sent {
  std::uint16_t code;
  std::string content;
  std::uint32_t length;
};

class Documents : public ::testing::Test {
 protected:
  // The server has to be running before Endpoint() is called, since the URL is built from
  // server_.Port() and the fixture asks for port 0 rather than a fixed number.
  void SetUp() override { ASSERT_EQ(server_.Start(), 0); }

  std::string Endpoint() const { return "http://127.77.2.1:" + std::to_string(server_.Port()) + "/Service"; }

  // Sends through a fresh client and returns what the server recorded, in the order it lists the
  // requests. The head fields that are the same for each command are checked here, so the tables
  // need only name code, text and length.
  std::vector<Sent> Run(const std::function<void(CommandClient&)>& send) {
    // One server serves a whole table of cases; without this the requests of earlier cases would
    // show up in the result of the next one.
    server_.ClearReceived();
    {
      // The inner block destroys the client before the record is read, so whatever it sends up to
      // the end of its life is counted.
      CommandClient client(Endpoint().c_str());
      send(client);
    }
    std::vector<Sent> out;
    for (const ReceivedCommand& r : server_.Received()) {
      // The same number as 4278190499, which other tests write in decimal. These are EXPECTs, so a
      // wrong head is reported and the remaining requests are still collected.
      EXPECT_EQ(r.syncCode, 0xFF0001A3u);
      EXPECT_EQ(r.resevedW1, 0);
      EXPECT_EQ(r.resevedD2, 0u);
      out.push_back({r.cmdCode, r.content, r.cmdLength});
    }
    return out;
  }

  CommandServer server_{"127.77.2.1", 0};
};

// Lets EXPECT_EQ compare whole vectors of Sent; it stands in the same namespace as Sent so that
// argument-dependent lookup finds it.
bool operator==(const Sent& a, const Sent& b) {
  return a.code == b.code && a.content == b.content && a.length == b.length;
}
// GoogleTest picks this up by name when a comparison fails; otherwise it would dump the raw bytes
// of the struct.
void PrintTo(const Sent& s, std::ostream* os) {
  *os << "{" << s.code << ", \"" << s.content << "\", " << s.length << "}";
}

// Valid only for pure ASCII documents, where the announced length equals the byte count: "{\n}"
// gives 3. Texts with other characters need an explicit Sent.
Sent Ascii(std::uint16_t code, const std::string& doc) { return {code, doc, static_cast<std::uint32_t>(doc.size())}; }

// Settings whose expected documents are in the table below: resolution 7 prints as 1920 by 1080,
// resolution 2 as 0 by 0, and bitrate type 2 leaves the BitrateType key out. subCodec is not set
// here, and the plain case expects H.264 for it.
StreamEncodeParams Stream() {
  StreamEncodeParams p;
  p.channel = 1;
  p.mainResolution = 7;
  p.mainFrameRate = 2500;
  p.mainBitrateType = 0;
  p.mainBitrate = 4096;
  p.mainQuality = 3;
  p.mainCodec = 1;  // H265: sent as H.265
  p.subResolution = 2;
  p.subFrameRate = 1500;
  p.subBitrateType = 2;
  p.subBitrate = 512;
  p.subQuality = 4;
  return p;
}

// Copies at most 21 units and writes no terminator. The field holds 22, so the last unit is left
// as it was and the text ends at whatever zero the entry already contains.
void SetText(OsdTextEntry& e, const char16_t* text) {
  for (int i = 0; i < 21 && text[i]; ++i) e.text[i] = text[i];
}

}  // namespace

TEST_F(Documents, CatalogueTable) {
  struct Case {
    const char* name;
    std::function<void(CommandClient&)> send;
    std::vector<Sent> expected;
  };
  StreamEncodeParams other = Stream();
  other.mainResolution = 16;  // not in the table
  // Type 1 prints as VBR and type 0, set below for the sub stream, as CBR; together with type 2 in
  // Stream() the three outcomes are covered.
  other.mainBitrateType = 1;
  other.subResolution = 22;
  other.subBitrateType = 0;
  other.mainCodec = 7;  // not a choice of the lists: H.264
  other.subCodec = 1;

  // Each entry lists the requests in sending order, so a stream configuration is expected as the
  // sub document first and the main one second. The PTZ rows fix three different outcomes past the
  // directions: 8 sends "test", 9 an empty cmd, and 16 an object without cmd.
  const std::vector<Case> cases = {
      {"restore", [](CommandClient& c) { c.RestoreSimple(); }, {Ascii(17, "{\n\t\"type\":\t\"simple\"\n}")}},
      {"reboot", [](CommandClient& c) { c.RebootDevice(); }, {Ascii(501, "{\n}")}},
      {"ptz0", [](CommandClient& c) { c.PtzControl(0); }, {Ascii(301, "{\n\t\"cmd\":\t\"left\"\n}")}},
      {"ptz7", [](CommandClient& c) { c.PtzControl(7); }, {Ascii(301, "{\n\t\"cmd\":\t\"rightdown\"\n}")}},
      {"ptz8", [](CommandClient& c) { c.PtzControl(8); }, {Ascii(301, "{\n\t\"cmd\":\t\"test\"\n}")}},
      {"ptz9", [](CommandClient& c) { c.PtzControl(9); }, {Ascii(301, "{\n\t\"cmd\":\t\"\"\n}")}},
      {"ptz16", [](CommandClient& c) { c.PtzControl(16); }, {Ascii(301, "{\n}")}},
      {"stream",
       [](CommandClient& c) { c.SetStreamConfig(Stream()); },
       {Ascii(205,
              "{\n\t\"channel\":\t\"1\",\n\t\"type\":\t\"sub\",\n\t\"video\":\t{\n"
              "\t\t\"codec\":\t\"H.264\",\n\t\t\"ResolutionWidth\":\t\"0\",\n\t\t\"ResolutionHeight\":\t\"0\",\n"
              "\t\t\"FrameRate\":\t\"1500.000000\",\n\t\t\"Bitrate\":\t\"512\",\n\t\t\"quality\":\t\"4\"\n\t}\n}"),
        Ascii(205,
              "{\n\t\"channel\":\t\"1\",\n\t\"type\":\t\"main\",\n\t\"video\":\t{\n"
              "\t\t\"codec\":\t\"H.265\",\n\t\t\"ResolutionWidth\":\t\"1920\",\n\t\t\"ResolutionHeight\":\t\"1080\",\n"
              "\t\t\"FrameRate\":\t\"2500.000000\",\n\t\t\"BitrateType\":\t\"CBR\",\n\t\t\"Bitrate\":\t\"4096\",\n"
              "\t\t\"quality\":\t\"3\"\n\t}\n}")}},
      {"stream_other",
       [other](CommandClient& c) { c.SetStreamConfig(other); },
       {Ascii(205,
              "{\n\t\"channel\":\t\"1\",\n\t\"type\":\t\"sub\",\n\t\"video\":\t{\n"
              "\t\t\"codec\":\t\"H.265\",\n\t\t\"ResolutionWidth\":\t\"176\",\n\t\t\"ResolutionHeight\":\t\"144\",\n"
              "\t\t\"FrameRate\":\t\"1500.000000\",\n\t\t\"BitrateType\":\t\"CBR\",\n\t\t\"Bitrate\":\t\"512\",\n"
              "\t\t\"quality\":\t\"4\"\n\t}\n}"),
        Ascii(205,
              "{\n\t\"channel\":\t\"1\",\n\t\"type\":\t\"main\",\n\t\"video\":\t{\n"
              "\t\t\"codec\":\t\"H.264\",\n\t\t\"ResolutionWidth\":\t\"0\",\n\t\t\"ResolutionHeight\":\t\"0\",\n"
              "\t\t\"FrameRate\":\t\"2500.000000\",\n\t\t\"BitrateType\":\t\"VBR\",\n\t\t\"Bitrate\":\t\"4096\",\n"
              "\t\t\"quality\":\t\"3\"\n\t}\n}")}},
      {"sd",
       [](CommandClient& c) {
         // The reply buffers are there only because the call takes them; the case checks the
         // request, which carries no text and length 0.
         std::unique_ptr<char[]> r;
         int n;
         c.GetSdCardInfo(&r, &n);
       },
       {Sent{600, "", 0}}},
      {"wifi",
       [](CommandClient& c) {
         std::unique_ptr<char[]> r;
         int n;
         c.GetWifiList(&r, &n);
       },
       {Sent{705, "", 0}}},
      {"uid", [](CommandClient& c) { c.SetUidData("QUJDRA==", 8); }, {Sent{20916, "QUJDRA==", 8}}},
      {"uid_length_cuts", [](CommandClient& c) { c.SetUidData("QUJDRA==", 4); }, {Sent{20916, "QUJD", 4}}},
      {"audio", [](CommandClient& c) { c.SendAudioData("UklGRg==", 8); }, {Sent{20918, "UklGRg==", 8}}},
      {"no_document",
       [](CommandClient& c) { c.SendCmmdPacket(501, static_cast<cJSON*>(nullptr)); },
       {Sent{501, "", 0}}},
      {"no_text", [](CommandClient& c) { c.SendCmmdPacket(20916, nullptr, 12); }, {Sent{20916, "", 0}}},
      // 10 ASCII bytes and two Chinese characters (6 bytes) weigh 28.
      {"weighted",
       [](CommandClient& c) {
         // The literal is split because a to f are hex digits: joined, the escape \x87 would
         // swallow the letters after it. The quotes and letters count 10, the six UTF-8 bytes 3
         // each, so 10 + 18 = 28 although the text is 16 bytes long.
         c.SendCmmdPacket(221, cJSON_CreateString("\xe4\xb8\xad\xe6\x96\x87"
                                                  "abcdefgh"));
       },
       {Sent{221,
             "\"\xe4\xb8\xad\xe6\x96\x87"
             "abcdefgh\"",
             28}}},
      {"code_low_16_bits",
       [](CommandClient& c) { c.SendCmmdPacket(65536 + 501, cJSON_CreateObject()); },
       {Ascii(501, "{\n}")}},
  };
  // A mismatch does not end the loop, and the name tells which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.send), c.expected) << c.name;
  }
}

TEST_F(Documents, OsdDocument) {
  OsdParams p;
  // Entry 0 is the plain shown text; entries 1 to 3 each try one edge, and the last two stay at
  // their defaults.
  p.text[0].enabled = 1;
  SetText(p.text[0], u"\u524d\u95e8 A");  // two Chinese characters
  p.text[0].x = 0.5f;
  p.text[0].y = 0.25f;
  p.text[1].enabled = 0;
  SetText(p.text[1], u"hidden");
  p.text[2].enabled = 2;  // only 1 means shown
  SetText(p.text[2], u"also hidden");
  // All 22 units are filled, so the reader has to stop at the end of the field by itself; the
  // expected content is exactly 22 letters.
  for (int i = 0; i < 22; ++i) p.text[3].text[i] = u'x';  // no terminator in the field
  p.text[3].enabled = 1;
  p.time.enabled = 1;
  p.time.x = 1;
  // The positions used here are exact binary fractions, so the six printed decimals carry no
  // rounding.
  p.time.y = 0.125f;
  const auto sent = Run([&](CommandClient& c) { c.SetOsdConfig(p); });
  ASSERT_EQ(sent.size(), 1u);
  // The count is 7 whatever is enabled: six text entries and the time. The first token has no
  // number, the following ones run from TextOSD2 to TextOSD6.
  std::string doc =
      "{\n\t\"osdCount\":\t\"7\",\n\t\"osds\":\t[{\n"
      "\t\t\t\"x\":\t\"0.500000\",\n\t\t\t\"y\":\t\"0.250000\",\n"
      "\t\t\t\"content\":\t\"\xe5\x89\x8d\xe9\x97\xa8 A\",\n\t\t\t\"token\":\t\"TextOSD\"\n\t\t}, {\n";
  // Contents of text[1] to text[5]. Entries that are not shown still appear in the document, with
  // empty content. The loop number i belongs to text[i - 1], so the 22 letters of text[3] come out
  // under TextOSD4.
  const char* contents[] = {"", "", "xxxxxxxxxxxxxxxxxxxxxx", "", ""};
  for (int i = 2; i <= 6; ++i) {
    doc += "\t\t\t\"x\":\t\"0.000000\",\n\t\t\t\"y\":\t\"0.000000\",\n\t\t\t\"content\":\t\"" +
           std::string(contents[i - 2]) + "\",\n\t\t\t\"token\":\t\"TextOSD" + std::to_string(i) + "\"\n\t\t}, {\n";
  }
  doc +=
      "\t\t\t\"x\":\t\"1.000000\",\n\t\t\t\"y\":\t\"0.125000\",\n\t\t\t\"content\":\t\"20180329\",\n"
      "\t\t\t\"token\":\t\"TimeOSD\"\n\t\t}]\n}";
  EXPECT_EQ(sent[0].code, 221);
  EXPECT_EQ(sent[0].content, doc);
  // doc.size() already counts each of the six bytes once, so two more apiece, 12 in all, are
  // added.
  EXPECT_EQ(sent[0].length, doc.size() + 2 * 6);  // six UTF-8 bytes weigh 3 each

  p.time.enabled = 0;
  const auto off = Run([&](CommandClient& c) { c.SetOsdConfig(p); });
  ASSERT_EQ(off.size(), 1u);
  // The search includes the token because empty contents also occur in the text entries; only the
  // time entry may satisfy it.
  EXPECT_NE(off[0].content.find("\"content\":\t\"\",\n\t\t\t\"token\":\t\"TimeOSD\""), std::string::npos);
}

TEST_F(Documents, SoundClipGoesOutIn89Pieces) {
  // 88 full pieces of 960 raw bytes make 84480 and leave 332. In Base64, 960 bytes become 1280
  // characters and 332 become 444, which gives the 89 pieces and the two sizes checked below.
  const std::vector<std::uint8_t> clip = LoadResource("WAVE", 347);
  ASSERT_EQ(clip.size(), 84812u);
  SendSoundClip(Endpoint().c_str());
  const auto got = server_.Received();
  ASSERT_EQ(got.size(), 89u);
  QByteArray joined;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].cmdCode, 20918);
    EXPECT_EQ(got[i].content.size(), i + 1 < got.size() ? 1280u : 444u);
    EXPECT_EQ(got[i].cmdLength, got[i].content.size());
    // Each piece is decoded by itself and appended in order of arrival, so the final comparison
    // also catches a lost, repeated or swapped piece.
    joined += QByteArray::fromBase64(QByteArray::fromStdString(got[i].content));
  }
  EXPECT_EQ(joined, QByteArray(reinterpret_cast<const char*>(clip.data()), static_cast<qsizetype>(clip.size())));
}

TEST_F(Documents, LogLines) {
  // The client is made here instead of through Run() because the log belongs to it and must be
  // read while it is alive.
  CommandClient client(Endpoint().c_str());
  cJSON* doc = cJSON_CreateObject();
  char address[32];
  // The address is turned into text before the send. The test never deletes doc, and nothing here
  // touches the pointer once it has been handed over.
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(doc));
  client.SendCmmdPacket(501, doc);
  client.SendCmmdPacket(20918, "abc", 3);
  const std::wstring& log = client.Log().Text();
  // Narrowing unit by unit is enough because the lines looked for are ASCII.
  const std::string narrow(log.begin(), log.end());
  EXPECT_NE(narrow.find("SendCmmdPacket begin:501 ,cmdJson:" + std::string(address) + "\n"), std::string::npos);
  EXPECT_NE(narrow.find("SendCmmdPacket sResultHead.cmd_code 501 \n JSON:{\n}\n"), std::string::npos);
  EXPECT_NE(narrow.find("SendCmmdPacket begin:20918 ,cmmdStr:0x"), std::string::npos);
}

TEST(TimeDocument, KeysAndStandardOffset) {
  struct Zone {
    const char* tz;
    const char* offset;
  };
  // POSIX zone strings count west of Greenwich as positive, so CST-8 is eight hours east: 8 * 3600
  // = 28800. Only whole hours are expected, cut toward zero: 5:30 gives 18000 and not 19800, and
  // 3:30 west gives -10800.
  const Zone zones[] = {{"CST-8", "28800"},
                        {"IST-5:30", "18000"},
                        {"EST5EDT,M3.2.0,M11.1.0", "-18000"},  // standard bias, even in summer
                        {"NST3:30NDT,M3.2.0,M11.1.0", "-10800"},
                        {"UTC0", "0"}};
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards saved serves only to
  // tell whether TZ was set at all.
  const std::string savedTz = saved ? saved : "";
  for (const Zone& z : zones) {
    setenv("TZ", z.tz, 1);
    // localtime_r is not required to notice a changed TZ by itself.
    tzset();
    // Declared outside the retry loop so that the last document outlives it; reset frees the one
    // from an earlier attempt.
    JsonPtr owned;
    std::tm before{}, after{};
    for (int attempt = 0; attempt < 3; ++attempt) {  // retry across a minute boundary
      const std::time_t t0 = std::time(nullptr);
      localtime_r(&t0, &before);
      owned.reset(MakeTimeDoc());
      const std::time_t t1 = std::time(nullptr);
      localtime_r(&t1, &after);
      // With the same minute before and after, the document was made within it. At 10:59:59 the
      // clock may step to 11:00 during the call; then 59 and 0 differ and the attempt is repeated.
      if (before.tm_min == after.tm_min) break;
    }
    const cJSON* doc = owned.get();
    std::vector<std::string> keys;
    // Walks the list itself, since lookup by name would not reveal the order of the keys or an
    // extra one.
    for (cJSON* item = doc->child; item; item = item->next) {
      keys.push_back(item->string);
      EXPECT_TRUE(cJSON_IsString(item)) << item->string;
    }
    // The second is required as a key but its value is not compared, as it may change between the
    // two clock readings.
    EXPECT_EQ(keys, (std::vector<std::string>{"year", "month", "day", "hour", "minute", "second", "tz_offset"}));
    auto value = [&](const char* key) { return std::string(cJSON_GetObjectItem(doc, key)->valuestring); };
    EXPECT_EQ(value("tz_offset"), z.offset) << z.tz;
    EXPECT_EQ(value("year"), std::to_string(before.tm_year + 1900));
    EXPECT_EQ(value("month"), std::to_string(before.tm_mon + 1));
    EXPECT_EQ(value("day"), std::to_string(before.tm_mday));
    // The hour is local time including daylight saving, while tz_offset stays at the standard
    // bias, so in summer the two do not match each other.
    EXPECT_EQ(value("hour"), std::to_string(before.tm_hour)) << z.tz;
    EXPECT_EQ(value("minute"), std::to_string(before.tm_min));
  }
  // A TZ that was unset is removed again rather than set empty, because an empty TZ means UTC and
  // not the system's zone.
  if (saved) setenv("TZ", savedTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// Standard bias from the zone data, whatever the season: Dublin writes its winter
// time as negative daylight saving, the southern hemisphere has summer in January.
TEST(TimeDocument, StandardOffsetOfNamedZones) {
  struct Zone {
    const char* tz;
    const char* offset;
  };
  // Whole hours again: Kathmandu at 5:45 gives 18000 and St. John's at 3:30 west gives -10800.
  const Zone zones[] = {{"Europe/Dublin", "0"},     {"Europe/London", "0"},         {"Australia/Sydney", "36000"},
                        {"Asia/Shanghai", "28800"}, {"America/New_York", "-18000"}, {"America/St_Johns", "-10800"},
                        {"Asia/Kathmandu", "18000"}};
  const char* saved = std::getenv("TZ");
  const std::string savedTz = saved ? saved : "";
  for (const Zone& z : zones) {
    setenv("TZ", z.tz, 1);
    tzset();
    const JsonPtr doc(MakeTimeDoc());
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "tz_offset")->valuestring, z.offset) << z.tz;
  }
  if (saved) setenv("TZ", savedTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(TimeDocument, ParallelDocumentsAgree) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, and each thread writes only its own element,
  // so no lock is needed.
  std::vector<std::string> offsets(4);
  for (std::size_t i = 0; i < offsets.size(); ++i)
    threads.emplace_back([&offsets, i] {
      for (int n = 0; n < 200; ++n) {
        const JsonPtr doc(MakeTimeDoc());
        offsets[i] = cJSON_GetObjectItem(doc.get(), "tz_offset")->valuestring;
      }
    });
  // Joining first makes the results complete before they are compared; each element then holds the
  // offset of its thread's last document.
  for (auto& t : threads) t.join();
  for (const auto& o : offsets) EXPECT_EQ(o, offsets[0]);
}

TEST(Endpoint, FromAddress) {
  char buffer[256];
  // Filled with a non-zero byte so that the terminator and the zero in the last byte must come
  // from the call.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(GetDeviceEndpointForIp("192.168.1.20", buffer), 0);
  EXPECT_STREQ(buffer, "http://192.168.1.20:80/Service");
  EXPECT_EQ(buffer[255], '\0');
  EXPECT_EQ(GetDeviceEndpointForIp("1.2.3.4", nullptr), -1);
  // An overlong address is not an error: 300 characters are cut to 63 and the port and path still
  // follow.
  EXPECT_EQ(GetDeviceEndpointForIp(std::string(300, '9'), buffer), 0);
  EXPECT_EQ(std::string(buffer), "http://" + std::string(63, '9') + ":80/Service");
}

TEST(CommandClientBasics, EndpointMember) {
  CommandClient none;
  // Without an endpoint all 256 bytes are zero, not just the first.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(none.Endpoint()[i], '\0');
  const std::string longer(400, 'h');
  CommandClient cut(longer.c_str());
  // 255 characters plus the terminator fill the 256-byte member.
  EXPECT_EQ(std::strlen(cut.Endpoint()), 255u);
}
