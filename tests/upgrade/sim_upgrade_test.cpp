// The simulator's upgrade side, driven by the program's transfer core: what a device
// records of a package, and each misbehaviour a control line sets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/upgrade/test_workers.h"
#include "sim/fleet.h"
#include "sim/upgrade_server.h"
#include "upgrade/upload_thread.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Serves one simulated device on loopback and uploads a real temporary file to it. `fleet` is
// declared before `server`, which is built on it, so it is also destroyed after it.
struct Bench {
  Bench() : fleet(Devices()), server(fleet, 0) {
    UpgradeBehaviour b;
    // Long enough for a test to still see the device silent right after Run(), short enough to be
    // over within the 600 ms sleep that follows.
    b.rebootMs = 300;
    server.SetDefaultBehaviour(b);
    EXPECT_TRUE(server.Add(0, "127.0.0.1"));
    server.Start();
    // The process id keeps parallel test processes apart, but two Bench objects alive at once in
    // one process would share the file, and the first destroyed would remove it.
    path = (fs::temp_directory_path() / ("sorbeck-simup-" + std::to_string(::getpid()))).string();
    // 3000 bytes make three data frames (1024 + 1024 + 952); with start and end that is the 5
    // frames the first test expects.
    content.resize(3000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const char version[] = "SIM-9.9";
    // `sizeof version` is 8, so the terminating null lands too, in bytes 4 to 11.
    std::copy(version, version + sizeof version, content.begin() + 4);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  }
  ~Bench() { fs::remove(path); }
  static std::vector<SimDevice> Devices() {
    SimDevice d;
    d.ip = "127.0.0.1";
    d.firmware = "old";
    return {d};
  }
  UploadProgress Run() {
    UploadTimeouts t;
    // Must stay below the 800 ms of the stall case, or that reply would arrive in time and the
    // transfer would not fail.
    t.reply = 300ms;
    t.endReply = 300ms;
    t.idleWake = 20ms;
    UploadThread thread("k", TestWorkers(), t, server.Port(0));
    EXPECT_EQ(thread.Upgrade("127.0.0.1", path), 0);
    // Upgrade() returns while the transfer is under way, so poll for up to about 4 s; after that
    // the unfinished progress is returned and the caller's state check fails.
    for (int i = 0; i < 400 && (thread.Active() || thread.Progress().state == UploadState::Running); ++i)
      std::this_thread::sleep_for(10ms);
    return thread.Progress();
  }
  Fleet fleet;
  UpgradeServer server;
  std::string path;
  std::vector<std::uint8_t> content;
};

}  // namespace

TEST(SimUpgrade, RecordsThePackageAndRebootsWithItsVersion) {
  Bench b;
  const UploadProgress p = b.Run();
  EXPECT_EQ(p.state, UploadState::Completed);
  const UpgradeStats s = b.server.Stats(0);
  EXPECT_EQ(s.announced, 3000u);
  EXPECT_EQ(s.received, 3000u);
  EXPECT_EQ(s.digest, Fnv1a64(b.content.data(), b.content.size()));
  EXPECT_EQ(s.frames, 5u);
  EXPECT_EQ(s.completed, 1u);
  EXPECT_EQ(b.fleet.Device(0).firmware, "SIM-9.9");
  EXPECT_TRUE(b.fleet.Device(0).silent);
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(b.fleet.Device(0).silent);
  EXPECT_EQ(b.server.Control("up-show 0").rfind("ok frames=5 connections=1 announced=3000 received=3000", 0), 0u);
}

TEST(SimUpgrade, MisbehavioursSetByControlLines) {
  struct Case {
    const char* line;
    UploadState state;
    UploadStage stage;
    upgrade::ReplyCheck check;
  };
  using RC = upgrade::ReplyCheck;
  const Case cases[] = {
      {"up-refuse 0 start", UploadState::Failed, UploadStage::Start, RC::Refused},
      {"up-refuse 0 data 2", UploadState::Failed, UploadStage::Data, RC::Refused},
      {"up-refuse 0 end", UploadState::Failed, UploadStage::End, RC::Refused},
      {"up-stall 0 800 data", UploadState::Failed, UploadStage::Data, RC::ReceiveFailed},
      {"up-close 0 data", UploadState::Failed, UploadStage::Data, RC::ClosedEarly},
      {"up-mute 0 start", UploadState::Failed, UploadStage::Start, RC::ReceiveFailed},
      {"up-bad 0 magic", UploadState::Failed, UploadStage::Start, RC::BadMagic},
      {"up-bad 0 code", UploadState::Failed, UploadStage::Start, RC::BadCode},
      {"up-split 0 on", UploadState::Completed, UploadStage::None, RC::Ok},
  };
  // A new Bench for each line keeps one misbehaviour from carrying over into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Bench b;
    ASSERT_EQ(b.server.Control(c.line), "ok");
    const UploadProgress p = b.Run();
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.failedAt, c.stage);
    EXPECT_EQ(p.check, c.check);
    if (c.stage == UploadStage::Data && c.check == RC::Refused) {
      // The second data frame is refused, so the failure lies one full 1024-byte block into the
      // package.
      EXPECT_EQ(p.failedAtByte, 1024u);
    }
    if (c.state == UploadState::Failed) {
      EXPECT_EQ(b.fleet.Device(0).firmware, "old");
    }
  }
  Bench b;
  EXPECT_EQ(b.server.Control("up-refuse 0 sometimes").rfind("error", 0), 0u);
  EXPECT_EQ(b.server.Control("up-stall 0 -5").rfind("error", 0), 0u);
  EXPECT_EQ(b.server.Control("up-mute 0 any").rfind("error", 0), 0u);
  EXPECT_EQ(b.server.Control("up-show 7").rfind("error", 0), 0u);
  // A line of another command family yields an empty answer, not an error.
  EXPECT_EQ(b.server.Control("cmd-misbehave 0 late"), "");
}
