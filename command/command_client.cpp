#include "command/command_client.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "command/command_codes.h"
#include "command/exchange.h"
#include "command/owners.h"
#include "platform/base64.h"
#include "platform/resources.h"

namespace {

constexpr std::uint32_t kSyncCode = 0xFF0001A3;

CmdHead MakeHead(int code, std::uint32_t length) {
  CmdHead head;
  head.syncCode = kSyncCode;
  head.cmdCode = static_cast<std::uint16_t>(code);
  head.cmdLength = length;
  return head;
}

// Bytes of 0x80 and above count three each: what the devices expect.
std::uint32_t WeightedLength(const char* text) {
  std::uint32_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    // The UTF-8 bytes 61 C3 A9 count 1 + 3 + 3 = 7.
    n += *p >= 0x80 ? 3 : 1;
  }
  return n;
}

}  // namespace

CommandClient::CommandClient(const char* endpoint, const std::atomic<bool>* cancel, const ExchangeSettings* settings)
    : cancel_(cancel), settings_(settings) {
  if (endpoint) {
    // Keep the terminator inside the member whatever the caller hands in.
    std::strncpy(endpoint_, endpoint, sizeof endpoint_ - 1);
  }
}

CommandClient::~CommandClient() = default;

int CommandClient::SendCmmdPacket(int code, cJSON* doc) {
  const JsonPtr owned(doc);
  log_.Append("SendCmmdPacket begin:%d ,cmdJson:%p\n", code, static_cast<void*>(doc));
  CmdHead head = MakeHead(code, 0);
  if (!doc) {
    responses_.push_back(RunConfigProtocol(endpoint_, head, "", 0, cancel_, settings_));
    return 0;
  }
  const JsonTextPtr printed(cJSON_Print(doc));
  if (printed) {
    head.cmdLength = WeightedLength(printed.get());
    log_.Append("SendCmmdPacket sResultHead.cmd_code %d \n JSON:%s\n", head.cmdCode, printed.get());
    const std::size_t length = strnlen(printed.get(), head.cmdLength);
    responses_.push_back(RunConfigProtocol(endpoint_, head, printed.get(), length, cancel_, settings_));
  }
  return 0;
}

int CommandClient::SendCmmdPacket(int code, const char* text, int length) {
  return SendCmmdPacket(code, text, length, nullptr, nullptr);
}

int CommandClient::SendCmmdPacket(int code, const char* text, int length, std::unique_ptr<char[]>* reply,
                                  int* replyLength) {
  log_.Append("SendCmmdPacket begin:%d ,cmmdStr:%p\n", code, static_cast<const void*>(text));
  const CmdHead head = MakeHead(code, text ? static_cast<std::uint32_t>(length) : 0);
  const std::size_t contentLength = text ? strnlen(text, head.cmdLength) : 0;
  responses_.push_back(RunConfigProtocol(endpoint_, head, text ? text : "", contentLength, cancel_, settings_));
  const ExchangeResult& result = responses_.back();
  if (reply) {
    const std::uint32_t n = result.hasText ? result.head.cmdLength : 0;
    // The device's length is only believed as far as its text goes.
    const std::size_t copied = std::min<std::size_t>(n, result.text.size());
    auto buffer = std::make_unique<char[]>(copied + 1);
    std::memcpy(buffer.get(), result.text.data(), copied);
    buffer[copied] = '\0';
    *reply = std::move(buffer);
    // A length beyond the signed range (4294967295) would turn negative and make a
    // whole document an absent reply.
    if (replyLength) *replyLength = static_cast<int>(std::min<std::uint32_t>(n, INT_MAX));
  } else if (replyLength) {
    *replyLength = 0;
  }
  return 0;
}

void CommandClient::RestoreSimple() {
  JsonPtr doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.get(), "type", "simple");
  SendCmmdPacket(CodeNumber(CommandCode::RestoreSimple), doc.release());
}

void CommandClient::SyncTime() { SendCmmdPacket(CodeNumber(CommandCode::SyncTime), MakeTimeDoc()); }

void CommandClient::SetStreamConfig(StreamEncodeParams params) {
  SendCmmdPacket(CodeNumber(CommandCode::SetVideo), MakeVideoDoc(StreamSelector::Sub, params));
  SendCmmdPacket(CodeNumber(CommandCode::SetVideo), MakeVideoDoc(StreamSelector::Main, params));
}

void CommandClient::SetOsdConfig(OsdParams params) {
  SendCmmdPacket(CodeNumber(CommandCode::SetOsd), MakeOsdDoc(params));
}

void CommandClient::PtzControl(unsigned index) { SendCmmdPacket(CodeNumber(CommandCode::Ptz), MakePtzDoc(index)); }

// An empty object, not a null document, which would go out with no content.
void CommandClient::RebootDevice() { SendCmmdPacket(CodeNumber(CommandCode::Reboot), cJSON_CreateObject()); }

void CommandClient::GetSdCardInfo(std::unique_ptr<char[]>* reply, int* replyLength) {
  SendCmmdPacket(CodeNumber(CommandCode::SdCardInfo), nullptr, 0, reply, replyLength);
}

void CommandClient::GetWifiList(std::unique_ptr<char[]>* reply, int* replyLength) {
  SendCmmdPacket(CodeNumber(CommandCode::WifiList), nullptr, 0, reply, replyLength);
}

// Must stay on the text form, which logs the pointer; the document form logs the content itself.
void CommandClient::SetUidData(const char* text, int length) {
  SendCmmdPacket(CodeNumber(CommandCode::SetUid), text, length);
}

void CommandClient::SendAudioData(const char* text, int length) {
  SendCmmdPacket(CodeNumber(CommandCode::SoundPiece), text, length);
}

void SendSoundClip(const char* endpoint) {
  CommandClient client(endpoint);
  SendSoundClip(client);
}

// Outcomes are not checked between pieces: after a cancel, each remaining piece still adds a
// Cancelled response.
void SendSoundClip(CommandClient& client) {
  const std::vector<std::uint8_t> clip = LoadResource("WAVE", 347);
  if (clip.empty()) return;
  // A multiple of 3, so full pieces need no Base64 padding; 2000 bytes go out as 960, 960 and 80.
  constexpr std::size_t kPiece = 960;
  for (std::size_t at = 0; at < clip.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, clip.size() - at);
    const std::string text = Base64Encode(clip.data() + at, n);
    client.SendAudioData(text.c_str(), static_cast<int>(text.size()));
  }
}
