/*
 * Turns one cmd- text line into a request and applies it to the command servers it names. Parsing
 * touches no server: a bad argument is kept as text in the request, and it becomes the answer only
 * after at least one target is found. Changes to settings are made on a copy that is read, altered
 * and written back, while the counting verbs add up over the targets.
 */
#include "sim/command_control.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

namespace {

// A whole word of digits within [0, kMaxLateMs]; "abc", "5abc" and overflow are refused.
bool ParseLateMs(const std::string& word, long* out) {
  // strtol would pass an empty word as 0, since end would then point at the terminator. This also
  // refuses a missing argument.
  if (word.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so a stale ERANGE would refuse a good
  // number.
  errno = 0;
  const long ms = std::strtol(word.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || ms < 0 || ms > kMaxLateMs) return false;
  *out = ms;
  return true;
}

}  // namespace

std::optional<CommandControl> ParseCommandControl(const std::string& line) {
  std::istringstream in(line);
  CommandControl c;
  in >> c.verb >> c.who;
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  if (c.verb.rfind("cmd-", 0) != 0) return std::nullopt;
  if (c.verb == "cmd-misbehave") {
    std::string name;
    in >> name;
    c.action = CommandControlVerb::Misbehave;
    if (!ParseMisbehaviour(name, &c.misbehaviour))
      c.error = "error misbehaviour: none refuse garbage late close fault omit-head omit-text";
  } else if (c.verb == "cmd-late-ms") {
    std::string ms;
    in >> ms;
    c.action = CommandControlVerb::LateMs;
    if (!ParseLateMs(ms, &c.lateMs)) c.error = "error cmd-late-ms needs milliseconds";
  } else if (c.verb == "cmd-sd") {
    in >> c.sdTotalKb >> c.sdAvailableKb;
    c.action = CommandControlVerb::Sd;
    // Words are read in order, so a missing first one leaves the second empty too.
    if (c.sdAvailableKb.empty()) c.error = "error cmd-sd needs <total-kb> <available-kb>";
  } else if (c.verb == "cmd-wifi") {
    std::string what;
    in >> what;
    if (what == "add") {
      c.action = CommandControlVerb::WifiAdd;
      in >> c.wifiSignal;
      // Skips the blanks before the SSID but keeps those inside it: "add -50 My Net" gives signal
      // "-50" and SSID "My Net".
      std::getline(in >> std::ws, c.wifiSsid);
      if (c.wifiSsid.empty()) c.error = "error cmd-wifi add needs <signal> <ssid>";
    } else if (what == "clear") {
      c.action = CommandControlVerb::WifiClear;
    } else {
      c.error = "error cmd-wifi takes clear or add <signal> <ssid>";
    }
  } else if (c.verb == "cmd-received") {
    c.action = CommandControlVerb::Received;
  } else if (c.verb == "cmd-answered") {
    c.action = CommandControlVerb::Answered;
  } else {
    c.error = "error unknown command " + c.verb;
  }
  return c;
}

std::string RunCommandControl(const Fleet& fleet, std::vector<std::unique_ptr<CommandServer>>& servers,
                              const std::string& line) {
  const std::optional<CommandControl> c = ParseCommandControl(line);
  if (!c) return "";
  std::vector<CommandServer*> targets;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // Find returns -1 for an unknown name, which equals no index, so such a line ends with no
    // targets.
    if (servers[i] && (c->who == "all" || static_cast<long>(i) == fleet.Find(c->who)))
      targets.push_back(servers[i].get());
  }
  if (targets.empty()) return "error no command server for " + c->who;
  if (!c->error.empty()) return c->error;
  switch (c->action) {
    case CommandControlVerb::Misbehave:
      for (CommandServer* s : targets) s->SetMisbehaviour(c->misbehaviour);
      return "ok";
    case CommandControlVerb::LateMs:
      for (CommandServer* s : targets) s->SetLateDelay(std::chrono::milliseconds(c->lateMs));
      return "ok";
    case CommandControlVerb::Sd:
    case CommandControlVerb::WifiClear:
    case CommandControlVerb::WifiAdd:
      for (CommandServer* s : targets) {
        // Each target starts from its own settings, so the fields this verb does not name keep
        // their values.
        SimDeviceSettings settings = s->Settings();
        if (c->action == CommandControlVerb::Sd) {
          settings.sdTotalKb = c->sdTotalKb;
          settings.sdAvailableKb = c->sdAvailableKb;
        } else if (c->action == CommandControlVerb::WifiClear) {
          settings.wifi.clear();
        } else {
          settings.wifi.emplace_back(c->wifiSsid, c->wifiSignal);
        }
        s->SetSettings(settings);
      }
      return "ok";
    case CommandControlVerb::Received: {
      std::size_t n = 0;
      for (CommandServer* s : targets) n += s->Received().size();
      return "ok " + std::to_string(n);
    }
    case CommandControlVerb::Answered: {
      std::size_t n = 0;
      for (CommandServer* s : targets) n += s->Answered();
      return "ok " + std::to_string(n);
    }
  }
  return "error unknown command " + c->verb;
}
