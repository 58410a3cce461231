#pragma once
// Turning reply datagrams into records and deciding whether a reply changes what the
// list shows. Every read stays inside the datagram and the record's image.
#include <cstddef>
#include <cstdint>

#include "discovery/device_record.h"

// Fills `record` from a reply (ReplyKind() != 0): kind, image (bytes past `length`
// read as zero) and lastSeen = now. Returns false, leaving `record` alone, for
// anything that is not a reply.
bool DecodeReply(const std::uint8_t* data, std::size_t length, std::int64_t now, DeviceRecord& record);

// The MAC key of a reply (bytes 16..21); the reply must have passed ReplyKind().
std::string ReplyMacKey(const std::uint8_t* data, std::size_t length);

// True when a compared field of `fresh` differs from `stored`, both read with the
// offsets of fresh.kind: ip, the text at offset 16, gateway, channel count, firmware,
// P2P UID, and for kind 17 the uptime.
bool ComparedFieldsDiffer(const DeviceRecord& stored, const DeviceRecord& fresh);
