// A datagram from the LAN: the decoder and every field read from the record.
#include <cstddef>
#include <cstdint>

#include "discovery/reply_codec.h"
#include "platform/codepage.h"
#include "platform/visible_text.h"

// Keeps the reads from being optimised away.
volatile std::size_t g_sink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DeviceRecord record{};
  if (!DecodeReply(data, size, 1, record)) return 0;
  (void)ReplyMacKey(data, size);
  std::size_t total = record.MacKey().size() + record.ChannelCount() + record.P2pType() + record.UptimeSeconds();
  for (const std::string& text : {record.IpAddress(), record.SubnetMask(), record.Gateway(), record.FirmwareVersion(),
                                  record.P2pUid(), record.SerialNumber()})
    total += FromCodePage(text).size() + VisibleUtf8(text).size();
  DeviceRecord other = record;
  other.kind = record.kind == 1 ? 17 : 1;
  total += ComparedFieldsDiffer(record, other);
  total += static_cast<std::size_t>(record.AddressProblem());
  g_sink = total;
  return 0;
}
