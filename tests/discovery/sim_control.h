#pragma once
// Talks to the simulator that tools/netns-run started (SORBECK_SIM_CONTROL), and
// refuses to go on outside a private network namespace.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

inline bool InPrivateNetworkNamespace() {
  char self[64] = {}, init[64] = {};
  if (readlink("/proc/self/ns/net", self, sizeof self - 1) <= 0) return false;
  // Unreadable for unprivileged users; then the launcher's own check must do.
  if (readlink("/proc/1/ns/net", init, sizeof init - 1) > 0 && std::string(self) == init) return false;
  return std::getenv("SORBECK_SIM_CONTROL") != nullptr;
}

// One line to the control channel named by `endpointVariable` ("127.0.0.1:<port>");
// the answer line without its newline, or "" on failure.
inline std::string ControlLine(const char* endpointVariable, const std::string& line) {
  const char* where = std::getenv(endpointVariable);
  if (!where) return "";
  const std::string endpoint = where;
  const auto colon = endpoint.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(endpoint.c_str() + colon + 1)));
  inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &to.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string out = line + "\n";
    if (write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
      char c;
      while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
    }
  }
  close(fd);
  return answer;
}

// The device simulator's control channel; SORBECK_SIM_CONTROL2 names the fleet behind
// a second bridge.
inline std::string SimControl(const std::string& line, const char* variable = "SORBECK_SIM_CONTROL") {
  return ControlLine(variable, line);
}

// The simulated RTSP cameras' control channel (tools/netns-run --rtsp).
inline std::string CameraControl(const std::string& line) { return ControlLine("SORBECK_RTSP_CONTROL", line); }
