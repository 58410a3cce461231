#pragma once
// Reads an RTSP stream (over TCP) with FFmpeg's libavformat and hands its video on as
// MPEG-TS bytes, without decoding, through libvlc's media callbacks: for a libvlc
// that has no RTSP access of its own.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AVFormatContext;

class RtspTsBridge {
 public:
  explicit RtspTsBridge(std::string url);
  ~RtspTsBridge();
  RtspTsBridge(const RtspTsBridge&) = delete;
  RtspTsBridge& operator=(const RtspTsBridge&) = delete;

  // Makes a blocked read end at once (end of stream); used before stopping the player.
  void Abort() { abort_ = true; }

  // libvlc_media_new_callbacks's callbacks; `opaque` is the bridge.
  static int Open(void* opaque, void** datap, std::uint64_t* sizep);
  static ssize_t Read(void* opaque, unsigned char* buf, std::size_t len);
  static void Close(void* opaque);

  // Without libvlc, for tests: connect, then the next TS bytes (0 at the end).
  bool Connect();
  ssize_t ReadTs(unsigned char* buf, std::size_t len);
  void Disconnect();

 private:
  static int Interrupted(void* opaque);
  static int WriteOut(void* opaque, std::uint8_t* buf, int size);
  bool Pump();

  std::string url_;
  std::atomic<bool> abort_{false};
  std::atomic<std::int64_t> deadline_{0};  // microseconds, av_gettime_relative
  AVFormatContext* in_ = nullptr;
  AVFormatContext* out_ = nullptr;
  int videoIndex_ = -1;
  std::int64_t lastDts_ = INT64_MIN;
  std::vector<unsigned char> pending_;
  std::size_t pendingAt_ = 0;
  bool failed_ = false;
};
