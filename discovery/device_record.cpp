#include "discovery/device_record.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "discovery/reply_codec.h"
#include "discovery/reply_layout.h"
#include "platform/little_endian.h"

namespace {

// Image position of a reply offset.
constexpr std::size_t At(std::size_t replyOffset) { return replyOffset - kImageOffset; }

// A text ends at its first zero byte or at the end of the image, whichever is first.
std::string TextAt(const std::uint8_t* image, std::size_t replyOffset) {
  const std::size_t start = At(replyOffset);
  // Also catches an offset below kImageOffset, whose unsigned subtraction wraps to a huge value.
  if (start >= kImageSize) return {};
  const void* zero = std::memchr(image + start, 0, kImageSize - start);
  const std::size_t end = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - image) : kImageSize;
  return std::string(reinterpret_cast<const char*>(image + start), end - start);
}

// No range check here, unlike TextAt: the layout must give an offset inside the image.
std::uint8_t ByteAt(const std::uint8_t* image, std::size_t replyOffset) { return image[At(replyOffset)]; }

std::uint32_t WordAt(const std::uint8_t* image, std::size_t replyOffset) { return ReadLe32(image + At(replyOffset)); }

}  // namespace

std::array<std::uint8_t, kProbeSize> MakeDiscoveryProbe() {
  const std::uint32_t words[2] = {0, 0x5B200000u};
  std::array<std::uint8_t, kProbeSize> probe{};
  // Lowest byte first whatever the host's byte order: the second word goes out as 00 00 20 5B.
  for (int w = 0; w < 2; ++w)
    for (int b = 0; b < 4; ++b) probe[w * 4 + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
  return probe;
}

std::uint32_t ReplyKind(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length < kReplyMinSize) return 0;
  const std::uint32_t kind = ReadLe32(data);
  // Zero doubles as "not a reply", so callers need only one test.
  return kind == 1 || kind == 17 ? kind : 0;
}

// Fixed-width lowercase hex gives each address exactly one spelling, which lets the text serve as
// a key.
std::string MakeMacKey(const std::uint8_t mac[6]) {
  char key[24] = {};
  std::snprintf(key, sizeof key, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return key;
}

std::string FormatUptime(std::uint32_t seconds) {
  char text[32] = {};
  // Hours are not wrapped into days: 90061 seconds gives "25:01:01".
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

const wchar_t* P2pTypeName(std::uint8_t type) {
  static const wchar_t* const kNames[2] = {L"tuya", L"ZWP2P"};
  // Null for a type of 2 or more, so callers must test before printing.
  return type < 2 ? kNames[type] : nullptr;
}

std::uint8_t DeviceRecord::ChannelCount() const { return ByteAt(image, LayoutOfKind(kind).channelCount); }

std::array<std::uint8_t, 6> DeviceRecord::MacAddress() const {
  std::array<std::uint8_t, 6> mac{};
  std::memcpy(mac.data(), image + At(LayoutOfKind(kind).macAddress), mac.size());
  return mac;
}

DeviceAddressProblem CheckDeviceAddress(const std::string& text, bool fromLoopback) {
  in_addr parsed{};
  if (text.empty() || text.size() > 15 || inet_pton(AF_INET, text.c_str(), &parsed) != 1)
    return DeviceAddressProblem::Malformed;
  const std::uint32_t a = ntohl(parsed.s_addr);
  if (a >> 24 == 0) return DeviceAddressProblem::Unspecified;
  if (a >> 24 == 127) return fromLoopback ? DeviceAddressProblem::None : DeviceAddressProblem::Loopback;
  if (a == 0xFFFFFFFFu) return DeviceAddressProblem::Broadcast;
  if (a >> 28 == 0xE) return DeviceAddressProblem::Multicast;
  if (a >> 28 == 0xF) return DeviceAddressProblem::Reserved;
  return DeviceAddressProblem::None;
}

const char* DeviceAddressProblemWords(DeviceAddressProblem problem) {
  switch (problem) {
    case DeviceAddressProblem::None: return "";
    case DeviceAddressProblem::Malformed: return "no valid IPv4 address";
    case DeviceAddressProblem::Unspecified: return "an unspecified address";
    case DeviceAddressProblem::Loopback: return "a loopback address";
    case DeviceAddressProblem::Multicast: return "a multicast address";
    case DeviceAddressProblem::Reserved: return "a reserved address";
    case DeviceAddressProblem::Broadcast: return "a broadcast address";
  }
  return "";
}

DeviceAddressProblem DeviceRecord::AddressProblem() const { return CheckDeviceAddress(IpAddress(), fromLoopback); }

// The temporary array lives until the end of the full expression, so the pointer stays valid
// during the call.
std::string DeviceRecord::MacKey() const { return MakeMacKey(MacAddress().data()); }
std::string DeviceRecord::IpAddress() const { return TextAt(image, LayoutOfKind(kind).ipAddress); }
std::string DeviceRecord::SubnetMask() const { return TextAt(image, LayoutOfKind(kind).subnetMask); }
std::string DeviceRecord::Gateway() const { return TextAt(image, LayoutOfKind(kind).gateway); }
std::string DeviceRecord::FirmwareVersion() const { return TextAt(image, LayoutOfKind(kind).firmwareVersion); }
std::string DeviceRecord::P2pUid() const { return TextAt(image, LayoutOfKind(kind).p2pUid); }
std::string DeviceRecord::SerialNumber() const { return TextAt(image, LayoutOfKind(kind).serialNumber); }
std::uint8_t DeviceRecord::P2pType() const { return ByteAt(image, LayoutOfKind(kind).p2pType); }
std::uint32_t DeviceRecord::UptimeSeconds() const { return WordAt(image, LayoutOfKind(kind).uptimeSeconds); }

// On false the record is left untouched.
bool DecodeReply(const std::uint8_t* data, std::size_t length, std::int64_t now, DeviceRecord& record) {
  const std::uint32_t kind = ReplyKind(data, length);
  if (kind == 0) return false;
  record.kind = kind;
  // Zeroing first keeps bytes of an earlier reply from showing through where a shorter one ends.
  std::memset(record.image, 0, sizeof record.image);
  // Bytes past the image are ignored; the subtraction below relies on kReplyMinSize being no less
  // than kImageOffset.
  const std::size_t end = length < kReplyImageEnd ? length : kReplyImageEnd;
  std::memcpy(record.image, data + kImageOffset, end - kImageOffset);
  record.lastSeen = now;
  return true;
}

std::string ReplyMacKey(const std::uint8_t* data, std::size_t length) {
  if (ReplyKind(data, length) == 0) return {};
  return MakeMacKey(data + LayoutOfKind(1).macAddress);
}

// Subnet mask, serial number and P2P type are not compared, so a change in those alone returns
// false.
bool ComparedFieldsDiffer(const DeviceRecord& stored, const DeviceRecord& fresh) {
  const ReplyLayout l = LayoutOfKind(fresh.kind);
  const std::uint8_t* a = stored.image;
  const std::uint8_t* b = fresh.image;
  for (std::size_t text : {l.ipAddress, l.macAddress, l.gateway, l.firmwareVersion, l.p2pUid})
    if (TextAt(a, text) != TextAt(b, text)) return true;
  if (ByteAt(a, l.channelCount) != ByteAt(b, l.channelCount)) return true;
  // Uptime counts for kind 17 only; for kind 1 a changed value there is no difference.
  return fresh.kind == 17 && WordAt(a, l.uptimeSeconds) != WordAt(b, l.uptimeSeconds);
}
