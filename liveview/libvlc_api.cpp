// The real libvlc behind VlcApi.
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "liveview/rtsp_ts_bridge.h"
#include "liveview/vlc_api.h"

namespace {

// Whether the installed libvlc can open rtsp:// itself (its live555 access module).
bool LibVlcHasRtsp() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&libvlc_new), &info) || !info.dli_fname) return false;
  std::string dir = info.dli_fname;
  dir = dir.substr(0, dir.find_last_of('/') + 1);
  return access((dir + "vlc/plugins/access/liblive555_plugin.so").c_str(), F_OK) == 0;
}

class RealVlc : public VlcApi {
 public:
  RealVlc() {
    // Every preview starts a dozen threads of libvlc's and ours, and glibc gives new
    // threads arenas of their own, up to eight per core; what a stopped player freed
    // stays in them, so each preview opened left the process some 15 MB larger. Few
    // arenas keep freed memory where the next preview reuses it.
    mallopt(M_ARENA_MAX, 2);
  }
  libvlc_instance_t* NewInstance(int argc, const char* const* argv) override { return libvlc_new(argc, argv); }
  libvlc_media_t* NewMedia(libvlc_instance_t* instance, const char* url, const StreamLogin& login) override {
    static const bool nativeRtsp = LibVlcHasRtsp();
    if (nativeRtsp || std::string(url).rfind("rtsp://", 0) != 0) return libvlc_media_new_location(instance, url);
    // Through a pipe rather than libvlc's memory callbacks: their access holds a fixed
    // 300 ms of buffer whatever the caching options say. The pipe is opened by path
    // under the access name "stream", the one name for which libvlc's file access
    // says it cannot control the pace. Opened as "fd://N" it is paced like a file:
    // played on the camera's clock with no drift correction, so a camera whose clock
    // runs slow against the PC's makes every picture late until libvlc drops them
    // all (a frozen picture), and one that runs fast piles up delay.
    auto bridge = std::make_unique<RtspTsBridge>(url, login);
    const int fd = bridge->StartPipe();
    if (fd < 0) return nullptr;
    libvlc_media_t* media =
        libvlc_media_new_location(instance, ("stream:///proc/self/fd/" + std::to_string(fd)).c_str());
    if (!media) return nullptr;
    libvlc_media_add_option(media, ":demux=ts");
    // libvlc reads a stream ahead into a buffer as large as its read size, 16 MiB,
    // which on the live pipe only fills with pictures already shown: each preview grew
    // by the camera's bit rate (15 MB a minute at 2 Mbit/s) until it was full. A
    // megabyte holds a second of any camera's main stream; a read takes what the
    // pipe holds.
    libvlc_media_add_option(media, ":prefetch-buffer-size=1024");
    libvlc_media_add_option(media, ":prefetch-read-size=65536");
    std::lock_guard<std::mutex> lock(mutex_);
    bridges_[media] = std::move(bridge);
    return media;
  }
  void AddMediaOption(libvlc_media_t* media, const char* option) override { libvlc_media_add_option(media, option); }
  libvlc_media_player_t* NewPlayer(libvlc_media_t* media) override {
    libvlc_media_player_t* player = libvlc_media_player_new_from_media(media);
    std::lock_guard<std::mutex> lock(mutex_);
    if (player) players_[player] = media;
    return player;
  }
  void SetWindow(libvlc_media_player_t* player, unsigned long window) override {
    libvlc_media_player_set_xwindow(player, static_cast<uint32_t>(window));
  }
  void SetAspectRatio(libvlc_media_player_t* player, const char* aspect) override {
    libvlc_video_set_aspect_ratio(player, aspect);
  }
  void SetScale(libvlc_media_player_t* player, float scale) override { libvlc_video_set_scale(player, scale); }
  void Play(libvlc_media_player_t* player) override { libvlc_media_player_play(player); }
  int State(libvlc_media_player_t* player) override { return static_cast<int>(libvlc_media_player_get_state(player)); }
  PlaybackHealth Health(libvlc_media_player_t* player) override {
    PlaybackHealth health;
    std::lock_guard<std::mutex> lock(mutex_);
    auto p = players_.find(player);
    if (p == players_.end()) return health;
    libvlc_media_stats_t stats{};
    if (libvlc_media_get_stats(p->second, &stats)) {
      health.displayed = stats.i_displayed_pictures;
      health.decoded = stats.i_decoded_video;
      health.lost = stats.i_lost_pictures;
    }
    auto b = bridges_.find(p->second);
    if (b != bridges_.end()) {
      health.fault = b->second->Fault();
      health.passed = b->second->Pictures();
    }
    return health;
  }
  void Stop(libvlc_media_player_t* player) override {
    // The bridge's end of the pipe closes, so the player's read ends at once.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto p = players_.find(player);
      if (p != players_.end()) {
        auto b = bridges_.find(p->second);
        if (b != bridges_.end()) b->second->Abort();
      }
    }
    libvlc_media_player_stop(player);
  }
  void ReleaseMedia(libvlc_media_t* media) override {
    libvlc_media_release(media);
    // The stopped player no longer reads; its bridge goes with the media.
    std::lock_guard<std::mutex> lock(mutex_);
    bridges_.erase(media);
  }
  void ReleasePlayer(libvlc_media_player_t* player) override {
    libvlc_media_player_release(player);
    std::lock_guard<std::mutex> lock(mutex_);
    players_.erase(player);
  }
  void ReleaseInstance(libvlc_instance_t* instance) override {
    libvlc_release(instance);
    malloc_trim(0);  // a closed preview gives its memory back
  }

 private:
  std::mutex mutex_;
  std::map<libvlc_media_t*, std::unique_ptr<RtspTsBridge>> bridges_;
  std::map<libvlc_media_player_t*, libvlc_media_t*> players_;
};

}  // namespace

VlcApi& LibVlc() {
  static RealVlc vlc;
  return vlc;
}
