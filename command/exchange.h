#pragma once
// One ConfigProtocol exchange: a SOAP request to the device and its response.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct CmdHead {
  std::uint32_t syncCode = 0;
  std::uint16_t cmdCode = 0;
  std::uint16_t resevedW1 = 0;
  std::uint32_t resevedD2 = 0;
  std::uint32_t cmdLength = 0;
};

// How an exchange ended. Only Answered means a ConfigProtocol response was read.
enum class ExchangeCause {
  Answered,
  Refused,     // connection refused, host or network unreachable
  TimedOut,    // connecting, a stalled send or receive, or the whole-message deadline
  Closed,      // the device closed (or reset) the connection before a whole response
  SoapFault,   // the device answered with a SOAP Fault; causeText holds its faultstring
  HttpStatus,  // an HTTP error status without a SOAP body; causeText holds the status
  Unreadable,  // not a ConfigProtocol response, malformed XML, over the size limit, or
               // a reply that would take more CPU to read than any real one
  NoAddress,   // the endpoint is no dotted IPv4 address: nothing was sent
  Failed,      // this side failed (out of memory, another socket error)
  Cancelled,   // the caller gave up (the window closed): ended at once, nothing more sent
};

struct ExchangeResult {
  CmdHead head;          // all 0 when the exchange failed before a head was read
  bool hasText = false;  // the response carried "pCmdCentent"
  std::string text;      // its bytes as the device sent them (UTF-8 or GBK), entities resolved
  ExchangeCause cause = ExchangeCause::Failed;
  // SoapFault: the device's faultstring (control characters as "?", at most
  // kMaxCauseTextBytes); HttpStatus: the status number; Refused: "unreachable" when
  // it was the host or network rather than the port; else empty.
  std::string causeText;

  // A ConfigProtocol response was read (not a fault, not a failure).
  bool Answered() const { return cause == ExchangeCause::Answered; }
};

constexpr std::size_t kMaxCauseTextBytes = 120;

// Every wait of an exchange is bounded by what is left of the time-outs that contain
// it: a stalled send or receive by its own, and each by the whole message's (the
// larger of the two, for the request and again for the reply) and by `wholeTimeout`.
struct ExchangeSettings {
  int sendTimeoutSeconds = 10;
  int receiveTimeoutSeconds = 10;
  // 0 leaves the connection attempt to the system's own time-out (the window's
  // choice); sorbeckctl bounds it with its --timeout.
  int connectTimeoutSeconds = 0;
  // The whole exchange, connection attempt included, from its start; 0 for none. A
  // command that spent time before its exchange (a probe) gives what is left here.
  std::chrono::milliseconds wholeTimeout{0};
};

// Far above any real document (the largest, a sound piece, is under 2 KiB); a device
// that sends more is cut off and its reply counts as absent.
constexpr std::size_t kMaxResponseBytes = 1024 * 1024;

// The settings of an exchange whose caller gives none: the window's, which tests
// shorten here. A run of sorbeckctl or the station gives its own to each client.
ExchangeSettings& CurrentExchangeSettings();

// Never fails to the caller: what it can see is the response record and the cause.
// Setting `*cancel` from another thread ends a connection attempt or a wait for the
// device within about a tenth of a second (Cancelled); a request is never cut short by
// it once its first byte has left.
ExchangeResult RunConfigProtocol(const char* endpoint, const CmdHead& head, const char* content,
                                 std::size_t contentLength, const std::atomic<bool>* cancel = nullptr,
                                 const ExchangeSettings* settings = nullptr);
