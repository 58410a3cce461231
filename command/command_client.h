#pragma once
// The per-device command sender: every device command leaves the program here.
// Built just before use for one endpoint ("http://<ip>:80/Service"), destroyed after.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/operation_log.h"
#include "command/exchange.h"

struct cJSON;

struct StreamEncodeParams {
  std::int32_t channel = 0;
  std::int32_t mainResolution = 0;
  std::int32_t mainFrameRate = 0;    // hundredths of a frame per second
  std::int32_t mainBitrateType = 0;  // 0 CBR, 1 VBR, other: left out
  std::int32_t mainBitrate = 0;
  std::int32_t mainQuality = 0;
  std::int32_t mainCodec = 0;  // 0 H264, 1 H265 ("H.265"), other: "H.264"
  std::int32_t subResolution = 0;
  std::int32_t subFrameRate = 0;
  std::int32_t subBitrateType = 0;
  std::int32_t subBitrate = 0;
  std::int32_t subQuality = 0;
  std::int32_t subCodec = 0;
};

struct OsdTextEntry {
  std::int32_t enabled = 0;  // 1 = shown
  char16_t text[22] = {};    // NUL-terminated within the 22 units
  float x = 0;
  float y = 0;
};

struct OsdTimeEntry {
  std::int32_t enabled = 0;
  std::int32_t unused = 0;
  float x = 0;
  float y = 0;
};

struct OsdParams {
  OsdTextEntry text[6];
  OsdTimeEntry time;
};

enum class StreamSelector { Main, Sub };

// Document builders; each returns a new object that SendCmmdPacket takes over.
cJSON* MakeTimeDoc();
cJSON* MakeVideoDoc(StreamSelector which, const StreamEncodeParams& params);
cJSON* MakeOsdDoc(const OsdParams& params);
cJSON* MakePtzDoc(unsigned index);

// The pan/tilt words of command 301, by index; indices 9 to 15 send an empty word.
inline constexpr const char* kPtzWords[16] = {
    "left", "right", "up", "down", "leftup", "leftdown", "rightup", "rightdown", "test", "", "", "", "", "", "", ""};
inline constexpr unsigned kPtzWordCount = 9;  // the named ones

class CommandClient {
 public:
  // `cancel`, when given, is watched by every exchange: setting it ends the one under
  // way at once (see RunConfigProtocol) and every later one before it sends.
  // `settings`, when given, are the time-outs of its exchanges (the caller keeps them);
  // otherwise CurrentExchangeSettings().
  explicit CommandClient(const char* endpoint = nullptr, const std::atomic<bool>* cancel = nullptr,
                         const ExchangeSettings* settings = nullptr);
  ~CommandClient();
  CommandClient(const CommandClient&) = delete;
  CommandClient& operator=(const CommandClient&) = delete;

  // Every form returns 0; outcomes reach the caller only through the reply form.
  int SendCmmdPacket(int code, cJSON* doc);  // takes the document over
  int SendCmmdPacket(int code, const char* text, int length);
  // On return *reply holds the reply text (NUL-terminated, at most *replyLength bytes)
  // and *replyLength the reply length; 0 when there is no reply.
  int SendCmmdPacket(int code, const char* text, int length, std::unique_ptr<char[]>* reply, int* replyLength);

  void RestoreSimple();                                                  // 17
  void SyncTime();                                                       // 203
  void SetStreamConfig(StreamEncodeParams params);                       // 205 twice: sub, then main
  void SetOsdConfig(OsdParams params);                                   // 221
  void PtzControl(unsigned index);                                       // 301
  void RebootDevice();                                                   // 501
  void GetSdCardInfo(std::unique_ptr<char[]>* reply, int* replyLength);  // 600
  void GetWifiList(std::unique_ptr<char[]>* reply, int* replyLength);    // 705
  void SetUidData(const char* text, int length);                         // 20916
  void SendAudioData(const char* text, int length);                      // 20918

  const char* Endpoint() const { return endpoint_; }
  const OperationLog& Log() const { return log_; }
  // The response of every exchange this client ran, oldest first: how a caller that
  // reports outcomes (the command line tool) learns them without changing what is sent.
  const std::vector<ExchangeResult>& Responses() const { return responses_; }

 private:
  char endpoint_[256] = {};
  const std::atomic<bool>* cancel_ = nullptr;
  const ExchangeSettings* settings_ = nullptr;
  OperationLog log_;
  std::vector<ExchangeResult> responses_;
};

// Sends the program's sound clip (resource WAVE 347) in 960-byte pieces, one 20918
// command each, through a client of its own. Does nothing if the clip is missing.
void SendSoundClip(const char* endpoint);
// The same through the caller's client, whose Responses() then tell the outcome.
void SendSoundClip(CommandClient& client);
