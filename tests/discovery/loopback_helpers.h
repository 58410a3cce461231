#pragma once
// Loopback stand-ins for devices and an owner that records what it was told.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "discovery/device_discovery.h"

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Port 0 lets the kernel choose, and PortOf reads the choice back. The caller owns the descriptor;
// a failed bind yields -1 with nothing left open.
inline int BoundUdp(std::uint16_t port = 0) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port that was free a moment ago.
inline std::uint16_t FreeUdpPort() {
  // Closing the socket frees the number for the caller's own bind; nothing reserves it in between.
  const int fd = BoundUdp();
  const std::uint16_t port = PortOf(fd);
  close(fd);
  return port;
}

inline void SendTo(std::uint16_t port, const std::vector<std::uint8_t>& data) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Loopback(port);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

// Answers every probe on a loopback port with the replies it currently holds.
class FakeDevices {
 public:
  // Run starts inside this initialiser, so thread_ must stay the last member: the socket, flags,
  // mutex and replies it uses are built before it.
  FakeDevices() : fd_(BoundUdp()), thread_([this] { Run(); }) {}
  ~FakeDevices() {
    // Run sees the flag within one 20 ms poll timeout. The join comes before the close so that the
    // thread is done with the descriptor.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::uint16_t Port() const { return PortOf(fd_); }
  void SetReplies(std::vector<std::vector<std::uint8_t>> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_ = std::move(replies);
  }
  int Probes() const { return probes_.load(); }
  // Waits until `more` further probes were answered (bounded).
  bool WaitProbes(int more, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // The target counts from this call: with 3 probes already answered and more = 2, it waits for
    // 5.
    const int target = probes_.load() + more;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (probes_.load() < target)
      if (std::chrono::steady_clock::now() > end) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
  }

 private:
  void Run() {
    std::uint8_t buf[64];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The 64-byte buffer lets a longer datagram show a length other than 8, so it is ignored
      // instead of being cut to look like a probe.
      if (n != 8) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& r : replies_) sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      // Counted after the sends, so a test that sees the count rise knows the replies have gone
      // out.
      probes_.fetch_add(1);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> probes_{0};
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> replies_;
  std::thread thread_;
};

// Records every notification and checks, while it is being delivered, that the table
// can be read (no lock held) and still holds the record.
class RecordingSink : public DeviceUpdateSink {
 public:
  explicit RecordingSink(const DeviceDiscovery* discovery = nullptr) : discovery_(discovery) {}
  void Attach(const DeviceDiscovery* discovery) { discovery_ = discovery; }
  void OnDeviceUpdate(DeviceUpdate what, const std::string& key) override {
    // The lookup runs before mutex_ is taken, so this lock is not held while calling into
    // discovery. Without an attached discovery, found is false.
    const bool found = discovery_ && discovery_->FindDevice(key).has_value();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({what, key, found});
    changed_.notify_all();
  }
  struct Event {
    DeviceUpdate what;
    std::string key;
    bool foundDuringCall;
  };
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int Count(DeviceUpdate what, const std::string& key = "") const {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(what, key);
  }
  bool WaitFor(DeviceUpdate what, int count, const std::string& key = "",
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so events recorded earlier count too: count is a
    // total since construction, not a number of new events.
    return changed_.wait_for(lock, limit, [&] { return CountLocked(what, key) >= count; });
  }

 private:
  // The caller holds mutex_, which is not recursive; that is why WaitFor's predicate uses this and
  // not Count. An empty key matches every device.
  int CountLocked(DeviceUpdate what, const std::string& key) const {
    int n = 0;
    for (const auto& e : events_) n += e.what == what && (key.empty() || e.key == key);
    return n;
  }
  const DeviceDiscovery* discovery_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};
