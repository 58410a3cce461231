#pragma once
// Discovery datagrams and the record one reply becomes.
// Layout: all integers little-endian; kind 17 puts every field from offset 136 on
// two bytes later than kind 1. Fields are read from the kept reply image with the
// offsets of the record's current kind; text reads never leave the image.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::uint16_t kProbePort = 5555;
constexpr std::uint16_t kListenPort = 5556;
constexpr std::size_t kProbeSize = 8;
constexpr std::size_t kReplyMinSize = 1140;
constexpr std::size_t kReplyBufferSize = 2048;
constexpr std::size_t kImageOffset = 8;  // the image is reply bytes 8..1199
constexpr std::size_t kImageSize = 1192;

// 00 00 00 00 00 00 20 5B
std::array<std::uint8_t, kProbeSize> MakeDiscoveryProbe();

// The reply kind (1 or 17) when `data` is a reply: at least 1140 bytes and a first
// word of 1 or 17; 0 otherwise.
std::uint32_t ReplyKind(const std::uint8_t* data, std::size_t length);

// "%02x:%02x:%02x:%02x:%02x:%02x"
std::string MakeMacKey(const std::uint8_t mac[6]);

// "%02d:%02d:%02d", hours not limited to two digits.
std::string FormatUptime(std::uint32_t seconds);

// "tuya" for 0, "ZWP2P" for 1, nullptr for any other value.
const wchar_t* P2pTypeName(std::uint8_t type);

// Why a device's own address text is no address to send commands to. The text is the
// device's word: a device elsewhere on the LAN that claims 127.0.0.1 or 0.0.0.0 would
// have a reboot sent to this PC's own port 80.
enum class DeviceAddressProblem {
  None,
  Malformed,    // not a dotted IPv4 address
  Unspecified,  // 0.0.0.0/8, "this network"
  Loopback,     // 127.0.0.0/8 claimed in a reply that came from elsewhere
  Multicast,    // 224.0.0.0/4
  Reserved,     // 240.0.0.0/4 but the broadcast
  Broadcast,    // 255.255.255.255
};

// A loopback address is a device's own only when its reply came from this PC (a
// simulator, say): `fromLoopback`.
DeviceAddressProblem CheckDeviceAddress(const std::string& text, bool fromLoopback);

// "a loopback address" and so on, for a report line; empty for None.
const char* DeviceAddressProblemWords(DeviceAddressProblem problem);

struct DeviceRecord {
  std::uint32_t kind = 0;
  std::uint8_t image[kImageSize] = {};
  std::int64_t lastSeen = 0;
  // The last reply came from a loopback address: from this PC itself.
  bool fromLoopback = false;

  // Field reads with the offsets of `kind`.
  std::uint8_t ChannelCount() const;
  std::array<std::uint8_t, 6> MacAddress() const;
  std::string MacKey() const;
  std::string IpAddress() const;
  std::string SubnetMask() const;
  std::string Gateway() const;
  std::string FirmwareVersion() const;
  std::string P2pUid() const;
  std::string SerialNumber() const;
  std::uint8_t P2pType() const;
  std::uint32_t UptimeSeconds() const;
  // CheckDeviceAddress of IpAddress(), by where the last reply came from.
  DeviceAddressProblem AddressProblem() const;
};
