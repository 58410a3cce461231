/*
 * Builds the simulated devices from a few options, deriving addresses, identities and versions
 * from each device's index, and answers lookups on them. One mutex guards the list: readers get
 * copies, and changes run inside Update while it is held. Uptime grows with a steady clock started
 * at construction.
 */
#include "sim/fleet.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

std::vector<std::string> DeviceAddresses(const std::string& first, std::size_t count) {
  in_addr a{};
  if (inet_pton(AF_INET, first.c_str(), &a) != 1) return {};
  // Host byte order lets the address be counted up as a plain integer.
  std::uint32_t host = ntohl(a.s_addr);
  std::vector<std::string> out;
  out.reserve(count);
  while (out.size() < count) {
    const std::uint32_t low = host & 0xff;
    if (low != 0 && low != 255) {
      in_addr n{htonl(host)};
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &n, text, sizeof text);
      out.push_back(text);
    }
    if (host >= 0xfffffffeu) return {};
    ++host;
  }
  return out;
}

Fleet::Fleet(const FleetOptions& o) : start_(std::chrono::steady_clock::now()) {
  // A malformed first address gives an empty list and so a fleet without devices.
  const auto addresses = DeviceAddresses(o.firstAddress, o.devices);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    SimDevice d;
    // Locally administered MACs, unique per index.
    const std::size_t m = i + o.macOffset;
    // The last three bytes hold the number, high byte first: 300 ends in 00:01:2c.
    d.mac = {0x02,
             0x5b,
             0x20,
             static_cast<std::uint8_t>(m >> 16),
             static_cast<std::uint8_t>(m >> 8),
             static_cast<std::uint8_t>(m)};
    d.ip = addresses[i];
    d.mask = o.mask;
    d.gateway = o.gateway;
    // Any text other than "17" or "1" gives the mixed fleet.
    d.kind = o.kind == "17" ? 17 : o.kind == "1" ? 1 : (i % 2 ? 17 : 1);
    char text[64];
    // The remainders keep month within 1 to 12 and day within 1 to 28. Device 13 of a mixed fleet
    // gets "V5.2.6 build 20240214".
    std::snprintf(text, sizeof text, "V%u.%u.%u build 2024%02zu%02zu", d.kind == 17 ? 5u : 3u, 2u,
                  static_cast<unsigned>(i % 7), 1 + i % 12, 1 + i % 28);
    d.firmware = text;
    std::snprintf(text, sizeof text, "SBKA-%06zu-%c%c%c%c%c", i, 'A' + static_cast<char>(i % 26),
                  'A' + static_cast<char>(i / 26 % 26), 'K', 'Q', 'Z');
    d.p2pUid = text;
    std::snprintf(text, sizeof text, "SN20240315%08zu", i);
    d.serial = text;
    d.p2pType = static_cast<std::uint8_t>(i % 2);
    // Kind 17 cycles through 4, 8 and 16 channels by index.
    d.channels = d.kind == 17 ? static_cast<std::uint8_t>(4 << (i % 3)) : 1;
    d.uptimeBase = static_cast<std::int64_t>(3600 + 997 * i);
    devices_.push_back(d);
  }
}

Fleet::Fleet(std::vector<SimDevice> devices) : devices_(std::move(devices)), start_(std::chrono::steady_clock::now()) {}

std::size_t Fleet::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_.size();
}

SimDevice Fleet::Device(std::size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_.at(index);
}

void Fleet::Update(std::size_t index, const std::function<void(SimDevice&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The callback runs with the lock held, so calling Size, Device, Update or a lookup from it
  // would deadlock. A bad index throws before it runs.
  change(devices_.at(index));
}

std::int64_t Fleet::ElapsedSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
}

std::uint32_t Fleet::Uptime(const SimDevice& device) const {
  const std::int64_t up = device.uptimeBase + ElapsedSeconds();
  // A negative base can put the sum below zero, which is reported as 0.
  return up < 0 ? 0u : static_cast<std::uint32_t>(up);
}

long Fleet::FindAddress(const std::string& ip) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < devices_.size(); ++i)
    if (devices_[i].ip == ip) return static_cast<long>(i);
  return -1;
}

long Fleet::Find(const std::string& who) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // All digits means an index; a number too large for strtoul becomes its maximum and fails the
  // size check.
  if (!who.empty() && who.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long i = std::strtoul(who.c_str(), nullptr, 10);
    return i < devices_.size() ? static_cast<long>(i) : -1;
  }
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const auto& m = devices_[i].mac;
    char key[24];
    // Keys match only in lower case with colons.
    std::snprintf(key, sizeof key, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    if (who == key) return static_cast<long>(i);
  }
  return -1;
}
