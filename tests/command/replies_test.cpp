#include "command/replies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
int Len(const char* s) { return static_cast<int>(std::strlen(s)); }
}  // namespace

TEST(SdCardReply, Table) {
  struct Case {
    const char* reply;
    ReplyStatus status;
    bool figures;
    const char* text;
  };
  const Case cases[] = {
      {R"({"result":"ok","total":"2097152","available":"1048576"})", ReplyStatus::Success, true, "1.0/2.0 GB"},
      {R"({"Result":"ok","TOTAL":"2097152","Available":"1048576"})", ReplyStatus::Success, true, "1.0/2.0 GB"},
      {R"({"result":"OK","total":"2097152","available":"1048576"})", ReplyStatus::Failure, false, "0.0/0.0 GB"},
      {R"({"total":"2097152","available":"1048576"})", ReplyStatus::Failure, false, "0.0/0.0 GB"},
      {R"({"result":1,"total":"2097152","available":"1048576"})", ReplyStatus::Failure, false, "0.0/0.0 GB"},
      {R"({"result":"ok","total":"2097152"})", ReplyStatus::Success, false, "0.0/0.0 GB"},
      {R"({"result":"ok","total":"31457280kB","available":"junk"})", ReplyStatus::Success, true, "unreadable/30.0 GB"},
      // Figures that are no capacity are not shown as one.
      {R"({"result":"ok","total":"99999999999999999999999","available":"-5"})", ReplyStatus::Success, true,
       "unreadable/unreadable GB"},
      {R"({"result":"ok","total":"lots","available":"0"})", ReplyStatus::Success, true, "0.0/unreadable GB"},
      {R"({"result":"ok","total":"inf","available":"nan"})", ReplyStatus::Success, true, "unreadable/unreadable GB"},
      {R"({"result":"ok","total":-2097152,"available":1e300})", ReplyStatus::Success, true, "unreadable/unreadable GB"},
      {R"({"result":"ok","total":"","available":".5"})", ReplyStatus::Success, true, "0.0/unreadable GB"},
      {R"({"result":"ok","total":" 1572864.5","available":"524288"})", ReplyStatus::Success, true, "0.5/1.5 GB"},
      {R"({"result":"ok","total":2097152,"available":1048576.5})", ReplyStatus::Success, true, "1.0/2.0 GB"},
      {"not json", ReplyStatus::Failure, false, "0.0/0.0 GB"},
  };
  for (const Case& c : cases) {
    const SdCardReply r = ReadSdCardReply(c.reply, Len(c.reply));
    EXPECT_EQ(r.status, c.status) << c.reply;
    EXPECT_EQ(r.hasFigures, c.figures) << c.reply;
    EXPECT_EQ(r.Text(), c.text) << c.reply;
  }
  const char* half = R"({"result":"ok","total":"2097152","available":"lots"})";
  EXPECT_EQ(ReadSdCardReply(half, Len(half)).Text("无法读取"), "无法读取/2.0 GB");
}

TEST(Replies, LengthZeroOrNoBufferIsNeverParsed) {
  const char* ok = R"({"result":"ok","total":"2097152","available":"1048576"})";
  EXPECT_EQ(ReadSdCardReply(ok, 0).status, ReplyStatus::Absent);
  EXPECT_EQ(ReadSdCardReply(ok, -5).status, ReplyStatus::Absent);
  EXPECT_EQ(ReadSdCardReply(nullptr, 10).status, ReplyStatus::Absent);
  EXPECT_EQ(ReadWifiReply(ok, 0).status, ReplyStatus::Absent);
}

TEST(Replies, LengthIsBoundedByTheText) {
  // A head length beyond the text, and a length that cuts the document short.
  const char* ok = R"({"result":"ok","ap_list":[]})";
  EXPECT_EQ(ReadWifiReply(ok, 1000).status, ReplyStatus::Success);
  // The first ten bytes are {"result": and stop before the value, so the cut document no longer
  // parses.
  EXPECT_EQ(ReadWifiReply(ok, 10).status, ReplyStatus::Failure);
}

TEST(WifiReply, Table) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* reply;
    ReplyStatus status;
    Rows rows;
  };
  // An entry needs both ssid and signal to become a row; incomplete entries and list items that
  // are not objects are skipped without failing the reply. A missing ap_list is a Failure, while
  // an empty one is a Success with no rows. A numeric signal comes back as text, -70 as "-70".
  const Case cases[] = {
      {R"({"result":"ok","ap_list":[{"ssid":"lab","signal":"-40"},{"ssid":"b","signal":"80%"}]})",
       ReplyStatus::Success,
       {{"lab", "-40"}, {"b", "80%"}}},
      {R"({"result":"ok","ap_list":[]})", ReplyStatus::Success, {}},
      {R"({"result":"ok","ap_list":[{"ssid":"lonely"},{"signal":"1"},{"SSID":"Up","Signal":"2"}]})",
       ReplyStatus::Success,
       {{"Up", "2"}}},
      {R"({"result":"ok"})", ReplyStatus::Failure, {}},
      {R"({"result":"no","ap_list":[{"ssid":"x","signal":"1"}]})", ReplyStatus::Failure, {}},
      {"{\"result\":\"ok\",\"ap_list\":[{\"ssid\":\"\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4\",\"signal\":\"-61\"}]}",
       ReplyStatus::Success,
       {{"\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4", "-61"}}},
      {R"({"result":"ok","ap_list":[{"ssid":"n","signal":-70}, 5, "s"]})", ReplyStatus::Success, {{"n", "-70"}}},
  };
  for (const Case& c : cases) {
    const WifiReply r = ReadWifiReply(c.reply, Len(c.reply));
    EXPECT_EQ(r.status, c.status) << c.reply;
    EXPECT_EQ(r.networks, c.rows) << c.reply;
  }
}
