#pragma once
// The round trip of one 1 KiB upgrade data frame on a simulated device, measured from
// the outside for the benchmarks' bound: stop and wait on the device's upgrade port;
// the transfer is aborted at the end, so the device keeps nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace bench {

inline bool SendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Mean round trip in ms of a 1048-byte data frame and its reply on device `ip`, over
// at most `frames` frames (or until *stop), with `pause` between them as the upgrade
// has; -1 when the device cannot be reached. `exchanged` counts every frame sent.
inline double RoundTripMs(const std::string& ip, int frames, std::chrono::milliseconds pause,
                          const std::atomic<bool>* stop = nullptr, int* exchanged = nullptr) {
  using Clock = std::chrono::steady_clock;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(4321);
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  std::uint8_t frame[1048] = {0x66, 0xFF, 0x66, 0xFF, 101, 0, 0, 0, 0, 0, 0, 0, 132, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
  std::uint8_t reply[1048];
  const auto exchange = [&] { return SendAll(fd, frame, sizeof frame) && RecvAll(fd, reply, sizeof reply); };
  exchange();
  frame[4] = 201 & 0xff;
  frame[5] = 0;
  frame[12] = 0;
  frame[13] = 4;  // 1024 bytes
  double total = 0;
  int done = 0;
  for (int i = 0; i < frames && !(stop && *stop); ++i) {
    const auto t0 = Clock::now();
    if (!exchange()) break;
    total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ++done;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  frame[4] = 301 & 0xff;
  frame[5] = 301 >> 8;
  frame[12] = frame[13] = 0;
  exchange();
  close(fd);
  if (exchanged) *exchanged = done + 2;
  return done ? total / done : -1;
}

}  // namespace bench
