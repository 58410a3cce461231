#pragma once
// Readers of the two reply documents the program looks at (600 and 705), free of
// widgets so the window and the command line tool share them.
#include <string>
#include <utility>
#include <vector>

enum class ReplyStatus {
  Absent,   // no buffer or length 0: nothing shown, not an error
  Failure,  // does not parse, or "result" missing or not "ok"
  Success,
};

struct SdCardReply {
  ReplyStatus status = ReplyStatus::Absent;
  bool hasFigures = false;  // "total" and "available" both present
  // NaN for a figure that is no capacity in kilobytes ("-5", "lots", 10^23).
  double availableGb = 0;
  double totalGb = 0;
  // "%.1f/%.1f GB", available first; a figure that cannot be read as `unreadable`.
  std::string Text(const std::string& unreadable = "unreadable") const;
};

struct WifiReply {
  ReplyStatus status = ReplyStatus::Absent;                   // Failure also when "ap_list" is missing
  std::vector<std::pair<std::string, std::string>> networks;  // ssid, signal (UTF-8)
};

SdCardReply ReadSdCardReply(const char* reply, int length);
WifiReply ReadWifiReply(const char* reply, int length);
