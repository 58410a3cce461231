#pragma once
// One ConfigProtocol exchange: a SOAP request to the device and its response.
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

struct ExchangeResult {
  CmdHead head;             // all 0 when the exchange failed before a head was read
  bool hasText = false;     // the response carried "pCmdCentent"
  std::string text;
  bool answered = false;    // a ConfigProtocol response was read (not a fault, not a failure)
};

struct ExchangeSettings {
  int sendTimeoutSeconds = 10;
  int receiveTimeoutSeconds = 10;
  // 0 leaves the connection attempt to the system's own time-out (the window's
  // choice); sorbeckctl bounds it with its --timeout.
  int connectTimeoutSeconds = 0;
};

// Far above any real document (the largest, a sound piece, is under 2 KiB); a device
// that sends more is cut off and its reply counts as absent.
constexpr std::size_t kMaxResponseBytes = 1024 * 1024;

// Process-wide settings for every exchange; tests shorten the time-outs here.
ExchangeSettings& CurrentExchangeSettings();

// Never fails to the caller: what it can see is the response record.
ExchangeResult RunConfigProtocol(const char* endpoint, const CmdHead& head, const char* content,
                                 std::size_t contentLength);
