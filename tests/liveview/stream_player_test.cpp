// The preview's libvlc call sequence and watchdog, through a recording VlcApi.
#include <gtest/gtest.h>

#include "fake_vlc.h"
#include "liveview/stream_player.h"

namespace {

using Calls = std::vector<std::string>;

// Compared word for word with the logged call, so a changed flag, value or order in the instance
// arguments fails each test that uses StartCalls.
const std::string kInstance =
    "instance --autoscale :file-caching=20 :network-caching=20 :rtsp-tcp --width=704 "
    "--height=576 --video-x=0 --video-y=0 --align=0";

// The calls one complete start must log, in order. The caching and transport options go to the
// instance and again to the media, and the window and picture shape are set before play. 77 is the
// window handle the tests give each StreamPlayer.
Calls StartCalls(const std::string& url, bool sub) {
  Calls c = {kInstance,
             "media " + url,
             "option :file-caching=20",
             "option :network-caching=20",
             "option :rtsp-tcp",
             "option :avcodec-threads=1",
             "player",
             "window 77"};
  if (sub) {
    c.push_back("aspect 4:3");
    // Only the sub stream expects a scale call; one logged for the main stream would fail the
    // comparison.
    c.push_back("scale 1.000000");
  } else {
    c.push_back("aspect 16:9");
  }
  c.push_back("play");
  return c;
}
// The instance goes last, after the media and player made from it.
const Calls kStopCalls = {"stop", "release-media", "release-player", "release-instance"};

TEST(PreviewStreams, UrlsAndFlags) {
  const auto s = MakePreviewStreams("10.77.1.3");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_STREQ(s[0].url, "rtsp://10.77.1.3/main.264");
  EXPECT_EQ(s[0].subStream, 0);
  EXPECT_STREQ(s[1].url, "rtsp://10.77.1.3/sub.264");
  EXPECT_EQ(s[1].subStream, 1);
  // The field holds 255 bytes and its NUL.
  const auto longer = MakePreviewStreams(std::string(300, '9'));
  // The address alone is 300 characters, so the URL is cut. Reading it back as a C string gives
  // 255 only if the NUL follows the last kept byte.
  EXPECT_EQ(std::string(longer[0].url).size(), 255u);
}

TEST(PreviewStreams, UidRule) {
  struct Case {
    const char* uid;
    bool opens;
  } cases[] = {
      {"", false},
      {"ABCDEFGHI", false},            // 9
      {"ABCDEFGHIJ", true},            // 10
      {"NGLSPP-308651-KLHPV", false},  // the placeholder UID
      {"nglspp-308651-klhpv", true},   // compared case-sensitively
      {"NGLSPP-308651-KLHPV ", true},
      {"QZVN-123456-ABCDE", true},
  };
  // Ten characters are enough, and only the exact placeholder is turned away: a trailing space
  // makes it another UID, so it passes. The quotes make such a space visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(UidAllowsPreview(c.uid), c.opens) << '"' << c.uid << '"';
}

TEST(StreamPlayer, MainThenSubThenMainEachWithANewInstance) {
  FakeVlc vlc;
  const auto streams = MakePreviewStreams("10.77.1.1");
  {
    // The inner block destroys the player before the log is compared, so the destructor's stop
    // calls are in it.
    StreamPlayer player(vlc, 77);
    player.StartStream(streams[0]);
    player.Restart(streams, 1);
    player.Restart(streams, 0);
  }
  Calls expected = StartCalls("rtsp://10.77.1.1/main.264", false);
  for (const auto& c : kStopCalls) expected.push_back(c);
  for (const auto& c : StartCalls("rtsp://10.77.1.1/sub.264", true)) expected.push_back(c);
  for (const auto& c : kStopCalls) expected.push_back(c);
  for (const auto& c : StartCalls("rtsp://10.77.1.1/main.264", false)) expected.push_back(c);
  for (const auto& c : kStopCalls) expected.push_back(c);  // on destruction
  EXPECT_EQ(vlc.calls, expected);
  EXPECT_EQ(vlc.live, 0);
}

TEST(StreamPlayer, StopIsIdempotentAndStartNeedsNoPlayer) {
  FakeVlc vlc;
  StreamPlayer player(vlc, 77);
  player.StopStream();
  EXPECT_TRUE(vlc.calls.empty());
  player.StartStream("rtsp://a/main.264", 0);
  // A different URL does not switch a running player; that takes Restart.
  player.StartStream("rtsp://a/sub.264", 1);  // ignored: one is playing
  EXPECT_EQ(vlc.Count("instance"), 1);
  player.StopStream();
  player.StopStream();
  EXPECT_EQ(vlc.Count("stop"), 1);
  EXPECT_EQ(vlc.live, 0);
}

TEST(StreamPlayer, WatchdogRestartsOnPausedStoppedEndedError) {
  const auto streams = MakePreviewStreams("10.77.1.1");
  struct Case {
    int state;
    bool restarts;
  } cases[] = {{0, false}, {1, false}, {2, false}, {3, false}, {4, true}, {5, true}, {6, true}, {7, true}};
  for (const Case& c : cases) {
    FakeVlc vlc;
    StreamPlayer player(vlc, 77);
    player.StartStream(streams[1]);
    // Drops the start's calls, so the log begins with the watchdog's own state query.
    vlc.calls.clear();
    vlc.state = c.state;
    player.Watchdog(streams, 1);
    if (c.restarts) {
      Calls expected = {"state"};
      for (const auto& x : kStopCalls) expected.push_back(x);
      for (const auto& x : StartCalls("rtsp://10.77.1.1/sub.264", true)) expected.push_back(x);
      EXPECT_EQ(vlc.calls, expected) << "state " << c.state;
    } else {
      EXPECT_EQ(vlc.calls, Calls{"state"}) << "state " << c.state;
    }
  }
}

// A player that says "playing" while its picture stands still is restarted, whether
// it never showed a picture or stopped showing new ones.
TEST(StreamPlayer, WatchdogRestartsAPictureThatStandsStill) {
  const auto streams = MakePreviewStreams("10.77.1.1");
  for (int livelyTicks : {0, 3}) {
    FakeVlc vlc;
    StreamPlayer player(vlc, 77);
    player.StartStream(streams[0]);
    vlc.state = kVlcPlaying;
    for (int tick = 0; tick < livelyTicks; ++tick) {  // new pictures keep it alive
      vlc.Show(25);
      player.Watchdog(streams, 0);
    }
    // libvlc draws the still picture again and again, or drops every new one as late.
    for (int tick = 1; tick < kFrozenTicks; ++tick) {
      vlc.StandStill(1);
      vlc.DropLate(tick % 2 ? 10 : 0, 5);
      player.Watchdog(streams, 0);
    }
    EXPECT_EQ(vlc.Count("instance"), 1) << livelyTicks;
    player.Watchdog(streams, 0);
    EXPECT_EQ(vlc.Count("instance"), 2) << livelyTicks;
    EXPECT_EQ(player.FrozenRestarts(), 1);
    // The new player counts from zero: its first pictures are new ones.
    vlc.health = {};
    vlc.Show(3);
    for (int tick = 0; tick < kFrozenTicks - 1; ++tick) player.Watchdog(streams, 0);
    EXPECT_EQ(vlc.Count("instance"), 2);
  }
}

// Noise that libvlc's parser cuts into more coded pictures than were passed on is no
// picture while nothing is drawn.
TEST(StreamPlayer, NoiseIsNoNewPicture) {
  FakeVlc vlc;
  vlc.Noise(3, 12);
  EXPECT_EQ(vlc.health.NewPictures(), 0);
  vlc.Show(2);
  EXPECT_EQ(vlc.health.NewPictures(), 2);
}

// A camera that drops each connection: the watchdog's restart must not hide why,
// however the window's status ticks fall against the watchdog's.
TEST(StreamPlayer, AFaultOutlivesTheRestartItCaused) {
  const auto streams = MakePreviewStreams("10.77.1.1");
  FakeVlc vlc;
  StreamPlayer player(vlc, 77);
  player.StartStream(streams[0]);
  vlc.state = kVlcEnded;
  vlc.health.fault = StreamFault::NoAnswer;
  player.Watchdog(streams, 0);
  ASSERT_EQ(vlc.Count("instance"), 2);
  vlc.health.fault = StreamFault::None;  // the new player has not failed yet
  vlc.state = kVlcPlaying;
  EXPECT_EQ(player.Health().fault, StreamFault::NoAnswer);
  vlc.state = kVlcEnded;  // nor has it after a second restart
  player.Watchdog(streams, 0);
  EXPECT_EQ(player.Health().fault, StreamFault::NoAnswer);
  vlc.health.fault = StreamFault::Refused;  // its own fault comes first
  EXPECT_EQ(player.Health().fault, StreamFault::Refused);
  vlc.health.fault = StreamFault::None;
  vlc.StandStill(1);  // no picture of its own yet
  EXPECT_EQ(player.Health().fault, StreamFault::NoAnswer);
  vlc.Show(1);  // a picture: the camera answers after all
  EXPECT_EQ(player.Health().fault, StreamFault::None);
  vlc.health = {};
  player.Restart(streams, 1);  // another stream starts afresh
  EXPECT_EQ(player.Health().fault, StreamFault::None);
}

TEST(StreamPlayer, WatchdogWithoutPlayerRetriesAndNeverQueries) {
  const auto streams = MakePreviewStreams("10.77.1.1");
  for (bool failInstance : {true, false}) {
    FakeVlc vlc;
    vlc.failInstance = failInstance;
    vlc.failMedia = !failInstance;
    StreamPlayer player(vlc, 77);
    player.StartStream(streams[0]);
    EXPECT_FALSE(player.HasPlayer());
    player.Watchdog(streams, 0);
    player.Watchdog(streams, 0);
    EXPECT_EQ(vlc.Count("state"), 0);
    // One try from StartStream and one from each of the two ticks; a failed instance is logged
    // too.
    EXPECT_EQ(vlc.Count("instance"), 3);
    EXPECT_EQ(vlc.Count("player"), 0);
    // A failed media leaves only its instance, released before the next try.
    if (!failInstance) {
      EXPECT_EQ(vlc.live, 1);
    }
  }
}

TEST(StreamPlayer, WatchdogWithAnIndexOutsideTheListOnlyStops) {
  FakeVlc vlc;
  const auto streams = MakePreviewStreams("10.77.1.1");
  StreamPlayer player(vlc, 77);
  player.StartStream(streams[0]);
  vlc.state = 6;
  // State 6 would bring a restart, but neither -1 nor 2, one past the last of the two streams,
  // names a stream to start. The player is released and no second instance is made.
  player.Watchdog(streams, -1);
  player.Watchdog(streams, 2);
  EXPECT_EQ(vlc.Count("instance"), 1);
  EXPECT_EQ(vlc.live, 0);
}

}  // namespace
