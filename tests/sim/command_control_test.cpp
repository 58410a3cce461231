// The simulator's cmd- control lines: the parser alone over a table of lines, then the
// answers against command servers that are never started (no sockets).
#include <gtest/gtest.h>

#include <cstdio>

#include "sim/command_control.h"

namespace {

using V = CommandControlVerb;

// One row of the parser's table. A row for a line that is no command needs only the first four
// fields, since the loop compares nothing more once the parser returns no value. For the others
// the defaults stand for fields the parser is expected to leave empty.
struct Case {
  const char* name;
  std::string line;
  bool isCommandLine;
  std::string error = "";  // "" when the line is taken
  // Also the action expected when the verb or wifi action is not recognised: cmd-reboot 1 yields
  // Received together with an error, so the action means something only when the error is empty.
  V action = V::Received;
  // The device word as typed, whether index, MAC or all. The parser does not check it against a
  // fleet, so a missing word is an empty string and not an error.
  std::string who = "";
  std::string a = "";  // misbehaviour name, late ms, sd total or wifi signal
  std::string b = "";  // sd available or wifi SSID
};

// Turns the arguments belonging to the parsed action into text, so that one pair of columns can
// serve every verb. The first argument goes with column a, the second with b. Received, Answered
// and WifiClear carry no arguments and give empty strings for both.
std::string Text(const CommandControl& c, bool first) {
  switch (c.action) {
    case V::Misbehave: return first ? MisbehaviourName(c.misbehaviour) : "";
    // The number is compared as text, so a refused value must have left lateMs at 0: cmd-late-ms 1
    // 5abc is expected to give "0", not "5".
    case V::LateMs: return first ? std::to_string(c.lateMs) : "";
    case V::Sd: return first ? c.sdTotalKb : c.sdAvailableKb;
    case V::WifiAdd: return first ? c.wifiSignal : c.wifiSsid;
    default: return "";
  }
}

// Whole answers, compared character by character. The misbehaviour names and their order are part
// of the expected text, so adding or reordering one in the simulator means changing this line too.
const std::string kMisbehaviours = "error misbehaviour: none refuse garbage late close fault omit-head omit-text";
const std::string kNeedsMs = "error cmd-late-ms needs milliseconds";
const std::string kWifiTakes = "error cmd-wifi takes clear or add <signal> <ssid>";

TEST(CommandControl, ParsesTheTableOfLines) {
  const std::string longSsid(4000, 'x');
  const std::string longWho(5000, '7');
  const std::string longVerb = "cmd-" + std::string(5000, 'z');
  // Rows that expect an error also state what was parsed before it. For example, cmd-sd 1 100
  // keeps device "1" and total "100", with the available size left empty.
  const std::vector<Case> cases = {
      // Lines for the simulator's other parts.
      {"empty", "", false, ""},
      {"discovery control", "silent 3 on", false, ""},
      {"upgrade control", "up-refuse 1 start", false, ""},
      {"prefix inside the word", "xcmd-sd 1 2 3", false, ""},
      {"capitals", "CMD-sd 1 2 3", false, ""},
      {"prefix alone", "cmd", false, ""},
      // Valid lines.
      {"misbehave", "cmd-misbehave 1 late", true, "", V::Misbehave, "1", "late"},
      {"misbehave all", "cmd-misbehave all omit-text", true, "", V::Misbehave, "all", "omit-text"},
      {"late ms", "cmd-late-ms 1 4000", true, "", V::LateMs, "1", "4000"},
      {"sd", "cmd-sd 3 4194304 1048576", true, "", V::Sd, "3", "4194304", "1048576"},
      {"wifi clear", "cmd-wifi 1 clear", true, "", V::WifiClear, "1"},
      {"wifi add, SSID with a space", "cmd-wifi 1 add -40 工厂网络 A", true, "", V::WifiAdd, "1", "-40", "工厂网络 A"},
      {"received by MAC key", "cmd-received 02:5b:20:00:00:03", true, "", V::Received, "02:5b:20:00:00:03"},
      {"spaces around words", "  cmd-received \t all  ", true, "", V::Received, "all"},
      {"answered", "cmd-answered 2", true, "", V::Answered, "2"},
      // Unknown words.
      {"unknown verb", "cmd-reboot 1", true, "error unknown command cmd-reboot", V::Received, "1"},
      {"unknown misbehaviour", "cmd-misbehave 1 sometimes", true, kMisbehaviours, V::Misbehave, "1", "none"},
      {"misbehaviour in capitals", "cmd-misbehave 1 LATE", true, kMisbehaviours, V::Misbehave, "1", "none"},
      {"unknown wifi action", "cmd-wifi 1 remove x", true, kWifiTakes, V::Received, "1"},
      // Missing arguments.
      {"misbehave without a name", "cmd-misbehave 1", true, kMisbehaviours, V::Misbehave, "1", "none"},
      {"late without ms", "cmd-late-ms 1", true, kNeedsMs, V::LateMs, "1", "0"},
      {"sd without available", "cmd-sd 1 100", true, "error cmd-sd needs <total-kb> <available-kb>", V::Sd, "1", "100"},
      {"wifi add without SSID", "cmd-wifi 1 add -40  ", true, "error cmd-wifi add needs <signal> <ssid>", V::WifiAdd,
       "1", "-40"},
      {"wifi add without anything", "cmd-wifi 1 add", true, "error cmd-wifi add needs <signal> <ssid>", V::WifiAdd,
       "1"},
      {"wifi without action", "cmd-wifi 1", true, kWifiTakes, V::Received, "1"},
      {"received without device", "cmd-received", true, "", V::Received, ""},
      // Extra arguments are ignored; an SSID is the rest of the line.
      {"received, extra", "cmd-received 1 extra", true, "", V::Received, "1"},
      {"sd, extra", "cmd-sd 1 100 50 9", true, "", V::Sd, "1", "100", "50"},
      {"misbehave, extra", "cmd-misbehave 1 late now", true, "", V::Misbehave, "1", "late"},
      {"wifi clear, extra", "cmd-wifi 1 clear now", true, "", V::WifiClear, "1"},
      {"wifi add keeps inner and trailing spaces", "cmd-wifi 1 add -40 a  b ", true, "", V::WifiAdd, "1", "-40",
       "a  b "},
      // Bounds of the milliseconds: a whole word of digits from 0 to a day.
      {"late zero", "cmd-late-ms 1 0", true, "", V::LateMs, "1", "0"},
      {"late a day", "cmd-late-ms 1 86400000", true, "", V::LateMs, "1", "86400000"},
      {"late over a day", "cmd-late-ms 1 86400001", true, kNeedsMs, V::LateMs, "1", "0"},
      {"late negative", "cmd-late-ms 1 -1", true, kNeedsMs, V::LateMs, "1", "0"},
      {"late overflowing", "cmd-late-ms 1 99999999999999999999", true, kNeedsMs, V::LateMs, "1", "0"},
      {"late not a number", "cmd-late-ms 1 abc", true, kNeedsMs, V::LateMs, "1", "0"},
      {"late with a tail", "cmd-late-ms 1 5abc", true, kNeedsMs, V::LateMs, "1", "0"},
      {"late with a sign", "cmd-late-ms 1 +5", true, "", V::LateMs, "1", "5"},
      // Long lines (the control channel passes at most 4 KiB) are taken whole.
      {"long SSID", "cmd-wifi 1 add -40 " + longSsid, true, "", V::WifiAdd, "1", "-40", longSsid},
      {"long device word", "cmd-received " + longWho, true, "", V::Received, longWho},
      {"long verb", longVerb + " 1", true, "error unknown command " + longVerb, V::Received, "1"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message; without it all rows would report the same source
    // line.
    SCOPED_TRACE(c.name);
    const std::optional<CommandControl> got = ParseCommandControl(c.line);
    // A wrong answer here ends the whole test, so the rows after it are not run. The EXPECT checks
    // below let the loop go on to the next row.
    ASSERT_EQ(got.has_value(), c.isCommandLine);
    if (!got) continue;
    EXPECT_EQ(got->error, c.error);
    EXPECT_EQ(got->action, c.action);
    EXPECT_EQ(got->who, c.who);
    EXPECT_EQ(Text(*got, true), c.a);
    EXPECT_EQ(Text(*got, false), c.b);
  }
}

// A fleet of three devices and its command servers, where servers[i] belongs to fleet device i.
// The tests give a command through Run and then look at the server objects directly.
struct Servers {
  // The lambda is called at once, because FleetOptions has to be filled in before the fleet is
  // constructed from it.
  Fleet fleet{[] {
    FleetOptions o;
    o.devices = 3;
    return o;
  }()};
  std::vector<std::unique_ptr<CommandServer>> servers;
  Servers() {
    servers.push_back(std::make_unique<CommandServer>("127.0.0.1", 0));
    // The null entry keeps device 2 at index 2; leaving it out would shift the last server onto
    // device 1.
    servers.push_back(nullptr);  // device 1 could not serve commands
    servers.push_back(std::make_unique<CommandServer>("127.0.0.1", 0));
  }
  std::string Run(const std::string& line) { return RunCommandControl(fleet, servers, line); }
  // Spells a device's MAC as a control line takes it, in lower-case hex with colons. Six pairs and
  // five colons make 17 characters, which fit in 24 with the terminator.
  std::string Mac(std::size_t i) const {
    const auto m = fleet.Device(i).mac;
    char text[24];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
  }
};

TEST(CommandControl, AnswersNameTheDeviceBeforeTheArgument) {
  Servers s;
  // An empty answer means the line is not a cmd- line, which differs from an error about one.
  EXPECT_EQ(s.Run("silent 1"), "");
  EXPECT_EQ(s.Run("cmd-received 1"), "error no command server for 1");
  // The device is looked up before the parser's error is reported: the same unknown verb gives the
  // missing server for device 1 here, but its own error for device 0 below.
  EXPECT_EQ(s.Run("cmd-reboot 1"), "error no command server for 1");
  EXPECT_EQ(s.Run("cmd-misbehave 9 late"), "error no command server for 9");
  // With no device word the answer still ends in the space before the empty name.
  EXPECT_EQ(s.Run("cmd-received"), "error no command server for ");
  EXPECT_EQ(s.Run("cmd-reboot 0"), "error unknown command cmd-reboot");
  EXPECT_EQ(s.Run("cmd-late-ms 0 abc"), kNeedsMs);
  // The word all passes over the null entry instead of failing on it, and the answer is one number
  // for all the servers together.
  EXPECT_EQ(s.Run("cmd-received all"), "ok 0");
  EXPECT_EQ(s.Run("cmd-answered all"), "ok 0");
  EXPECT_EQ(s.Run("cmd-received " + s.Mac(2)), "ok 0");
  // The error repeats the device word as it was typed, so a MAC is not turned into its index.
  EXPECT_EQ(s.Run("cmd-received " + s.Mac(1)), "error no command server for " + s.Mac(1));
}

TEST(CommandControl, ChangesReachOnlyTheNamedServers) {
  Servers s;
  EXPECT_EQ(s.Run("cmd-misbehave all late"), "ok");
  EXPECT_EQ(s.servers[0]->GetMisbehaviour(), Misbehaviour::Late);
  EXPECT_EQ(s.servers[2]->GetMisbehaviour(), Misbehaviour::Late);
  EXPECT_EQ(s.Run("cmd-misbehave 2 refuse"), "ok");
  EXPECT_EQ(s.servers[0]->GetMisbehaviour(), Misbehaviour::Late);
  EXPECT_EQ(s.servers[2]->GetMisbehaviour(), Misbehaviour::Refuse);
  // A refused line changes nothing.
  EXPECT_EQ(s.Run("cmd-misbehave all sometimes"), kMisbehaviours);
  // The parser leaves the misbehaviour at none for an unknown name, so acting on the line in spite
  // of its error would have reset this server from Refuse.
  EXPECT_EQ(s.servers[2]->GetMisbehaviour(), Misbehaviour::Refuse);

  // Empties the list first, so the comparison below sees only the two networks added after it.
  EXPECT_EQ(s.Run("cmd-wifi 2 clear"), "ok");
  EXPECT_EQ(s.Run("cmd-wifi 2 add -40 工厂网络 A"), "ok");
  EXPECT_EQ(s.Run("cmd-wifi 2 add -71 line-2"), "ok");
  // Entries are SSID first and signal second, the reverse of the control line, and stay in the
  // order they were added.
  const std::vector<std::pair<std::string, std::string>> wifi = {{"工厂网络 A", "-40"}, {"line-2", "-71"}};
  EXPECT_EQ(s.servers[2]->Settings().wifi, wifi);
  // Device 0 was not named, so its list must still equal that of a freshly constructed
  // SimDeviceSettings. Comparing with the default avoids repeating its contents here.
  EXPECT_EQ(s.servers[0]->Settings().wifi, SimDeviceSettings{}.wifi);

  // Naming device 0 by MAC must reach servers[0], which ties the fleet's order to the order of the
  // servers.
  EXPECT_EQ(s.Run("cmd-sd " + s.Mac(0) + " 4194304 1048576"), "ok");
  EXPECT_EQ(s.servers[0]->Settings().sdTotalKb, "4194304");
  EXPECT_EQ(s.servers[0]->Settings().sdAvailableKb, "1048576");
  EXPECT_EQ(s.servers[2]->Settings().sdTotalKb, SimDeviceSettings{}.sdTotalKb);
  EXPECT_EQ(s.Run("cmd-late-ms all 86400000"), "ok");
}

}  // namespace
