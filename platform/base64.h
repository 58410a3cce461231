#pragma once
// RFC 4648 Base64 with "=" padding and no line breaks (UID files, sound pieces).
#include <cstddef>
#include <cstdint>
#include <string>

std::string Base64Encode(const std::uint8_t* data, std::size_t length);
