#pragma once
// Reply field offsets per kind, from the first byte of the datagram. Shared by the
// decoder and the device simulator's encoder.
#include <cstddef>
#include <cstdint>

struct ReplyLayout {
  std::size_t channelCount = 12;
  std::size_t macAddress = 16;
  std::size_t ipAddress = 24;
  std::size_t subnetMask = 40;
  std::size_t gateway = 56;
  std::size_t firmwareVersion = 104;
  std::size_t p2pUid;
  std::size_t serialNumber;
  std::size_t p2pType;
  std::size_t uptimeSeconds;
};

// Kind 17 moves every field from offset 136 on two bytes later.
inline ReplyLayout LayoutOfKind(std::uint32_t kind) {
  ReplyLayout l{};
  const std::size_t shift = kind == 17 ? 2 : 0;
  l.p2pUid = 136 + shift;
  l.serialNumber = 200 + shift;
  l.p2pType = 335 + shift;
  l.uptimeSeconds = 1188 + shift;
  return l;
}

// The reply bytes the record keeps, 8..1199.
constexpr std::size_t kReplyImageEnd = 1200;
