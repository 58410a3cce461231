#pragma once
// Reads an RTSP stream (over TCP) with FFmpeg's libavformat and hands its video on as
// MPEG-TS bytes, without decoding, through a pipe that libvlc plays: for a libvlc
// that has no RTSP access of its own.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "liveview/rtsp_guard.h"
#include "liveview/stream_times.h"
#include "platform/unique_fd.h"

struct AVBSFContext;
struct AVFormatContext;
struct AVPacket;

class RtspTsBridge {
 public:
  explicit RtspTsBridge(std::string url, StreamLogin login = {});
  ~RtspTsBridge();
  RtspTsBridge(const RtspTsBridge&) = delete;
  RtspTsBridge& operator=(const RtspTsBridge&) = delete;

  // Ends the stream at once: the pump stops and closes its end of the pipe.
  void Abort() {
    abort_ = true;
    guard_.Cancel();
  }

  // Pumps the stream into a pipe from a thread of its own and gives the pipe's read
  // end, or -1. The write end closes when the camera's stream ends or on Abort.
  int StartPipe();
  // Why the stream failed or ended, as far as the camera's side tells; None while
  // it plays or before the connection is settled.
  StreamFault Fault() const { return fault_.load(); }
  // Pictures passed on through the pipe.
  long Pictures() const { return pictures_.load(); }

  // Without the pipe: connect, then the next TS bytes (0 at the end).
  bool Connect();
  ssize_t ReadTs(unsigned char* buf, std::size_t len);
  void Disconnect();

 private:
  static int Interrupted(void* opaque);
  static int WriteOut(void* opaque, std::uint8_t* buf, int size);
  bool Fail(StreamFault why);
  bool Pump();
  bool Send(int fd, const unsigned char* data, std::size_t size);
  bool Write(AVPacket* packet);
  void PipeLoop(int writeEnd);

  std::string url_;
  StreamLogin login_;
  std::atomic<bool> abort_{false};
  std::atomic<std::int64_t> deadline_{0};  // microseconds, av_gettime_relative
  AVFormatContext* in_ = nullptr;
  AVFormatContext* out_ = nullptr;
  AVBSFContext* filter_ = nullptr;
  RtspGuard guard_;
  std::atomic<StreamFault> fault_{StreamFault::None};
  std::atomic<long> pictures_{0};
  int videoIndex_ = -1;
  StreamTimes times_;
  std::vector<unsigned char> pending_;
  std::size_t pendingAt_ = 0;
  bool failed_ = false;
  bool lastKey_ = false;  // whether the last packet pumped was a key frame
  bool joining_ = false;  // pictures are passed on before any key frame
  unique_fd pipeRead_;
  std::thread pump_;
};
