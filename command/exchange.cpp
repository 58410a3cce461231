#include "command/exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "command/command_codes.h"
#include "command/exchange_context.h"
#include "command/owners.h"
#include "command/service.h"
#include "platform/codepage.h"
#include "platform/diagnostics.h"
#include "platform/unique_fd.h"
#include "soapH.h"

namespace {

constexpr std::size_t kContentBufferSize = 40960;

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

// gSOAP ends a device's orderly close, a receive or send time-out and the transfer
// deadline all alike (SOAP_EOF, errnum 0), and an empty or cut-off body much like a
// wrong one; the hooks below note what the socket and the HTTP layer saw.
struct SocketWatch {
  using Clock = std::chrono::steady_clock;
  const std::atomic<bool>* cancel = nullptr;
  // The whole exchange's end, and the current message's (the request's, then the
  // reply's): no wait runs past either.
  Clock::time_point exchangeEnd = Clock::time_point::max();
  std::chrono::milliseconds messageLimit{0};
  Clock::time_point messageEnd = Clock::time_point::max();
  bool replyBegun = false;
  double cpuAtStart = 0;   // this thread's CPU seconds when the exchange began
  bool tooCostly = false;  // the reply took more CPU to read than any real one
  bool tooLong = false;    // it announced a body longer than any reply may be
  bool cancelled = false;
  bool sending = false;  // a request's bytes have begun to leave: it is not cut short
  int sendTimeout = 0;   // gSOAP's form, as set for the exchange
  int (*send)(soap*, const char*, std::size_t) = nullptr;
  std::size_t (*receive)(soap*, char*, std::size_t) = nullptr;
  int (*parseHeader)(soap*) = nullptr;
  bool receiving = false;
  bool peerClosed = false;
  bool timedOut = false;
  char start[5] = {};  // the first bytes received, to tell an HTTP response from junk
  std::size_t startLength = 0;
  bool headerRead = false;
  std::uint64_t headerBytes = 0;  // of the stream, up to the body
};

constexpr int kCancelSliceMs = 100;

// What reading one reply may cost: a real one takes well under a millisecond, and
// shapes such as an element with 100,000 attributes (gSOAP looks each up among the
// ones before it) would take seconds. Reads are sliced so the cost is looked at often.
constexpr double kMaxReplyCpuSeconds = 0.25;
constexpr std::size_t kReadSlice = 4096;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool CancelAsked(const SocketWatch& watch) {
  return watch.cancel != nullptr && watch.cancel->load(std::memory_order_relaxed);
}

// gSOAP's time-outs: seconds when positive, microseconds when negative, none at 0.
std::chrono::milliseconds SoapTimeout(int value) {
  if (value > 0) return std::chrono::seconds(value);
  if (value < 0) return std::chrono::milliseconds(std::max(1, -value / 1000));
  return std::chrono::milliseconds(0);
}

// The end of a wait that may take `limit` (0: no limit of its own) from now: never
// past the whole exchange's end or the current message's.
SocketWatch::Clock::time_point WaitEnd(const SocketWatch& watch, std::chrono::milliseconds limit) {
  const auto now = SocketWatch::Clock::now();
  auto end = std::min(watch.exchangeEnd, watch.messageEnd);
  if (limit.count() > 0) end = std::min(end, now + limit);
  return end;
}

// Waits for `events` on the exchange's socket in short slices, so a cancel is seen
// soon: true when ready (or in error: the call that follows reports it), false when
// the caller gave up or the wait ran out (WaitEnd).
bool WaitReady(soap* ctx, SocketWatch* watch, short events, std::chrono::milliseconds limit) {
  const auto end = WaitEnd(*watch, limit);
  for (;;) {
    if (CancelAsked(*watch)) {
      watch->cancelled = true;
      return false;
    }
    const auto now = SocketWatch::Clock::now();
    if (now >= end) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    pollfd p{ctx->socket, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(kCancelSliceMs, left)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

void BeginMessage(SocketWatch* watch) {
  if (watch->messageLimit.count() > 0) watch->messageEnd = SocketWatch::Clock::now() + watch->messageLimit;
}

// gSOAP's own waits inside a send: what is left, in its microseconds form.
int SoapMicroseconds(SocketWatch::Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - SocketWatch::Clock::now()).count();
  return -static_cast<int>(std::clamp<long long>(left, 1, 1000000000LL));
}

int WatchedSend(soap* ctx, const char* data, std::size_t length) {
  auto* watch = static_cast<SocketWatch*>(ctx->user);
  ctx->errnum = 0;  // gSOAP's send sets it only on a socket error, not on its time-out
  if (!watch->sending) BeginMessage(watch);
  const std::chrono::milliseconds stall = SoapTimeout(watch->sendTimeout);
  // Before the first byte a cancel still ends the exchange; after it the request goes
  // out whole (or fails on its own time-out), so no device sees half a command.
  if (!watch->sending && !WaitReady(ctx, watch, POLLOUT, stall)) {
    if (!watch->cancelled) watch->timedOut = true;
    return SOAP_EOF;
  }
  watch->sending = true;
  const auto end = WaitEnd(*watch, stall);
  if (end <= SocketWatch::Clock::now()) {
    watch->timedOut = true;
    return SOAP_EOF;
  }
  ctx->send_timeout = SoapMicroseconds(end);
  const int status = watch->send(ctx, data, length);
  ctx->send_timeout = watch->sendTimeout;
  if (status != SOAP_OK && ctx->errnum == 0) watch->timedOut = true;
  return status;
}

std::size_t WatchedReceive(soap* ctx, char* buffer, std::size_t length) {
  auto* watch = static_cast<SocketWatch*>(ctx->user);
  watch->receiving = true;
  if (!watch->replyBegun) {
    watch->replyBegun = true;
    BeginMessage(watch);
  }
  if (ThreadCpuSeconds() - watch->cpuAtStart > kMaxReplyCpuSeconds) {
    ctx->errnum = 0;
    watch->tooCostly = true;
    return 0;
  }
  if (!WaitReady(ctx, watch, POLLIN, SoapTimeout(ctx->recv_timeout))) {
    ctx->errnum = 0;
    if (!watch->cancelled) watch->timedOut = true;
    return 0;
  }
  const std::size_t n = watch->receive(ctx, buffer, std::min(length, kReadSlice));
  const std::size_t take = std::min(n, sizeof watch->start - watch->startLength);
  std::memcpy(watch->start + watch->startLength, buffer, take);
  watch->startLength += take;
  if (n == 0 && ctx->errnum == 0) {
    // The end of the stream stays readable: a peek of 0 bytes is the device's close;
    // nothing to read yet means the wait ran out.
    char byte = 0;
    if (soap_valid_socket(ctx->socket) && ::recv(ctx->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
      watch->peerClosed = true;
    } else {
      watch->timedOut = true;
    }
  }
  return n;
}

int WatchedParseHeader(soap* ctx) {
  auto* watch = static_cast<SocketWatch*>(ctx->user);
  const int status = watch->parseHeader(ctx);
  // Bytes read so far less those still buffered: where the body begins.
  watch->headerRead = true;
  watch->headerBytes = ctx->count - (ctx->buflen - ctx->bufidx);
  watch->tooLong = ctx->length > kMaxResponseBytes;
  return status;
}

// gSOAP's own parser of one header line, the same for every context: taken from the
// first.
using ParseHeaderLine = int (*)(soap*, const char*, const char*);
ParseHeaderLine GsoapParseHeaderLine(ParseHeaderLine first = nullptr) {
  static const ParseHeaderLine parse = first;
  return parse;
}

// gSOAP allocates the announced length at once for a body it keeps (an HTTP error's):
// a device's word is not a reason to ask for petabytes. A length beyond any reply's is
// taken as one byte beyond, which the reply's limit then refuses.
int CappedHeaderLine(soap* ctx, const char* key, const char* value) {
  const int status = GsoapParseHeaderLine()(ctx, key, value);
  if (ctx->length > kMaxResponseBytes) ctx->length = kMaxResponseBytes + 1;
  return status;
}

ExchangeCause CauseOfErrno(int error) {
  switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN: return ExchangeCause::Refused;
    case ETIMEDOUT:
    case EAGAIN: return ExchangeCause::TimedOut;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
    case ENOTCONN: return ExchangeCause::Closed;
    default: return ExchangeCause::Failed;
  }
}

// gSOAP's own connect blocks until the system gives up (minutes for a silent host,
// when no time-out is set): this one is the same attempt, made without blocking so
// that a cancel ends it. The socket is set up as gSOAP sets up its own.
SOAP_SOCKET CancellableConnect(soap* ctx, const char* /*endpoint*/, const char* host, int port) {
  auto* watch = static_cast<SocketWatch*>(ctx->user);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ctx->errnum = 0;
  if (CancelAsked(*watch)) {  // not even a connection attempt
    watch->cancelled = true;
    ctx->error = SOAP_TCP_ERROR;
    return SOAP_INVALID_SOCKET;
  }
  if (inet_pton(AF_INET, host, &to.sin_addr) != 1) {
    ctx->error = SOAP_TCP_ERROR;
    return SOAP_INVALID_SOCKET;
  }
  unique_fd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  const int fd = owned.get();
  if (!owned) {
    ctx->errnum = errno;
    ctx->error = SOAP_TCP_ERROR;
    return SOAP_INVALID_SOCKET;
  }
  const int on = 1;
  if (ctx->sndbuf > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &ctx->sndbuf, sizeof ctx->sndbuf);
  if (ctx->rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ctx->rcvbuf, sizeof ctx->rcvbuf);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      ctx->socket = fd;
      const bool ready = WaitReady(ctx, watch, POLLOUT, SoapTimeout(ctx->connect_timeout));
      ctx->socket = SOAP_INVALID_SOCKET;
      socklen_t size = sizeof error;
      if (!ready) error = watch->cancelled ? ECANCELED : ETIMEDOUT;
      else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    }
  }
  if (error != 0) {
    // A time-out of our own is reported as gSOAP reports its own: no errnum.
    ctx->errnum = error == ETIMEDOUT || error == ECANCELED ? 0 : error;
    ctx->error = SOAP_TCP_ERROR;
    return SOAP_INVALID_SOCKET;
  }
  return owned.release();  // gSOAP closes it
}

ExchangeCause CauseOf(const soap* ctx, int status, const SocketWatch& watch) {
  if (watch.cancelled) return ExchangeCause::Cancelled;
  if (status == SOAP_OK) return ExchangeCause::Answered;
  if (watch.tooCostly || watch.tooLong) return ExchangeCause::Unreadable;
  if (watch.receiving && ctx->recv_maxlength && ctx->count > ctx->recv_maxlength) return ExchangeCause::Unreadable;
  if (status == SOAP_CLI_FAULT || status == SOAP_SVR_FAULT || status == SOAP_FAULT) return ExchangeCause::SoapFault;
  if (status == SOAP_EOM) return ExchangeCause::Failed;
  if (ctx->errnum) return CauseOfErrno(ctx->errnum);
  if (status == SOAP_TCP_ERROR) return ExchangeCause::TimedOut;  // gSOAP's own connect time-out
  if (watch.timedOut) return ExchangeCause::TimedOut;
  if (watch.peerClosed) {
    // Closed before a whole response: nothing at all, a cut-off HTTP header, a body
    // shorter than its Content-Length, or (without one) no body or XML that ran out.
    // Junk that the device closed after is unreadable, not cut off.
    if (ctx->count == 0) return ExchangeCause::Closed;
    if (watch.startLength < sizeof watch.start || std::memcmp(watch.start, "HTTP/", 5) != 0)
      return ExchangeCause::Unreadable;
    if (!watch.headerRead) return ExchangeCause::Closed;
    const std::uint64_t bodyBytes = ctx->count - watch.headerBytes;
    if (ctx->length > 0) return bodyBytes < ctx->length ? ExchangeCause::Closed : ExchangeCause::Unreadable;
    return status == SOAP_EOF || bodyBytes == 0 ? ExchangeCause::Closed : ExchangeCause::Unreadable;
  }
  // gSOAP hands an HTTP status back as the error when no SOAP body follows it.
  if (status >= 300 && status < 600) return ExchangeCause::HttpStatus;
  return ExchangeCause::Unreadable;  // also a body that ended at its Content-Length too soon
}

// Device words for a report line: control characters as "?", cut on a UTF-8
// character boundary at the limit.
std::string BoundedDeviceText(const char* text) {
  std::string out;
  if (!text) return out;
  const std::size_t n = strnlen(text, kMaxCauseTextBytes + 1);
  out.assign(text, n);
  if (n > kMaxCauseTextBytes) {
    std::size_t cut = kMaxCauseTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// Called once the envelope's header is read, before the body: from here on every byte
// of a text is read as one character (the Latin-1 reading), whatever encoding the XML
// declaration names, so DeviceBytes can give each byte back as it came.
int ReadBodyBytesAsBytes(soap* ctx) {
  ctx->mode |= SOAP_ENC_LATIN;
  return SOAP_OK;
}

}  // namespace

std::string DeviceBytes(const char* parsed) {
  std::string out;
  if (!parsed) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(parsed);
  while (*p) {
    // A two-byte sequence C2 80 to C3 BF is a character below U+0100: one byte as sent.
    if ((p[0] == 0xC2 || p[0] == 0xC3) && (p[1] & 0xC0) == 0x80) {
      out += static_cast<char>(((p[0] & 0x03) << 6) | (p[1] & 0x3F));
      p += 2;
      continue;
    }
    // Anything else above U+00FF came from a character reference: its UTF-8 as written.
    out += static_cast<char>(*p++);
  }
  return out;
}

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
  // A device's reply text is its bytes, in UTF-8 or in GBK: gSOAP's UTF-8 reading would
  // turn GBK into Latin-1 look-alikes, so the body's texts are read byte by byte and
  // given back by DeviceBytes (a character reference beyond U+00FF arrives as UTF-8).
  // Response children are matched by local name whatever prefix they carry.
  soap* ctx = soap_new2(SOAP_XML_IGNORENS | SOAP_C_UTFSTRING, SOAP_C_UTFSTRING);
  if (!ctx) return nullptr;
  ctx->fheader = ReadBodyBytesAsBytes;
  GsoapParseHeaderLine(ctx->fparsehdr);
  ctx->fparsehdr = CappedHeaderLine;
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

ExchangeSettings& CurrentExchangeSettings() {
  static ExchangeSettings settings;
  return settings;
}

ExchangeResult RunConfigProtocol(const char* endpoint, const CmdHead& head, const char* content,
                                 std::size_t contentLength, const std::atomic<bool>* cancel,
                                 const ExchangeSettings* settings) {
  ExchangeResult result;
  if (!content) contentLength = 0;
  if (!IsDeviceEndpoint(endpoint)) {
    result.hasText = true;  // as after any failed connection: head 0, empty text
    result.cause = ExchangeCause::NoAddress;
    return result;
  }

  const ExchangeSettings& given = settings ? *settings : CurrentExchangeSettings();
  const SoapContextPtr owner(NewExchangeContext(given));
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
  if (head.cmdCode == CodeNumber(CommandCode::SetUid)) {
    Diag(DiagLevel::Trace, "CmdCentent:[%zu bytes]\r\n", std::strlen(request));
  } else {
    Diag(DiagLevel::Trace, "CmdCentent:%s\r\n", request);
  }

  SocketWatch watch;
  watch.cancel = cancel;
  if (given.wholeTimeout.count() > 0) watch.exchangeEnd = SocketWatch::Clock::now() + given.wholeTimeout;
  watch.messageLimit = std::chrono::seconds(std::max(given.sendTimeoutSeconds, given.receiveTimeoutSeconds));
  watch.sendTimeout = ctx->send_timeout;
  watch.cpuAtStart = ThreadCpuSeconds();
  watch.send = ctx->fsend;
  watch.receive = ctx->frecv;
  watch.parseHeader = ctx->fparse;
  ctx->user = &watch;
  ctx->fsend = WatchedSend;
  ctx->frecv = WatchedReceive;
  ctx->fparse = WatchedParseHeader;
  ctx->fopen = CancellableConnect;

  const int status = soap_call___ns__ConfigProtocol(ctx, endpoint, "", &req, &resp);

  const std::string replyText = DeviceBytes(resp.pCmdCentent);
  // The reply is the device's choice of bytes, up to a megabyte: escaped and cut.
  if (DiagEnabled(DiagLevel::Trace)) {
    Diag(DiagLevel::Trace, "CmdCentent:%s\r\n", resp.pCmdCentent ? DiagPrintable(replyText).c_str() : "(null)");
  }

  result.cause = CauseOf(ctx, status, watch);
  if (result.cause == ExchangeCause::SoapFault) {
    const char* fault = soap_fault_string(ctx);
    result.causeText = fault ? BoundedDeviceText(ToUtf8(FromCodePage(DeviceBytes(fault))).c_str()) : "";
  } else if (result.cause == ExchangeCause::HttpStatus) {
    result.causeText = std::to_string(status);
  } else if (result.cause == ExchangeCause::Refused && ctx->errnum != ECONNREFUSED) {
    result.causeText = "unreachable";
  }
  result.head.syncCode = resp.stCmdHead.sync_code;
  result.head.cmdCode = resp.stCmdHead.cmd_code;
  result.head.resevedW1 = resp.stCmdHead.reseved_w1;
  result.head.resevedD2 = resp.stCmdHead.reseved_d2;
  result.head.cmdLength = resp.stCmdHead.cmd_length;
  result.hasText = resp.pCmdCentent != nullptr;
  if (result.hasText) result.text = replyText;
  return result;
}
