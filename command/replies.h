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
  double availableGb = 0;
  double totalGb = 0;
  std::string Text() const;  // "%.1f/%.1f GB", available first
};

struct WifiReply {
  ReplyStatus status = ReplyStatus::Absent;                   // Failure also when "ap_list" is missing
  std::vector<std::pair<std::string, std::string>> networks;  // ssid, signal (UTF-8)
};

SdCardReply ReadSdCardReply(const char* reply, int length);
WifiReply ReadWifiReply(const char* reply, int length);
