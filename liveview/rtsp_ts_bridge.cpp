#include "liveview/rtsp_ts_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

namespace {
constexpr std::int64_t kConnectUs = 3000000;  // DESCRIBE, SETUP, PLAY
constexpr std::int64_t kReadUs = 2000000;     // a camera silent this long has dropped the stream
constexpr int kIoBuffer = 188 * 16;
constexpr std::size_t kPendingMax = 8u << 20;  // one packet's TS form; a camera's frame is far less
}  // namespace

RtspTsBridge::RtspTsBridge(std::string url) : url_(std::move(url)) {}

RtspTsBridge::~RtspTsBridge() {
  abort_ = true;
  if (pump_.joinable()) pump_.join();
  if (pipeRead_ >= 0) close(pipeRead_);
  Disconnect();
}

int RtspTsBridge::StartPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pipeRead_ = fds[0];
  pump_ = std::thread(&RtspTsBridge::PipeLoop, this, fds[1]);
  return pipeRead_;
}

void RtspTsBridge::PipeLoop(int fd) {
  unsigned char chunk[188 * 64];
  if (Connect()) {
    for (;;) {
      const ssize_t n = ReadTs(chunk, sizeof chunk);
      if (n <= 0) break;
      ssize_t at = 0;
      while (at < n && !abort_) {
        // A player that stopped reading must not hold this thread past an abort.
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t w = write(fd, chunk + at, static_cast<std::size_t>(n - at));
        if (w > 0) at += w;
        else if (errno != EINTR && errno != EAGAIN) break;
      }
      if (at < n) break;
    }
  }
  close(fd);
}

int RtspTsBridge::Interrupted(void* opaque) {
  auto* self = static_cast<RtspTsBridge*>(opaque);
  return self->abort_ || av_gettime_relative() > self->deadline_;
}

int RtspTsBridge::WriteOut(void* opaque, std::uint8_t* buf, int size) {
  auto* self = static_cast<RtspTsBridge*>(opaque);
  if (size <= 0) return 0;
  if (self->pending_.size() + static_cast<std::size_t>(size) > kPendingMax) return AVERROR(ENOMEM);
  self->pending_.insert(self->pending_.end(), buf, buf + size);
  return size;
}

bool RtspTsBridge::Connect() {
  Disconnect();
  failed_ = false;
  deadline_ = av_gettime_relative() + kConnectUs;
  in_ = avformat_alloc_context();
  if (!in_) return false;
  in_->interrupt_callback = {&RtspTsBridge::Interrupted, this};
  in_->flags |= AVFMT_FLAG_NOBUFFER;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtsp_transport", "tcp", 0);
  av_dict_set(&options, "rtsp_flags", "prefer_tcp", 0);
  av_dict_set(&options, "timeout", "2000000", 0);
  av_dict_set(&options, "max_delay", "0", 0);
  av_dict_set(&options, "reorder_queue_size", "0", 0);
  const int opened = avformat_open_input(&in_, url_.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {  // avformat_open_input frees the context on failure
    in_ = nullptr;
    return false;
  }
  for (unsigned i = 0; i < in_->nb_streams; ++i) {
    if (in_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      videoIndex_ = static_cast<int>(i);
      break;
    }
  }
  if (videoIndex_ < 0) return Disconnect(), false;

  if (avformat_alloc_output_context2(&out_, nullptr, "mpegts", nullptr) < 0 || !out_) return Disconnect(), false;
  AVStream* video = avformat_new_stream(out_, nullptr);
  if (!video || avcodec_parameters_copy(video->codecpar, in_->streams[videoIndex_]->codecpar) < 0)
    return Disconnect(), false;
  video->codecpar->codec_tag = 0;
  video->time_base = in_->streams[videoIndex_]->time_base;
  auto* ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  out_->pb = avio_alloc_context(ioBuffer, kIoBuffer, 1, this, nullptr, &RtspTsBridge::WriteOut, nullptr);
  if (!out_->pb) {
    av_free(ioBuffer);
    return Disconnect(), false;
  }
  out_->max_delay = 0;
  out_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  AVDictionary* muxOptions = nullptr;
  av_dict_set(&muxOptions, "pcr_period", "20", 0);
  const int written = avformat_write_header(out_, &muxOptions);
  av_dict_free(&muxOptions);
  if (written < 0) return Disconnect(), false;
  avio_flush(out_->pb);
  return true;
}

void RtspTsBridge::Disconnect() {
  if (out_) {
    if (out_->pb) {
      av_freep(&out_->pb->buffer);
      avio_context_free(&out_->pb);
    }
    avformat_free_context(out_);
    out_ = nullptr;
  }
  if (in_) avformat_close_input(&in_);
  videoIndex_ = -1;
  lastDts_ = INT64_MIN;
  pending_.clear();
  pendingAt_ = 0;
}

// Moves one video packet from the camera into `pending_`: false at the end.
bool RtspTsBridge::Pump() {
  AVPacket* packet = av_packet_alloc();
  if (!packet) return false;
  bool ok = false;
  while (!abort_) {
    deadline_ = av_gettime_relative() + kReadUs;
    if (av_read_frame(in_, packet) < 0) break;
    if (packet->stream_index != videoIndex_) {
      av_packet_unref(packet);
      continue;
    }
    // The camera's packets carry no decoding time; without B-frames it is the
    // presentation time, and the muxer needs it to rise.
    if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
    if (packet->dts == AV_NOPTS_VALUE) packet->dts = lastDts_ == INT64_MIN ? 0 : lastDts_ + 1;
    if (lastDts_ != INT64_MIN && packet->dts <= lastDts_) packet->dts = lastDts_ + 1;
    if (packet->pts == AV_NOPTS_VALUE || packet->pts < packet->dts) packet->pts = packet->dts;
    lastDts_ = packet->dts;
    packet->stream_index = 0;
    av_packet_rescale_ts(packet, in_->streams[videoIndex_]->time_base, out_->streams[0]->time_base);
    const int written = av_write_frame(out_, packet);
    av_packet_unref(packet);
    if (written < 0) break;
    avio_flush(out_->pb);
    if (pendingAt_ < pending_.size()) {
      ok = true;
      break;
    }
  }
  av_packet_free(&packet);
  return ok;
}

ssize_t RtspTsBridge::ReadTs(unsigned char* buf, std::size_t len) {
  if (!in_ || failed_) return 0;
  if (pendingAt_ >= pending_.size()) {
    pending_.clear();
    pendingAt_ = 0;
    if (!Pump()) {
      failed_ = true;
      return 0;
    }
  }
  const std::size_t n = std::min(len, pending_.size() - pendingAt_);
  std::memcpy(buf, pending_.data() + pendingAt_, n);
  pendingAt_ += n;
  return static_cast<ssize_t>(n);
}
