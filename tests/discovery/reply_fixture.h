/*
 * Builds a zero-filled reply from a struct of defaults, so a test sets only the fields it cares
 * about. Numbers are written low byte first, and kind 17 moves the fields from offset 136 onwards
 * by two bytes.
 */
#pragma once
// Reply datagrams written straight from the layout table (offsets spelled out here on
// purpose, not taken from the product's code).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct FixtureDevice {
  std::uint32_t kind = 1;
  std::uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x0c, 0x0d, 0xff};
  std::string ip = "10.0.0.9";
  std::string mask = "255.255.255.0";
  std::string gateway = "10.0.0.1";
  std::string firmware = "V1.0.0";
  std::string uid = "UID-0001";
  std::string serial = "SN-0001";
  std::uint8_t channels = 4;
  std::uint8_t p2pType = 1;
  std::uint32_t uptime = 90061;
};

inline std::vector<std::uint8_t> FixtureReply(const FixtureDevice& d, std::size_t size = 1200) {
  // Built at 1200 bytes or more so that each fixed offset exists; the resize at the end then cuts
  // it for tests of short replies.
  std::vector<std::uint8_t> r(size < 1200 ? 1200 : size, 0);
  const std::size_t s = d.kind == 17 ? 2 : 0;
  // Writes no terminator: the zero fill ends the text, provided it is shorter than its slot.
  auto text = [&](std::size_t at, const std::string& t) { std::memcpy(&r[at], t.data(), t.size()); };
  auto word = [&](std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) r[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
  };
  word(0, d.kind);
  r[12] = d.channels;
  std::memcpy(&r[16], d.mac, 6);
  text(24, d.ip);
  text(40, d.mask);
  text(56, d.gateway);
  text(104, d.firmware);
  text(136 + s, d.uid);
  text(200 + s, d.serial);
  r[335 + s] = d.p2pType;
  word(1188 + s, d.uptime);
  r.resize(size);
  return r;
}
