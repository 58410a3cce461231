#pragma once
// Loopback peers that behave as a hostile device at port 80 would: one that answers
// with an endless flood, one that drips its answer a byte at a time, one that drips
// header lines, and one whose accept queue is full so connection attempts are dropped.
// Plain sockets, not gSOAP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/command/loopback_listener.h"

// Reads a request: headers, then Content-Length bytes of body, bounded in size and time.
inline void ReadHttpRequest(int c) {
  timeval tv{5, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  std::size_t want = std::string::npos;  // headers plus Content-Length, once known
  while (got.size() < want && got.size() < 1000000) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = got.find("\r\n\r\n");
    const std::size_t cl = got.find("Content-Length: ");
    if (end != std::string::npos && cl < end) want = end + 4 + std::strtoul(got.c_str() + cl + 16, nullptr, 10);
  }
}

class HostilePeer {
 public:
  enum class Kind { Flood, Drip, DripHeaders, DropConnections };

  // Binds address:port (port 0 picks one); check Ok(). A drip sends a byte, or a
  // header line, every `every`.
  HostilePeer(const std::string& address, std::uint16_t port, Kind kind,
              std::chrono::milliseconds every = std::chrono::milliseconds(100))
      : kind_(kind), every_(every), address_(address) {
    // A backlog of 0 holds one connection; the fillers below take it.
    fd_ = ListenOn(address, port, kind == Kind::DropConnections ? 0 : 4, port_);
    if (fd_ < 0) return;
    if (kind == Kind::DropConnections) {
      FillAcceptQueue();
    } else {
      thread_ = std::thread([this] { Serve(); });
    }
  }
  ~HostilePeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int f : fillers_) ::close(f);
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  std::uint16_t Port() const { return port_; }
  std::string Endpoint() const { return "http://" + address_ + ":" + std::to_string(port_) + "/Service"; }
  // Body bytes (flood and drip) or header lines sent before the client gave up.
  std::size_t BytesSent() const { return sent_; }

  static constexpr std::size_t kFloodBytes = 200u * 1024 * 1024;

 private:
  // Connections that complete into the queue and stay there; later SYNs are dropped.
  void FillAcceptQueue() {
    const sockaddr_in sa = SocketAddress(address_, port_);
    for (int i = 0; i < 4; ++i) {
      const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(f, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    ReadHttpRequest(c);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    if (kind_ == Kind::DripHeaders) {
      bool first = true;
      while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        if (!Send(c, first ? "HTTP/1.1 200 OK\r\n" : "X-Pad: a\r\n", first ? 17 : 10)) break;
        first = false;
        ++sent_;
        std::this_thread::sleep_for(every_);
      }
      ::close(c);
      return;
    }
    const std::string head =
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="
        "\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
        "<ConfigProtocolResponse><pCmdCentent>";
    const std::size_t total = kind_ == Kind::Flood ? kFloodBytes : 1000000;
    const std::string http =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(head.size() + total) +
        "\r\n\r\n" + head;
    Send(c, http.data(), http.size());
    if (kind_ == Kind::Flood) {
      const std::vector<char> block(64 * 1024, 'A');
      while (!stop_ && sent_ < total && std::chrono::steady_clock::now() < deadline) {
        if (!Send(c, block.data(), block.size())) break;
        sent_ += block.size();
      }
    } else {
      while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        if (!Send(c, "A", 1)) break;
        ++sent_;
        std::this_thread::sleep_for(every_);
      }
    }
    ::close(c);
  }

  static bool Send(int c, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(c, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  Kind kind_;
  std::chrono::milliseconds every_;
  std::string address_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};
