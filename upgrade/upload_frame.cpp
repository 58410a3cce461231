/*
 * Lays out requests in a buffer the caller provides and judges replies: magic at offset 0, code at
 * 4, payload length at 12, payload from 16.
 */
#include "upgrade/upload_frame.h"

#include <algorithm>

#include "platform/little_endian.h"

namespace upgrade {

void BuildHeader(Frame& frame, std::uint16_t code, std::uint32_t payloadLength) {
  frame.fill(0);
  PutLe32(frame.data(), kMagic);
  PutLe16(frame.data() + 4, code);
  PutLe32(frame.data() + 12, payloadLength);
}

void BuildStart(Frame& frame, std::uint32_t packageLength) {
  BuildHeader(frame, kCodeStart, kStartPayload);
  // The length fills the first four payload bytes; the rest of the 132 announced stay zero from
  // BuildHeader.
  PutLe32(frame.data() + kHeaderSize, packageLength);
}

void BuildDataHeader(Frame& frame, std::uint32_t n) {
  // Only the header changes: the payload was read into place, and what lies past it
  // has no meaning to the device.
  std::fill(frame.begin(), frame.begin() + kHeaderSize, 0);
  PutLe32(frame.data(), kMagic);
  PutLe16(frame.data() + 4, kCodeData);
  PutLe32(frame.data() + 12, n);
}

ReplyCheck CheckReply(const Frame& reply, std::uint16_t expectedCode) {
  if (ReadLe32(reply.data()) != kMagic) return ReplyCheck::BadMagic;
  if (ReadLe16(reply.data() + 4) != expectedCode) return ReplyCheck::BadCode;
  // The first payload word is the device's status, read only once magic and code show that this is
  // the expected reply.
  if (ReadLe32(reply.data() + kHeaderSize) != 0) return ReplyCheck::Refused;
  return ReplyCheck::Ok;
}

std::string PackageVersion(const std::uint8_t* head, std::size_t available) {
  if (available <= 4) return {};
  // A 10-byte package gives at most 6 characters, offsets 4 to 9.
  const std::size_t end = std::min<std::size_t>(available, 36);
  std::string text;
  for (std::size_t i = 4; i < end && head[i] != 0; ++i) text.push_back(static_cast<char>(head[i]));
  return text;
}

}  // namespace upgrade
