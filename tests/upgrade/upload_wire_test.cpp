// The transfer as it crosses the wire, against a raw loopback peer.
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/upgrade/test_workers.h"
#include "tests/upgrade/raw_peer.h"
#include "upgrade/upload_registry.h"
#include "upgrade/upload_thread.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

UploadTimeouts Quick() {
  UploadTimeouts t;
  t.connect = 1000ms;
  // A silent peer costs a test one such wait. It must stay well above the 20 ms by which some
  // peers here delay ordinary replies, or those transfers would time out.
  t.reply = 500ms;
  // Must exceed the 400 ms the peer takes over its end reply in
  // CancelAfterTheEndRequestReportsTheDevicesAnswer.
  t.endReply = 1000ms;
  t.idleWake = 50ms;
  t.afterCreate = 0ms;
  t.shutdownAbort = 300ms;
  return t;
}

// A package file in the temp directory that exists as long as this object does. Keep it alive
// until the transfer that reads it has ended.
class Package {
 public:
  explicit Package(const Bytes& content) {
    // The process id keeps test processes running side by side apart, and the counter keeps
    // several packages of one process apart.
    path_ = (fs::temp_directory_path() / ("sorbeck-up-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)))
                .string();
    Write(content);
  }
  ~Package() { fs::remove(path_); }
  void Write(const Bytes& content) const {
    // The default open mode truncates, so writing again replaces the old content. The temporary
    // stream closes at the end of this statement, so the bytes are in the file before a transfer
    // opens it.
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  }
  const std::string& Path() const { return path_; }

 private:
  static inline int next_ = 0;
  std::string path_;
};

// Bytes from 1 to 251, with no zero among them and a period of 251. Since 1024 is not a multiple
// of 251, the blocks of a package start with different bytes: offset 0 gives 4, 1024 gives 144,
// 2048 gives 33. Peers below use this to tell from the first payload byte, f[16], which block a
// data request carries.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + 3) % 251 + 1);
  return b;
}

// Waits until the transfer is no longer running.
UploadProgress Settle(UploadThread& t, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const UploadProgress p = t.Progress();
    // Both conditions are needed: the state gives the outcome, and Active() tells that the worker
    // is done with the transfer, so a following Upgrade starts from idle.
    if (p.state != UploadState::Running && !t.Active()) return p;
    std::this_thread::sleep_for(5ms);
  }
  // Records a failure without leaving the test, so the caller still gets the last progress and can
  // clean up.
  ADD_FAILURE() << "transfer still running";
  return t.Progress();
}

// A package on a little file system of its own, which can be made to go away as a USB
// stick pulled out does: after Pull() every read of the file fails with EIO, whether
// its pages are cached or not (ext4 on a loop device, shut down by ioctl). Needs root;
// what it mounts lives in a mount namespace of this process only.
class PulledStick {
 public:
  explicit PulledStick(const Bytes& content) {
    if (geteuid() != 0) {
      // Each early return leaves its reason in why_, which the test turns into a skip. dir_ is
      // still empty here, so the destructor has nothing to remove.
      why_ = "mounting a file system needs root";
      return;
    }
    // Before any thread of this test exists: the workers to come are in it too.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    dir_ = fs::temp_directory_path() / ("sorbeck-stick-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "mnt");
    const fs::path image = dir_ / "stick.img";
    { std::ofstream(image, std::ios::binary); }
    // Grows the empty file made above to 8 MiB, which is the size mkfs then finds; resize_file
    // needs the file to exist already.
    fs::resize_file(image, 8 << 20);
    // The sbin directories are put first because mkfs.ext4 is often missing from an ordinary PATH.
    // -F lets mkfs work on a plain file instead of a block device, and && keeps mount from running
    // on an image that was not formatted.
    const std::string make = "PATH=/usr/sbin:/sbin:$PATH mkfs.ext4 -q -F -O ^has_journal " + image.string() +
                             " >/dev/null 2>&1 && mount -t ext4 -o loop " + image.string() + " " +
                             (dir_ / "mnt").string() + " 2>&1";
    if (std::system(make.c_str()) != 0) {
      why_ = "cannot make and mount an ext4 image (mkfs.ext4, loop devices)";
      return;
    }
    // Set after the mount has succeeded, so the destructor does not try to unmount what was never
    // mounted.
    mounted_ = true;
    path_ = (dir_ / "mnt" / "package.bin").string();
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  }
  ~PulledStick() {
    if (mounted_) umount2((dir_ / "mnt").c_str(), MNT_DETACH);  // the loop device goes with it
    // Has to follow the unmount: what is deleted is then the image and the bare mount point, not
    // the content of a mounted file system.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Empty when the stick is in; else why there is none here.
  const std::string& Missing() const { return why_; }
  const std::string& Path() const { return path_; }
  bool Pull() const {
    // The shutdown ioctl of ext4 (and XFS, F2FS), without flushing the log.
    constexpr unsigned long kShutdown = _IOR('X', 125, std::uint32_t);
    std::uint32_t noFlush = 2;
    // The ioctl acts on the whole file system, so a read-only descriptor of its root directory
    // will do. A failed open makes Pull() return false, which the test asserts on.
    const int fd = open((dir_ / "mnt").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool pulled = fd >= 0 && ioctl(fd, kShutdown, &noFlush) == 0;
    if (fd >= 0) close(fd);
    return pulled;
  }

 private:
  std::string why_;
  fs::path dir_;
  std::string path_;
  bool mounted_ = false;
};

}  // namespace

TEST(UploadWire, StartAndDataFramesByteForByte) {
  Bytes content = Pattern(1500);
  const char version[] = "FW-2.4.1-build7";
  std::copy(version, version + sizeof version, content.begin() + 4);  // with its zero byte
  Package pkg(content);
  RawPeer peer;
  UploadThread t("02:00:00:00:00:01", TestWorkers(), Quick(), peer.Port());
  ASSERT_EQ(t.Upgrade("127.0.0.1", pkg.Path()), 0);
  const UploadProgress p = Settle(t);
  EXPECT_EQ(p.state, UploadState::Completed);
  EXPECT_EQ(p.version, "FW-2.4.1-build7");
  const auto frames = peer.Frames();
  ASSERT_EQ(frames.size(), 4u);

  Bytes start(1048, 0);
  const std::uint8_t head[] = {0x66, 0xFF, 0x66, 0xFF, 0x65, 0x00, 0, 0, 0, 0, 0, 0, 0x84, 0, 0, 0, 0xDC, 0x05, 0, 0};
  std::copy(std::begin(head), std::end(head), start.begin());
  EXPECT_EQ(frames[0].second, start);

  const Bytes& data = frames[1].second;
  const std::uint8_t dataHead[] = {0x66, 0xFF, 0x66, 0xFF, 0xC9, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x04, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(dataHead), std::end(dataHead), data.begin()));
  EXPECT_TRUE(std::equal(content.begin(), content.begin() + 1024, data.begin() + 16));
  const Bytes& last = frames[2].second;
  EXPECT_EQ(Le32(last, 12), 476u);
  EXPECT_TRUE(std::equal(content.begin() + 1024, content.end(), last.begin() + 16));
  const std::uint8_t endHead[] = {0x66, 0xFF, 0x66, 0xFF, 0x91, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(endHead), std::end(endHead), frames[3].second.begin()));
  EXPECT_EQ(p.bytesSent, 1500u);
  EXPECT_EQ(UploadPercent(p.bytesSent, p.packageLength), 100);
}

// A package size and the payload length expected in each data request, in order.
struct SizeCase {
  std::size_t size;
  std::vector<std::uint32_t> dataLengths;
};

// Short, stable names for the test list (the default prints the bytes, pointers included).
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.size << " bytes"; }

class UploadSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(UploadSizes, PayloadLengthsAndNoEmptyDataRequest) {
  const SizeCase& c = GetParam();
  Package pkg(Pattern(c.size));
  RawPeer peer;
  UploadThread t("k", TestWorkers(), Quick(), peer.Port());
  ASSERT_EQ(t.Upgrade("127.0.0.1", pkg.Path()), 0);
  const UploadProgress p = Settle(t);
  EXPECT_EQ(p.state, UploadState::Completed);
  const auto frames = peer.Frames();
  ASSERT_EQ(frames.size(), c.dataLengths.size() + 2);
  EXPECT_EQ(Le16(frames.front().second, 4), 101);
  EXPECT_EQ(Le32(frames.front().second, 16), c.size);
  for (std::size_t i = 0; i < c.dataLengths.size(); ++i) {
    EXPECT_EQ(Le16(frames[i + 1].second, 4), 201);
    EXPECT_EQ(Le32(frames[i + 1].second, 12), c.dataLengths[i]);
  }
  EXPECT_EQ(Le16(frames.back().second, 4), 401);
  EXPECT_EQ(Le32(frames.back().second, 12), 0u);
  EXPECT_EQ(UploadPercent(p.bytesSent, p.packageLength), c.size == 0 ? 0 : 100);
}

// The sizes sit on the edges of the 1024-byte block: 1024 and 3072 must not be followed by an
// empty data request, and 1025 must give a second one of a single byte.
INSTANTIATE_TEST_SUITE_P(Sizes, UploadSizes,
                         ::testing::Values(SizeCase{0, {}}, SizeCase{1, {1}}, SizeCase{1024, {1024}},
                                           SizeCase{1025, {1024, 1}}, SizeCase{3072, {1024, 1024, 1024}}),
                         [](const auto& info) { return std::to_string(info.param.size) + "Bytes"; });

// One odd answer and the progress it must lead to: state, stage, result of the reply check, and
// percentage.
struct ReplyCase {
  const char* name;
  std::uint16_t badCode;  // which request gets the odd answer
  PeerReply (*answer)(const Bytes& frame);
  UploadState state;
  UploadStage stage;
  upgrade::ReplyCheck check;
  int percent;
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

// A good reply carries the request's code plus 1, so 101 is answered by 102 and 401 by 402. This
// one has the right content but arrives in pieces, which must still count as one reply.
PeerReply Split(const Bytes& f) { return {RawReply(Le16(f, 4) + 1), 0, true}; }
// The right magic reads 0xff66ff66 in little-endian order; this differs in its lowest byte alone,
// while code and status are good.
PeerReply WrongMagic(const Bytes& f) { return {RawReply(Le16(f, 4) + 1, 0, 0xff66ff67)}; }
PeerReply WrongCode(const Bytes& f) { return {RawReply(Le16(f, 4) + 2)}; }
// Magic and code are right, but the status is 1 where an accepting reply has 0.
PeerReply Refuse(const Bytes& f) { return {RawReply(Le16(f, 4) + 1, 1)}; }
// Sends the first 500 bytes of a good reply and then closes, so the connection ends inside a
// frame.
PeerReply HalfThenClose(const Bytes& f) {
  Bytes half = RawReply(Le16(f, 4) + 1);
  half.resize(500);
  return {half, 0, false, true};
}
// An empty PeerReply sends nothing and leaves the connection open, so the worker's own time limit
// has to end the wait.
PeerReply Silence(const Bytes&) { return {}; }

class UploadReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(UploadReplies, ReplyCheckRows) {
  const ReplyCase& c = GetParam();
  Package pkg(Pattern(2500));
  RawPeer peer([&](const Bytes& f, int) {
    if (Le16(f, 4) == c.badCode && (c.badCode != 201 || Le32(f, 12) != 1024 || f[16] != Pattern(2500)[0]))
      return c.answer(f);
    return Accept(f);
  });
  UploadThread t("k", TestWorkers(), Quick(), peer.Port());
  ASSERT_EQ(t.Upgrade("127.0.0.1", pkg.Path()), 0);
  const UploadProgress p = Settle(t);
  EXPECT_EQ(p.state, c.state);
  EXPECT_EQ(p.failedAt, c.stage);
  EXPECT_EQ(p.check, c.check);
  EXPECT_EQ(UploadPercent(p.bytesSent, p.packageLength), c.percent);
  if (c.stage == UploadStage::Data) {
    EXPECT_EQ(p.failedAtByte, 1024u);
  }
}

// Data odd answers hit the second data request (offset 1024).
INSTANTIATE_TEST_SUITE_P(Rows, UploadReplies,
                         ::testing::Values(ReplyCase{"SplitReplyIsOneReply", 201, Split, UploadState::Completed,
                                                     UploadStage::None, upgrade::ReplyCheck::Ok, 100},
                                           ReplyCase{"WrongMagic", 101, WrongMagic, UploadState::Failed,
                                                     UploadStage::Start, upgrade::ReplyCheck::BadMagic, 0},
                                           ReplyCase{"WrongCode", 201, WrongCode, UploadState::Failed,
                                                     UploadStage::Data, upgrade::ReplyCheck::BadCode, 81},
                                           ReplyCase{"RefusedData", 201, Refuse, UploadState::Failed, UploadStage::Data,
                                                     upgrade::ReplyCheck::Refused, 81},
                                           ReplyCase{"RefusedEndAt100", 401, Refuse, UploadState::Failed,
                                                     UploadStage::End, upgrade::ReplyCheck::Refused, 100},
                                           ReplyCase{"ClosedMidFrame", 201, HalfThenClose, UploadState::Failed,
                                                     UploadStage::Data, upgrade::ReplyCheck::ClosedEarly, 81},
                                           ReplyCase{"SilentPeerTimesOut", 201, Silence, UploadState::Failed,
                                                     UploadStage::Data, upgrade::ReplyCheck::ReceiveFailed, 81}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UploadWire, EachDataRequestComesAPauseAfterTheLastReply) {
  // Replies now at once, now later than the worker's sleep for the pause and the last
  // round trip: either way the next request waits 1 ms after the reply went out.
  Package pkg(Pattern(40 * 1024));
  RawPeer peer([](const Bytes& f, int) {
    PeerReply r = Accept(f);
    if (Le16(f, 4) == 201 && f[16] % 3 == 0) r.delayMs = 10;
    return r;
  });
  UploadThread t("k", TestWorkers(), Quick(), peer.Port());
  ASSERT_EQ(t.Upgrade("127.0.0.1", pkg.Path()), 0);
  const UploadProgress p = Settle(t);
  EXPECT_EQ(p.state, UploadState::Completed);
  const auto codes = peer.Codes();
  const auto times = peer.Timeline();
  ASSERT_EQ(codes.size(), 42u);
  int late = 0;
  for (std::size_t i = 1; i + 1 < codes.size(); ++i) {
    ASSERT_EQ(codes[i], 201);
    late += times[i].answered - times[i].arrived >= 10ms;
    // The reply's arrival is stamped as it is sent, a little before send() returns.
    EXPECT_GE(times[i + 1].arrived - times[i].answered, 1ms - 50us) << "after data request " << i;
  }
  EXPECT_GT(late, 5);
  EXPECT_EQ(p.replies, 42u);
  EXPECT_GE(p.replyTime, late * 10ms);
}

TEST(UploadWire, NoListenerFailsAtConnect) {
  Package pkg(Pattern(10));
  std::uint16_t port;
  {
    RawPeer gone;
    port = gone.Port();
  }
  UploadThread t("k", TestWorkers(), Quick(), port);
  ASSERT_EQ(t.Upgrade("127.0.0.1", pkg.Path()), 0);
  EXPECT_EQ(Settle(t).failedAt, UploadStage::Connect);
  EXPECT_EQ(t.Upgrade("", pkg.Path()), -1);
  EXPECT_EQ(t.Upgrade("127.0.0.1", ""), -1);
}

TEST(UploadWire, RestartSendsAbortAndBeginsAgainFromZero) {
  Package pkg(Pattern(20 * 1024));
  RawPeer peer([](const Bytes& f, int) {
    PeerReply r = Accept(f);
    r.delayMs = 20;
    return r;
  });
  UploadThread t("k", TestWorkers(), Quick(), peer.Port());
  ASSERT_EQ(t.Upgrade("127.0.0.1", pkg.Path()), 0);
  ASSERT_TRUE(peer.WaitFrames(4, 3000ms));
  ASSERT_EQ(t.Upgrade("127.0.0.1", pkg.Path()), 0);
  const UploadProgress p = Settle(t, 10000ms);
  EXPECT_EQ(p.state, UploadState::Completed);
  const auto frames = peer.Frames();
  std::size_t abortAt = 0;
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (Le16(frames[i].second, 4) == 301) abortAt = i;
  ASSERT_GT(abortAt, 0u);
  EXPECT_EQ(frames[abortAt].first, 0);
  ASSERT_LT(abortAt + 1, frames.size());
  // The new transfer: a new connection, a start request, then data from byte 0.
  EXPECT_EQ(frames[abortAt + 1].first, 1);
  EXPECT_EQ(Le16(frames[abortAt + 1].second, 4), 101);
  EXPECT_EQ(frames[abortAt + 2].second[16], Pattern(1)[0]);
  EXPECT_EQ(frames.size() - abortAt - 1, 22u);
}

TEST(UploadWire, CancelSendsAbortAndResetsTheCounts) {
  Package pkg(Pattern(20 * 1024));
  RawPeer peer([](const Bytes& f, int) {
    PeerReply r = Accept(f);
    r.delayMs = 20;
    return r;
  });
  UploadThread t("k", TestWorkers(), Quick(), peer.Port());
  t.Cancel();  // idle: nothing
  ASSERT_EQ(t.Upgrade("127.0.0.1", pkg.Path()), 0);
  ASSERT_TRUE(peer.WaitFrames(4, 3000ms));
  t.Cancel();
  const UploadProgress p = Settle(t);
  EXPECT_EQ(p.state, UploadState::Cancelled);
  EXPECT_EQ(p.bytesSent, 0u);
  EXPECT_EQ(p.packageLength, 0u);
  EXPECT_EQ(peer.Codes().back(), 301);
}

TEST(UploadWire, CancelDuringAStalledReplyIsNotLeftToEatTheNextStart) {
  Package pkg(Pattern(4096));
  std::atomic<bool> stall{true};
  RawPeer peer([&](const Bytes& f, int) {
    if (Le16(f, 4) == 201 && stall) return PeerReply{};
    return Accept(f);
  });
  UploadThread t("k", TestWorkers(), Quick(), peer.Port());
  ASSERT_EQ(t.Upgrade("127.0.0.1", pkg.Path()), 0);
  ASSERT_TRUE(peer.WaitFrames(2, 3000ms));
  t.Cancel();
  const auto asked = std::chrono::steady_clock::now();
  UploadProgress p = Settle(t);
  // Bounded by the reply time limit, and shown as cancelled, not as a failure.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4000ms);
  EXPECT_EQ(p.state, UploadState::Cancelled);
  stall = false;
  ASSERT_EQ(t.Upgrade("127.0.0.1", pkg.Path()), 0);
  p = Settle(t);
  EXPECT_EQ(p.state, UploadState::Completed);
}

TEST(UploadWire, PackageThatChangesSizeEndsWithAbort) {
  struct Case {
    bool grow;
    bool abortAnswered;
  };
  for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
    const bool grow = c.grow;
    SCOPED_TRACE(std::string(grow ? "grows" : "shrinks") + (c.abortAnswered ? "" : ", abort unanswered"));
    const Bytes content = Pattern(5000);
    Package pkg(content);
    RawPeer peer([&](const Bytes& f, int) {
      if (Le16(f, 4) == 201 && Le32(f, 12) == 1024 && f[16] == content[1024]) {
        Bytes changed = content;
        changed.resize(grow ? 6000 : 3000);
        if (grow) {
          std::ofstream(pkg.Path(), std::ios::binary | std::ios::app).write("0123456789", 10);
        } else {
          fs::resize_file(pkg.Path(), 3000);
        }
      }
      if (Le16(f, 4) == 301 && !c.abortAnswered) return PeerReply{};
      return Accept(f);
    });
    UploadThread t("k", TestWorkers(), Quick(), peer.Port());
    ASSERT_EQ(t.Upgrade("127.0.0.1", pkg.Path()), 0);
    const UploadProgress p = Settle(t);
    EXPECT_EQ(p.state, UploadState::Failed);
    EXPECT_EQ(p.failedAt, UploadStage::SizeChanged);
    // The abort's own time-out does not make the device look as if it stopped answering.
    EXPECT_FALSE(p.timedOut);
    const auto codes = peer.Codes();
    EXPECT_EQ(codes.back(), 301);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 401), 0);
    // The announced length is held to: not a byte of the growth is sent.
    std::uint64_t sent = 0;
    for (const auto& f : peer.Frames())
      if (Le16(f.second, 4) == 201) sent += Le32(f.second, 12);
    EXPECT_EQ(sent, grow ? 5000u : 3000u);
  }
}

TEST(UploadWire, VersionTextOfShortAndUnterminatedPackages) {
  struct Case {
    std::string content;
    std::string version;
  };
  const std::string unterminated = "HEAD" + std::string(32, 'V') + "tail";
  const Case cases[] = {{"HEADv1.0", "v1.0"}, {"HEA", ""}, {unterminated, std::string(32, 'V')}};
  for (const Case& c : cases) {
    Package pkg(Bytes(c.content.begin(), c.content.end()));
    RawPeer peer;
    UploadThread t("k", TestWorkers(), Quick(), peer.Port());
    ASSERT_EQ(t.Upgrade("127.0.0.1", pkg.Path()), 0);
    const UploadProgress p = Settle(t);
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.state, UploadState::Completed);
    EXPECT_EQ(Le32(peer.Frames().front().second, 16), c.content.size());
  }
}

TEST(UploadWire, StoppingTheRegistryAbortsRunningTransfersInBoundedTime) {
  Package pkg(Pattern(50 * 1024));
  RawPeer peer([](const Bytes& f, int) {
    if (Le16(f, 4) == 301) return Accept(f);
    PeerReply r = Accept(f);
    r.delayMs = 30;
    return r;
  });
  UploadTimeouts quick = Quick();
  quick.reply = 10000ms;  // the stop request, not the reply limit, must end the wait
  auto registry = std::make_unique<UploadRegistry>(TestWorkers(), quick, peer.Port());
  UploadThread* t = nullptr;
  EXPECT_EQ(registry->Find("a", false, &t), 2);
  EXPECT_EQ(registry->Find("a", true, &t), 1);
  EXPECT_EQ(registry->Find("a", true, &t), 0);
  ASSERT_EQ(t->Upgrade("127.0.0.1", pkg.Path()), 0);
  ASSERT_TRUE(peer.WaitFrames(3, 3000ms));
  EXPECT_EQ(registry->ActiveCount(), 1);
  const auto asked = std::chrono::steady_clock::now();
  registry.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3000ms);  // not the 10 s reply limit
  // The abort went out before the workers were joined; the peer may still be reading it.
  const auto until = std::chrono::steady_clock::now() + 2000ms;
  while (peer.Codes().back() != 301 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(peer.Codes().back(), 301);
}

TEST(UploadWire, ReadErrorFailsTheTransferOnceWithItsReason) {
  // Regular files whose reads fail, without root or a special file system: the
  // process's own memory at address 0 (EIO, announced as 0 bytes) and a network
  // device attribute the loopback device cannot give (4096 bytes announced).
  struct Case {
    const char* path;
    std::uint32_t announced;
  };
  for (const Case& c : {Case{"/proc/self/mem", 0}, Case{"/sys/class/net/lo/speed", 4096}}) {
    SCOPED_TRACE(c.path);
    if (access(c.path, R_OK) != 0) continue;
    RawPeer peer;
    UploadThread t("k", TestWorkers(), Quick(), peer.Port());
    std::atomic<int> told{0};
    std::string text, path;
    t.SetReadErrorHandler([&](const std::string& package, const std::string& why) {
      path = package;
      text = why;
      // The transfer is over by the time the operator hears of it.
      EXPECT_FALSE(t.Active());
      ++told;
    });
    ASSERT_EQ(t.Upgrade("127.0.0.1", c.path), 0);
    const UploadProgress p = Settle(t);
    std::this_thread::sleep_for(300ms);  // a repeating error would show by now
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(p.state, UploadState::Failed);
    EXPECT_EQ(p.failedAt, UploadStage::ReadPackage);
    EXPECT_FALSE(p.error.empty());
    EXPECT_EQ(text, p.error);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(peer.Codes(), (std::vector<std::uint16_t>{101, 301}));
    EXPECT_EQ(Le32(peer.Frames().front().second, 16), c.announced);
    t.Cancel();  // nothing left to cancel
    EXPECT_EQ(t.Progress().state, UploadState::Failed);
  }
}

TEST(UploadWire, ReadErrorAfterDataWentOutAbortsOnceWithItsReason) {
  const Bytes content = Pattern(10 * 1024);
  PulledStick stick(content);
  if (!stick.Missing().empty()) GTEST_SKIP() << stick.Missing();
  std::atomic<bool> pulled{false};
  RawPeer peer([&](const Bytes& f, int) {
    // Pulled while the third data request is with the device.
    if (Le16(f, 4) == 201 && f[16] == content[2048] && !pulled) pulled = stick.Pull();
    return Accept(f);
  });
  // Workers of their own, made after the stick's mount namespace: the shared ones of
  // earlier tests in this process do not see its mount.
  ops::Engine workers(0);
  UploadThread t("k", workers, Quick(), peer.Port());
  std::atomic<int> told{0};
  std::string text;
  t.SetReadErrorHandler([&](const std::string& package, const std::string& why) {
    EXPECT_EQ(package, stick.Path());
    text = why;
    ++told;
  });
  ASSERT_EQ(t.Upgrade("127.0.0.1", stick.Path()), 0);
  const UploadProgress p = Settle(t);
  ASSERT_TRUE(pulled.load());
  std::this_thread::sleep_for(300ms);  // a repeating error would show by now
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(p.state, UploadState::Failed);
  EXPECT_EQ(p.failedAt, UploadStage::ReadPackage);
  EXPECT_EQ(p.error, std::strerror(EIO));
  EXPECT_EQ(text, p.error);
  // What went out before is as it was, and the device is told to drop it.
  EXPECT_EQ(p.bytesSent, 3072u);
  EXPECT_EQ(UploadPercent(p.bytesSent, p.packageLength), 30);
  EXPECT_EQ(peer.Codes(), (std::vector<std::uint16_t>{101, 201, 201, 201, 301}));
  const auto frames = peer.Frames();
  EXPECT_EQ(Le32(frames[0].second, 16), content.size());
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(
        std::equal(content.begin() + 1024 * i, content.begin() + 1024 * (i + 1), frames[1 + i].second.begin() + 16));
}

TEST(UploadWire, OnlyARegularFileIsSent) {
  const fs::path dir = fs::temp_directory_path() / ("sorbeck-up-special-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string fifo = (dir / "fifo.bin").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  (void)!write(pipeFds[1], "data", 4);  // a process substitution: data, no length
  const std::string piped = "/proc/self/fd/" + std::to_string(pipeFds[0]);
  for (const std::string& path : {fifo, std::string("/dev/zero"), piped, dir.string()}) {
    SCOPED_TRACE(path);
    RawPeer peer;
    UploadThread t("k", TestWorkers(), Quick(), peer.Port());
    ASSERT_EQ(t.Upgrade("127.0.0.1", path), 0);
    UploadProgress p = Settle(t, 2000ms);
    if (t.Active()) {
      // A worker held in open() by the FIFO: a writer lets it go, so the test ends.
      const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) close(w);
      t.Stop();
      p = t.Progress();
    }
    EXPECT_EQ(p.state, UploadState::Failed);
    EXPECT_EQ(p.failedAt, UploadStage::NotRegular);
    EXPECT_TRUE(peer.Frames().empty());
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
  fs::remove_all(dir);
}

TEST(UploadWire, CancelAfterTheEndRequestReportsTheDevicesAnswer) {
  struct Case {
    const char* name;
    std::uint32_t endStatus;
    UploadState state;
  };
  for (const Case& c : {Case{"accepted", 0, UploadState::Completed}, Case{"refused", 1, UploadState::Failed}}) {
    SCOPED_TRACE(c.name);
    Package pkg(Pattern(3000));
    RawPeer peer([&](const Bytes& f, int) {
      // The device writes its flash before it answers the end.
      if (Le16(f, 4) == 401) return PeerReply{RawReply(402, c.endStatus), 400};
      return Accept(f);
    });
    UploadThread t("k", TestWorkers(), Quick(), peer.Port());
    ASSERT_EQ(t.Upgrade("127.0.0.1", pkg.Path()), 0);
    ASSERT_TRUE(peer.WaitFrames(5, 3000ms));
    t.Cancel();  // as Esc does while the end reply is awaited
    const UploadProgress p = Settle(t);
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.bytesSent, 3000u);
    EXPECT_EQ(p.packageLength, 3000u);
    EXPECT_EQ(peer.Codes(), (std::vector<std::uint16_t>{101, 201, 201, 201, 401}));
    if (c.state == UploadState::Failed) {
      EXPECT_EQ(p.failedAt, UploadStage::End);
    }
  }
}

TEST(UploadWire, StoppingWhileTheEndReplyIsAwaitedSendsNoAbort) {
  Package pkg(Pattern(2000));
  RawPeer peer([](const Bytes& f, int) { return Le16(f, 4) == 401 ? PeerReply{} : Accept(f); });
  UploadTimeouts quick = Quick();
  quick.endReply = 120000ms;
  UploadThread t("k", TestWorkers(), quick, peer.Port());
  ASSERT_EQ(t.Upgrade("127.0.0.1", pkg.Path()), 0);
  ASSERT_TRUE(peer.WaitFrames(4, 3000ms));
  const auto asked = std::chrono::steady_clock::now();
  t.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  const UploadProgress p = t.Progress();
  EXPECT_EQ(p.state, UploadState::EndUnanswered);
  EXPECT_EQ(p.bytesSent, 2000u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer.Codes(), (std::vector<std::uint16_t>{101, 201, 201, 401}));
}

TEST(UploadWire, StoppingBoundsTheWaitForAnAbortReply) {
  // A device that never answers an abort: a cancel waits for its reply, and a closing
  // program must not wait out that whole limit.
  Package pkg(Pattern(50 * 1024));
  RawPeer peer([](const Bytes& f, int) {
    if (Le16(f, 4) == 301) return PeerReply{};
    PeerReply r = Accept(f);
    r.delayMs = 20;
    return r;
  });
  UploadTimeouts quick = Quick();
  quick.reply = 10000ms;
  quick.shutdownAbort = 1000ms;
  auto registry = std::make_unique<UploadRegistry>(TestWorkers(), quick, peer.Port());
  UploadThread* t = nullptr;
  registry->Find("a", true, &t);
  ASSERT_EQ(t->Upgrade("127.0.0.1", pkg.Path()), 0);
  ASSERT_TRUE(peer.WaitFrames(3, 3000ms));
  t->Cancel();
  const auto until = std::chrono::steady_clock::now() + 3000ms;
  while (peer.Codes().back() != 301 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(peer.Codes().back(), 301);
  const auto asked = std::chrono::steady_clock::now();
  registry.reset();
  const long long took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  std::printf("stop with an abort reply outstanding: %lld ms\n", took);
  EXPECT_LT(took, 1500);
  const auto codes = peer.Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 301), 1);  // no second abort
}

TEST(UploadPercent, WideEnoughForAnyPackage) {
  EXPECT_EQ(UploadPercent(0, 0), 0);
  // A length of 0 gives 0 whatever was sent, so there is no division by zero.
  EXPECT_EQ(UploadPercent(5, 0), 0);
  EXPECT_EQ(UploadPercent(1, 3), 33);
  // 4000000000 times 100 does not fit in 32 bits, so the product needs a wider type; the exact
  // value is about 93.1, rounded down.
  EXPECT_EQ(UploadPercent(4000000000u, 4294967295u), 93);
  EXPECT_EQ(UploadPercent(4294967295u, 4294967295u), 100);
}
