#include "liveview/rtsp_ts_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

namespace {
constexpr std::int64_t kConnectUs = 3000000;  // DESCRIBE, SETUP, PLAY
constexpr std::int64_t kReadUs = 2000000;     // a camera silent this long has dropped the stream
constexpr int kIoBuffer = 188 * 16;
constexpr std::size_t kPendingMax = 8u << 20;  // one packet's TS form; a camera's frame is far less
constexpr int kClockLeadUs = 100000;
constexpr std::int64_t kKeyWaitUs = 1000000;  // cameras send a key frame a second, or every two

// A recovery point: the pictures from here on are to be shown, though the decoder has
// not seen their references. After the parameter sets, before each picture up to the
// first key frame: the player may not have taken the first ones.
const std::uint8_t kRecoveryPoint[] = {0, 0, 0, 1, 6, 6, 1, 0x84, 0x80};

// Parameter sets before every key frame, for cameras that give them only in the SDP:
// the player's decoder cannot start without them. The camera's own access-unit
// delimiters go first, so that the muxer's delimiter heads each picture.
const char* ParameterSetFilter(AVCodecID codec) {
  if (codec == AV_CODEC_ID_H264) return "filter_units=remove_types=9,dump_extra=freq=keyframe";
  if (codec == AV_CODEC_ID_HEVC) return "filter_units=remove_types=35,dump_extra=freq=keyframe";
  return nullptr;
}
}  // namespace

RtspTsBridge::RtspTsBridge(std::string url, StreamLogin login) : url_(std::move(url)), login_(std::move(login)) {}

RtspTsBridge::~RtspTsBridge() {
  abort_ = true;
  guard_.Cancel();  // the pump's thread stops it
  if (pump_.joinable()) pump_.join();
  Disconnect();
}

int RtspTsBridge::StartPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pipeRead_.reset(fds[0]);
  pump_ = std::thread(&RtspTsBridge::PipeLoop, this, fds[1]);
  return pipeRead_.get();
}

// Writes all of `data`; false when the player is gone or on Abort.
bool RtspTsBridge::Send(int fd, const unsigned char* data, std::size_t size) {
  std::size_t at = 0;
  while (at < size && !abort_) {
    // A player that stopped reading must not hold this thread past an abort.
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t w = write(fd, data + at, size - at);
    if (w > 0) at += static_cast<std::size_t>(w);
    else if (errno != EINTR && errno != EAGAIN) return false;
  }
  return at == size;
}

void RtspTsBridge::PipeLoop(int writeEnd) {
  const unique_fd owned(writeEnd);
  const int fd = owned.get();
  if (Connect() && Send(fd, pending_.data(), pending_.size())) {
    // The camera's pictures flow from the moment it is connected, while the player
    // is still starting; what it would read later is old. Until it has taken the
    // stream's head and the next key frame comes, pictures are dropped, so that it
    // starts on a fresh one; a camera whose key frames are far apart (a recorder's
    // stream, say, one in ten seconds) is joined on the picture it sends when
    // kKeyWaitUs have passed, which the decoder is told to show as it can.
    bool reading = false;
    std::int64_t takenAt = -1;
    pending_.clear();
    while (true) {
      if (!reading) {
        int queued = 0;
        if (takenAt < 0 && ioctl(fd, FIONREAD, &queued) == 0 && queued == 0) takenAt = av_gettime_relative();
        joining_ = takenAt >= 0 && av_gettime_relative() - takenAt > kKeyWaitUs;
      }
      if (!Pump()) break;
      if (!reading) reading = takenAt >= 0 && (lastKey_ || joining_);
      if (lastKey_) joining_ = false;
      if (reading && !Send(fd, pending_.data() + pendingAt_, pending_.size() - pendingAt_)) break;
      if (reading) ++pictures_;
      pending_.clear();
      pendingAt_ = 0;
    }
  }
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
  fault_ = StreamFault::None;
  deadline_ = av_gettime_relative() + kConnectUs;
  // FFmpeg reads the camera through the guard, which bounds what the camera may send.
  const std::string relay = guard_.Start(url_, kConnectUs, login_);
  if (relay.empty()) return Fail(StreamFault::Unreadable);
  in_ = avformat_alloc_context();
  if (!in_) return Fail(StreamFault::Unreadable);
  in_->interrupt_callback = {&RtspTsBridge::Interrupted, this};
  in_->flags |= AVFMT_FLAG_NOBUFFER;
  in_->probesize = 32768;
  in_->max_analyze_duration = 500000;
  in_->max_streams = 8;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtsp_transport", "tcp", 0);
  av_dict_set(&options, "rtsp_flags", "prefer_tcp", 0);
  av_dict_set(&options, "timeout", "2000000", 0);
  av_dict_set(&options, "max_delay", "0", 0);
  av_dict_set(&options, "reorder_queue_size", "0", 0);
  av_dict_set(&options, "buffer_size", "262144", 0);
  const int opened = avformat_open_input(&in_, relay.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {  // avformat_open_input frees the context on failure
    in_ = nullptr;
    return Fail(StreamFault::NoAnswer);
  }
  for (unsigned i = 0; i < in_->nb_streams; ++i) {
    if (in_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      videoIndex_ = static_cast<int>(i);
      break;
    }
  }
  if (videoIndex_ < 0) return Fail(StreamFault::Unreadable);
  const AVStream* source = in_->streams[videoIndex_];
  // What libvlc decodes from MPEG-TS; an MJPEG camera's pictures would go as private
  // data that it cannot read, "Connecting" for ever.
  const AVCodecID codec = source->codecpar->codec_id;
  if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC && codec != AV_CODEC_ID_MPEG4)
    return Fail(StreamFault::Unreadable);
  times_.Reset(av_rescale_q(1, AVRational{1, 1}, source->time_base));  // a second

  if (const char* chain = ParameterSetFilter(source->codecpar->codec_id)) {
    if (av_bsf_list_parse_str(chain, &filter_) < 0 || avcodec_parameters_copy(filter_->par_in, source->codecpar) < 0)
      return Fail(StreamFault::Unreadable);
    filter_->time_base_in = source->time_base;
    if (av_bsf_init(filter_) < 0) return Fail(StreamFault::Unreadable);
  }

  if (avformat_alloc_output_context2(&out_, nullptr, "mpegts", nullptr) < 0 || !out_)
    return Fail(StreamFault::Unreadable);
  AVStream* video = avformat_new_stream(out_, nullptr);
  if (!video || avcodec_parameters_copy(video->codecpar, filter_ ? filter_->par_out : source->codecpar) < 0)
    return Fail(StreamFault::Unreadable);
  video->codecpar->codec_tag = 0;
  video->time_base = source->time_base;
  auto* ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  out_->pb = avio_alloc_context(ioBuffer, kIoBuffer, 1, this, nullptr, &RtspTsBridge::WriteOut, nullptr);
  if (!out_->pb) {
    av_free(ioBuffer);
    return Fail(StreamFault::Unreadable);
  }
  // The clock reference runs this far ahead of the pictures: a player that plays the
  // pipe as a live source (libvlc_api.cpp) follows the reference, and a picture must
  // reach its decoder before its time is due, or libvlc drops it as late and, after
  // five seconds of late pictures, drops all of them: a picture frozen in "playing".
  out_->max_delay = kClockLeadUs;
  out_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  AVDictionary* muxOptions = nullptr;
  av_dict_set(&muxOptions, "pcr_period", "20", 0);
  // With its length given, a PES packet is passed on as soon as it is whole, not when
  // the next one begins (a picture over 64 KiB can give none).
  av_dict_set(&muxOptions, "omit_video_pes_length", "0", 0);
  const int written = avformat_write_header(out_, &muxOptions);
  av_dict_free(&muxOptions);
  if (written < 0) return Fail(StreamFault::Unreadable);
  avio_flush(out_->pb);
  return true;
}

bool RtspTsBridge::Fail(StreamFault why) {
  // The guard saw more of the camera's side than FFmpeg tells.
  const StreamFault seen = guard_.Fault();
  fault_ = seen != StreamFault::None ? seen : why;
  Disconnect();
  return false;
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
  av_bsf_free(&filter_);
  if (in_) avformat_close_input(&in_);
  guard_.Stop();
  videoIndex_ = -1;
  pending_.clear();
  pendingAt_ = 0;
}

// Two access-unit delimiters close each picture. libvlc's parser passes a picture on
// only once it has read the next access unit's first NAL unit whole: a picture reached
// the decoder when the next one came, a frame interval late, which at 10 fps or less
// is more than its clock reference runs ahead (kClockLeadUs), and libvlc dropped every
// one as late. In the picture's own PES packet, so that they carry its times and not
// the next picture's.
bool RtspTsBridge::Write(AVPacket* packet) {
  static const std::uint8_t kH264End[] = {0, 0, 0, 1, 9, 0xf0, 0, 0, 0, 1, 9, 0xf0};
  static const std::uint8_t kHevcEnd[] = {0, 0, 0, 1, 0x46, 1, 0x50, 0, 0, 0, 1, 0x46, 1, 0x50};
  const AVCodecID codec = out_->streams[0]->codecpar->codec_id;
  const std::uint8_t* end = codec == AV_CODEC_ID_H264 ? kH264End : codec == AV_CODEC_ID_HEVC ? kHevcEnd : nullptr;
  const int size = codec == AV_CODEC_ID_H264 ? static_cast<int>(sizeof kH264End) : static_cast<int>(sizeof kHevcEnd);
  if (end) {
    const int at = packet->size;
    if (av_grow_packet(packet, size) < 0) return false;
    std::memcpy(packet->data + at, end, static_cast<std::size_t>(size));
  }
  const AVCodecParameters* par = out_->streams[0]->codecpar;
  if (joining_ && codec == AV_CODEC_ID_H264 && !(packet->flags & AV_PKT_FLAG_KEY) && par->extradata_size > 4 &&
      par->extradata[0] == 0) {  // Annex B parameter sets, as FFmpeg reads them from the SDP
    const int head = par->extradata_size + static_cast<int>(sizeof kRecoveryPoint);
    const int body = packet->size;
    if (av_grow_packet(packet, head) < 0) return false;
    std::memmove(packet->data + head, packet->data, static_cast<std::size_t>(body));
    std::memcpy(packet->data, par->extradata, static_cast<std::size_t>(par->extradata_size));
    std::memcpy(packet->data + par->extradata_size, kRecoveryPoint, sizeof kRecoveryPoint);
  }
  packet->stream_index = 0;
  av_packet_rescale_ts(packet, in_->streams[videoIndex_]->time_base, out_->streams[0]->time_base);
  const int written = av_write_frame(out_, packet);
  av_packet_unref(packet);
  return written >= 0;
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
    static_assert(AV_NOPTS_VALUE == StreamTimes::kNone, "FFmpeg's 'no time'");
    times_.Decode(packet->pts, packet->dts);
    const AVRational base = in_->streams[videoIndex_]->time_base;
    times_.Live(av_rescale_q(av_gettime_relative(), AV_TIME_BASE_Q, base), packet->pts, packet->dts);
    lastKey_ = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    bool written = true;
    if (filter_) {
      written = av_bsf_send_packet(filter_, packet) >= 0;
      av_packet_unref(packet);
      while (written && av_bsf_receive_packet(filter_, packet) >= 0) written = Write(packet);
    } else {
      written = Write(packet);
    }
    if (!written) break;
    avio_flush(out_->pb);
    if (pendingAt_ < pending_.size()) {
      ok = true;
      break;
    }
  }
  av_packet_free(&packet);
  // A camera that goes quiet after PLAY does not answer, as far as the window can tell.
  if (!ok && !abort_)
    fault_ = guard_.Fault() != StreamFault::None ? guard_.Fault()
             : av_gettime_relative() > deadline_ ? StreamFault::NoAnswer
                                                 : StreamFault::None;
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
