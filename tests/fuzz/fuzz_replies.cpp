// A reply document from a device (command 600 and 705), at any head length.
#include <climits>
#include <cstddef>
#include <cstdint>

#include "command/replies.h"

// Keeps the reads from being optimised away.
volatile std::size_t g_sink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INT_MAX) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const int length = static_cast<int>(size);
  const SdCardReply sd = ReadSdCardReply(text, length);
  std::size_t shown = sd.Text().size();
  const WifiReply wifi = ReadWifiReply(text, length);
  std::size_t total = 0;
  for (const auto& [ssid, signal] : wifi.networks) total += ssid.size() + signal.size();
  // The head's length may claim less than the text holds.
  (void)ReadWifiReply(text, length / 2);
  g_sink = total + shown;
  return 0;
}
