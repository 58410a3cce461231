#include "liveview/stream_times.h"

#include <algorithm>

namespace {
constexpr std::size_t kMaxDepth = 8;            // pictures; cameras use two or three B-frames at most
constexpr std::size_t kStartDepth = 2;          // until the stream has shown its own
constexpr std::int64_t kStartWaitDivisor = 10;  // ... but no more pictures than a tenth of a second holds
constexpr std::size_t kHistory = 16;
}  // namespace

void StreamTimes::Reset(std::int64_t second) {
  second_ = second;
  lastDts_ = kNone;
  depth_ = kStartDepth;
  seenDepth_ = 0;
  settleAt_ = kNone;
  settled_ = false;
  startChecked_ = false;
  seen_.clear();
  ahead_.clear();
  origin_ = kNone;
  lastLive_ = kNone;
  glide_ = 0;
}

// With B-frames a picture follows, in decoding order, up to depth_ pictures that are
// shown after it. Its decoding time is the earliest presentation time among the
// depth_ + 1 latest not yet due: it rises a picture at a time and never passes a
// picture's own. The times once made stood still for two pictures and then jumped
// by three; a player's clock reference taken from them read as a late stream.
//
// The depth is not known before the stream shows it, and a depth that grows makes
// the decoding times stand still for a picture or two. So it starts deep enough for
// the B-frames cameras use, and after a second comes down to what the stream has
// shown.
void StreamTimes::Decode(std::int64_t& pts, std::int64_t& dts) {
  if (pts == kNone && dts == kNone) pts = lastDts_ == kNone ? 0 : lastDts_ + 1;
  if (dts == kNone) {
    const std::int64_t p = pts;
    // The assumed depth holds a picture back by as many frame intervals, 400 ms at
    // 5 fps, where cameras hardly ever send B-frames: a slow stream whose first three
    // pictures come in order assumes fewer. (After a key frame, a B-frame comes third.)
    if (!startChecked_ && seen_.size() == 2) {
      startChecked_ = true;
      if (p > seen_[1] && seen_[1] > seen_[0]) {
        const auto fit = static_cast<std::size_t>(second_ / kStartWaitDivisor / (p - seen_[1]));
        depth_ = std::max(seenDepth_, std::min(kStartDepth, fit));
      }
    }
    const auto later = static_cast<std::size_t>(
        std::count_if(seen_.begin(), seen_.end(), [&](std::int64_t s) { return s > p && s - p <= second_; }));
    seenDepth_ = std::max(seenDepth_, std::min(later, kMaxDepth));
    seen_.push_back(p);
    if (seen_.size() > kHistory) seen_.erase(seen_.begin());
    if (settleAt_ == kNone) settleAt_ = p + second_;
    if (!settled_ && p >= settleAt_) {
      settled_ = true;
      depth_ = seenDepth_;
    }
    depth_ = std::max(depth_, seenDepth_);
    // The earliest gives way to this picture, unless the depth has just grown.
    if (ahead_.size() < depth_ + 1) ahead_.push_back(p);
    else ahead_.front() = p;
    std::sort(ahead_.begin(), ahead_.end());
    const std::int64_t deeper = ahead_.front();
    if (ahead_.size() > depth_ + 1)
      ahead_.erase(ahead_.begin(), ahead_.end() - static_cast<std::ptrdiff_t>(depth_ + 1));
    dts = ahead_.front();
    glide_ += dts - deeper;
  }
  // Only where the stream shows a deeper reordering than it has so far.
  if (lastDts_ != kNone && dts <= lastDts_) dts = lastDts_ + 1;
  if (pts == kNone || pts < dts) pts = dts;
  lastDts_ = dts;
}

// A live picture is due when it arrives, not when the camera's clock says: the
// player follows the stream's clock reference and takes a reference that comes later
// than it expects as a late stream, which it answers by flushing its decoder (the
// picture then stands still until the next key frame). On the camera's clock every
// delay on the way (an encoder that falls behind, a large key frame, a busy LAN or
// PC) read as such; on the arrival clock only the player's own delays can.
void StreamTimes::Live(std::int64_t now, std::int64_t& pts, std::int64_t& dts) {
  if (origin_ == kNone) origin_ = now;
  const std::int64_t live = lastLive_ == kNone ? now - origin_ : std::max(now - origin_, lastLive_ + 1);
  // B-frames reach a few pictures ahead; more than a second is a camera clock that
  // jumped, and the player would hold that picture until then.
  // A depth that came down shortens every picture's wait by as many pictures: at once,
  // the next pictures would be due before the last ones (at 5 fps 400 ms before), and
  // the player drops what is due in the past. The wait shortens at half the clock's pace.
  if (lastLive_ != kNone) glide_ = std::max<std::int64_t>(0, glide_ - (live - lastLive_) / 2);
  pts = live + std::clamp<std::int64_t>(pts - dts, 0, second_) + glide_;
  dts = live;
  lastLive_ = live;
}
