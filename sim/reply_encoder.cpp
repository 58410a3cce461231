/*
 * Builds the fixed-size discovery reply from the state of one device. EncodeReply picks the layout
 * by kind and fills a zeroed buffer at the offsets it gives; PutText keeps each text inside its
 * field, and the zeros left over end it.
 */
#include "sim/reply_encoder.h"

#include <cstring>
#include <string>

#include "discovery/reply_layout.h"
#include "platform/little_endian.h"

namespace {

// Texts are cut to leave their terminator inside the field's space.
void PutText(std::vector<std::uint8_t>& out, std::size_t offset, std::size_t space, const std::string& text) {
  // With a space of 16, a text of 15 bytes goes in whole and one of 20 is cut to 15, so a zero
  // byte remains.
  const std::size_t n = text.size() < space ? text.size() : space - 1;
  std::memcpy(out.data() + offset, text.data(), n);
}

}  // namespace

std::vector<std::uint8_t> EncodeReply(const SimDevice& d, std::uint32_t uptimeSeconds) {
  std::vector<std::uint8_t> out(kSimReplySize, 0);
  // Any kind but 17 is sent as 1.
  const std::uint32_t kind = d.kind == 17 ? 17 : 1;
  const ReplyLayout l = LayoutOfKind(kind);
  PutLe32(out.data() + 0, kind);
  out[l.channelCount] = d.channels;
  std::memcpy(out.data() + l.macAddress, d.mac.data(), d.mac.size());
  // A field's space is the distance to the next offset, so these offsets must rise in the order
  // used here.
  PutText(out, l.ipAddress, l.subnetMask - l.ipAddress, d.ip);
  PutText(out, l.subnetMask, l.gateway - l.subnetMask, d.mask);
  PutText(out, l.gateway, l.firmwareVersion - l.gateway, d.gateway);
  PutText(out, l.firmwareVersion, l.p2pUid - l.firmwareVersion, d.firmware);
  PutText(out, l.p2pUid, l.serialNumber - l.p2pUid, d.p2pUid);
  PutText(out, l.serialNumber, l.p2pType - l.serialNumber, d.serial);
  out[l.p2pType] = d.p2pType;
  PutLe32(out.data() + l.uptimeSeconds, uptimeSeconds);
  return out;
}
