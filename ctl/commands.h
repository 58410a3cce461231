#pragma once
// sorbeckctl's subcommands: what each adds to the command line and how it runs. Every
// device operation is the catalogue's (operations/catalogue.h) and runs through the
// operations layer; these only check, dispatch and word.
#include <CLI/CLI.hpp>
#include <string>

#include "ctl/ledger_command.h"
#include "ctl/params.h"
#include "ctl/qr_command.h"
#include "ctl/serve_command.h"
#include "ctl/run_options.h"
#include "ctl/station_command.h"
#include "operations/catalogue.h"

struct UpgradeOptions {
  std::string package;
  unsigned jobs = 0;
  int connectTimeout = 5;
  int endTimeout = 120;
  bool verify = false;
  double verifyTimeout = 60;
};

// Everything the command line may say, filled by parsing.
struct Context {
  CommonOptions o;
  EncodeOptions encode;
  OsdOptions osd;
  UpgradeOptions upgrade;
  LedgerQuery ledger;
  QrRequest qr;
  StationCommandOptions station;
  ServeOptions serve;
  std::string ptzWord;
  ops::Operation operation = ops::Operation::Reboot;  // of a device command
};

// The options of each subcommand beyond the common ones.
void AddPtzOptions(CLI::App* sub, Context& c);
void AddSetUidOptions(CLI::App* sub, Context& c);
void AddUpgradeOptions(CLI::App* sub, Context& c);
void AddEncodeOptions(CLI::App* sub, Context& c);
void AddOsdOptions(CLI::App* sub, Context& c);
void AddLedgerQueryOptions(CLI::App* sub, Context& c);
void AddQrOptions(CLI::App* sub, Context& c);
void AddSettingsOptions(CLI::App* sub, Context& c);

// Each returns the exit status; a bad argument throws UsageError before anything is sent.
int RunDiscover(Context& c);
int RunDevices(Context& c);  // c.operation on the targets
int RunUpgradeCommand(Context& c);
int RunLedgerCommand(Context& c);
int RunQrCommand(Context& c);
int RunStationCommand(Context& c);
int RunServeCommand(Context& c);
int RunSettingsCommand(Context& c);
