#pragma once
// The command codes of the devices' ConfigProtocol service, once for every caller.
#include <cstdint>

enum class CommandCode : std::uint16_t {
  RestoreSimple = 17,
  SyncTime = 203,
  SetVideo = 205,  // one stream per request: the sub stream, then the main one
  SetOsd = 221,
  Ptz = 301,
  Reboot = 501,
  SdCardInfo = 600,
  WifiList = 705,
  SetUid = 20916,      // the content is a secret: never traced
  SoundPiece = 20918,  // one piece of the sound clip
};

constexpr int CodeNumber(CommandCode code) { return static_cast<int>(code); }
