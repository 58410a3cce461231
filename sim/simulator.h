#pragma once
// Answers discovery probes for every device of a fleet, sends unsolicited replies and
// takes control lines (see sim/README.md). One thread runs the whole loop.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "sim/fleet.h"

struct SimulatorOptions {
  std::string bindAddress = "0.0.0.0";  // where probes are received
  std::uint16_t probePort = 5555;       // 0 picks a free port (see ProbePort)
  bool joinMulticast = true;            // receive probes sent to 239.239.239.51
  std::string multicastInterface;       // interface name to join on; empty = by route
  std::string probeInterface;           // take probes only from this interface; empty = any
  int controlPort = -1;                 // TCP; -1 none, 0 a free port
  std::string controlAddress = "127.0.0.1";
  std::string announceTarget;  // "a.b.c.d:port" for unsolicited replies
  int announcePeriodMs = 0;    // every device announces itself this often; 0 never
};

// Called once per device with its index and address after the sockets are open: the
// place where per-device servers (commands on port 80 and the like) are started.
using PerDeviceHook = std::function<void(std::size_t index, const std::string& address)>;

class Simulator {
 public:
  Simulator(Fleet& fleet, SimulatorOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  bool Open(std::string& error);
  void ForEachDeviceAddress(const PerDeviceHook& hook) const;
  std::uint16_t ProbePort() const { return probePort_; }
  std::uint16_t ControlPort() const { return controlPort_; }

  void Run();          // until RequestStop
  void RequestStop();  // from any thread or a signal handler
  void StartThread();  // Run on a thread of its own; StopThread ends and joins it
  void StopThread();

  // One control line; the answer is "ok ..." or "error ...".
  std::string Execute(const std::string& line);
  // Control lines of per-device servers: asked first; an empty answer means "not mine".
  // Set before Run/StartThread.
  void SetControlExtension(std::function<std::string(const std::string& line)> extension) {
    extension_ = std::move(extension);
  }
  std::uint64_t ProbesAnswered() const { return probes_.load(); }
  // Sends device `index`'s reply to `to` from the device's own address.
  bool SendReply(std::size_t index, const sockaddr_in& to);

 private:
  // A probe sent to one device's address is that device's alone, as on a real LAN;
  // any other (broadcast, group, the simulator's own address) reaches every device.
  void AnswerProbe(const sockaddr_in& from, const in_addr& to);
  void AnnounceAll();
  std::string Announce(const std::string& who, const std::string& target);

  Fleet& fleet_;
  SimulatorOptions options_;
  int probeFd_ = -1;
  int controlFd_ = -1;
  int stopFd_ = -1;
  std::uint16_t probePort_ = 0;
  std::uint16_t controlPort_ = 0;
  std::atomic<std::uint64_t> probes_{0};
  std::thread thread_;
  bool reportedSendFailure_ = false;
  std::function<std::string(const std::string& line)> extension_;
};

bool ParseEndpoint(const std::string& text, sockaddr_in& out);
