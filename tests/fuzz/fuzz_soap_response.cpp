// A whole HTTP response from a device, read by the generated deserialisers under the
// exchange's own context settings (flags, limits).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "command/exchange_context.h"
#include "soapH.h"

namespace {

const std::uint8_t* g_input = nullptr;
std::size_t g_left = 0;

std::size_t ReadInput(soap*, char* buffer, std::size_t length) {
  const std::size_t n = std::min(length, g_left);
  std::memcpy(buffer, g_input, n);
  g_input += n;
  g_left -= n;
  return n;
}

}  // namespace

// Keeps the reads from being optimised away.
volatile std::size_t g_sink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_input = data;
  g_left = size;
  // One context for the whole run, as its creation (a large zeroed block) would
  // dominate; what one response leaves behind is freed after it.
  static soap* const ctx = [] {
    soap* c = NewExchangeContext(ExchangeSettings{});
    if (c) c->frecv = ReadInput;
    return c;
  }();
  if (!ctx) return 0;
  ns__ConfigProtocolResponse response;
  std::size_t total = 0;
  if (soap_recv___ns__ConfigProtocol(ctx, &response) == SOAP_OK && response.pCmdCentent)
    total = DeviceBytes(response.pCmdCentent).size() + response.stCmdHead.cmd_length;
  soap_destroy(ctx);
  soap_end(ctx);
  g_sink = total;
  return 0;
}
