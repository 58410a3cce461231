#pragma once
// sorbeckctl qr: a UID's QR code on the terminal and in picture files, the same symbol
// and BMP file as the window's, for printing labels on a line.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ctl/targets.h"

struct QrRequest {
  std::string subject;   // the text, or a device's IPv4 address or MAC key
  bool literal = false;  // the subject is text even when it reads as an address
  std::string bmpPath;
  std::string pngPath;
};

// What a discovery run saw of one device, for the UID look-up. Device texts, untrusted.
struct SeenUid {
  std::string mac;
  std::string ip;
  std::string uid;
};

struct UidLookup {
  enum class Status { Found, NotFound, Ambiguous, NoUid } status = Status::NotFound;
  std::string uid;
};

// The UID of the one seen device that `target` names. An address claimed by two
// devices is ambiguous: the label would belong to either.
UidLookup FindDeviceUid(const TargetSpec& target, const std::vector<SeenUid>& seen);

// Runs the command: 0; 1 when no device or no symbol could be found or a file could not
// be written; 2 for a text that cannot be given (the reason on standard error).
// `discover` is called only for a target.
int RunQr(const QrRequest& request, const std::function<std::vector<SeenUid>(const TargetSpec&)>& discover, FILE* out);
