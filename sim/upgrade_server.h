#pragma once
// The simulated devices' upgrade side: every device takes 1048-byte frames on TCP
// port 4321 of its own address, answers each request with its code plus one and a
// status, and records every frame. Misbehaviours are set per device (control lines
// "up-...", see sim/README.md). After an accepted end request the device takes the
// package's version text as its firmware and stays silent for its reboot pause.
//
// A few event loops serve all devices, each device's connections in one loop: a
// thread per connection cost the machine more than the program it is measured against.
// A connection takes one frame and answers it (late, in pieces or not at all, as its
// device's behaviour says) before it takes the next, as the threads did.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/fleet.h"

struct UpgradeBehaviour {
  bool refuseStart = false;
  std::uint32_t refuseDataAt = 0;  // the n-th data request of a transfer (from 1); 0 none
  bool refuseEnd = false;
  bool refuseAbort = false;
  int stallMs = 0;              // before answering
  std::uint16_t stallCode = 0;  // request code the stall applies to; 0 every request
  std::uint16_t closeCode = 0;  // close mid-reply on this request code; 0 never
  std::uint16_t muteCode = 0;   // take this request and never answer it; 0 none
  enum class BadReply { None, Magic, Code } bad = BadReply::None;
  bool split = false;  // each reply in three pieces
  int rebootMs = 2000;
  bool keepVersion = false;  // come back from the reboot with the old firmware
  // Unplugged at the n-th data request of a transfer (from 1; 0 never): the connection
  // drops unanswered and the device is silent for vanishMs, then back. Once.
  std::uint32_t vanishAtData = 0;
  int vanishMs = 0;
};

// What a device has received; `digest` is FNV-1a 64 of the current transfer's bytes.
struct UpgradeStats {
  std::uint64_t frames = 0;
  std::uint64_t connections = 0;
  std::uint32_t announced = 0;
  std::uint64_t received = 0;
  std::uint64_t digest = 0;
  std::uint64_t completed = 0;  // accepted end requests
  std::uint64_t aborted = 0;
};

std::uint64_t Fnv1a64(const std::uint8_t* data, std::size_t size, std::uint64_t seed = 0xcbf29ce484222325ULL);

class UpgradeServer {
 public:
  UpgradeServer(Fleet& fleet, std::uint16_t port);
  ~UpgradeServer();  // Stop()
  UpgradeServer(const UpgradeServer&) = delete;
  UpgradeServer& operator=(const UpgradeServer&) = delete;

  // Listens on `address`:port for device `index`; false when the address is not local.
  // Only before Start().
  bool Add(std::size_t index, const std::string& address);
  void Start();
  void Stop();
  void SetRecordDir(std::string dir) { recordDir_ = std::move(dir); }
  void SetDefaultBehaviour(const UpgradeBehaviour& b) { defaults_ = b; }

  // Control lines "up-..."; an empty answer for any other verb.
  std::string Control(const std::string& line);
  UpgradeStats Stats(std::size_t index) const;
  // The port device `index` listens on (differs from the given one only for port 0).
  std::uint16_t Port(std::size_t index) const;

 private:
  struct Device;
  struct Connection;
  class Loop;
  // Takes one whole request of `connection`: counts and records it, and says how to
  // answer it (in connection.answer).
  void Take(Connection& connection);
  // After an accepted end: the device takes the package's version (unless it keeps
  // its old one) and falls silent; then, after its reboot pause, answers again with
  // an uptime from 0.
  void Reboot(Device& device, bool keepVersion);
  void Rebooted(Device& device);
  // Unplugged: silent, and back after its pause.
  void Vanish(Device& device);
  void Returned(Device& device);

  Fleet& fleet_;
  std::uint16_t port_;
  std::string recordDir_;
  UpgradeBehaviour defaults_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> seq_{0};
};
