#include "upgrade/upload_frame.h"

#include <algorithm>

namespace upgrade {

std::uint32_t ReadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t ReadLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void WriteLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void WriteLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void BuildHeader(Frame& frame, std::uint16_t code, std::uint32_t payloadLength) {
  frame.fill(0);
  WriteLe32(frame.data(), kMagic);
  WriteLe16(frame.data() + 4, code);
  WriteLe32(frame.data() + 12, payloadLength);
}

void BuildStart(Frame& frame, std::uint32_t packageLength) {
  BuildHeader(frame, kCodeStart, kStartPayload);
  WriteLe32(frame.data() + kHeaderSize, packageLength);
}

void BuildDataHeader(Frame& frame, std::uint32_t n) {
  // Only the header changes: the payload was read into place, and what lies past it
  // has no meaning to the device.
  std::fill(frame.begin(), frame.begin() + kHeaderSize, 0);
  WriteLe32(frame.data(), kMagic);
  WriteLe16(frame.data() + 4, kCodeData);
  WriteLe32(frame.data() + 12, n);
}

ReplyCheck CheckReply(const Frame& reply, std::uint16_t expectedCode) {
  if (ReadLe32(reply.data()) != kMagic) return ReplyCheck::BadMagic;
  if (ReadLe16(reply.data() + 4) != expectedCode) return ReplyCheck::BadCode;
  if (ReadLe32(reply.data() + kHeaderSize) != 0) return ReplyCheck::Refused;
  return ReplyCheck::Ok;
}

std::string PackageVersion(const std::uint8_t* head, std::size_t available) {
  if (available <= 4) return {};
  const std::size_t end = std::min<std::size_t>(available, 36);
  std::string text;
  for (std::size_t i = 4; i < end && head[i] != 0; ++i) text.push_back(static_cast<char>(head[i]));
  return text;
}

}  // namespace upgrade
