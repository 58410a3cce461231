#pragma once
// A plain-socket HTTP peer on loopback for wire tests: takes one request, keeps its
// exact bytes and answers with canned bytes (or nothing). Not gSOAP on purpose.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/command/loopback_listener.h"

class CaptureServer {
 public:
  // Binds address:port (port 0 picks one). Check Ok() before use.
  CaptureServer(const std::string& address, std::uint16_t port) { fd_ = ListenOn(address, port, 4, port_); }
  ~CaptureServer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  std::uint16_t Port() const { return port_; }

  // Serves one connection in the background with this response.
  void ServeOnce(std::string response) {
    thread_ = std::thread([this, response = std::move(response)] { Run(response); });
  }
  // The request bytes; call after the client is done.
  const std::string& Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Run(const std::string& response) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Headers, then Content-Length bytes of body.
    std::size_t bodyAt = std::string::npos;
    std::size_t want = 0;
    char buf[4096];
    for (int rounds = 0; rounds < 10000; ++rounds) {
      if (bodyAt != std::string::npos && request_.size() >= bodyAt + want) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
      if (bodyAt == std::string::npos) {
        const std::size_t end = request_.find("\r\n\r\n");
        if (end != std::string::npos) {
          bodyAt = end + 4;
          const std::size_t cl = request_.find("Content-Length: ");
          if (cl != std::string::npos && cl < end) want = std::strtoul(request_.c_str() + cl + 16, nullptr, 10);
        }
      }
    }
    std::size_t at = 0;
    while (at < response.size()) {
      const ssize_t n = ::send(c, response.data() + at, response.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};
