// The simulated device's command side: answers from its settings, records what it
// receives, serves several exchanges at once.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "command/command_client.h"
#include "command/exchange.h"
#include "command/owners.h"
#include "command/replies.h"
#include "sim/command_server.h"

namespace {
// Called after Start(): the devices are built with port 0, so the port to put in the URL is known
// only once the socket is bound.
std::string EndpointOf(const CommandServer& s) {
  return "http://" + s.Address() + ":" + std::to_string(s.Port()) + "/Service";
}
}  // namespace

TEST(SimCommand, AnswersSdCardAndWifiFromItsSettings) {
  SimDeviceSettings settings;
  // In KB: 31457280 / 1048576 = 30.0 and 10485760 / 1048576 = 10.0, the two figures expected
  // below.
  settings.sdTotalKb = "31457280";
  settings.sdAvailableKb = "10485760";
  // The second name holds &, < and >, which must survive being escaped into the XML answer and
  // decoded again.
  settings.wifi = {{"\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4-5G", "-52"}, {"lab & <test>", "80%"}};
  CommandServer device("127.77.4.1", 0, settings);
  ASSERT_EQ(device.Start(), 0);
  CommandClient client(EndpointOf(device).c_str());

  std::unique_ptr<char[]> reply;
  int length = 0;
  client.GetSdCardInfo(&reply, &length);
  EXPECT_EQ(ReadSdCardReply(reply.get(), length).Text(), "10.0/30.0 GB");

  client.GetWifiList(&reply, &length);
  const WifiReply wifi = ReadWifiReply(reply.get(), length);
  EXPECT_EQ(wifi.status, ReplyStatus::Success);
  EXPECT_EQ(wifi.networks, settings.wifi);  // the Chinese SSID arrives intact

  client.RebootDevice();
  const auto got = device.Received();
  ASSERT_EQ(got.size(), 3u);
  // Requests are kept in order of arrival, so index 2 is the reboot, after the SD card and Wi-Fi
  // queries.
  EXPECT_EQ(got[2].cmdCode, 501);
}

TEST(SimCommand, RecordsToAJsonLinesFile) {
  const std::string path = ::testing::TempDir() + "sim_command_record.jsonl";
  std::remove(path.c_str());
  CommandServer device("127.77.4.2", 0);
  device.SetRecordFile(path);
  ASSERT_EQ(device.Start(), 0);
  {
    CommandClient client(EndpointOf(device).c_str());
    // The text is 8 bytes, five ASCII and three for the Chinese character; 9 also counts the
    // terminating zero. The record keeps 9 as the length, while the decoded content is the 8 bytes
    // alone.
    client.SendCmmdPacket(20918, "a&b\tc\xe4\xb8\xad", 9);
    client.PtzControl(1);
  }
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  const JsonPtr owned(cJSON_Parse(lines[0].c_str()));
  const cJSON* first = owned.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(cJSON_GetObjectItem(first, "code")->valueint, 20918);
  // 4278190499 is above the largest int, so valueint could not hold it; valuedouble holds it
  // exactly.
  EXPECT_EQ(cJSON_GetObjectItem(first, "sync")->valuedouble, 4278190499.0);
  EXPECT_EQ(cJSON_GetObjectItem(first, "length")->valueint, 9);
  EXPECT_EQ(QByteArray::fromBase64(cJSON_GetObjectItem(first, "content_b64")->valuestring).toStdString(),
            "a&b\tc\xe4\xb8\xad");
  std::remove(path.c_str());
}

TEST(SimCommand, AStalledExchangeDoesNotBlockOthers) {
  const ExchangeSettings saved = CurrentExchangeSettings();
  // The limits interlock: the device delays 30 s, the stalled client gives up after 3 s, and the
  // second exchange must finish within 2 s. A server that handled one exchange at a time would
  // hold the second until the first gave up and so miss the 2 s.
  CurrentExchangeSettings().receiveTimeoutSeconds = 3;
  CommandServer device("127.77.4.3", 0);
  device.SetMisbehaviour(Misbehaviour::Late);
  device.SetLateDelay(std::chrono::seconds(30));
  ASSERT_EQ(device.Start(), 0);
  const std::string endpoint = EndpointOf(device);
  auto stalled = std::async(std::launch::async, [&] {
    CommandClient client(endpoint.c_str());
    client.RebootDevice();
  });
  // Wait (bounded) until the stalled exchange has arrived, then answer normally.
  for (int i = 0; i < 200 && device.Received().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Switched only after the stalled request has arrived; earlier, the first exchange might be
  // answered normally and nothing would stall.
  device.SetMisbehaviour(Misbehaviour::None);
  const auto start = std::chrono::steady_clock::now();
  CommandClient client(endpoint.c_str());
  std::unique_ptr<char[]> reply;
  int length = 0;
  client.GetSdCardInfo(&reply, &length);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_GT(length, 0);
  // Joined before the settings are restored, because the stalled client uses the same shared
  // settings and the lambda refers to locals of this test.
  stalled.get();
  device.Stop();
  CurrentExchangeSettings() = saved;
}

TEST(SimCommand, MisbehaviourNames) {
  for (const char* name : {"none", "refuse", "garbage", "late", "close", "fault", "omit-head", "omit-text"}) {
    Misbehaviour m;
    ASSERT_TRUE(ParseMisbehaviour(name, &m)) << name;
    EXPECT_STREQ(MisbehaviourName(m), name);
  }
  Misbehaviour m;
  EXPECT_FALSE(ParseMisbehaviour("sometimes", &m));
}

TEST(SimCommand, BindFailureIsReported) {
  CommandServer first("127.77.4.4", 0);
  ASSERT_EQ(first.Start(), 0);
  // Takes the port the first server was given while that server still holds it, so the bind must
  // fail.
  CommandServer second("127.77.4.4", first.Port());
  EXPECT_EQ(second.Start(), -1);
}
