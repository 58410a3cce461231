#pragma once
// The 1200-byte discovery reply a simulated device sends, in the layout of its kind.
#include <cstdint>
#include <vector>

#include "sim/fleet.h"

constexpr std::size_t kSimReplySize = 1200;

std::vector<std::uint8_t> EncodeReply(const SimDevice& device, std::uint32_t uptimeSeconds);
