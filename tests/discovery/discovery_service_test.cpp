// The device table with both workers on loopback sockets, fake device replies and an
// injected clock.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>

#include "discovery/device_discovery.h"
#include "loopback_helpers.h"
#include "reply_fixture.h"

namespace {

const std::string kKey = "00:1a:2b:0c:0d:ff";

class DiscoveryService : public ::testing::Test {
 protected:
  std::unique_ptr<DeviceDiscovery> Make(std::chrono::milliseconds cycle = std::chrono::milliseconds(20),
                                        bool probes = true) {
    DiscoveryConfig c;
    c.probeTargets.clear();
    if (probes) c.probeTargets.push_back({"127.0.0.1", devices.Port()});
    listenPort = FreeUdpPort();
    c.listenPort = listenPort;
    c.cyclePeriod = cycle;
    c.clock = [this] { return now.load(); };
    auto d = std::make_unique<DeviceDiscovery>(c);
    sink.Attach(d.get());
    d->SetOwner(&sink);
    return d;
  }
  static std::vector<std::uint8_t> Reply(const FixtureDevice& d) { return FixtureReply(d); }
  static FixtureDevice Numbered(int i) {
    FixtureDevice d;
    d.mac[4] = static_cast<std::uint8_t>(i >> 8);
    d.mac[5] = static_cast<std::uint8_t>(i);
    d.ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    return d;
  }
  static int TableSize(const DeviceDiscovery& d) {
    int n = 0;
    d.ForEachDevice([&](const std::string&, const DeviceRecord&) { ++n; });
    return n;
  }

  FakeDevices devices;
  RecordingSink sink;
  std::atomic<std::int64_t> now{1'700'000'000};
  std::uint16_t listenPort = 0;
};

TEST_F(DiscoveryService, AddsThenNotifiesOnlyChangesOfComparedFields) {
  FixtureDevice dev;
  devices.SetReplies({Reply(dev)});
  auto d = Make();
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, 1, kKey));
  EXPECT_TRUE(sink.Events().front().foundDuringCall);
  ASSERT_TRUE(d->FindDevice(kKey));
  EXPECT_EQ("10.0.0.9", d->FindDevice(kKey)->IpAddress());

  // Kind 1: mask, serial, P2P type and uptime are not compared.
  dev.mask = "255.0.0.0", dev.serial = "other", dev.p2pType = 0, dev.uptime = 5;
  devices.SetReplies({Reply(dev)});
  ASSERT_TRUE(devices.WaitProbes(4));
  EXPECT_EQ(0, sink.Count(DeviceUpdate::Changed));
  EXPECT_EQ("other", d->FindDevice(kKey)->SerialNumber());  // but the record follows

  dev.firmware = "V2.0.0";
  devices.SetReplies({Reply(dev)});
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Changed, 1, kKey));
  EXPECT_EQ("V2.0.0", d->FindDevice(kKey)->FirmwareVersion());
  ASSERT_TRUE(devices.WaitProbes(4));
  EXPECT_EQ(1, sink.Count(DeviceUpdate::Changed));
  EXPECT_EQ(1, sink.Count(DeviceUpdate::Added));
  EXPECT_EQ(0, sink.Count(DeviceUpdate::Removed));
}

TEST_F(DiscoveryService, Kind17UptimeGrowthIsAChangeEveryReply) {
  FixtureDevice dev;
  dev.kind = 17;
  devices.SetReplies({Reply(dev)});
  auto d = Make();
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, 1, kKey));
  for (int i = 1; i <= 3; ++i) {
    dev.uptime += 1;
    devices.SetReplies({Reply(dev)});
    ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Changed, i, kKey)) << i;
    ASSERT_TRUE(devices.WaitProbes(2));  // the same uptime again is no change
  }
  EXPECT_EQ(3, sink.Count(DeviceUpdate::Changed));
  EXPECT_EQ(dev.uptime, d->FindDevice(kKey)->UptimeSeconds());
}

TEST_F(DiscoveryService, AgesOutAfterTwentySilentSecondsAndIsFoundUntilRemovedReturns) {
  devices.SetReplies({Reply(FixtureDevice{})});
  auto d = Make();
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, 1, kKey));
  devices.SetReplies({});
  ASSERT_TRUE(devices.WaitProbes(3));  // replies already queued are taken
  const std::int64_t last = d->FindDevice(kKey)->lastSeen;
  now = last + 19;
  ASSERT_TRUE(devices.WaitProbes(4));
  EXPECT_EQ(0, sink.Count(DeviceUpdate::Removed));
  now = last + 20;
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Removed, 1, kKey));
  EXPECT_TRUE(sink.Events().back().foundDuringCall);
  // The record goes once the Removed notification has returned.
  for (int i = 0; i < 100 && d->FindDevice(kKey); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(d->FindDevice(kKey));
  EXPECT_EQ(0, TableSize(*d));
}

TEST_F(DiscoveryService, AnsweringDeviceStaysWhileTimePasses) {
  devices.SetReplies({Reply(FixtureDevice{})});
  auto d = Make();
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, 1, kKey));
  for (int i = 0; i < 30; ++i) {
    now += 5;  // a whole cycle of the real period each time
    ASSERT_TRUE(devices.WaitProbes(2));
  }
  EXPECT_EQ(0, sink.Count(DeviceUpdate::Removed));
}

TEST_F(DiscoveryService, HeardThroughBothThreadsKeepsOneRecord) {
  devices.SetReplies({Reply(FixtureDevice{})});
  auto d = Make();
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, 1, kKey));
  for (int i = 0; i < 3; ++i) SendTo(listenPort, Reply(FixtureDevice{}));
  ASSERT_TRUE(devices.WaitProbes(4));
  EXPECT_EQ(1, sink.Count(DeviceUpdate::Added));
  EXPECT_EQ(0, sink.Count(DeviceUpdate::Changed));
  EXPECT_EQ(1, TableSize(*d));
}

TEST_F(DiscoveryService, Kind1Then17KeepsOneRecordThatFollowsTheKind) {
  FixtureDevice dev;
  devices.SetReplies({Reply(dev)});
  auto d = Make();
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, 1, kKey));
  dev.kind = 17;
  dev.uid = "UID-17";
  devices.SetReplies({Reply(dev)});
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Changed, 1, kKey));
  const auto r = d->FindDevice(kKey);
  EXPECT_EQ(17u, r->kind);
  EXPECT_EQ("UID-17", r->P2pUid());
  EXPECT_EQ(1, sink.Count(DeviceUpdate::Added));
  EXPECT_EQ(1, TableSize(*d));
}

// More than 20 answers per cycle: all are read in the cycle, none pile up.
TEST_F(DiscoveryService, ReadsEveryQueuedAnswerEachCycle) {
  std::vector<std::vector<std::uint8_t>> replies;
  for (int i = 0; i < 150; ++i) replies.push_back(Reply(Numbered(i)));
  devices.SetReplies(replies);
  auto d = Make(std::chrono::milliseconds(300));
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, 150, "", std::chrono::milliseconds(1500)));
  EXPECT_EQ(150, TableSize(*d));
  std::string previous;
  d->ForEachDevice([&](const std::string& key, const DeviceRecord& r) {
    EXPECT_LT(previous, key);
    EXPECT_EQ(key, r.MacKey());
    previous = key;
  });
}

// Several datagrams queued on port 5556 are taken together, not one per cycle.
TEST_F(DiscoveryService, ListenerTakesEveryQueuedDatagram) {
  auto d = Make(std::chrono::milliseconds(500), /*probes=*/false);
  d->Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (sink.Count(DeviceUpdate::Added) == 0 && std::chrono::steady_clock::now() < deadline) {
    SendTo(listenPort, Reply(Numbered(0)));  // until the listener is up
    sink.WaitFor(DeviceUpdate::Added, 1, "", std::chrono::milliseconds(50));
  }
  ASSERT_EQ(1, sink.Count(DeviceUpdate::Added));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 9; ++i) SendTo(listenPort, Reply(Numbered(i)));
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, 10, "", std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
}

// Answers that come after the probe are taken at once, not at the next cycle.
TEST_F(DiscoveryService, AnswersAreTakenAsTheyArriveNotNextCycle) {
  devices.SetReplies({Reply(FixtureDevice{})});
  auto d = Make(std::chrono::milliseconds(5000));
  const auto start = std::chrono::steady_clock::now();
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, 1, kKey, std::chrono::seconds(7)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

// Forged replies of ever new MACs fill the table only up to its bound, with one
// diagnostic while it stays full; once devices age out, new ones are taken again.
TEST_F(DiscoveryService, TableStopsAtItsBoundWithOneDiagnostic) {
  std::vector<std::vector<std::uint8_t>> replies;
  for (int i = 0; i < 80; ++i) replies.push_back(Reply(Numbered(i)));
  devices.SetReplies(replies);
  DiscoveryConfig c;
  c.probeTargets = {{"127.0.0.1", devices.Port()}};
  c.listenPort = 0;
  c.cyclePeriod = std::chrono::milliseconds(50);
  c.clock = [this] { return now.load(); };
  c.maxDevices = 50;
  DeviceDiscovery d(c);
  sink.Attach(&d);
  d.SetOwner(&sink);
  testing::internal::CaptureStdout();  // no ASSERT until it is released
  d.Start();
  EXPECT_TRUE(sink.WaitFor(DeviceUpdate::Added, 50));
  EXPECT_TRUE(devices.WaitProbes(6));  // thirty refused devices, several times over
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(50, sink.Count(DeviceUpdate::Added));
  EXPECT_EQ(50, TableSize(d));
  std::size_t lines = 0;
  for (std::size_t at = out.find("device table full"); at != std::string::npos;
       at = out.find("device table full", at + 1))
    ++lines;
  EXPECT_EQ(1u, lines) << out;

  // Replies of the first eighty still on their way may fill the table once more
  // after the age-out (and report it again): that is the rule, not a fault.
  devices.SetReplies({Reply(Numbered(79))});
  for (int i = 0; i < 20 && sink.Count(DeviceUpdate::Added, "00:1a:2b:0c:00:4f") == 0; ++i) {
    now += 30;
    sink.WaitFor(DeviceUpdate::Added, 1, "00:1a:2b:0c:00:4f", std::chrono::milliseconds(500));
  }
  EXPECT_EQ(1, sink.Count(DeviceUpdate::Added, "00:1a:2b:0c:00:4f"));
  d.Stop();
}

TEST_F(DiscoveryService, MalformedDatagramsAreIgnored) {
  auto d = Make(std::chrono::milliseconds(20));
  auto shortOne = Reply(FixtureDevice{});
  shortOne.resize(1139);
  auto kind2 = Reply(FixtureDevice{});
  kind2[0] = 2;
  auto bigEndian = Reply(FixtureDevice{});
  bigEndian[0] = 0, bigEndian[3] = 17;
  std::vector<std::uint8_t> huge(4000, 0x11);
  devices.SetReplies({shortOne, kind2, bigEndian, huge, {1, 2, 3}});
  d->Start();
  for (const auto& junk : {shortOne, kind2, bigEndian, huge}) SendTo(listenPort, junk);
  ASSERT_TRUE(devices.WaitProbes(5));
  EXPECT_EQ(0, TableSize(*d));
  EXPECT_TRUE(sink.Events().empty());
}

TEST_F(DiscoveryService, ProbesStillWorkWhenTheListenPortIsTaken) {
  devices.SetReplies({Reply(FixtureDevice{})});
  auto d = Make();
  const int taken = BoundUdp(listenPort);
  ASSERT_GE(taken, 0);
  d->Start();
  EXPECT_TRUE(sink.WaitFor(DeviceUpdate::Added, 1, kKey));
  d.reset();
  close(taken);
}

TEST_F(DiscoveryService, StopThenStartRunsAgain) {
  devices.SetReplies({Reply(FixtureDevice{})});
  auto d = Make();
  d->Start();
  ASSERT_TRUE(sink.WaitFor(DeviceUpdate::Added, 1, kKey));
  d->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the fake takes what was sent
  const int probes = devices.Probes();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(probes, devices.Probes());  // nothing runs after Stop returned
  EXPECT_TRUE(d->FindDevice(kKey));     // the table stays until destruction
  d->Start();
  ASSERT_TRUE(devices.WaitProbes(3));
  EXPECT_EQ(1, sink.Count(DeviceUpdate::Added));
  EXPECT_EQ(0, sink.Count(DeviceUpdate::Removed));
}

// The listener blocks in its receive and the prober pauses five seconds; destruction
// must still be prompt.
TEST_F(DiscoveryService, DestroyingARunningDiscoveryWithoutTrafficIsPrompt) {
  auto d = Make(std::chrono::milliseconds(5000), /*probes=*/false);
  d->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both workers are waiting
  const auto start = std::chrono::steady_clock::now();
  d.reset();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(took.count(), 500) << took.count() << " ms";
  // And the listen port is free again.
  const int fd = BoundUdp(listenPort);
  EXPECT_GE(fd, 0);
  close(fd);
}

}  // namespace
