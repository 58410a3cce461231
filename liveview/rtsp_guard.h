#pragma once
// A loopback relay between FFmpeg's RTSP reader and the camera that bounds what the
// camera may make FFmpeg hold: FFmpeg reads a DESCRIBE body of any announced length
// into one allocation, and its H.264/H.265 parser joins the fragments of a NAL unit
// without limit. The relay parses the camera's side (RTSP replies and interleaved
// RTP) and cuts the connection, with a reason, when a camera oversteps.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Why a preview stream failed, as far as the camera's side tells.
enum class StreamFault {
  None,
  Refused,       // nothing listens, or the camera answered the request with an error
  NoAnswer,      // no connection or no reply within the time allowed
  Oversized,     // a reply, SDP, NAL unit or picture beyond its bound
  Unreadable,    // the stream could not be read as video
  LoginNeeded,   // the camera asks for a user name and password (401)
  LoginRefused,  // it did not take the ones given (401 again)
  Redirected,    // it answered with a redirect (3xx), which is not followed
  UdpOnly,       // it refused the stream over TCP (461): it sends only over UDP
};

// A camera's user name and password, as the operator entered them.
struct StreamLogin {
  std::string user, password;
  bool Empty() const { return user.empty() && password.empty(); }
};

namespace rtsp_guard {
inline constexpr std::size_t kMaxHeader = 16 * 1024;   // one RTSP reply's header lines
inline constexpr std::size_t kMaxBody = 64 * 1024;     // one reply's body (the SDP)
inline constexpr std::size_t kMaxNal = 4u << 20;       // one fragmented NAL unit
inline constexpr std::size_t kMaxPicture = 8u << 20;   // one RTP timestamp's video bytes
inline constexpr std::size_t kMaxQueued = 256 * 1024;  // bytes held for the slower side
// Video packets whose NAL unit header breaks the codec's own rules (the forbidden bit,
// a type or temporal layer that cannot be): a camera may send one in a while, noise
// sends them in every other packet.
inline constexpr int kBrokenWindow = 64;
inline constexpr int kMaxBroken = 8;

// The end of an RTSP header block within the first `n` bytes, or npos.
std::size_t HeaderEnd(const std::uint8_t* p, std::size_t n);
// A header block's Content-Length: 0 without one, -1 when unreadable.
long long ContentLength(const std::string& header);

// Splits a byte stream of RTSP messages and interleaved frames, checking each.
class CameraStreamCheck {
 public:
  // Takes bytes from the camera and appends to `out` the whole messages and frames
  // that passed; false (and Fault()) when the camera overstepped.
  bool Feed(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);
  StreamFault Fault() const { return fault_; }
  // The status of the last RTSP reply (0 before any), and how many have come.
  int LastStatus() const { return lastStatus_; }
  int Replies() const { return replies_; }

 private:
  void Sdp(const std::string& body);
  bool Rtp(const std::uint8_t* p, std::size_t n);
  bool Fail(StreamFault f) {
    fault_ = f;
    return false;
  }

  std::vector<std::uint8_t> buf_;
  StreamFault fault_ = StreamFault::None;
  int lastStatus_ = 0;
  int replies_ = 0;
  std::set<int> videoTypes_;  // RTP payload types of H.264 or H.265 video
  std::set<int> hevcTypes_;
  std::uint32_t timestamp_ = 0;
  std::size_t pictureBytes_ = 0;
  std::size_t nalBytes_ = 0;
  bool inNal_ = false;
  std::uint64_t broken_ = 0;  // one bit a video packet, the latest lowest
};
}  // namespace rtsp_guard

class RtspGuard {
 public:
  RtspGuard() = default;
  ~RtspGuard();
  RtspGuard(const RtspGuard&) = delete;
  RtspGuard& operator=(const RtspGuard&) = delete;

  // Listens on loopback for one reader and relays it to host:port; gives the rtsp://
  // URL the reader is to open in place of `url`, with `login` in it when one is
  // given, or "" when `url` is not rtsp://.
  std::string Start(const std::string& url, std::int64_t connectUs, const StreamLogin& login = {});
  // Ends the relay and waits for it; only from the thread that started it.
  void Stop();
  // Asks the relay to end soon, from any thread; does not wait.
  void Cancel() { stop_ = true; }
  StreamFault Fault() const { return fault_.load(); }
  int LastStatus() const { return lastStatus_.load(); }

 private:
  void Run(int listener, std::string host, int port, std::string from, std::string to, std::int64_t connectUs);

  std::atomic<bool> stop_{false};
  std::atomic<StreamFault> fault_{StreamFault::None};
  std::atomic<int> lastStatus_{0};
  std::thread thread_;
};
