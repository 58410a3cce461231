#pragma once
// The times the preview gives a camera's video pictures: decoding times the camera
// does not send, and presentation on the PC's clock. Free of FFmpeg; the bridge
// (rtsp_ts_bridge.cpp) applies it to every packet.
#include <cstddef>
#include <cstdint>
#include <vector>

class StreamTimes {
 public:
  static constexpr std::int64_t kNone = INT64_MIN;  // FFmpeg's AV_NOPTS_VALUE

  // `second`: a second in the stream's time base (90000 for RTP video).
  explicit StreamTimes(std::int64_t second = 90000) { Reset(second); }
  void Reset(std::int64_t second);

  // The camera's packets carry presentation times only (`pts`, kNone on a stream's
  // first packet); gives `dts` a decoding time on the camera's clock.
  void Decode(std::int64_t& pts, std::int64_t& dts);
  // Moves a decoded packet's times onto the arrival clock: `now` is when it came, in
  // the same time base.
  void Live(std::int64_t now, std::int64_t& pts, std::int64_t& dts);

  // Pictures a picture may follow in decoding order, as far as the stream has shown.
  std::size_t Depth() const { return depth_; }

 private:
  std::int64_t second_ = 90000;
  std::int64_t lastDts_ = kNone;
  std::size_t depth_ = 0;
  std::size_t seenDepth_ = 0;
  std::int64_t settleAt_ = kNone;  // when the depth comes down to what was shown
  bool settled_ = false;
  bool startChecked_ = false;        // the assumed depth against the stream's frame interval
  std::vector<std::int64_t> seen_;   // the last pictures' presentation times, in stream order
  std::vector<std::int64_t> ahead_;  // the depth_ + 1 latest not yet due, ascending
  std::int64_t origin_ = kNone;      // arrival clock at the first packet
  std::int64_t lastLive_ = kNone;
  std::int64_t glide_ = 0;  // what a depth that came down still adds to the wait
};
