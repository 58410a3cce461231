#pragma once
// The simulated devices: what each one answers with, and the switches a test flips
// (silent, kind, any field). Shared by the probe responder, the control channel and
// the per-device servers, so every access goes through the fleet's lock.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct SimDevice {
  std::array<std::uint8_t, 6> mac{};
  std::string ip;  // also the address the device sends from
  std::string mask;
  std::string gateway;
  std::string firmware;
  std::string p2pUid;
  std::string serial;
  std::uint8_t p2pType = 0;
  std::uint8_t channels = 1;
  std::uint32_t kind = 1;       // 1 or 17
  std::int64_t uptimeBase = 0;  // uptime at the fleet's start; it grows from there
  bool silent = false;
};

struct FleetOptions {
  std::size_t devices = 10;
  std::string firstAddress = "10.77.1.1";
  std::string mask = "255.255.0.0";
  std::string gateway = "10.77.0.1";
  std::string kind = "mixed";  // "1", "17" or "mixed" (even devices 1, odd 17)
  std::size_t macOffset = 0;   // device i has the MAC of index i + macOffset
};

// Addresses counting up from `first`, skipping host bytes 0 and 255, so a /16 holds
// well over 1000 devices. Empty on a malformed start or overflow past 255.255.255.254.
std::vector<std::string> DeviceAddresses(const std::string& first, std::size_t count);

class Fleet {
 public:
  explicit Fleet(const FleetOptions& options);
  explicit Fleet(std::vector<SimDevice> devices);

  std::size_t Size() const;
  SimDevice Device(std::size_t index) const;
  void Update(std::size_t index, const std::function<void(SimDevice&)>& change);
  // Uptime a device reports now.
  std::uint32_t Uptime(const SimDevice& device) const;
  std::int64_t ElapsedSeconds() const;
  // Index of a device named by number or MAC key; -1 when none.
  long Find(const std::string& who) const;
  // The device that has address `ip` now, or -1.
  long FindAddress(const std::string& ip) const;

 private:
  mutable std::mutex mutex_;
  std::vector<SimDevice> devices_;
  std::chrono::steady_clock::time_point start_;
};
