#include "ctl/run_options.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/csv.h"
#include "ctl/probe_options.h"
#include "ctl/targets.h"
#include "devicelist/uid_pool.h"
#include "discovery/discovery_config_env.h"
#include "discovery/probe_list.h"

namespace {

constexpr auto kDiscoveryMargin = std::chrono::milliseconds(1000);
// A server's records that wait in the spool go with the next run. The wait ends early
// when the server cannot be reached (one attempt, bounded by its connect time).
constexpr auto kLedgerFlushWait = std::chrono::seconds(10);

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_cursorHidden{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnInterrupt(int sig) {
  if (!g_interrupted.exchange(true)) return;
  if (g_cursorHidden) (void)!write(STDOUT_FILENO, "\x1b[?25h\n", 7);
  signal(sig, SIG_DFL);
  raise(sig);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<ProbeTarget> ParseProbeDestinations(const std::vector<std::string>& items) {
  std::vector<ProbeTarget> targets;
  for (const auto& item : items) {
    const auto colon = item.find(':');
    auto address = CanonicalIpv4(item.substr(0, colon));
    long port = kProbePort;
    if (colon != std::string::npos) {
      const std::string p = item.substr(colon + 1);
      char* end = nullptr;
      port = p.empty() ? 0 : std::strtol(p.c_str(), &end, 10);
      if (p.empty() || *end != '\0') port = 0;
    }
    if (!address || port < 1 || port > 65535)
      throw UsageError("--probe-target: \"" + item + "\" is not ADDRESS[:PORT] with an IPv4 address");
    targets.push_back({*address, static_cast<std::uint16_t>(port)});
  }
  return targets;
}

}  // namespace

void AddOutputOptions(CLI::App* sub, CommonOptions* o) {
  auto* json = sub->add_flag("--json", o->json, "print the report as JSON");
  auto* csv = sub->add_flag("--csv", o->csv, "print the report as CSV");
  json->excludes(csv);
  sub->add_flag("-v,--verbose", o->verbose, "show the core's diagnostic lines on standard error");
}

void AddDiscoveryOptions(CLI::App* sub, CommonOptions* o, const char* timeName) {
  sub->add_option(timeName, o->discoverSeconds, "how long to probe, in seconds (default 2, less with a quicker cycle)")
      ->check(CLI::Range(0.1, 3600.0))
      // The range lets NaN through: every comparison with it is false.
      ->check(CLI::Validator(
          [](std::string& v) { return std::isfinite(std::strtod(v.c_str(), nullptr)) ? "" : "not a number"; }, ""));
  sub->add_option("--probe-target", o->probeTargets,
                  "send probes to ADDRESS[:PORT] instead (repeatable; default: as SORBECK_PROBE_TARGETS "
                  "or 255.255.255.255 and 239.239.239.51, port 5555)")
      ->allow_extra_args(false);
  sub->add_option("--probe", o->probes,
                  "probe these by unicast too, every cycle: an address, a range a.b.c.d-e.f.g.h or a block "
                  "a.b.c.d/N of at most /16 (repeatable; commas separate several)")
      ->type_name("TARGET")
      ->allow_extra_args(false)  // one value an occurrence: the device targets follow
      ->delimiter(',');
  sub->add_option("--probe-file", o->probeFiles, "probe the targets of FILE too: one a line, # starts a comment")
      ->type_name("FILE")
      ->allow_extra_args(false);
  sub->add_option("--listen-port", o->listenPort, "UDP port for unsolicited replies (default 5556)")
      ->check(CLI::Range(1, 65535));
}

void AddLedgerOptions(CLI::App* sub, CommonOptions* o) {
  sub->add_option("--ledger", o->ledger,
                  "where changes are put on record: an SQLite file or a postgresql:// server (default: "
                  "$SORBECK_LEDGER, else the settings file's ledger and server, else ledger.sqlite in "
                  "~/.local/share/sorbeck: one for the PC, whichever pool). A server's records go first into "
                  "ledger-spool.sqlite beside that file; at its end a run waits up to 10 s for them to reach the "
                  "server, or one attempt when it cannot be reached, and leaves the rest for the next run")
      ->type_name("PATH|URI");
  sub->add_option("--station", o->station, "this PC's name in the ledger (default: the host name)");
}

const char* const kPoolHelp =
    "folder holding Encrypts (the pool) and UsedEncrypts (default: $SORBECK_UID_POOL, else the settings file's "
    "pool, else the folder of this program when it holds Encrypts, else ~/.local/share/sorbeck)";

void AddPoolOption(CLI::App* sub, CommonOptions* o, const char* help) {
  sub->add_option("--uid-pool,--pool", o->pool, help);
}

void AddDeviceOptions(CLI::App* sub, CommonOptions* o) {
  sub->add_option("targets", o->targets, "IPv4 addresses or MAC keys (aa:bb:cc:dd:ee:ff) of the devices");
  sub->add_flag("-a,--all", o->all, "every device that a discovery run finds");
  sub->add_option("-j,--jobs", o->jobs, "devices served at once (default 4)")->check(CLI::Range(1, 64));
  sub->add_option("--timeout", o->timeout,
                  "seconds a connection attempt, a stalled send or receive, or a whole reply may take (default 10)")
      ->check(CLI::Range(1, 600));
  AddOutputOptions(sub, o);
  AddDiscoveryOptions(sub, o, "--discover-time");
  AddLedgerOptions(sub, o);
}

DiscoveryConfig MakeDiscoveryConfig(const CommonOptions& o) {
  DiscoveryConfig config = DiscoveryConfigFromEnvironment();
  if (!o.probeTargets.empty()) config.probeTargets = ParseProbeDestinations(o.probeTargets);
  if (o.listenPort != 0) config.listenPort = static_cast<std::uint16_t>(o.listenPort);
  if (const std::string error = AddProbeTargets(config, o.probes, o.probeFiles); !error.empty())
    throw UsageError(error + " (nothing was sent)");
  return config;
}

std::chrono::milliseconds DiscoveryTime(const CommonOptions& o, const DiscoveryConfig& config) {
  if (o.discoverSeconds >= 0) return std::chrono::milliseconds(static_cast<long long>(o.discoverSeconds * 1000));
  return std::min<std::chrono::milliseconds>(config.cyclePeriod, kAnswerWait) + kDiscoveryMargin;
}

ops::Settings CommandSettings(const CommonOptions& o) {
  return ResolvedSettings({o.ledger, o.pool, o.labelQueue, o.station});
}

ops::Settings ResolvedSettings(const ops::GivenSettings& given) {
  ops::Settings settings = ops::ResolveSettings(given);
  static bool warned = false;
  if (!warned)
    for (const std::string& problem : settings.problems)
      std::fprintf(stderr, "sorbeckctl: warning: %s (not taken)\n", PrintableText(problem).c_str());
  warned = true;
  return settings;
}

std::string LedgerChosenBy(const ops::Settings& s) {
  const ops::Setting& chosen = s.server.value.empty() ? s.ledger : s.server;
  return chosen.from == "default" ? "the ledger" : chosen.from;
}

namespace {

// A shared ledger's server out of reach is said as the run begins, not at its end.
void SayServerState(ledger::Ledger& ledger, const CommonOptions& o) {
  if (ledger.CurrentState().mode == ledger::State::Mode::File) return;
  ledger.Flush(kLedgerFlushWait);
  const ledger::State state = ledger.CurrentState();
  if (state.mode != ledger::State::Mode::LocalOnly) return;
  std::fprintf(stderr, "sorbeckctl: the ledger's server cannot be reached (%s): records wait in this PC's spool; %s\n",
               PrintableText(state.problem).c_str(),
               o.localDecisions ? "UIDs and labels are decided from this PC's records alone (--decide-without-server)"
                                : "UIDs and labels wait for it (--decide-without-server decides from this PC's "
                                  "records alone)");
}

}  // namespace

std::unique_ptr<ledger::Ledger> OpenLedger(const CommonOptions& o, bool forReading) {
  const ops::Settings settings = CommandSettings(o);
  ops::PcLedger pc = ops::OpenPcLedger(settings, forReading);
  for (const std::string& note : pc.notes) std::fprintf(stderr, "sorbeckctl: %s\n", PrintableText(note).c_str());
  if (pc.noneYet) return nullptr;
  if (!pc.ledger)
    throw UsageError(
        LedgerChosenBy(settings) + ": " + ledger::RedactUri(settings.Where()) + ": " + pc.error.message +
        (forReading ? std::string() : " (nothing was sent; name another with --ledger or SORBECK_LEDGER)"));
  if (!forReading) SayServerState(*pc.ledger, o);
  return std::move(pc.ledger);
}

void FlushLedger(ledger::Ledger& ledger) {
  if (const std::string warning = ledger.CurrentState().warning; !warning.empty())
    std::fprintf(stderr, "sorbeckctl: %s\n", PrintableText(warning).c_str());
  if (ledger.Flush(kLedgerFlushWait)) return;
  const ledger::State state = ledger.CurrentState();
  std::fprintf(stderr, "sorbeckctl: %zu records wait for the ledger's server (%s)%s%s; they go with the next run\n",
               state.waiting, ledger.Describe().c_str(), state.problem.empty() ? "" : ": ", state.problem.c_str());
}

std::string CheckedPool(const std::string& given) {
  CommonOptions o;
  o.pool = given;
  const std::string folder = CommandSettings(o).pool.value;
  const std::string pool = folder + "/Encrypts";
  struct stat st {};
  if (stat(pool.c_str(), &st) != 0 && errno == ENOENT) throw UsageError("--pool: " + pool + " does not exist");
  // An unreadable pool is not an empty one: say so before any device is asked.
  if (DIR* d = opendir(pool.c_str())) closedir(d);
  else throw UsageError("--pool: " + pool + " cannot be read (" + std::strerror(errno) + ")");
  if (!IsDirectory(folder + "/UsedEncrypts")) throw UsageError("--pool: " + folder + "/UsedEncrypts does not exist");
  return folder;
}

std::shared_ptr<const ops::Package> CheckedPackage(const std::string& path, bool verified) {
  std::shared_ptr<const ops::Package> package = ops::ReadPackage(path, [] { return g_interrupted.load(); });
  if (const std::string why = package->Unusable(); !why.empty()) throw UsageError("--package: " + path + " " + why);
  if (const std::string why = package->Unverifiable(); verified && !why.empty())
    throw UsageError("--package: " + path + " " + why);
  if (const std::string warning = package->VersionWarning(); !warning.empty())
    std::fprintf(stderr, "sorbeckctl: warning: %s: %s\n", PrintableText(path).c_str(), warning.c_str());
  return package;
}

ExchangeSettings ExchangeTimeouts(int seconds) {
  ExchangeSettings s;
  s.sendTimeoutSeconds = seconds;
  s.receiveTimeoutSeconds = seconds;
  s.connectTimeoutSeconds = seconds;
  return s;
}

const std::atomic<bool>& CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return g_interrupted;
}

void CursorHidden(bool hidden) { g_cursorHidden = hidden; }
