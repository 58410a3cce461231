#pragma once
// The libvlc operations the preview uses, behind one interface so the call sequence
// can be checked without a display or a player. LibVlc() is the real one.
#include <vlc/vlc.h>

#include <algorithm>

#include "liveview/rtsp_guard.h"

// How a player is doing, beyond its libvlc state: the picture counts since it started,
// and why the camera's stream failed, if it did.
struct PlaybackHealth {
  long passed = 0;     // coded pictures the bridge passed on to libvlc
  long displayed = 0;  // libvlc's: pictures drawn, a still one drawn again (12.5 times a second) included
  long decoded = 0;    // libvlc's: one as a coded picture goes in, one more as its picture comes out
  long lost = 0;       // libvlc's: pictures decoded, then dropped as late
  StreamFault fault = StreamFault::None;
  // New pictures shown: what tells a live picture from a frozen one. libvlc drops the
  // coded pictures of a stream late by seconds before decoding them; and it counts
  // each coded picture as its parser cut it, which for noise is more than were passed
  // on, with nothing drawn.
  long NewPictures() const {
    const long shown = std::min(decoded - passed - lost, displayed);
    return shown > 0 ? shown : 0;
  }
};

class VlcApi {
 public:
  virtual ~VlcApi() = default;
  virtual libvlc_instance_t* NewInstance(int argc, const char* const* argv) = 0;
  // With a login for the camera, when it asks for one (never part of `url`, which
  // libvlc may show or log).
  virtual libvlc_media_t* NewMedia(libvlc_instance_t* instance, const char* url, const StreamLogin& login) = 0;
  virtual void AddMediaOption(libvlc_media_t* media, const char* option) = 0;
  virtual libvlc_media_player_t* NewPlayer(libvlc_media_t* media) = 0;
  virtual void SetWindow(libvlc_media_player_t* player, unsigned long window) = 0;
  virtual void SetAspectRatio(libvlc_media_player_t* player, const char* aspect) = 0;
  virtual void SetScale(libvlc_media_player_t* player, float scale) = 0;
  virtual void Play(libvlc_media_player_t* player) = 0;
  virtual int State(libvlc_media_player_t* player) = 0;
  virtual PlaybackHealth Health(libvlc_media_player_t* player) = 0;
  virtual void Stop(libvlc_media_player_t* player) = 0;
  virtual void ReleaseMedia(libvlc_media_t* media) = 0;
  virtual void ReleasePlayer(libvlc_media_player_t* player) = 0;
  virtual void ReleaseInstance(libvlc_instance_t* instance) = 0;
};

// The process's libvlc. rtsp:// URLs go through RtspTsBridge when the installed
// libvlc has no RTSP access of its own (Debian's has none).
VlcApi& LibVlc();
