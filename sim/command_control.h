#pragma once
// The control lines of the devices' command side (cmd-...; see sim/README.md), parsed
// apart from the servers they act on.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/command_server.h"
#include "sim/fleet.h"

enum class CommandControlVerb { Misbehave, LateMs, Sd, WifiClear, WifiAdd, Received, Answered };

// A late answer stalls at most a day: beyond it the wait's deadline would overflow.
constexpr long kMaxLateMs = 24L * 60 * 60 * 1000;

struct CommandControl {
  std::string verb;  // as written, e.g. "cmd-sd"
  std::string who;   // a device number, a MAC key or "all"
  // Set when the line is refused: the answer, given once the devices are known to serve
  // commands (an unknown device is named before a bad argument).
  std::string error;
  CommandControlVerb action = CommandControlVerb::Received;
  Misbehaviour misbehaviour = Misbehaviour::None;
  long lateMs = 0;
  std::string sdTotalKb, sdAvailableKb;
  std::string wifiSignal, wifiSsid;  // the SSID is the rest of the line
};

// Nothing when the line is not a cmd- line: the simulator's other parts take those.
std::optional<CommandControl> ParseCommandControl(const std::string& line);

// Carries out a control line on the command servers (servers[i] serves device i; null
// where none started). The answer is "ok [...]" or "error <why>", or "" when the line
// is not a cmd- line.
std::string RunCommandControl(const Fleet& fleet, std::vector<std::unique_ptr<CommandServer>>& servers,
                              const std::string& line);
