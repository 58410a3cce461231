// sorbeckctl: the device operations of the window from the command line, for scripted
// production lines. Exit status: 0 when every target succeeded, 1 when any failed,
// 2 for bad arguments.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "core/csv.h"
#include "ctl/commands.h"
#include "platform/diagnostics.h"
#include "platform/version.h"

namespace {

// One row a subcommand: its word (a device operation's is the catalogue's), its help,
// what it adds to the command line beyond the common options, and how it runs.
struct Subcommand {
  std::optional<ops::Operation> operation;  // a device operation: its word and the run of RunDevices
  const char* name;                         // otherwise
  const char* help;
  void (*add)(CLI::App*, Context&);
  int (*run)(Context&);
};

void AddDevices(CLI::App* sub, Context& c) { AddDeviceOptions(sub, &c.o); }
void AddDiscover(CLI::App* sub, Context& c) {
  AddOutputOptions(sub, &c.o);
  AddDiscoveryOptions(sub, &c.o, "-t,--time");
}
void AddStation(CLI::App* sub, Context& c) { AddStationOptions(sub, &c.station); }
void AddServe(CLI::App* sub, Context& c) { AddServeOptions(sub, &c.serve); }

using O = ops::Operation;
const Subcommand kSubcommands[] = {
    {std::nullopt, "discover", "probe the network and list the devices that answer", AddDiscover, RunDiscover},
    {O::Reboot, nullptr, "reboot the devices", AddDevices, RunDevices},
    {O::Restore, nullptr, "restore the simple defaults", AddDevices, RunDevices},
    {O::SyncTime, nullptr, "set the device clocks to this PC's time and time zone", AddDevices, RunDevices},
    {O::SdCard, nullptr, "read the SD-card capacity", AddDevices, RunDevices},
    {O::Wifi, nullptr, "list the Wi-Fi networks the devices see", AddDevices, RunDevices},
    {O::Sound, nullptr, "play the built-in sound clip on the devices' loudspeakers", AddDevices, RunDevices},
    {O::Ptz, nullptr, "step the pan/tilt head", AddPtzOptions, RunDevices},
    {O::SetUid, nullptr, "give each device the next UID file of a pool", AddSetUidOptions, RunDevices},
    {O::Upgrade, nullptr, "send a firmware or configuration package to the devices over TCP port 4321, all at once",
     AddUpgradeOptions, RunUpgradeCommand},
    {O::Encode, nullptr, "set the video encoding (sub stream, then main stream)", AddEncodeOptions, RunDevices},
    {O::Osd, nullptr, "set the on-screen display texts and the time overlay", AddOsdOptions, RunDevices},
    {std::nullopt, "ledger", "what the ledger holds: every change made to a device, newest first, with how it ended",
     AddLedgerQueryOptions, RunLedgerCommand},
    {std::nullopt, "qr",
     "show a UID as the QR code of the UID window and save it as BMP or PNG; given a device's address or MAC key, "
     "its UID as discovery reports it",
     AddQrOptions, RunQrCommand},
    {std::nullopt, "station",
     "serve every device that appears on the LAN: upgrade, verify, UID, clock, encoding, OSD, label and print, in "
     "that order, with the ledger as memory; until Ctrl-C",
     AddStation, RunStationCommand},
    {std::nullopt, "serve", kServeHelp, AddServe, RunServeCommand},
    {std::nullopt, "settings",
     "the settings in force (ledger, server, pool, label queue, station) and where each came from: an option, "
     "the environment, the settings file (~/.config/sorbeck/sorbeck.conf) or the default",
     AddSettingsOptions, RunSettingsCommand},
};

const char* NameOf(const Subcommand& s) { return s.operation ? ops::CliWord(*s.operation) : s.name; }

// CLI11 reports a missing command before a word it did not take: name the word.
int UnknownCommand(CLI::App& app, const std::string& word) {
  std::string commands;
  // The empty filter makes CLI11 list all the subcommands; without an argument it would give just
  // those that were parsed, and here there are none.
  for (const CLI::App* sub : app.get_subcommands({})) commands += (commands.empty() ? "" : ", ") + sub->get_name();
  // rfind with position 0 tests the prefix alone, so a word such as --jsn is called an option and
  // rebot a command.
  std::fprintf(stderr, "sorbeckctl: \"%s\" is not %s; the commands are %s\nRun with --help for more information.\n",
               PrintableText(word).c_str(), word.rfind('-', 0) == 0 ? "an option of sorbeckctl itself" : "a command",
               commands.c_str());
  return kExitUsage;
}

// The chosen row, run; a usage error is said on standard error.
int Run(const Subcommand& row, Context& c) {
  if (row.operation) c.operation = *row.operation;
  // The report alone on standard output; the core's diagnostic lines on standard error
  // with --verbose, else nowhere.
  SetDiagStream(c.o.verbose ? stderr : nullptr);
  try {
    return row.run(c);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "sorbeckctl %s: %s\nRun with --help for more information.\n", NameOf(row), e.what());
    return kExitUsage;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Find and prepare networked video devices from the command line.\n"
      "Exit status: 0 when every target succeeded, 1 when any failed, 2 for bad arguments."};
  app.set_version_flag("--version", std::string("sorbeckctl ") + kSorbeckVersion);
  app.require_subcommand(1);
  Context c;
  std::vector<CLI::App*> subs;
  for (const Subcommand& row : kSubcommands) {
    CLI::App* sub = app.add_subcommand(NameOf(row), row.help);
    row.add(sub, c);
    subs.push_back(sub);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::RequiredError& e) {
    if (app.get_subcommands().empty() && !app.remaining().empty()) return UnknownCommand(app, app.remaining().front());
    app.exit(e);
    return kExitUsage;
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kExitUsage;
  }
  const CLI::App* chosen = app.get_subcommands().front();
  for (std::size_t i = 0; i < subs.size(); ++i)
    if (subs[i] == chosen) return Run(kSubcommands[i], c);
  return kExitUsage;
}
