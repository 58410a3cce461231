/*
 * Plays one camera stream through libvlc and brings it back when it fails. Starting builds an
 * instance, then a media, then a player, and a step that fails leaves the earlier objects for
 * StopStream to release. A caller ticks Watchdog regularly; it reads the player's state and
 * picture count and goes through Replace to start the stream again. Restart forgets the last
 * fault, while Replace carries it over, so Health can still tell why a stream keeps failing.
 */
#include "liveview/stream_player.h"

#include <cstdio>
#include <cstring>

const char* const kPreviewInstanceArgs[9] = {"--autoscale", ":file-caching=20", ":network-caching=20",
                                             ":rtsp-tcp",   "--width=704",      "--height=576",
                                             "--video-x=0", "--video-y=0",      "--align=0"};
const char* const kPreviewMediaOptions[3] = {":file-caching=20", ":network-caching=20", ":rtsp-tcp"};
const char* const kPreviewDecoderOption = ":avcodec-threads=1";

std::vector<PreviewStream> MakePreviewStreams(const std::string& ip) {
  std::vector<PreviewStream> streams(2);
  std::snprintf(streams[0].url, sizeof streams[0].url, "rtsp://%s/main.264", ip.c_str());
  streams[0].subStream = 0;
  std::snprintf(streams[1].url, sizeof streams[1].url, "rtsp://%s/sub.264", ip.c_str());
  streams[1].subStream = 1;
  return streams;
}

bool UidAllowsPreview(const std::string& uid) { return uid.size() >= 10 && uid != "NGLSPP-308651-KLHPV"; }

void StreamPlayer::StartStream(const char* url, int subStream) {
  // A failed start can leave instance_ set without a player, so a new start does nothing until
  // StopStream has run; Restart and Replace both call it first.
  if (player_ || instance_) return;
  // Counts attempts, failed ones too.
  ++starts_;
  lastShown_ = 0;
  stillTicks_ = 0;
  instance_ = vlc_.NewInstance(9, kPreviewInstanceArgs);
  if (!instance_) return;
  media_ = vlc_.NewMedia(instance_, url, login_);
  if (!media_) return;
  for (const char* option : kPreviewMediaOptions) vlc_.AddMediaOption(media_, option);
  vlc_.AddMediaOption(media_, kPreviewDecoderOption);
  player_ = vlc_.NewPlayer(media_);
  if (!player_) return;
  vlc_.SetWindow(player_, window_);
  if (subStream == 0) {
    vlc_.SetAspectRatio(player_, "16:9");
  } else {
    vlc_.SetAspectRatio(player_, "4:3");
    vlc_.SetScale(player_, 1.0f);
  }
  vlc_.Play(player_);
}

void StreamPlayer::StopStream() {
  // Playback ends before its objects are released, and the instance goes last because the media
  // and player were made from it.
  if (player_) vlc_.Stop(player_);
  // A start that failed after its media was made leaves a media without a player.
  if (media_) {
    vlc_.ReleaseMedia(media_);
    media_ = nullptr;
  }
  if (player_) {
    vlc_.ReleasePlayer(player_);
    player_ = nullptr;
  }
  if (instance_) {
    vlc_.ReleaseInstance(instance_);
    instance_ = nullptr;
  }
}

void StreamPlayer::Restart(const std::vector<PreviewStream>& streams, int selected) {
  replacedFault_ = StreamFault::None;
  waitsForLogin_ = false;
  StopStream();
  if (selected >= 0 && static_cast<std::size_t>(selected) < streams.size())
    StartStream(streams[static_cast<std::size_t>(selected)]);
}

PlaybackHealth StreamPlayer::Health() {
  PlaybackHealth health = player_ ? vlc_.Health(player_) : PlaybackHealth{};
  if (health.fault == StreamFault::None && health.NewPictures() == 0) health.fault = replacedFault_;
  return health;
}

// The same stream again after a failure: the failure is kept until the new player
// shows what it makes of the camera. The fault is read after the state, which the
// player reaches only once the bridge has set it.
void StreamPlayer::Replace(const std::vector<PreviewStream>& streams, int selected) {
  // Read before StopStream, since the fault is asked of the player. With no player, Health returns
  // the fault already kept, so it survives several failed starts in a row.
  const StreamFault fault = Health().fault;
  StopStream();
  if (selected >= 0 && static_cast<std::size_t>(selected) < streams.size())
    StartStream(streams[static_cast<std::size_t>(selected)]);
  replacedFault_ = fault;
}

void StreamPlayer::Watchdog(const std::vector<PreviewStream>& streams, int selected) {
  if (waitsForLogin_) return;
  if (!player_) {
    Replace(streams, selected);
    return;
  }
  switch (vlc_.State(player_)) {
    case kVlcPaused:
    case kVlcStopped:
    case kVlcEnded:
    case kVlcError: {
      // The same login would only be refused again, once a second: the camera waits
      // for the operator's.
      const StreamFault fault = Health().fault;
      if (fault == StreamFault::LoginNeeded || fault == StreamFault::LoginRefused) {
        StopStream();
        replacedFault_ = fault;
        waitsForLogin_ = true;
      } else {
        Replace(streams, selected);
      }
      break;
    }
    case kVlcPlaying: {
      const long shown = vlc_.Health(player_).NewPictures();
      // Only playing ticks count. A player that never shows a picture reaches 1 on its first
      // playing tick and is replaced on the fifth; one new picture sets the count back to 0.
      stillTicks_ = shown > lastShown_ ? 0 : stillTicks_ + 1;
      lastShown_ = shown;
      if (stillTicks_ >= kFrozenTicks) {
        ++frozenRestarts_;
        Replace(streams, selected);
      }
      break;
    }
    // Other states, such as opening or buffering, are left to run their course.
    default: break;
  }
}
