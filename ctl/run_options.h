#pragma once
// The options every subcommand shares and the one check of each before anything is
// sent: the discovery settings (read once per run, --probe-file included), the ledger,
// the UID pool, the package, the time-outs; and what every long run does alike: the
// first Ctrl-C ends it in order and a second at once, a progress line on a terminal,
// and the last word about records that still wait for the ledger's server.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "command/exchange.h"
#include "discovery/discovery_config.h"
#include "ledger/ledger.h"
#include "operations/package.h"
#include "operations/settings.h"
#include "upgrade/upload_thread.h"

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Answers are read as they arrive: one probe round and a second for slow devices.
constexpr auto kAnswerWait = std::chrono::milliseconds(1000);

// Said before anything is sent; the command ends with kExitUsage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommonOptions {
  std::vector<std::string> targets;
  bool all = false;
  unsigned jobs = 4;
  int timeout = 10;
  bool json = false;
  bool csv = false;
  double discoverSeconds = -1;  // < 0: the first probe round's answers plus a margin
  std::vector<std::string> probeTargets;
  std::vector<std::string> probes;      // --probe
  std::vector<std::string> probeFiles;  // --probe-file
  int listenPort = 0;
  bool verbose = false;
  bool yes = false;
  std::string pool;
  std::string ledger;      // --ledger: a file or a postgresql:// server
  std::string station;     // --station: this PC's name in the ledger
  std::string labelQueue;  // station --print
  // --decide-without-server: decisions that rest on the shared history are taken from
  // this PC's own records while the ledger's server cannot be reached.
  bool localDecisions = false;
};

void AddOutputOptions(CLI::App* sub, CommonOptions* o);
void AddDiscoveryOptions(CLI::App* sub, CommonOptions* o, const char* timeName);
void AddLedgerOptions(CLI::App* sub, CommonOptions* o);
void AddPoolOption(CLI::App* sub, CommonOptions* o, const char* help);
// Where the pool is, for every command that takes one.
extern const char* const kPoolHelp;
// Targets, --all, --jobs, --timeout, output, discovery and ledger options.
void AddDeviceOptions(CLI::App* sub, CommonOptions* o);

// The discovery settings of the run: the environment's, the options over them.
DiscoveryConfig MakeDiscoveryConfig(const CommonOptions& o);
// How long a discovery run of a command probes.
std::chrono::milliseconds DiscoveryTime(const CommonOptions& o, const DiscoveryConfig& config);

// The settings in force (operations/settings.h); the settings file's lines that were
// not taken are warned of on standard error, once a run.
ops::Settings CommandSettings(const CommonOptions& o);
// As the options, the environment and the settings files give them; the lines of a
// file that were not taken are said once.
ops::Settings ResolvedSettings(const ops::GivenSettings& given);
// What chose the ledger, for a message: the option, the variable, the file's line.
std::string LedgerChosenBy(const ops::Settings& s);

// The PC's ledger, which every change goes on record in; one that cannot be opened is
// a usage error, an older one merged in is said on standard error, and so is a server
// that cannot be reached, at once. `forReading`: the ledger command's, which makes and
// changes nothing, and gets null when the PC has no ledger yet.
std::unique_ptr<ledger::Ledger> OpenLedger(const CommonOptions& o, bool forReading = false);
// Waits a short while for a server's records to leave the spool, and says how many
// still wait when they cannot.
void FlushLedger(ledger::Ledger& ledger);

// The pool folder (--uid-pool, SORBECK_UID_POOL, the settings file, the program's
// folder), with both its folders there and readable.
std::string CheckedPool(const std::string& given);
// The package, read once for the run: refused when no transfer could start with it, or
// (`verified`) when its version could not be verified afterwards. A version text a
// device would not show as text is warned of on standard error.
std::shared_ptr<const ops::Package> CheckedPackage(const std::string& path, bool verified);

// A run's own time-outs: each exchange's connection, send and receive.
ExchangeSettings ExchangeTimeouts(int seconds);

// From now on the first SIGINT or SIGTERM sets the returned flag; a second ends the
// program by that signal at once (the terminal's cursor shown again first).
const std::atomic<bool>& CatchInterrupts();
// A live table hides the cursor; an interrupt shows it again.
void CursorHidden(bool hidden);
