#pragma once
// sorbeckctl station: every device that appears on the LAN goes through the chosen
// steps on its own (station/station.h), shown as a live table on a terminal, as plain
// lines otherwise, or as JSON events for a line's own dashboard.
#include <CLI/CLI.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "discovery/discovery_config.h"
#include "ledger/ledger.h"

struct StationCommandOptions {
  std::string package;
  std::string onlyBelow;
  bool uid = false;
  bool syncTime = false;
  std::vector<std::string> encoding;  // KEY=VALUE items of the encode command's options
  std::vector<std::string> osd;       // KEY=VALUE items of the osd command's options
  std::string labelDir;
  std::string printQueue;
  unsigned jobs = 16;
  unsigned retries = 2;
  int timeout = 10;
  int connectTimeout = 5;
  int endTimeout = 120;
  double verifyTimeout = 120;
  std::size_t stopAfter = 0;
  bool localDecisions = false;         // --decide-without-server
  bool retryFailed = false;            // --retry-failed
  const CLI::Option* print = nullptr;  // --print, given with or without its queue
  bool json = false;
  bool verbose = false;
  // Shared with the other commands: main.cpp resolves them.
  std::string pool;
  std::string ledger;
  std::string stationName;
  std::vector<std::string> probeTargets;
  int listenPort = 0;
};

void AddStationOptions(CLI::App* sub, StationCommandOptions* options);

// Runs until SIGINT or SIGTERM (or --stop-after): 0 when no device failed, 1 when some
// did; a bad argument throws UsageError. `openLedger` is called once the arguments are
// known good.
int RunStation(const StationCommandOptions& options, const DiscoveryConfig& discovery,
               const std::function<std::unique_ptr<ledger::Ledger>()>& openLedger);
