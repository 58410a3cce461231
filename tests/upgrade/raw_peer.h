#pragma once
// A device end of the upgrade protocol written byte by byte, not with the program's
// frame code: it takes 1048-byte frames on a loopback port and answers as a script
// says (whole, in pieces, late, never, or by closing mid-frame).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

struct PeerReply {
  Bytes bytes;         // empty: no answer at all (the connection stays open)
  int delayMs = 0;     // before the answer
  bool split = false;  // the answer in three pieces with pauses between
  bool closeAfter = false;
};

// A reply frame of 1048 bytes: magic, code, status at offset 16.
inline Bytes RawReply(std::uint16_t code, std::uint32_t status = 0, std::uint32_t magic = 0xff66ff66) {
  Bytes f(1048, 0);
  for (int i = 0; i < 4; ++i) f[i] = static_cast<std::uint8_t>(magic >> (8 * i));
  f[4] = static_cast<std::uint8_t>(code);
  f[5] = static_cast<std::uint8_t>(code >> 8);
  for (int i = 0; i < 4; ++i) f[16 + i] = static_cast<std::uint8_t>(status >> (8 * i));
  return f;
}

inline std::uint32_t Le32(const Bytes& f, std::size_t at) {
  return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<std::uint32_t>(f[at + 3]) << 24;
}
inline std::uint16_t Le16(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>(f[at] | f[at + 1] << 8); }

// Default script: accept everything.
inline PeerReply Accept(const Bytes& frame) { return {RawReply(static_cast<std::uint16_t>(Le16(frame, 4) + 1))}; }

class RawPeer {
 public:
  // `script` gets each whole frame and the connection's number (from 0).
  using Script = std::function<PeerReply(const Bytes& frame, int connection)>;

  // On 127.0.0.1:`port`, a free port when 0.
  explicit RawPeer(
      Script script = [](const Bytes& f, int) { return Accept(f); }, std::uint16_t port = 0)
      : script_(std::move(script)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 8);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawPeer() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  std::uint16_t Port() const { return port_; }

  // Every frame received so far, with its connection number.
  std::vector<std::pair<int, Bytes>> Frames() const {
    std::lock_guard<std::mutex> l(m_);
    return frames_;
  }
  // When each frame was whole here and when its answer had gone out (arrival time
  // again for a frame never answered), in the order of Frames().
  struct Times {
    std::chrono::steady_clock::time_point arrived, answered;
  };
  std::vector<Times> Timeline() const {
    std::lock_guard<std::mutex> l(m_);
    return times_;
  }
  std::vector<std::uint16_t> Codes() const {
    std::vector<std::uint16_t> c;
    for (const auto& f : Frames()) c.push_back(Le16(f.second, 4));
    return c;
  }
  bool WaitFrames(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] { return frames_.size() >= n; });
  }

 private:
  bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  void Serve() {
    int connection = -1;
    while (!stop_) {
      if (!Readable(listen_, 20)) continue;
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connection;
      Bytes frame;
      bool open = true;
      while (open && !stop_) {
        if (!Readable(fd, 20)) continue;
        std::uint8_t buf[1048];
        const ssize_t n = recv(fd, buf, 1048 - frame.size(), 0);
        if (n <= 0) break;
        frame.insert(frame.end(), buf, buf + n);
        if (frame.size() < 1048) continue;
        const auto arrived = std::chrono::steady_clock::now();
        {
          std::lock_guard<std::mutex> l(m_);
          frames_.emplace_back(connection, frame);
          times_.push_back({arrived, arrived});
        }
        cv_.notify_all();
        const PeerReply r = script_(frame, connection);
        frame.clear();
        for (int waited = 0; waited < r.delayMs && !stop_; waited += 10)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!r.bytes.empty()) {
          if (r.split) {
            const std::size_t cuts[] = {0, 3, 700, r.bytes.size()};
            for (int i = 0; i < 3; ++i) {
              send(fd, r.bytes.data() + cuts[i], cuts[i + 1] - cuts[i], MSG_NOSIGNAL);
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
          } else {
            send(fd, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
          }
          std::lock_guard<std::mutex> l(m_);
          times_.back().answered = std::chrono::steady_clock::now();
        }
        if (r.closeAfter) open = false;
      }
      close(fd);
    }
  }

  Script script_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<int, Bytes>> frames_;
  std::vector<Times> times_;
};
