/*
 * Relays one RTSP session between a local reader and a camera and checks the camera's stream on
 * the way. Start opens a loopback port, starts the thread and returns the URL for the reader; Run
 * then connects to the camera, accepts the reader and moves bytes both ways until a side ends, a
 * check fails or Stop sets stop_. Requests pass through ReaderSide, which puts the camera's
 * address back, and camera bytes through CameraStreamCheck, which releases whole units only. Each
 * direction has its own queue, used by Run's thread alone.
 */
#include "liveview/rtsp_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/unique_fd.h"

namespace rtsp_guard {

static std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

static std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The end of an RTSP header block within `n` bytes, or npos.
std::size_t HeaderEnd(const std::uint8_t* p, std::size_t n) {
  static const char kEnd[] = "\r\n\r\n";
  // The search leaves out the literal's closing NUL. The result counts the blank line, so it is
  // also the offset where the body starts.
  const auto* at = std::search(p, p + n, kEnd, kEnd + 4);
  return at == p + n ? std::string::npos : static_cast<std::size_t>(at - p) + 4;
}

// The Content-Length of a header block: 0 without one, -1 when unreadable.
long long ContentLength(const std::string& header) {
  const std::string lower = Lower(header);
  // The leading line break keeps a header whose name merely ends in "content-length" from
  // matching; 17 is the length of this search text.
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  std::size_t i = at + 17;
  while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
  long long n = 0;
  std::size_t digits = 0;
  for (; i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])) && digits < 12; ++i, ++digits)
    n = n * 10 + (lower[i] - '0');
  // Twelve digits count as unreadable, which keeps n far from overflow; at most eleven are ever
  // accepted.
  return digits == 0 || digits == 12 ? -1 : n;
}

// Splits the camera's bytes into interleaved frames and RTSP messages, and appends each to `out`
// only when it is complete and has passed. An incomplete unit waits in buf_ for the next call.
// After a fault every further call returns false.
bool CameraStreamCheck::Feed(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
  if (fault_ != StreamFault::None) return false;
  buf_.insert(buf_.end(), data, data + size);
  std::size_t at = 0;
  while (at < buf_.size()) {
    const std::uint8_t* p = buf_.data() + at;
    const std::size_t n = buf_.size() - at;
    std::size_t unit = 0;
    if (p[0] == '$') {
      if (n < 4) break;
      // The frame length is big-endian: bytes 05 78 give 1400, so the unit is 1404 bytes with its
      // four-byte head.
      const std::size_t len = static_cast<std::size_t>(p[2]) << 8 | p[3];
      if (n < 4 + len) break;
      // Even channels carry RTP by convention and odd ones RTCP, which passes unchecked.
      if ((p[1] & 1) == 0 && !Rtp(p + 4, len)) return false;
      unit = 4 + len;
    } else {
      // Looking no further than kMaxHeader bounds what is buffered for a header that never ends.
      const std::size_t end = HeaderEnd(p, std::min(n, kMaxHeader));
      if (end == std::string::npos) {
        if (n >= kMaxHeader) return Fail(StreamFault::Oversized);
        break;
      }
      const std::string header(reinterpret_cast<const char*>(p), end);
      const long long body = ContentLength(header);
      if (body < 0 || static_cast<std::size_t>(body) > kMaxBody) return Fail(StreamFault::Oversized);
      if (n < end + static_cast<std::size_t>(body)) break;
      if (header.rfind("RTSP/", 0) == 0) {
        const auto space = header.find(' ');
        if (space != std::string::npos) lastStatus_ = std::atoi(header.c_str() + space + 1);
        // Lets Run notice a new reply even when its status equals the one before.
        ++replies_;
        // FFmpeg would follow the camera's Location to any host, outside the guard.
        if (lastStatus_ >= 300 && lastStatus_ < 400) return Fail(StreamFault::Redirected);
      }
      // Any message body is searched; one without rtpmap lines changes nothing.
      Sdp(std::string(reinterpret_cast<const char*>(p) + end, static_cast<std::size_t>(body)));
      unit = end + static_cast<std::size_t>(body);
    }
    out.insert(out.end(), p, p + unit);
    at += unit;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

void CameraStreamCheck::Sdp(const std::string& body) {
  // "a=rtpmap:<type> H264/90000": which payload types carry video worth checking.
  std::size_t at = 0;
  while ((at = body.find("a=rtpmap:", at)) != std::string::npos) {
    at += 9;
    // For "a=rtpmap:96 H265/90000" the type is 96 and the codec text "h265/", so 96 goes into both
    // sets. Rtp looks into packets of these types only.
    const int type = std::atoi(body.c_str() + at);
    const auto space = body.find(' ', at);
    if (space == std::string::npos) break;
    const std::string codec = Lower(body.substr(space + 1, 5));
    if (codec.rfind("h264", 0) == 0) videoTypes_.insert(type);
    if (codec.rfind("h265", 0) == 0 || codec.rfind("hevc", 0) == 0) {
      videoTypes_.insert(type);
      hevcTypes_.insert(type);
    }
  }
}

// Returns false only for a fault. A packet it cannot place, or one of another payload type, passes
// as it is.
bool CameraStreamCheck::Rtp(const std::uint8_t* p, std::size_t n) {
  if (n < 12 || (p[0] >> 6) != 2) return true;  // not RTP: FFmpeg drops it
  // The fixed header is 12 bytes, plus four for each contributing source. An extension adds its
  // own four-byte head and its length in words: with no sources and a length of 2, the payload
  // starts at 12 + 4 + 8 = 24.
  std::size_t off = 12 + 4u * (p[0] & 0x0f);
  if ((p[0] & 0x10) && off + 4 <= n) off += 4 + 4u * (static_cast<std::size_t>(p[off + 2]) << 8 | p[off + 3]);
  const int type = p[1] & 0x7f;
  // Also guarantees that payload[0] to payload[2] can be read below, and catches an extension
  // length that points past the packet.
  if (off + 3 > n || !videoTypes_.count(type)) return true;
  const std::uint8_t* payload = p + off;
  const std::size_t len = n - off;
  const std::uint32_t timestamp = Be32(p + 4);
  // Packets of one picture share a timestamp, so a new value starts a new sum.
  if (timestamp != timestamp_) {
    timestamp_ = timestamp;
    pictureBytes_ = 0;
  }
  pictureBytes_ += len;
  if (pictureBytes_ > kMaxPicture) return Fail(StreamFault::Oversized);
  // What FFmpeg and the player would make of such a stream is garbage pictures and a
  // decoder started afresh for every parameter set that happens to parse.
  const bool hevc = hevcTypes_.count(type) != 0;
  // The unit type sits in different bits: 0x7C & 0x1F is 28 for H.264, while (0x62 >> 1) & 0x3F is
  // 49 for HEVC. Both are fragments.
  const int nal = hevc ? (payload[0] >> 1) & 0x3f : payload[0] & 0x1f;
  const bool broken = (payload[0] & 0x80) != 0 || (hevc ? (payload[1] & 0x07) == 0 : nal == 0 || nal >= 30);
  // The newest packet enters at the low bit and the one from 64 packets ago drops out at the top,
  // so scattered bad packets are tolerated and only a dense run of them is a fault.
  broken_ = broken_ << 1 | (broken ? 1u : 0u);
  static_assert(kBrokenWindow == 64, "one bit a packet in broken_");
  if (__builtin_popcountll(broken_) >= kMaxBroken) return Fail(StreamFault::Unreadable);

  int fu = -1;  // the fragment header, for a fragmented NAL unit
  if (hevc) {
    if (nal == 49) fu = payload[2];
  } else if (nal == 28 || nal == 29) {
    fu = payload[1];
  }
  // A packet that is no fragment ends any fragmented unit still being counted.
  if (fu < 0) {
    inNal_ = false;
    nalBytes_ = 0;
    return true;
  }
  // 0x80 marks the first fragment and 0x40 the last. Fragments that arrive without a first one are
  // not counted, as inNal_ is still false.
  if (fu & 0x80) {
    inNal_ = true;
    nalBytes_ = 0;
  }
  if (inNal_) nalBytes_ += len;
  if (nalBytes_ > kMaxNal) return Fail(StreamFault::Oversized);
  if (fu & 0x40) {
    inNal_ = false;
    nalBytes_ = 0;
  }
  return true;
}

}  // namespace rtsp_guard

namespace {

using rtsp_guard::ContentLength;
using rtsp_guard::HeaderEnd;
using rtsp_guard::kMaxQueued;

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Url {
  std::string user, host, path;
  int port = 554;
};

bool ParseRtspUrl(const std::string& url, Url& out) {
  if (url.rfind("rtsp://", 0) != 0) return false;
  std::string rest = url.substr(7);
  const auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out.path = slash == std::string::npos ? "/" : rest.substr(slash);
  // The last "@" is taken, so one inside the password does not cut the host short.
  const auto at = authority.rfind('@');
  if (at != std::string::npos) {
    out.user = authority.substr(0, at + 1);
    authority = authority.substr(at + 1);
  }
  const auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    out.port = std::atoi(authority.c_str() + colon + 1);
    authority = authority.substr(0, colon);
  }
  out.host = authority;
  return !out.host.empty() && out.port > 0 && out.port < 65536;
}

// Waits until `fd` is ready for `events` or the deadline or `stop`; false if not ready.
bool WaitFor(int fd, short events, std::int64_t deadline, const std::atomic<bool>& stop) {
  while (!stop && NowUs() < deadline) {
    pollfd p{fd, events, 0};
    // Slices of at most 100 ms let a change of `stop` be noticed soon; the added 1 keeps a
    // remainder under a millisecond from becoming a busy loop.
    const int wait = static_cast<int>(std::min<std::int64_t>(100, (deadline - NowUs()) / 1000 + 1));
    if (poll(&p, 1, wait) > 0) return true;
  }
  return false;
}

// Connects to the camera; no descriptor, with `fault` set, on failure.
unique_fd ConnectCamera(const std::string& host, int port, std::int64_t deadline, const std::atomic<bool>& stop,
                        StreamFault& fault) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric addresses only: a name lookup could block past the deadline and would not see `stop`.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    fault = StreamFault::NoAnswer;
    return {};
  }
  unique_fd fd(socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int rc = !fd ? -1 : connect(fd.get(), found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (!fd) {
    fault = StreamFault::NoAnswer;
    return {};
  }
  if (rc != 0 && errno == EINPROGRESS && WaitFor(fd.get(), POLLOUT, deadline, stop)) {
    int error = 0;
    socklen_t len = sizeof error;
    // A socket also turns ready when the connect failed, so the outcome has to be read from
    // SO_ERROR. It is put in errno because the choice of fault below reads it there.
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
    rc = error == 0 ? 0 : -1;
    errno = error;
  } else if (rc != 0 && errno == EINPROGRESS) {
    errno = ETIMEDOUT;
  }
  if (rc == 0) return fd;
  fault = errno == ECONNREFUSED ? StreamFault::Refused : StreamFault::NoAnswer;
  return {};
}

// The reader's side: requests with the relay's address in them, and RTCP frames. The
// address is the camera's again in every header line but the login's: a Digest answer
// is a hash over the address the reader asked for, and the camera checks it over that.
class ReaderSide {
 public:
  ReaderSide(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  // Whether a request so far carried a login.
  bool SentLogin() const { return sentLogin_; }
  // false when the reader sent something no RTSP client sends.
  bool Feed(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    buf_.insert(buf_.end(), data, data + size);
    std::size_t at = 0;
    while (at < buf_.size()) {
      const std::uint8_t* p = buf_.data() + at;
      const std::size_t n = buf_.size() - at;
      if (p[0] == '$') {
        if (n < 4) break;
        const std::size_t unit = 4 + (static_cast<std::size_t>(p[2]) << 8 | p[3]);
        if (n < unit) break;
        out.insert(out.end(), p, p + unit);
        at += unit;
        continue;
      }
      const std::size_t end = HeaderEnd(p, std::min(n, rtsp_guard::kMaxHeader));
      if (end == std::string::npos) {
        if (n >= rtsp_guard::kMaxHeader) return false;
        break;
      }
      const std::string header(reinterpret_cast<const char*>(p), end);
      const long long body = ContentLength(header);
      if (body < 0 || static_cast<std::size_t>(body) > rtsp_guard::kMaxBody) return false;
      if (n < end + static_cast<std::size_t>(body)) break;
      std::string relayed;
      for (std::size_t line = 0; line < header.size();) {
        // `next` is the start of the following line, so each piece keeps its line break and the
        // rebuilt header keeps its layout.
        const std::size_t next = std::min(header.find("\r\n", line), header.size() - 2) + 2;
        std::string text = header.substr(line, next - line);
        if (rtsp_guard::Lower(text).rfind("authorization:", 0) == 0) {
          sentLogin_ = true;
        } else {
          // Stepping over the inserted text avoids matching inside it. The body is copied
          // unchanged, so Content-Length still holds.
          for (std::size_t i = 0; (i = text.find(from_, i)) != std::string::npos; i += to_.size())
            text.replace(i, from_.size(), to_);
        }
        relayed += text;
        line = next;
      }
      out.insert(out.end(), relayed.begin(), relayed.end());
      out.insert(out.end(), p + end, p + end + body);
      at += end + static_cast<std::size_t>(body);
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }

 private:
  std::string from_, to_;
  std::vector<std::uint8_t> buf_;
  bool sentLogin_ = false;
};

// Writes what it can of `queue` to `fd`; false when the peer is gone.
bool Drain(int fd, std::vector<std::uint8_t>& queue) {
  if (queue.empty()) return true;
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by default
  // ends the process.
  const ssize_t w = send(fd, queue.data(), queue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w > 0) queue.erase(queue.begin(), queue.begin() + w);
  // A full socket buffer or an interrupted call is no loss: the queue stays for the next round.
  return w > 0 || errno == EAGAIN || errno == EINTR;
}

}  // namespace

// The thread uses this object's members, and destroying a joinable std::thread would terminate the
// program.
RtspGuard::~RtspGuard() { Stop(); }

// Any byte of a user name or password, as the URL's user part carries it (FFmpeg decodes
// it again).
static std::string PercentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up index kHex correctly: "@" becomes "%40" and the byte 0xC3
  // becomes "%C3".
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns an empty string when the URL does not parse or no port can be opened. A thread from an
// earlier Start must have been joined by Stop first, since assigning over a joinable std::thread
// terminates the program.
std::string RtspGuard::Start(const std::string& url, std::int64_t connectUs, const StreamLogin& login) {
  Url u;
  if (!ParseRtspUrl(url, u)) return "";
  if (!login.Empty()) u.user = PercentEncoded(login.user) + ":" + PercentEncoded(login.password) + "@";
  unique_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof local;
  // Port 0 lets the system choose a free one, which getsockname then reports. The socket listens
  // before the URL is returned, so a reader that connects at once waits in the backlog.
  if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(listener.get(), 1) != 0 || getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return "";
  const std::string relay = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  std::string authority = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port != 554) authority += ":" + std::to_string(u.port);
  stop_ = false;
  // The descriptor's ownership passes to Run, which wraps it again at once.
  thread_ = std::thread(&RtspGuard::Run, this, listener.release(), u.host, u.port, "rtsp://" + relay,
                        "rtsp://" + authority, connectUs);
  // The login stays in the reader's URL because the reader, not the relay, answers the camera's
  // challenge.
  return "rtsp://" + u.user + relay + u.path;
}

void RtspGuard::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void RtspGuard::Run(int listenerFd, std::string host, int port, std::string from, std::string to,
                    std::int64_t connectUs) {
  unique_fd listener(listenerFd);
  // One deadline covers both the connect to the camera and the wait for the reader.
  const std::int64_t deadline = NowUs() + connectUs;
  StreamFault fault = StreamFault::None;
  const unique_fd cameraFd = ConnectCamera(host, port, deadline, stop_, fault);
  unique_fd readerFd;
  if (cameraFd && WaitFor(listener.get(), POLLIN, deadline, stop_))
    readerFd.reset(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  // One reader is served per Start; closing the port keeps others from connecting.
  listener.reset();
  if (!cameraFd || !readerFd) {
    if (fault != StreamFault::None) fault_ = fault;
    return;
  }
  const int camera = cameraFd.get();
  const int reader = readerFd.get();

  rtsp_guard::CameraStreamCheck check;
  ReaderSide requests(from, to);
  std::vector<std::uint8_t> toCamera, toReader;
  std::uint8_t chunk[16384];
  bool cameraOpen = true;
  int replies = 0;
  while (!stop_) {
    pollfd p[2] = {{reader, POLLIN, 0}, {camera, 0, 0}};
    // A full queue stops reading from the other side, so TCP slows the sender down instead of
    // memory growing.
    if (toCamera.size() >= kMaxQueued) p[0].events = 0;
    if (!toReader.empty()) p[0].events |= POLLOUT;
    if (cameraOpen) {
      p[1].events = toReader.size() < kMaxQueued ? POLLIN : 0;
      if (!toCamera.empty()) p[1].events |= POLLOUT;
    }
    // The 100 ms limit lets stop_ be seen on an idle connection. Once the camera is gone only the
    // reader is polled.
    if (poll(p, cameraOpen ? 2 : 1, 100) < 0 && errno != EINTR) break;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(reader, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // the reader is done
      if (n > 0 && !requests.Feed(chunk, static_cast<std::size_t>(n), toCamera)) break;
    }
    if (cameraOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = recv(camera, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        cameraOpen = false;  // what is queued still goes to the reader
      } else if (n > 0) {
        const bool fine = check.Feed(chunk, static_cast<std::size_t>(n), toReader);
        // A 401 is the camera asking for a login, and with one given, refusing it; a
        // request that it then answers leaves no fault.
        const int status = check.LastStatus();
        // Judged once per new reply, so media that follows does not set the fault again. A 401
        // followed by a 200 ends with no fault, while Refused stays through later successes.
        if (check.Replies() != replies) {
          replies = check.Replies();
          lastStatus_ = status;
          if (status == 401) fault_ = requests.SentLogin() ? StreamFault::LoginRefused : StreamFault::LoginNeeded;
          else if (status == 461) fault_ = StreamFault::UdpOnly;
          else if (status >= 400 && fault_ == StreamFault::None) fault_ = StreamFault::Refused;
          else if (status >= 200 && status < 300 && fault_ != StreamFault::Refused) fault_ = StreamFault::None;
        }
        // Leaves before Drain, so nothing still queued for the reader is sent after a fault, and
        // the check's fault replaces one set from the status.
        if (!fine) {
          fault_ = check.Fault();
          break;
        }
      }
    }
    if (cameraOpen && !Drain(camera, toCamera)) cameraOpen = false;
    if (!Drain(reader, toReader)) break;
    // After the camera closes, the loop runs on only until the reader has taken what was queued.
    if (!cameraOpen && toReader.empty()) break;
  }
}
