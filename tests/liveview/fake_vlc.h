#pragma once
// A VlcApi that records every call as one line and hands out numbered handles.
#include <cstdint>
#include <string>
#include <vector>

#include "liveview/vlc_api.h"

class FakeVlc : public VlcApi {
 public:
  std::vector<std::string> calls;
  int state = 3;              // what State() answers
  bool failInstance = false;  // NewInstance gives null
  bool failMedia = false;     // NewMedia gives null
  int live = 0;               // handles made and not yet released
  PlaybackHealth health;      // what Health() answers
  std::string lastPassword;   // the last media's, kept out of `calls`

  // Counts as the bridge and libvlc keep them. `fresh` new pictures passed on, decoded
  // and drawn:
  void Show(long fresh) {
    health.passed += fresh;
    health.decoded += 2 * fresh;
    health.displayed += fresh;
  }
  // the last picture drawn again, 12.5 times a second, while it stands still:
  void StandStill(double seconds) { health.displayed += static_cast<long>(seconds * 12.5); }
  // noise that libvlc's parser cut into more coded pictures than were passed on, none
  // of them a picture:
  void Noise(long passedOn, long cut) {
    health.passed += passedOn;
    health.decoded += cut;
  }
  // pictures dropped as late, after decoding or, seconds late, before:
  void DropLate(long decoded, long undecoded) {
    health.passed += decoded + undecoded;
    health.decoded += 2 * decoded + undecoded;
    health.lost += decoded;
  }

  libvlc_instance_t* NewInstance(int argc, const char* const* argv) override {
    std::string line = "instance";
    for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
    calls.push_back(line);
    if (failInstance) return nullptr;
    return Make<libvlc_instance_t>();
  }
  libvlc_media_t* NewMedia(libvlc_instance_t*, const char* url, const StreamLogin& login) override {
    calls.push_back(std::string("media ") + url + (login.Empty() ? "" : " as " + login.user));
    lastPassword = login.password;
    if (failMedia) return nullptr;
    return Make<libvlc_media_t>();
  }
  void AddMediaOption(libvlc_media_t*, const char* option) override {
    calls.push_back(std::string("option ") + option);
  }
  libvlc_media_player_t* NewPlayer(libvlc_media_t*) override {
    calls.push_back("player");
    return Make<libvlc_media_player_t>();
  }
  void SetWindow(libvlc_media_player_t*, unsigned long window) override {
    calls.push_back("window " + std::to_string(window));
  }
  void SetAspectRatio(libvlc_media_player_t*, const char* aspect) override {
    calls.push_back(std::string("aspect ") + aspect);
  }
  void SetScale(libvlc_media_player_t*, float scale) override { calls.push_back("scale " + std::to_string(scale)); }
  void Play(libvlc_media_player_t*) override { calls.push_back("play"); }
  int State(libvlc_media_player_t*) override {
    calls.push_back("state");
    return state;
  }
  PlaybackHealth Health(libvlc_media_player_t*) override { return health; }
  void Stop(libvlc_media_player_t*) override { calls.push_back("stop"); }
  void ReleaseMedia(libvlc_media_t*) override { Release("release-media"); }
  void ReleasePlayer(libvlc_media_player_t*) override { Release("release-player"); }
  void ReleaseInstance(libvlc_instance_t*) override { Release("release-instance"); }

  // Calls whose line starts with `prefix`.
  int Count(const std::string& prefix) const {
    int n = 0;
    // Matches only at position 0, so "instance" skips "release-instance", but "play" also counts
    // "player".
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  template <typename T>
  T* Make() {
    ++live;
    // The first handle is 0x1010, never null; it points at no object and must not be dereferenced.
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(0x1000 + 0x10 * ++next_));
  }
  void Release(const char* what) {
    // The handle itself is not checked, so a double release takes live below zero.
    --live;
    calls.push_back(what);
  }
  int next_ = 0;
};
