#include "command/exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "command/exchange_context.h"
#include "command/owners.h"
#include "command/service.h"
#include "soapH.h"

namespace {

constexpr std::size_t kContentBufferSize = 40960;
constexpr std::uint16_t kUidCommand = 20916;

// Devices are addressed by their dotted IPv4 text only, and anything else fails here
// before any I/O: without a host gSOAP writes the request to standard output and
// waits on standard input (the window would hang), and a name would be looked up on
// the network on the word of a device's datagram.
bool IsDeviceEndpoint(const char* endpoint) {
  if (!endpoint) return false;
  const char* scheme = std::strstr(endpoint, "://");
  if (!scheme) return false;
  const char* host = scheme + 3;
  const std::size_t n = std::strcspn(host, ":/?#");
  char text[INET_ADDRSTRLEN] = {};
  if (n == 0 || n >= sizeof text) return false;
  std::memcpy(text, host, n);
  in_addr address{};
  return inet_pton(AF_INET, text, &address) == 1;
}

}  // namespace

std::string EscapeContentText(const char* text) {
  std::string out;
  if (!text) return out;
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\x7f': out += "&#x7F;"; break;
      default: out += *p;
    }
  }
  return out;
}

soap* NewExchangeContext(const ExchangeSettings& settings) {
  // Reply text is read as UTF-8 so names beyond Latin-1 (a Chinese SSID) survive;
  // response children are matched by local name whatever prefix they carry.
  soap* ctx = soap_new2(SOAP_XML_IGNORENS | SOAP_C_UTFSTRING, SOAP_C_UTFSTRING);
  if (!ctx) return nullptr;
  soap_set_namespaces(ctx, ConfigProtocolNamespaces());
  ctx->socket_flags = MSG_NOSIGNAL;
  ctx->send_timeout = settings.sendTimeoutSeconds;
  ctx->recv_timeout = settings.receiveTimeoutSeconds;
  ctx->connect_timeout = settings.connectTimeoutSeconds;
  // The receive time-out is per read: a device dripping a byte at a time would renew
  // it without end. The transfer time-out bounds each whole message (checked on whole
  // seconds, so it ends within a second after).
  ctx->transfer_timeout = std::max(settings.sendTimeoutSeconds, settings.receiveTimeoutSeconds);
  ctx->recv_maxlength = kMaxResponseBytes;
  return ctx;
}

void SoapContextDeleter::operator()(soap* ctx) const noexcept {
  if (!ctx) return;
  soap_destroy(ctx);
  soap_end(ctx);
  soap_free(ctx);
}

void FreeExchangeContext(soap* ctx) { SoapContextDeleter()(ctx); }

ExchangeSettings& CurrentExchangeSettings() {
  static ExchangeSettings settings;
  return settings;
}

ExchangeResult RunConfigProtocol(const char* endpoint, const CmdHead& head, const char* content,
                                 std::size_t contentLength) {
  ExchangeResult result;
  if (!content) contentLength = 0;
  if (!IsDeviceEndpoint(endpoint)) {
    result.hasText = true;  // as after any failed connection: head 0, empty text
    return result;
  }

  const SoapContextPtr owner(NewExchangeContext(CurrentExchangeSettings()));
  soap* const ctx = owner.get();
  if (!ctx) return result;

  // A text that would not fit the usual buffer gets a buffer of its own size, so it
  // goes out whole and nothing is written past the end.
  const std::size_t requestSize = std::max(kContentBufferSize, contentLength + 1);
  auto* request = static_cast<char*>(soap_malloc(ctx, requestSize));
  auto* replyBuffer = static_cast<char*>(soap_malloc(ctx, kContentBufferSize));
  if (!request || !replyBuffer) return result;
  std::memset(request, 0, std::min<std::size_t>(1024, requestSize));
  std::memset(replyBuffer, 0, kContentBufferSize);
  if (contentLength) std::memcpy(request, content, contentLength);
  request[contentLength] = '\0';

  ns__ConfigProtocol req;
  soap_default_ns__ConfigProtocol(ctx, &req);
  req.stCmdHead.sync_code = head.syncCode;
  req.stCmdHead.cmd_code = head.cmdCode;
  req.stCmdHead.reseved_w1 = head.resevedW1;
  req.stCmdHead.reseved_d2 = head.resevedD2;
  req.stCmdHead.cmd_length = head.cmdLength;
  const std::string escaped = EscapeContentText(request);
  req.pCmdCentent = const_cast<char*>(escaped.c_str());

  ns__ConfigProtocolResponse resp;
  soap_default_ns__ConfigProtocolResponse(ctx, &resp);
  resp.pCmdCentent = replyBuffer;

  // A UID record is a secret: the trace shows its length only.
  if (head.cmdCode == kUidCommand) {
    std::printf("CmdCentent:[%zu bytes]\r\n", std::strlen(request));
  } else {
    std::printf("CmdCentent:%s\r\n", request);
  }

  const int status = soap_call___ns__ConfigProtocol(ctx, endpoint, "", &req, &resp);

  std::printf("CmdCentent:%s\r\n", resp.pCmdCentent ? resp.pCmdCentent : "(null)");
  std::fflush(stdout);

  result.answered = status == SOAP_OK;
  result.head.syncCode = resp.stCmdHead.sync_code;
  result.head.cmdCode = resp.stCmdHead.cmd_code;
  result.head.resevedW1 = resp.stCmdHead.reseved_w1;
  result.head.resevedD2 = resp.stCmdHead.reseved_d2;
  result.head.cmdLength = resp.stCmdHead.cmd_length;
  result.hasText = resp.pCmdCentent != nullptr;
  if (result.hasText) result.text = resp.pCmdCentent;
  return result;
}
