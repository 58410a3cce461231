#pragma once
// The frames of the upgrade protocol on TCP port 4321: every request and every reply
// is 1048 bytes, little-endian, a 16-byte header and a 1032-byte payload area.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace upgrade {

inline constexpr std::size_t kFrameSize = 1048;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kMaxData = 1024;
inline constexpr std::uint32_t kMagic = 0xff66ff66;
inline constexpr std::uint16_t kUpgradePort = 4321;

inline constexpr std::uint16_t kCodeStart = 101;
inline constexpr std::uint16_t kCodeData = 201;
inline constexpr std::uint16_t kCodeAbort = 301;
inline constexpr std::uint16_t kCodeEnd = 401;
inline constexpr std::uint32_t kStartPayload = 132;

using Frame = std::array<std::uint8_t, kFrameSize>;

// Clears the frame and writes the header.
void BuildHeader(Frame& frame, std::uint16_t code, std::uint32_t payloadLength);
void BuildStart(Frame& frame, std::uint32_t packageLength);
// The n data bytes must already sit at offset 16.
void BuildDataHeader(Frame& frame, std::uint32_t n);

// Outcome of one request and its reply; the order of the checks is the order here.
enum class ReplyCheck : int {
  Ok = 0,
  SendFailed = -1,
  ReceiveFailed = -2,  // includes a reply that did not come in time
  ClosedEarly = -3,
  BadMagic = -4,
  BadCode = -5,
  Refused = -6,
};

// Checks a whole reply frame against the expected code (request code + 1).
ReplyCheck CheckReply(const Frame& reply, std::uint16_t expectedCode);

// The version text of a package: the bytes at offsets 4 to 35 up to the first zero
// byte, of those that exist.
std::string PackageVersion(const std::uint8_t* head, std::size_t available);

}  // namespace upgrade
