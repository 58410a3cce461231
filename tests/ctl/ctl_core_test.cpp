// The command line tool's own logic: targets, option mapping, outcomes, reports, jobs.
#include <gtest/gtest.h>

#include <cmath>

#include <atomic>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstring>
#include <thread>

#include "command/owners.h"
#include "ctl/ledger_command.h"
#include "ctl/outcome.h"
#include "ctl/params.h"
#include "ctl/report.h"
#include "ctl/targets.h"

namespace {

TEST(CtlTargets, ParsesAddressesAndMacKeysOnly) {
  const struct {
    const char* text;
    bool ok;
    TargetSpec::Kind kind;
    const char* canonical;
  } cases[] = {
      {"192.168.1.20", true, TargetSpec::Kind::Ip, "192.168.1.20"},
      {"00:1A:2B:0c:0d:FF", true, TargetSpec::Kind::Mac, "00:1a:2b:0c:0d:ff"},
      {"00-1a-2b-0c-0d-ff", true, TargetSpec::Kind::Mac, "00:1a:2b:0c:0d:ff"},
      {"192.168.1", false, {}, ""},
      {"192.168.1.256", false, {}, ""},
      {"0x7f.1", false, {}, ""},
      {"127.0.0.1@evil", false, {}, ""},
      {"1.2.3.4/Service?", false, {}, ""},
      {"1.2.3.4:8080", false, {}, ""},
      {"00:1a:2b:0c:0d", false, {}, ""},
      {"00:1a:2b:0c:0d:fg", false, {}, ""},
      {"00:1a:2b:0c:0d:ff:", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(t->kind, c.kind) << c.text;
    EXPECT_EQ(t->canonical, c.canonical) << c.text;
    EXPECT_EQ(t->given, c.text);
  }
  EXPECT_EQ(DeviceEndpoint("10.0.0.7"), "http://10.0.0.7:80/Service");
}

// The results follow the order of the specs, and --all then adds the seen devices not yet covered.
// A MAC and an address that lead to the same seen device count as one.
TEST(CtlTargets, ResolvesInGivenOrderThenAllWithoutDuplicates) {
  const std::vector<SeenDevice> seen = {
      {"02:00:00:00:00:01", "10.0.0.1", "V1"},
      {"02:00:00:00:00:02", "10.0.0.2", "V2"},
      {"02:00:00:00:00:03", "10.0.0.3", "V3"},
  };
  const std::vector<TargetSpec> specs = {*ParseTarget("02:00:00:00:00:03"), *ParseTarget("10.0.0.1"),
                                         *ParseTarget("10.0.0.3"), *ParseTarget("02:00:00:00:00:09"),
                                         *ParseTarget("02:00:00:00:00:01")};
  const auto r = ResolveTargets(specs, true, seen);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].given, "02:00:00:00:00:03");
  EXPECT_EQ(r[0].ip, "10.0.0.3");
  EXPECT_EQ(r[0].firmware, "V3");  // for the ledger's firmware before
  EXPECT_EQ(r[1].given, "10.0.0.1");
  EXPECT_EQ(r[1].mac, "02:00:00:00:00:01");  // known from the run
  EXPECT_EQ(r[1].firmware, "V1");
  // An unknown key keeps its place in the order with an error and no address, so it shows up as a
  // failure rather than vanishing.
  EXPECT_EQ(r[2].given, "02:00:00:00:00:09");
  EXPECT_EQ(r[2].error, "not found by discovery");
  EXPECT_TRUE(r[2].ip.empty());
  EXPECT_EQ(r[3].mac, "02:00:00:00:00:02");  // --all adds the one not named
  EXPECT_EQ(r[3].ip, "10.0.0.2");
}

TEST(CtlTargets, UntrustedOrSharedAddressesAreNotSentTo) {
  const std::vector<SeenDevice> seen = {
      {"02:00:00:00:00:01", "10.0.0.9", ""},
      {"02:00:00:00:00:02", "10.0.0.9", ""},
      {"02:00:00:00:00:03", "10.0.0.3/x", ""},
  };
  const auto r = ResolveTargets({*ParseTarget("10.0.0.9")}, true, seen);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].ip, "10.0.0.9");  // named by address: the operator's choice
  EXPECT_TRUE(r[0].mac.empty());   // but which device that is, is unknown
  EXPECT_TRUE(r[0].error.empty());
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(r[i].ip.empty()) << i;
    EXPECT_FALSE(r[i].error.empty()) << i;
  }
  EXPECT_NE(r[1].error.find("more than one device"), std::string::npos);
  EXPECT_NE(r[3].error.find("no valid IPv4"), std::string::npos);
}

// A device elsewhere that claims this PC's loopback address, or an address no device
// can have, is named and never sent to, by MAC key or with --all; a reply from this PC
// (a simulator) keeps its loopback address. Such a claim names no target typed as it.
TEST(CtlTargets, AddressesNoDeviceCanHaveAreRefusedByName) {
  const std::vector<SeenDevice> seen = {
      {"02:00:00:00:00:01", "127.0.0.1", "", false}, {"02:00:00:00:00:02", "0.0.0.0", "", false},
      {"02:00:00:00:00:03", "224.0.0.1", "", false}, {"02:00:00:00:00:04", "255.255.255.255", "", false},
      {"02:00:00:00:00:05", "240.0.0.9", "", false}, {"02:00:00:00:00:06", "127.0.0.6", "", true},
      {"02:00:00:00:00:07", "10.0.0.7", "", false},
  };
  const auto r = ResolveTargets({*ParseTarget("127.0.0.1")}, true, seen);
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0].ip, "127.0.0.1");  // typed: the operator's choice
  EXPECT_TRUE(r[0].mac.empty());    // not the device that claims it from elsewhere
  const char* errors[] = {
      "device reports a loopback address (127.0.0.1); nothing is sent there",
      "device reports an unspecified address (0.0.0.0); nothing is sent there",
      "device reports a multicast address (224.0.0.1); nothing is sent there",
      "device reports a broadcast address (255.255.255.255); nothing is sent there",
      "device reports a reserved address (240.0.0.9); nothing is sent there",
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r[i + 1].error, errors[i]);
    EXPECT_TRUE(r[i + 1].ip.empty());
  }
  EXPECT_EQ(r[6].ip, "127.0.0.6");
  EXPECT_EQ(r[7].ip, "10.0.0.7");
}

// Frame rates are kept in hundredths, so 2500 means 25 frames a second. Resolutions are the
// numbers from the choice tables: 6 is 720p for the main stream, as the help text in
// ChoiceHelpNamesWhatIsTaken shows.
TEST(CtlParams, EncodeDefaultsAreTheDialogsDefaults) {
  StreamEncodeParams p;
  std::string error;
  ASSERT_TRUE(ToStreamEncodeParams(EncodeOptions{}, &p, &error)) << error;
  EXPECT_EQ(p.channel, 0);
  EXPECT_EQ(p.mainResolution, 6);
  EXPECT_EQ(p.mainFrameRate, 2500);
  EXPECT_EQ(p.mainBitrateType, 0);
  EXPECT_EQ(p.mainBitrate, 2048);
  EXPECT_EQ(p.mainQuality, 0);
  EXPECT_EQ(p.mainCodec, 0);
  EXPECT_EQ(p.subResolution, 0);
  EXPECT_EQ(p.subFrameRate, 2500);
  EXPECT_EQ(p.subBitrateType, 0);
  EXPECT_EQ(p.subBitrate, 256);
  EXPECT_EQ(p.subQuality, 0);
  EXPECT_EQ(p.subCodec, 0);
}

// A resolution can be given as a word, in capitals too, or as its number. The channel counts from
// 1 for the user and from 0 in the parameters, so 2 becomes 1. Frame rates are multiplied by 100:
// "24" becomes 2400.
TEST(CtlParams, EncodeChoicesMapAndBadOnesAreRefused) {
  EncodeOptions o;
  o.channel = 2;
  o.mainResolution = "1080P";
  o.mainFps = "1";
  o.mainBitrateType = "vbr";
  o.mainQuality = "lowest";
  o.mainCodec = "h265";
  o.subResolution = "11";
  o.subFps = "24";
  StreamEncodeParams p;
  std::string error;
  ASSERT_TRUE(ToStreamEncodeParams(o, &p, &error)) << error;
  EXPECT_EQ(p.channel, 1);
  EXPECT_EQ(p.mainResolution, 7);
  EXPECT_EQ(p.mainFrameRate, 100);
  EXPECT_EQ(p.mainBitrateType, 1);
  EXPECT_EQ(p.mainQuality, 5);
  EXPECT_EQ(p.mainCodec, 1);
  EXPECT_EQ(p.subResolution, 11);
  EXPECT_EQ(p.subFrameRate, 2400);

  // Each entry spoils one option of a valid set, and the message must name that option. 2500 is
  // refused as a rate because the user gives frames a second, not the stored hundredths;
  // 2147483648 is one more than a signed 32-bit number holds. A bitrate must be a number
  // throughout, so "512kbps" and an empty text fail.
  const struct {
    void (*change)(EncodeOptions&);
    const char* mention;
  } bad[] = {
      {[](EncodeOptions& e) { e.mainResolution = "cif"; }, "--main-resolution"},  // a sub-stream choice
      {[](EncodeOptions& e) { e.mainResolution = "16"; }, "--main-resolution"},
      {[](EncodeOptions& e) { e.mainFps = "2500"; }, "--main-fps"},
      {[](EncodeOptions& e) { e.subFps = "0"; }, "--sub-fps"},
      {[](EncodeOptions& e) { e.mainBitrateType = "abr"; }, "--main-bitrate-type"},
      {[](EncodeOptions& e) { e.mainBitrate = "-1"; }, "--main-bitrate"},
      {[](EncodeOptions& e) { e.mainBitrate = "-5"; }, "--main-bitrate"},
      {[](EncodeOptions& e) { e.mainBitrate = "512kbps"; }, "--main-bitrate"},
      {[](EncodeOptions& e) { e.mainBitrate = ""; }, "--main-bitrate"},
      {[](EncodeOptions& e) { e.subBitrate = "2147483648"; }, "--sub-bitrate"},
      {[](EncodeOptions& e) { e.channel = 0; }, "--channel"},
  };
  for (const auto& b : bad) {
    EncodeOptions e;
    b.change(e);
    // `error` is reused; without clearing it, a message from the round before could pass for this
    // one.
    error.clear();
    EXPECT_FALSE(ToStreamEncodeParams(e, &p, &error)) << b.mention;
    EXPECT_NE(error.find(b.mention), std::string::npos) << error;
  }
}

// The help texts name the choices and exactly the numbers that are taken for them.
TEST(CtlParams, ChoiceHelpNamesWhatIsTaken) {
  // Numbers follow the order of the words, so 720p is 6 and 960p is 3. A run without gaps is
  // shortened to "0 to 5", and `false` leaves the numbers out.
  EXPECT_EQ(ChoiceHelp(MainResolutionChoices(), true),
            "720p, 960p, 1080p, qxga or uwxga, or its number: 6, 3, 7, 9 or 12");
  EXPECT_EQ(ChoiceHelp(QualityChoices(), true), "highest, high, medium, low, lower or lowest, or 0 to 5");
  EXPECT_EQ(ChoiceHelp(CodecChoices(), false), "h264 or h265");
  for (const auto* choices :
       {&MainResolutionChoices(), &SubResolutionChoices(), &QualityChoices(), &TimeFormatChoices()})
    for (const auto& [word, value] : *choices) {
      EXPECT_NE(ChoiceHelp(*choices, true).find(word), std::string::npos) << word;
      EXPECT_EQ(LookUpChoice(*choices, std::to_string(value), true), value) << word;
    }
}

TEST(CtlParams, OsdDefaultsAreTheDialogsDefaults) {
  OsdParams p;
  std::string error;
  ASSERT_TRUE(ToOsdParams(OsdOptions{}, &p, &error)) << error;
  EXPECT_EQ(p.text[0].enabled, 1);
  EXPECT_EQ(std::u16string(p.text[0].text), u"CH01");
  for (int i = 1; i < 6; ++i) {
    EXPECT_EQ(p.text[i].enabled, 0);
    EXPECT_EQ(p.text[i].text[0], 0);
  }
  for (const auto& e : p.text) {
    EXPECT_EQ(e.x, 0.0f);
    EXPECT_EQ(e.y, 0.0f);
  }
  EXPECT_EQ(p.time.enabled, 1);
  // Positions are fractions of a 704 by 576 picture, so 703 / 704 is its last column. An exact
  // comparison of floats works because the expected value comes from the same division.
  EXPECT_EQ(p.time.x, 703.0f / 704.0f);
  EXPECT_EQ(p.time.y, 0.0f);
}

TEST(CtlParams, OsdTextsPositionsAndLimits) {
  OsdOptions o;
  // Index 2 is --text3: the option names count from 1 and the arrays from 0. The limit is in
  // UTF-16 units, and this text takes 6 of them though it is 18 bytes of UTF-8.
  o.text[2] = "大门口摄像机";
  o.textGiven[2] = true;
  o.position[2] = "center";
  // Lies outside the picture: 1408 / 704 is 2.0 and the negative height stays negative, so
  // positions are passed on without being clamped.
  o.position[3] = "1408,-3.5";
  // `hide` counts from 1, so this turns off the first text, which would be on by default.
  o.hide = {1};
  o.noTime = true;
  OsdParams p;
  std::string error;
  ASSERT_TRUE(ToOsdParams(o, &p, &error)) << error;
  EXPECT_EQ(p.text[0].enabled, 0);
  EXPECT_EQ(p.text[2].enabled, 1);
  EXPECT_EQ(std::u16string(p.text[2].text), u"大门口摄像机");
  EXPECT_EQ(p.text[2].x, 352.0f / 704.0f);
  EXPECT_EQ(p.text[2].y, 287.0f / 576.0f);
  EXPECT_EQ(p.text[3].x, 2.0f);
  EXPECT_EQ(p.text[3].y, -3.5f / 576.0f);
  EXPECT_EQ(p.time.enabled, 0);

  o = OsdOptions{};
  o.text[0] = std::string(21, 'A');
  ASSERT_TRUE(ToOsdParams(o, &p, &error)) << error;
  EXPECT_EQ(p.text[0].text[21], 0);  // 21 units and the terminator fit the 22
  // The 22-letter text leaves no room for the terminator. Bytes that are not UTF-8 are refused
  // rather than replaced, a position must be exactly two numbers or a known word, and 7 is past
  // the six texts. The texts are checked although textGiven is not set here.
  const struct {
    void (*change)(OsdOptions&);
    const char* mention;
  } bad[] = {
      {[](OsdOptions& e) { e.text[0] = std::string(22, 'A'); }, "--text1"},
      {[](OsdOptions& e) { e.text[5] = "\xff\xfe"; }, "--text6"},
      {[](OsdOptions& e) { e.position[1] = "middle"; }, "--pos2"},
      {[](OsdOptions& e) { e.position[1] = "1,"; }, "--pos2"},
      {[](OsdOptions& e) { e.position[1] = "1,2,3"; }, "--pos2"},
      {[](OsdOptions& e) { e.timePosition = "x,y"; }, "--time-pos"},
      {[](OsdOptions& e) { e.hide = {7}; }, "--hide"},
      {[](OsdOptions& e) { e.timeFormat = "hhmmss"; }, "--time-format"},
  };
  for (const auto& b : bad) {
    OsdOptions e;
    b.change(e);
    error.clear();
    EXPECT_FALSE(ToOsdParams(e, &p, &error)) << b.mention;
    EXPECT_NE(error.find(b.mention), std::string::npos) << error;
  }
}

// Builds an answered exchange. The default -1 means the true size of `text`; passing another
// length makes the head disagree with the text, which the cases below use to hide it or cut it
// short.
ExchangeResult Reply(const std::string& text, long long length = -1) {
  ExchangeResult r;
  r.cause = ExchangeCause::Answered;
  r.head.syncCode = 0xFF0001A3;
  r.head.cmdLength = static_cast<std::uint32_t>(length >= 0 ? length : static_cast<long long>(text.size()));
  r.hasText = true;
  r.text = text;
  return r;
}

// An outcome is good when there was a request, each was answered and none returned a result other
// than exactly "ok". The key is matched without regard to case, the value with it. A missing
// result, an empty reply or text that is not JSON counts as good, since the device did answer.
TEST(CtlOutcome, AnsweredAndResultDecideSuccess) {
  ExchangeResult none;  // a failed exchange: nothing read
  // Shows that hasText alone does not make an answer: the cause decides.
  none.hasText = true;
  const struct {
    const char* name;
    // One outcome can cover several requests, judged together. After a refusal the refusing result
    // is the one kept: "busy" in the case below, although "ok" came first.
    std::vector<ExchangeResult> responses;
    bool answered, hasResult, ok;
    const char* result;
  } cases[] = {
      {"no answer", {none}, false, false, false, ""},
      {"answer without text", {Reply("", 0)}, true, false, true, ""},
      {"ok", {Reply("{\"result\":\"ok\"}")}, true, true, true, "ok"},
      {"key in other case", {Reply("{\"Result\":\"ok\"}")}, true, true, true, "ok"},
      {"OK is not ok", {Reply("{\"result\":\"OK\"}")}, true, true, false, "OK"},
      {"refused", {Reply("{\"result\":\"error\"}")}, true, true, false, "error"},
      {"no result key", {Reply("{\"x\":\"1\"}")}, true, false, true, ""},
      {"not JSON", {Reply("garbage")}, true, false, true, ""},
      {"length 0 is no reply", {Reply("{\"result\":\"error\"}", 0)}, true, false, true, ""},
      {"length cuts the text", {Reply("{\"result\":\"ok\"}trailing", 15)}, true, true, true, "ok"},
      {"second of two refused",
       {Reply("{\"result\":\"ok\"}"), Reply("{\"result\":\"busy\"}")},
       true,
       true,
       false,
       "busy"},
      {"second of two unanswered", {Reply("{\"result\":\"ok\"}"), none}, true, true, false, "ok"},
      {"nothing sent", {}, false, false, false, ""},
  };
  for (const auto& c : cases) {
    DeviceOutcome o;
    WordOutcome(ops::Judge({}, c.responses), &o);
    EXPECT_EQ(o.answered, c.answered) << c.name;
    EXPECT_EQ(o.hasResult, c.hasResult) << c.name;
    EXPECT_EQ(o.ok, c.ok) << c.name;
    if (c.hasResult) {
      EXPECT_EQ(o.result, c.result) << c.name;
    }
    if (!c.ok) {
      EXPECT_FALSE(o.detail.empty()) << c.name;
    }
  }
}

// Gives the formatters their hard cases: a comma and quotes need CSV quoting, an escape byte must
// not reach the terminal, and one UID is empty. 90061 seconds are 25 hours, 1 minute and 1 second.
std::vector<DiscoveredDevice> SampleDevices() {
  return {{"00:1a:2b:0c:0d:ff", "10.0.0.2", "V1.2,beta \"x\"", "UID-1\x1b[2J", 90061, 17},
          {"00:1a:2b:0c:0d:01", "10.0.0.3", "固件", "", 0, 1}};
}

// Column widths are measured after control bytes are spelled out: the UID takes 16 characters with
// <U+001B>, and two spaces follow it. Hours run past 24 instead of turning into days, and the last
// column is not padded.
TEST(CtlReport, DiscoveryTable) {
  const std::string t = FormatDiscovery(SampleDevices(), OutputFormat::Table);
  EXPECT_EQ(t,
            "MAC                IP        FIRMWARE       P2P UID           UPTIME    KIND\n"
            "00:1a:2b:0c:0d:ff  10.0.0.2  V1.2,beta \"x\"  UID-1<U+001B>[2J  25:01:01  17\n"
            "00:1a:2b:0c:0d:01  10.0.0.3  固件                             00:00:00  1\n");
}

// Here just the field with a comma and quotes is quoted, its inner quotes doubled. An empty UID
// stays as an empty field so that later columns keep their place, and lines end in CR LF.
TEST(CtlReport, DiscoveryCsvQuotesWhatItMust) {
  const std::string t = FormatDiscovery(SampleDevices(), OutputFormat::Csv);
  EXPECT_EQ(t,
            "mac,ip,firmware,p2p_uid,uptime,kind\r\n"
            "00:1a:2b:0c:0d:ff,10.0.0.2,\"V1.2,beta \"\"x\"\"\",UID-1<U+001B>[2J,25:01:01,17\r\n"
            "00:1a:2b:0c:0d:01,10.0.0.3,固件,,00:00:00,1\r\n");
}

// Device bytes in CSV: no terminal escapes, no formulas, nothing hidden or reordered,
// GBK read as such; numbers stay numbers.
TEST(CtlReport, CsvFieldsCannotActOnTerminalOrSpreadsheet) {
  // A field that starts with =, @, + or - would be taken for a formula by a spreadsheet, so it
  // gets a leading apostrophe, unless it is a plain number such as -40. Control, line separator
  // and direction characters are spelled out: a tab before =1 gives <U+0009>=1, which starts with
  // < and so needs no apostrophe.
  const struct {
    const char* device;
    const char* field;
  } cases[] = {
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"+1+2", "'+1+2"},
      {"-2+3", "'-2+3"},
      {"-40", "-40"},
      {"+3.5", "+3.5"},
      {"\x1b]0;owned\x07", "<U+001B>]0;owned<U+0007>"},
      {"line\r\nbreak", "line<U+000D><U+000A>break"},
      {"\t=1", "<U+0009>=1"},
      {"\u202E=1", "<U+202E>=1"},
      {"\u202EFW\u202D1.0gpj.exe", "<U+202E>FW<U+202D>1.0gpj.exe"},
      {"a\u2028b", "a<U+2028>b"},
      {"\xd6\xd0\xce\xc4", "中文"},
  };
  for (const auto& c : cases) {
    std::vector<DiscoveredDevice> d = {{"00:1a:2b:0c:0d:ff", "10.0.0.2", c.device, "", 0, 1}};
    const std::string line = FormatDiscovery(d, OutputFormat::Csv);
    const std::string body = line.substr(line.find("\r\n") + 2);
    EXPECT_EQ(body, std::string("00:1a:2b:0c:0d:ff,10.0.0.2,") + c.field + ",,00:00:00,1\r\n") << c.device;
  }
}

ExchangeResult Failed(ExchangeCause cause, const std::string& causeText = "") {
  ExchangeResult r;
  r.hasText = true;
  r.cause = cause;
  r.causeText = causeText;
  return r;
}

TEST(CtlOutcome, DetailSaysWhyTheDeviceDidNotAnswer) {
  // For Refused the cause text replaces the standard words; for a fault or an HTTP status it is
  // added after them. With no answers the first failure is told; after some answers their count
  // comes first, as in 1 of 2.
  const struct {
    std::vector<ExchangeResult> responses;
    const char* detail;
  } cases[] = {
      {{Failed(ExchangeCause::Refused)}, "connection refused"},
      {{Failed(ExchangeCause::Refused, "unreachable")}, "unreachable"},
      {{Failed(ExchangeCause::TimedOut)}, "timed out"},
      {{Failed(ExchangeCause::Closed)}, "connection closed"},
      {{Failed(ExchangeCause::SoapFault, "Command refused")}, "SOAP fault: Command refused"},
      {{Failed(ExchangeCause::HttpStatus, "404")}, "HTTP status 404"},
      {{Failed(ExchangeCause::Unreadable)}, "unreadable reply"},
      {{Failed(ExchangeCause::NoAddress)}, "not a device address"},
      {{Failed(ExchangeCause::Failed)}, "exchange failed"},
      // The first failure is the one told, of a sequence or after answers.
      {{Failed(ExchangeCause::TimedOut), Failed(ExchangeCause::Refused)}, "timed out"},
      {{Reply("{\"result\":\"ok\"}"), Failed(ExchangeCause::Closed)}, "answered 1 of 2 requests (connection closed)"},
  };
  for (const auto& c : cases) {
    DeviceOutcome o;
    WordOutcome(ops::Judge({}, c.responses), &o);
    EXPECT_FALSE(o.ok) << c.detail;
    EXPECT_EQ(o.detail, c.detail);
  }
}

TEST(CtlReport, WifiCsvHasTheNetworks) {
  std::vector<DeviceOutcome> o(2);
  o[0].target = o[0].ip = "10.0.0.2";
  o[0].answered = o[0].hasResult = o[0].ok = true;
  o[0].result = "ok";
  // A row is written for each network, with the device's columns repeated; a device without
  // networks keeps one row with both fields empty. Names and signals come from the device, so the
  // signal =1+1 gets the apostrophe as well, and the GBK name is read as text.
  o[0].networks = {{"lab", "-40"}, {"\xd6\xd0\xce\xc4", "=1+1"}};
  o[1].target = o[1].ip = "10.0.0.3";
  o[1].detail = "no answer";
  EXPECT_EQ(FormatOutcomes("wifi", o, OutputFormat::Csv),
            "target,mac,ip,answered,result,status,detail,ssid,signal\r\n"
            "10.0.0.2,,10.0.0.2,yes,ok,ok,,lab,-40\r\n"
            "10.0.0.2,,10.0.0.2,yes,ok,ok,,中文,'=1+1\r\n"
            "10.0.0.3,,10.0.0.3,no,-,FAILED,no answer,,\r\n");
}

TEST(CtlReport, DiscoveryJsonParsesBack) {
  auto devices = SampleDevices();
  devices[1].firmware = "bad \xff byte";
  devices[1].p2pUid = "\xef\xbb\xbfQZVN-123456-ABCDE";
  const std::string t = FormatDiscovery(devices, OutputFormat::Json);
  const JsonPtr owned(cJSON_Parse(t.c_str()));
  const cJSON* doc = owned.get();
  ASSERT_NE(doc, nullptr) << t;
  // The shape of every other command's report.
  EXPECT_STREQ(cJSON_GetObjectItem(doc, "command")->valuestring, "discover");
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(doc, "ok")));
  const cJSON* list = cJSON_GetObjectItem(doc, "devices");
  ASSERT_EQ(cJSON_GetArraySize(list), 2);
  const cJSON* d0 = cJSON_GetArrayItem(list, 0);
  EXPECT_STREQ(cJSON_GetObjectItem(d0, "mac")->valuestring, "00:1a:2b:0c:0d:ff");
  EXPECT_STREQ(cJSON_GetObjectItem(d0, "firmware")->valuestring, "V1.2,beta \"x\"");
  // The JSON keeps the escape byte, so a parser gets the original back, while the table and CSV
  // spell it out.
  EXPECT_STREQ(cJSON_GetObjectItem(d0, "p2pUid")->valuestring, "UID-1\x1b[2J");
  EXPECT_STREQ(cJSON_GetObjectItem(d0, "uptime")->valuestring, "25:01:01");
  EXPECT_EQ(cJSON_GetObjectItem(d0, "uptimeSeconds")->valuedouble, 90061);
  EXPECT_EQ(cJSON_GetObjectItem(d0, "kind")->valuedouble, 17);
  // A byte that is no text is named, not made U+FFFD (two UIDs would print alike); a
  // leading byte-order mark stays, so the UID does not read as another.
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 1), "firmware")->valuestring, "bad <0xFF> byte");
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 1), "p2pUid")->valuestring,
               "\xef\xbb\xbfQZVN-123456-ABCDE");
  EXPECT_NE(FormatDiscovery(devices, OutputFormat::Table).find("<U+FEFF>QZVN-123456-ABCDE"), std::string::npos);
  // No devices give an empty array, not a missing or null member, so a script can loop over it
  // without a special case.
  const JsonPtr none(cJSON_Parse(FormatDiscovery({}, OutputFormat::Json).c_str()));
  ASSERT_NE(none.get(), nullptr);
  EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItem(none.get(), "devices")));
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(none.get(), "devices")), 0);
}

// A figure the device wrote that is no capacity is no number in JSON either.
TEST(CtlReport, UnreadableFiguresAreNull) {
  DeviceOutcome o;
  o.target = "10.0.0.1";
  o.answered = o.ok = true;
  o.detail = "unreadable/2.0 GB";
  // JSON has no NaN, so the number becomes null and `detail` keeps the words.
  o.fields = {ReportField::Number("availableGb", std::nan("")), ReportField::Number("totalGb", 2.0)};
  const JsonPtr doc(cJSON_Parse(FormatOutcomes("sd-card", {o}, OutputFormat::Json).c_str()));
  ASSERT_NE(doc.get(), nullptr);
  const cJSON* d = cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "devices"), 0);
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(d, "availableGb")));
  EXPECT_EQ(cJSON_GetObjectItem(d, "totalGb")->valuedouble, 2.0);
}

TEST(CtlReport, OutcomesInEachFormat) {
  std::vector<DeviceOutcome> o(2);
  o[0].target = "10.0.0.2";
  o[0].ip = "10.0.0.2";
  o[0].answered = true;
  o[0].hasResult = true;
  o[0].result = "ok";
  o[0].ok = true;
  o[1].target = "02:00:00:00:00:09";
  o[1].mac = "02:00:00:00:00:09";
  o[1].detail = "not found by discovery";
  // These extra fields appear in the JSON and not in the table or CSV expected below. The type
  // chosen here is the type in the JSON.
  o[0].fields = {{"version", "V2"}, ReportField::Number("bytes_sent", 307236), ReportField::Boolean("verified", true)};
  EXPECT_EQ(FormatOutcomes("reboot", o, OutputFormat::Table),
            "TARGET             MAC                IP        ANSWERED  RESULT  STATUS  DETAIL\n"
            "10.0.0.2                              10.0.0.2  yes       ok      ok\n"
            "02:00:00:00:00:09  02:00:00:00:00:09            no        -       FAILED  not found by discovery\n");
  EXPECT_EQ(FormatOutcomes("reboot", o, OutputFormat::Csv),
            "target,mac,ip,answered,result,status,detail\r\n"
            "10.0.0.2,,10.0.0.2,yes,ok,ok,\r\n"
            "02:00:00:00:00:09,02:00:00:00:00:09,,no,-,FAILED,not found by discovery\r\n");
  const JsonPtr owned(cJSON_Parse(FormatOutcomes("reboot", o, OutputFormat::Json).c_str()));
  const cJSON* doc = owned.get();
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(cJSON_GetObjectItem(doc, "command")->valuestring, "reboot");
  // One failed device makes the whole report not ok.
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(doc, "ok")));
  const cJSON* devices = cJSON_GetObjectItem(doc, "devices");
  ASSERT_EQ(cJSON_GetArraySize(devices), 2);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(devices, 0), "result")->valuestring, "ok");
  // Numbers as numbers, yes/no as booleans, texts as strings.
  const cJSON* bytes = cJSON_GetObjectItem(cJSON_GetArrayItem(devices, 0), "bytes_sent");
  ASSERT_TRUE(cJSON_IsNumber(bytes));
  EXPECT_EQ(bytes->valuedouble, 307236);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetArrayItem(devices, 0), "verified")));
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(devices, 0), "version")->valuestring, "V2");
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(cJSON_GetArrayItem(devices, 1), "result")));
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(cJSON_GetArrayItem(devices, 1), "answered")));
}

// --since takes a time that exists, and refuses one that the calendar has not (rather
// than reading 2027-02-30 as 2 March).
TEST(CtlLedgerQuery, SinceTakesOnlyTimesThatExist) {
  // `now` is passed in, so relative times can be checked exactly: 30m is 1800000 ms before it.
  const std::int64_t now = 1800000000000;
  struct Case {
    const char* since;
    std::int64_t ms;  // -1: refused
  };
  // A date alone means midnight UTC. 2028 is a leap year and 2027 is not, so 29 February passes
  // for one and fails for the other. Hours end at 23, minutes and seconds at 59, and month and day
  // need two digits. 2028-02-29 lies after `now` and is still taken.
  const Case cases[] = {
      {"2027-02-28", 1803772800000},
      {"2028-02-29", 1835395200000},
      {"2027-02-30", -1},
      {"2027-02-29", -1},
      {"2027-04-31", -1},
      {"2027-13-01", -1},
      {"2027-01-01T24:00", -1},
      {"2027-01-01T23:59:59Z", 1798847999000},
      {"2027-01-01T12:60", -1},
      {"2027-01-01T12:00:60", -1},
      {"30m", now - 1800000},
      {"yesterday", -1},
      {"2027-1-1", -1},
  };
  for (const Case& c : cases) {
    if (c.ms < 0) {
      EXPECT_THROW(ParseSince(c.since, now), std::invalid_argument) << c.since;
    } else {
      EXPECT_EQ(ParseSince(c.since, now), c.ms) << c.since;
    }
  }
}

}  // namespace
