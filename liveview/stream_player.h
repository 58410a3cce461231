#pragma once
// Playback of one preview stream: builds and tears down the libvlc objects and keeps
// the stream alive. Free of widgets; the window gives it its picture area's handle.
#include <string>
#include <vector>

#include "liveview/vlc_api.h"

struct PreviewStream {
  char url[256] = {};
  int subStream = 0;  // 0 main, 1 sub
};

// "rtsp://<ip>/main.264" (flag 0) then "rtsp://<ip>/sub.264" (flag 1).
std::vector<PreviewStream> MakePreviewStreams(const std::string& ip);

// Whether a row's P2P UID lets its preview open.
bool UidAllowsPreview(const std::string& uid);

// The instance arguments, as the window always gave them.
extern const char* const kPreviewInstanceArgs[9];
// The low-latency settings among them are media options: libvlc_new ignores
// arguments that begin with ':', so they are given again to every media.
extern const char* const kPreviewMediaOptions[3];
// One decoding thread: libvlc's default frame threading holds every picture back by
// a frame per extra thread, more than the 20 ms the player's clock allows, and a
// player whose pictures all come late drops them all: a picture frozen in "playing".
extern const char* const kPreviewDecoderOption;

// libvlc player states the watchdog reacts to.
inline constexpr int kVlcPlaying = 3, kVlcPaused = 4, kVlcStopped = 5, kVlcEnded = 6, kVlcError = 7;
// Watchdog ticks a playing player may go without a new picture before it is restarted.
inline constexpr int kFrozenTicks = 5;

class StreamPlayer {
 public:
  StreamPlayer(VlcApi& vlc, unsigned long window) : vlc_(vlc), window_(window) {}
  ~StreamPlayer() { StopStream(); }
  StreamPlayer(const StreamPlayer&) = delete;
  StreamPlayer& operator=(const StreamPlayer&) = delete;

  void SetWindow(unsigned long window) { window_ = window; }
  // The camera's login, for the streams started from now on.
  void SetLogin(StreamLogin login) { login_ = std::move(login); }
  const StreamLogin& Login() const { return login_; }
  // A new instance, media and player for the stream, playing. Only when none exists.
  void StartStream(const char* url, int subStream);
  void StartStream(const PreviewStream& s) { StartStream(s.url, s.subStream); }
  // Stops and releases whatever exists; idempotent.
  void StopStream();
  // Stop, then start `streams[selected]` if it is an entry. The stream is a new one:
  // what the previous player ended with is forgotten.
  void Restart(const std::vector<PreviewStream>& streams, int selected);
  // One watchdog tick: restarts the selected stream when the player has paused,
  // stopped, ended or failed, when there is no player at all (a start failed), and
  // when it has been playing for kFrozenTicks ticks without showing a new picture.
  // A camera that asks for a login, or refused the one given, is not asked again until
  // Restart (WaitsForLogin).
  void Watchdog(const std::vector<PreviewStream>& streams, int selected);

  bool HasPlayer() const { return player_ != nullptr; }
  // The player's libvlc state, or -1 without a player.
  int State() { return player_ ? vlc_.State(player_) : -1; }
  // The current player's pictures and fault. Until it has a fault or a picture of its
  // own, the fault of the player the watchdog replaced: a camera that drops every
  // connection is reported even when no one looked between its fault and the restart.
  PlaybackHealth Health();
  int Starts() const { return starts_; }
  bool WaitsForLogin() const { return waitsForLogin_; }
  // Restarts made because the picture stood still while the player was playing.
  int FrozenRestarts() const { return frozenRestarts_; }

 private:
  VlcApi& vlc_;
  unsigned long window_;
  libvlc_instance_t* instance_ = nullptr;
  libvlc_media_player_t* player_ = nullptr;
  libvlc_media_t* media_ = nullptr;
  int starts_ = 0;
  int frozenRestarts_ = 0;
  long lastShown_ = 0;  // new pictures at the last tick
  int stillTicks_ = 0;
  StreamFault replacedFault_ = StreamFault::None;
  StreamLogin login_;
  bool waitsForLogin_ = false;

  void Replace(const std::vector<PreviewStream>& streams, int selected);
};
