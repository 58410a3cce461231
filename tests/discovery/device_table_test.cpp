// The device table alone, with an injected clock: its bound and its ageing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "discovery/device_table.h"
#include "platform/diagnostics.h"
#include "reply_fixture.h"

namespace {

FixtureDevice Numbered(int i) {
  FixtureDevice d;
  d.mac[5] = static_cast<std::uint8_t>(i);
  return d;
}

std::string KeyOf(int i) {
  char key[24];
  std::snprintf(key, sizeof key, "00:1a:2b:0c:0d:%02x", i);
  return key;
}

class Table : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDiagWriter([this](DiagLevel, std::string_view line) { diagnostics.emplace_back(line); });
  }
  void TearDown() override { SetDiagStream(stdout); }

  std::unique_ptr<DeviceTable> Make(std::size_t maxDevices) {
    DiscoveryConfig c;
    c.maxDevices = maxDevices;
    c.clock = [this] { return now; };
    auto t = std::make_unique<DeviceTable>(
        c,
        [this](DeviceUpdate what, const std::string& key) {
          events.push_back({what, key, table->Find(key).has_value()});
        },
        [this] { return stopped.load(); });
    table = t.get();
    return t;
  }
  void Apply(const FixtureDevice& d) {
    const auto reply = FixtureReply(d);
    table->Apply(reply.data(), reply.size());
  }
  int Size() const {
    int n = 0;
    table->ForEach([&](const std::string&, const DeviceRecord&) { ++n; });
    return n;
  }

  struct Event {
    DeviceUpdate what;
    std::string key;
    bool foundDuringCall;
  };
  std::int64_t now = 1'700'000'000;
  std::atomic<bool> stopped{false};
  DeviceTable* table = nullptr;
  std::vector<Event> events;
  std::vector<std::string> diagnostics;
};

// A flood of new MACs stops at the bound with one diagnostic line; known devices are
// still refreshed; once devices age out new ones are taken, and a table that fills
// again says so again.
TEST_F(Table, BoundRefusesNewDevicesUntilSomeAgeOut) {
  const auto t = Make(3);
  for (int i = 0; i < 10; ++i) Apply(Numbered(i));
  EXPECT_EQ(Size(), 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].key, KeyOf(2));
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0], "device table full at 3 devices; new devices are ignored until some age out\n");

  now += 10;
  FixtureDevice first = Numbered(0);
  first.firmware = "V2";
  Apply(first);  // known: refreshed and notified while full
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].what, DeviceUpdate::Changed);

  now += 10;  // devices 1 and 2 are 20 s silent, device 0 only 10 s
  table->Age();
  EXPECT_EQ(Size(), 1);
  for (int i = 3; i < 10; ++i) Apply(Numbered(i));
  EXPECT_EQ(Size(), 3);
  EXPECT_TRUE(table->Find(KeyOf(3)) && table->Find(KeyOf(4)) && !table->Find(KeyOf(5)));
  EXPECT_EQ(diagnostics.size(), 2u);
}

TEST_F(Table, AgesOutAtTheLimitAndIsFoundUntilRemovedReturns) {
  const auto t = Make(8);
  Apply(Numbered(1));
  now += 19;
  table->Age();
  EXPECT_TRUE(table->Find(KeyOf(1)));
  now += 1;
  table->Age();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].what, DeviceUpdate::Removed);
  EXPECT_TRUE(events[1].foundDuringCall);
  EXPECT_FALSE(table->Find(KeyOf(1)));
}

// Once the owner stops, the table neither changes nor tells of changes.
TEST_F(Table, StoppedTableNeitherChangesNorNotifies) {
  const auto t = Make(8);
  Apply(Numbered(1));
  stopped = true;
  Apply(Numbered(2));
  now += 60;
  table->Age();
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(table->Find(KeyOf(1)));
  EXPECT_FALSE(table->Find(KeyOf(2)));
}

}  // namespace
