// sorbeckctl: the device operations of the window from the command line, for scripted
// production lines. Exit status: 0 when every target succeeded, 1 when any failed,
// 2 for bad arguments.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "command/exchange.h"
#include "ctl/device_ops.h"
#include "ctl/discovery_run.h"
#include "ctl/jobs.h"
#include "ctl/ledger_command.h"
#include "ctl/params.h"
#include "ctl/probe_options.h"
#include "ctl/qr_command.h"
#include "ctl/report.h"
#include "ctl/serve_command.h"
#include "ctl/station_command.h"
#include "ctl/targets.h"
#include "ctl/upgrade_run.h"
#include "discovery/discovery_config_env.h"
#include "discovery/probe_list.h"
#include "devicelist/uid_pool.h"
#include "ledger/ledger.h"
#include "operations/run_jobs.h"
#include "platform/codepage.h"
#include "platform/diagnostics.h"
#include "platform/version.h"
#include "upgrade/upload_package.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr auto kDiscoveryMargin = std::chrono::milliseconds(1000);
// Answers are read as they arrive: one probe round and a second for slow devices.
constexpr auto kAnswerWait = std::chrono::milliseconds(1000);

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
  std::string ptzWord;
  std::string ledger;   // --ledger: a file or a postgresql:// server
  std::string station;  // --station: this PC's name in the ledger
};

struct UpgradeOptions {
  std::string package;
  unsigned jobs = 0;
  int connectTimeout = 5;
  int endTimeout = 120;
  bool verify = false;
  double verifyTimeout = 60;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The ledger every change goes on record in; one that cannot be opened is a usage error,
// said before any device is touched. `forReading`: the ledger command's, which makes
// and changes nothing.
std::unique_ptr<ledger::Ledger> OpenLedger(const CommonOptions& o, bool forReading = false) {
  const ledger::Target target = ledger::ResolveTarget(o.ledger, LedgerFolder(o.pool));
  ledger::OpenOptions options;
  options.station = o.station;
  options.spool = target.spool;
  options.readOnly = forReading;
  ledger::Opened opened = ledger::Open(target.where, options);
  if (!opened.ledger)
    throw UsageError(
        "--ledger: " + ledger::RedactUri(target.where) + ": " + opened.error.message +
        (forReading ? std::string() : " (nothing was sent; name another with --ledger or SORBECK_LEDGER)"));
  return std::move(opened.ledger);
}

// A server's records that wait in the spool go with the next run; say so. The wait ends
// early when the server cannot be reached (one attempt, bounded by its connect time).
constexpr auto kLedgerFlushWait = std::chrono::seconds(10);
void FlushLedger(ledger::Ledger& ledger) {
  if (ledger.Flush(kLedgerFlushWait)) return;
  const ledger::State state = ledger.CurrentState();
  std::fprintf(stderr, "sorbeckctl: %zu records wait for the ledger's server (%s)%s%s; they go with the next run\n",
               state.waiting, ledger.Describe().c_str(), state.problem.empty() ? "" : ": ", state.problem.c_str());
}

OutputFormat Format(const CommonOptions& o) {
  return o.json ? OutputFormat::Json : o.csv ? OutputFormat::Csv : OutputFormat::Table;
}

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
                  "or 255.255.255.255 and 239.239.239.51, port 5555)");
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
                  "$SORBECK_LEDGER, else ledger.sqlite beside the UID pool, or in ~/.local/share/sorbeck when no pool "
                  "was chosen and the program's folder holds none). A server's records go first into "
                  "ledger-spool.sqlite beside the pool; at its end a run waits up to 10 s for them to reach the "
                  "server, or one attempt when it cannot be reached, and leaves the rest for the next run")
      ->type_name("PATH|URI");
  sub->add_option("--station", o->station, "this PC's name in the ledger (default: the host name)");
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

CLI::App* AddDeviceCommand(CLI::App& app, const char* name, const char* help, CommonOptions* o) {
  CLI::App* sub = app.add_subcommand(name, help);
  AddDeviceOptions(sub, o);
  return sub;
}

DiscoveryConfig MakeDiscoveryConfig(const CommonOptions& o) {
  DiscoveryConfig config = DiscoveryConfigFromEnvironment();
  if (!o.probeTargets.empty()) {
    config.probeTargets.clear();
    for (const auto& item : o.probeTargets) {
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
      config.probeTargets.push_back({*address, static_cast<std::uint16_t>(port)});
    }
  }
  if (o.listenPort != 0) config.listenPort = static_cast<std::uint16_t>(o.listenPort);
  if (const std::string error = AddProbeTargets(config, o.probes, o.probeFiles); !error.empty())
    throw UsageError(error + " (nothing was sent)");
  return config;
}

std::chrono::milliseconds DiscoveryTime(const CommonOptions& o, const DiscoveryConfig& config) {
  if (o.discoverSeconds >= 0) return std::chrono::milliseconds(static_cast<long long>(o.discoverSeconds * 1000));
  return std::min<std::chrono::milliseconds>(config.cyclePeriod, kAnswerWait) + kDiscoveryMargin;
}

// How long devices named by address get to answer their unicast probe: two cycles,
// at most a second.
std::chrono::milliseconds AddressAnswerTime(const DiscoveryConfig& config) {
  return std::min<std::chrono::milliseconds>(2 * config.cyclePeriod, kAnswerWait);
}

std::string Utf8(const std::string& deviceText) { return ToUtf8(FromCodePage(deviceText)); }

int RunDiscover(const CommonOptions& o) {
  const DiscoveryConfig config = MakeDiscoveryConfig(o);
  std::uint64_t probesSent = 0;
  const auto records = RunDiscovery(config, DiscoveryTime(o, config), {}, true, &probesSent);
  if (probesSent == 0) {
    // A line script must not take "no network" for "no devices".
    std::fprintf(stderr,
                 "sorbeckctl discover: no probe could be sent (no network or no route); nothing was searched\n");
    return 1;
  }
  std::vector<DiscoveredDevice> devices;
  for (const auto& r : records)
    devices.push_back(
        {r.MacKey(), Utf8(r.IpAddress()), Utf8(r.FirmwareVersion()), Utf8(r.P2pUid()), r.UptimeSeconds(), r.kind});
  std::fputs(FormatDiscovery(devices, Format(o)).c_str(), stdout);
  return 0;
}

bool AskOnTerminal(const ResolvedTarget& target, const std::string& serial) {
  std::fprintf(stderr, "%s%s%s\n当前序列号：%s\n是否使用？ [y/N] ", PrintableText(target.ip).c_str(),
               target.mac.empty() ? "" : " ", target.mac.c_str(), PrintableText(serial).c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::fputc('\n', stderr);
    return false;
  }
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int RunQrCommand(const CommonOptions& o, const QrRequest& request) {
  auto discover = [&o](const TargetSpec& target) {
    const DiscoveryConfig config = MakeDiscoveryConfig(o);
    std::set<std::string> wanted;
    if (target.kind == TargetSpec::Kind::Mac) wanted.insert(target.canonical);
    std::vector<SeenUid> seen;
    for (const auto& r : RunDiscovery(config, DiscoveryTime(o, config), wanted, false))
      seen.push_back({r.MacKey(), r.IpAddress(), Utf8(r.P2pUid())});
    return seen;
  };
  return RunQr(request, discover, stdout);
}

// The targets as given; a usage error for a malformed one or for none at all.
std::vector<TargetSpec> ParseCommandTargets(const CommonOptions& o) {
  std::vector<TargetSpec> requested;
  for (const auto& t : o.targets) {
    auto parsed = ParseTarget(t);
    if (!parsed) throw UsageError("\"" + t + "\" is neither an IPv4 address nor a MAC key (aa:bb:cc:dd:ee:ff)");
    requested.push_back(*parsed);
  }
  if (requested.empty() && !o.all) throw UsageError("no target: give IPv4 addresses, MAC keys or --all");
  return requested;
}

// MAC keys and --all resolved by one discovery run; addresses are probed by unicast in
// it, so the device's own answer names its MAC and firmware (for the report and the
// ledger). A device that does not answer is still commanded at its address.
std::vector<ResolvedTarget> ResolveCommandTargets(const CommonOptions& o, const DiscoveryConfig& config,
                                                  const std::vector<TargetSpec>& requested) {
  std::set<std::string> wanted, addresses;
  DiscoveryConfig probing = config;
  for (const auto& s : requested) {
    if (s.kind == TargetSpec::Kind::Mac) {
      wanted.insert(s.canonical);
    } else if (addresses.insert(s.canonical).second) {
      AddressSpan span;
      if (!ParseProbeTarget(s.canonical, span)) probing.unicastTargets.push_back(span);
    }
  }
  std::vector<SeenDevice> seen;
  if (o.all || !wanted.empty() || !addresses.empty()) {
    // Addresses alone wait no longer than a short answer time.
    const auto time = o.all || !wanted.empty() ? DiscoveryTime(o, config) : AddressAnswerTime(config);
    for (const auto& r : RunDiscovery(probing, time, wanted, o.all, nullptr, addresses))
      seen.push_back({r.MacKey(), r.IpAddress(), Utf8(r.FirmwareVersion())});
  }
  return ResolveTargets(requested, o.all, seen);
}

int RunUpgradeCommand(const CommonOptions& o, const UpgradeOptions& u) {
  // Opened as the transfers open it: a FIFO, a device or a pipe is refused before
  // anything is sent (each would block, never end or announce no length).
  const upgrade::OpenedPackage package = upgrade::InspectPackage(u.package);
  if (package.error == upgrade::PackageError::CannotOpen)
    throw UsageError("--package: " + u.package + " cannot be read (" + package.reason + ")");
  if (package.error == upgrade::PackageError::NotRegular)
    throw UsageError("--package: " + u.package + " is not a regular file");
  const std::unique_ptr<ledger::Ledger> ledger = OpenLedger(o);
  const DiscoveryConfig config = MakeDiscoveryConfig(o);
  const std::vector<ResolvedTarget> targets = ResolveCommandTargets(o, config, ParseCommandTargets(o));
  if (targets.empty()) {
    std::fprintf(stderr, "sorbeckctl upgrade: no devices found\n");
    std::fputs(FormatOutcomes("upgrade", {}, Format(o)).c_str(), stdout);
    return kExitFailed;
  }
  UpgradeRequest request;
  request.package = u.package;
  request.jobs = u.jobs;
  request.timeouts.connect = std::chrono::seconds(u.connectTimeout);
  request.timeouts.reply = std::chrono::seconds(o.timeout);
  request.timeouts.endReply = std::chrono::seconds(u.endTimeout);
  // A signal ends the run within a second, the aborts' replies included.
  request.timeouts.shutdownAbort = std::chrono::milliseconds(500);
  request.verify = u.verify;
  request.verifyTimeout = std::chrono::milliseconds(static_cast<long long>(u.verifyTimeout * 1000));
  request.discovery = config;
  request.progress = ProgressLine::StderrIsTerminal();
  request.ledger = ledger.get();
  const std::vector<DeviceOutcome> outcomes = RunUpgrade(request, targets);
  FlushLedger(*ledger);
  std::fputs(FormatOutcomes("upgrade", outcomes, Format(o)).c_str(), stdout);
  const bool allOk = std::all_of(outcomes.begin(), outcomes.end(), [](const DeviceOutcome& d) { return d.ok; });
  return allOk ? 0 : kExitFailed;
}

int RunDevices(const char* name, const CommonOptions& o, CommandRequest request) {
  const std::vector<TargetSpec> requested = ParseCommandTargets(o);

  std::mutex poolMutex;
  if (request.command == ops::Operation::SetUid) {
    const std::string folder = UidPoolFolder(o.pool);
    const std::string pool = folder + "/Encrypts";
    struct stat st {};
    if (stat(pool.c_str(), &st) != 0 && errno == ENOENT)
      throw UsageError("--pool: " + pool + " does not exist (目录不存在)");
    // An unreadable pool is not an empty one: say so before any device is asked.
    if (DIR* d = opendir(pool.c_str())) {
      closedir(d);
    } else {
      throw UsageError("--pool: " + pool + " cannot be read (" + std::strerror(errno) + ")");
    }
    if (!IsDirectory(folder + "/UsedEncrypts")) throw UsageError("--pool: " + folder + "/UsedEncrypts does not exist");
    request.poolFolder = folder;
    request.poolMutex = &poolMutex;
    request.ask = o.yes ? nullptr : AskOnTerminal;
  }
  std::unique_ptr<ledger::Ledger> ledger;
  if (ops::LedgerOperation(request.command)) {
    ledger = OpenLedger(o);
    request.ledger = ledger.get();
  }
  const DiscoveryConfig config = MakeDiscoveryConfig(o);
  if (request.command == ops::Operation::SetUid && !o.yes) {
    // A device known by its MAC key is looked for again after the operator's yes: the
    // UID goes only to that device at the address it had when it was asked about.
    request.stillThere = [&o, config](const ResolvedTarget& target) {
      if (target.mac.empty()) return true;  // given by address: that address is the target
      // Probed at its address too: a device behind a router never hears the broadcast.
      DiscoveryConfig again = config;
      AddressSpan span;
      if (!ParseProbeTarget(target.ip, span)) again.unicastTargets.push_back(span);
      for (const auto& r : RunDiscovery(again, DiscoveryTime(o, config), {target.mac}, false))
        if (r.MacKey() == target.mac) return CanonicalIpv4(r.IpAddress()) == target.ip;
      return false;
    };
  }

  const std::vector<ResolvedTarget> targets = ResolveCommandTargets(o, config, requested);
  if (targets.empty()) {
    std::fprintf(stderr, "sorbeckctl %s: no devices found\n", name);
    std::fputs(FormatOutcomes(name, {}, Format(o)).c_str(), stdout);
    return kExitFailed;
  }

  CurrentExchangeSettings().sendTimeoutSeconds = o.timeout;
  CurrentExchangeSettings().receiveTimeoutSeconds = o.timeout;
  CurrentExchangeSettings().connectTimeoutSeconds = o.timeout;

  std::vector<DeviceOutcome> outcomes(targets.size());
  {
    // Questions and a progress line would garble each other.
    ProgressLine progress(name, targets.size(), ProgressLine::StderrIsTerminal() && request.ask == nullptr);
    std::size_t failed = 0;
    ops::RunJobs(
        targets.size(), o.jobs, [&](std::size_t i) { outcomes[i] = RunDeviceCommand(request, targets[i]); },
        [&](std::size_t i, std::size_t finished) {
          if (!outcomes[i].ok) ++failed;
          progress.Update(finished, failed);
        });
  }

  if (ledger) FlushLedger(*ledger);
  std::fputs(FormatOutcomes(name, outcomes, Format(o)).c_str(), stdout);
  const bool allOk = std::all_of(outcomes.begin(), outcomes.end(), [](const DeviceOutcome& d) { return d.ok; });
  return allOk ? 0 : kExitFailed;
}

int RunLedgerCommand(const CommonOptions& o, LedgerQuery query) {
  if (!query.mac.empty()) {
    const auto mac = CanonicalMacKey(query.mac);
    if (!mac) throw UsageError("--mac: \"" + query.mac + "\" is not a MAC key (aa:bb:cc:dd:ee:ff)");
    query.mac = *mac;
  }
  const std::unique_ptr<ledger::Ledger> ledger = OpenLedger(o, true);
  try {
    return RunLedgerQuery(*ledger, query, Format(o));
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

// CLI11 reports a missing command before a word it did not take: name the word.
int UnknownCommand(CLI::App& app, const std::string& word) {
  std::string commands;
  for (const CLI::App* sub : app.get_subcommands({})) commands += (commands.empty() ? "" : ", ") + sub->get_name();
  std::fprintf(stderr, "sorbeckctl: \"%s\" is not %s; the commands are %s\nRun with --help for more information.\n",
               PrintableText(word).c_str(), word.rfind('-', 0) == 0 ? "an option of sorbeckctl itself" : "a command",
               commands.c_str());
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Find and prepare networked video devices from the command line.\n"
      "Exit status: 0 when every target succeeded, 1 when any failed, 2 for bad arguments."};
  app.set_version_flag("--version", std::string("sorbeckctl ") + kSorbeckVersion);
  app.require_subcommand(1);
  CommonOptions o;
  EncodeOptions encode;
  OsdOptions osd;

  CLI::App* discover = app.add_subcommand("discover", "probe the network and list the devices that answer");
  AddOutputOptions(discover, &o);
  AddDiscoveryOptions(discover, &o, "-t,--time");

  struct Simple {
    const char* name;
    const char* help;
    ops::Operation command;
  };
  const Simple simple[] = {
      {"reboot", "reboot the devices", ops::Operation::Reboot},
      {"restore", "restore the simple defaults", ops::Operation::Restore},
      {"sync-time", "set the device clocks to this PC's time and time zone", ops::Operation::SyncTime},
      {"sd-card", "read the SD-card capacity", ops::Operation::SdCard},
      {"wifi", "list the Wi-Fi networks the devices see", ops::Operation::Wifi},
      {"sound", "play the built-in sound clip on the devices' loudspeakers", ops::Operation::Sound},
  };
  std::map<CLI::App*, ops::Operation> commands;
  for (const auto& s : simple) commands[AddDeviceCommand(app, s.name, s.help, &o)] = s.command;

  CLI::App* ptz = app.add_subcommand("ptz", "step the pan/tilt head");
  ptz->add_option("word", o.ptzWord, "left, right, up, down, leftup, leftdown, rightup, rightdown or test")
      ->required()
      ->check(CLI::IsMember(std::vector<std::string>(kPtzWords, kPtzWords + kPtzWordCount)));
  AddDeviceOptions(ptz, &o);  // the word comes before the targets
  commands[ptz] = ops::Operation::Ptz;

  CLI::App* setUid = AddDeviceCommand(app, "set-uid", "give each device the next UID file of a pool", &o);
  setUid->add_option("--uid-pool,--pool", o.pool,
                     "folder holding Encrypts (the pool) and UsedEncrypts (default: $SORBECK_UID_POOL, else the "
                     "folder of this program)");
  setUid->add_flag("-y,--yes", o.yes, "give the files out without asking");
  commands[setUid] = ops::Operation::SetUid;

  UpgradeOptions upgradeOptions;
  CLI::App* upgradeCmd = app.add_subcommand(
      "upgrade", "send a firmware or configuration package to the devices over TCP port 4321, all at once");
  upgradeCmd->add_option("--package", upgradeOptions.package, "the package file")->required();
  upgradeCmd->add_option("targets", o.targets, "IPv4 addresses or MAC keys (aa:bb:cc:dd:ee:ff) of the devices");
  upgradeCmd->add_flag("-a,--all", o.all, "every device that a discovery run finds");
  upgradeCmd->add_option("-j,--jobs", upgradeOptions.jobs, "devices served at once (default: all)")
      ->check(CLI::Range(0, 100000));
  upgradeCmd->add_option("--timeout", o.timeout, "seconds a device may take for each reply (default 10)")
      ->check(CLI::Range(1, 600));
  upgradeCmd->add_option("--connect-timeout", upgradeOptions.connectTimeout, "seconds to connect (default 5)")
      ->check(CLI::Range(1, 600));
  upgradeCmd
      ->add_option("--end-timeout", upgradeOptions.endTimeout,
                   "seconds a device may take to answer the end request, flash writing included (default 120)")
      ->check(CLI::Range(1, 3600));
  upgradeCmd->add_flag("--verify", upgradeOptions.verify,
                       "then wait until each device answers discovery with the package's version");
  upgradeCmd->add_option("--verify-timeout", upgradeOptions.verifyTimeout, "seconds to wait for that (default 60)")
      ->check(CLI::Range(0.1, 3600.0));
  AddOutputOptions(upgradeCmd, &o);
  AddDiscoveryOptions(upgradeCmd, &o, "--discover-time");
  AddLedgerOptions(upgradeCmd, &o);

  CLI::App* enc = AddDeviceCommand(app, "encode", "set the video encoding (sub stream, then main stream)", &o);
  enc->add_option("--channel", encode.channel, "channel, from 1 (default 1)");
  enc->add_option("--main-resolution", encode.mainResolution,
                  ChoiceHelp(MainResolutionChoices(), true) + " (default 720p)");
  enc->add_option("--main-fps", encode.mainFps, "1 to 25 or full (default full)");
  enc->add_option("--main-bitrate-type", encode.mainBitrateType, "cbr or vbr (default cbr)");
  enc->add_option("--main-bitrate", encode.mainBitrate, "Kbps, a whole number from 0 to 2147483647 (default 2048)");
  enc->add_option("--main-quality", encode.mainQuality,
                  ChoiceHelp(QualityChoices(), true) +
                      "; matters only with --main-bitrate-type vbr, the constant rate has no quality (default "
                      "highest)");
  enc->add_option("--main-codec", encode.mainCodec, "h264 or h265 (default h264)");
  enc->add_option("--sub-resolution", encode.subResolution,
                  ChoiceHelp(SubResolutionChoices(), true) + " (default cif)");
  enc->add_option("--sub-fps", encode.subFps, "1 to 25 or full (default full)");
  enc->add_option("--sub-bitrate", encode.subBitrate, "Kbps, a whole number from 0 to 2147483647 (default 256)");
  enc->add_option("--sub-codec", encode.subCodec, "h264 or h265 (default h264)");
  commands[enc] = ops::Operation::Encode;

  CLI::App* osdCmd = AddDeviceCommand(app, "osd", "set the on-screen display texts and the time overlay", &o);
  for (int n = 1; n <= 6; ++n) {
    const std::string textHelp = "text of overlay " + std::to_string(n) + ", up to 21 characters; shows it" +
                                 (n == 1 ? " (default CH01, shown)" : "");
    osdCmd->add_option("--text" + std::to_string(n), osd.text[n - 1], textHelp)->each([&osd, n](const std::string&) {
      osd.textGiven[n - 1] = true;
    });
    osdCmd->add_option("--pos" + std::to_string(n), osd.position[n - 1],
                       "topleft, topright, bottomright, bottomleft, center or X,Y on 704x576 (default topleft)");
  }
  osdCmd->add_option("--hide", osd.hide, "overlay numbers (1 to 6) not to show (repeatable)");
  osdCmd->add_flag("--no-time", osd.noTime, "do not show the time overlay");
  osdCmd->add_option("--time-pos", osd.timePosition,
                     "position of the time overlay: topleft, topright, bottomright, bottomleft, center or X,Y on "
                     "704x576 (default topright)");
  osdCmd->add_option("--time-format", osd.timeFormat,
                     ChoiceHelp(TimeFormatChoices(), true) +
                         " (default YYYYMMDDWhhmmss): checked but never sent, since the devices' OSD command has no "
                         "place for it; they show the time in a format of their own");
  commands[osdCmd] = ops::Operation::Osd;

  LedgerQuery ledgerQuery;
  CLI::App* ledgerCmd = app.add_subcommand(
      "ledger", "what the ledger holds: every change made to a device, newest first, with how it ended");
  // The history's filters; the two questions below take none of them.
  CLI::Option* const filters[] = {
      ledgerCmd->add_option("--mac", ledgerQuery.mac, "one device's history"),
      ledgerCmd->add_option("--since", ledgerQuery.since,
                            "from this time on: YYYY-MM-DD[THH:MM[:SS]][Z] (UTC), or a span back such as 30m, 12h, 7d"),
      ledgerCmd->add_option("--operation", ledgerQuery.operation,
                            "uid, upgrade, time-sync, reboot, restore, encoding, osd, sound-test or label"),
      ledgerCmd->add_option("--outcome", ledgerQuery.outcome,
                            "ok, failed, refused, cancelled, or unknown (begun, but nobody saw how it ended)"),
      ledgerCmd->add_option("--limit", ledgerQuery.limit, "the newest this many (default 1000)")
          ->check(CLI::Range(1, 100000000)),
  };
  auto* below = ledgerCmd->add_option(
      "--firmware-below", ledgerQuery.firmwareBelow,
      "devices whose last reported firmware is older than VERSION: the version each device gave when a change to it "
      "began, or verified after an upgrade (a device never changed is not known)");
  below->type_name("VERSION");
  auto* unconfirmed = ledgerCmd->add_flag("--unconfirmed-uids", ledgerQuery.unconfirmedUids,
                                          "UID files given out with no device confirming them");
  below->excludes(unconfirmed);
  for (CLI::Option* filter : filters) {
    below->excludes(filter);
    unconfirmed->excludes(filter);
  }
  AddOutputOptions(ledgerCmd, &o);
  AddLedgerOptions(ledgerCmd, &o);
  ledgerCmd->add_option("--uid-pool,--pool", o.pool, "the UID pool whose folder holds the ledger by default");

  QrRequest qrRequest;
  CLI::App* qrCmd =
      app.add_subcommand("qr",
                         "show a UID as the QR code of the UID window and save it as BMP or PNG; given a device's "
                         "address or MAC key, its UID as discovery reports it");
  qrCmd->add_option("subject", qrRequest.subject, "the text, or TARGET: an IPv4 address or MAC key")->required();
  qrCmd->add_flag("--text", qrRequest.literal, "encode the subject as text even when it reads as an address");
  qrCmd->add_option("--bmp", qrRequest.bmpPath, "save the symbol as a 24-bit BMP file, as the UID window does")
      ->type_name("FILE");
  qrCmd->add_option("--png", qrRequest.pngPath, "save the symbol as a PNG file")->type_name("FILE");
  qrCmd->add_flag("-v,--verbose", o.verbose, "show the core's diagnostic lines on standard error");
  AddDiscoveryOptions(qrCmd, &o, "--discover-time");

  StationCommandOptions stationOptions;
  CLI::App* stationCmd = AddStationCommand(app, &stationOptions);
  ServeOptions serveOptions;
  CLI::App* serveCmd = AddServeCommand(app, &serveOptions);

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

  CLI::App* chosen = app.get_subcommands().front();
  try {
    CommandRequest request;
    // The report alone on standard output; the core's diagnostic lines on standard
    // error with --verbose, else nowhere.
    SetDiagStream(o.verbose ? stderr : nullptr);
    auto runAlone = [&o](auto run) {
      MakeDiscoveryConfig(o);  // refuse malformed destinations before anything runs
      const int rc = run();
      std::fflush(stdout);
      return rc;
    };
    if (chosen == discover) return runAlone([&] { return RunDiscover(o); });
    if (chosen == qrCmd) return runAlone([&] { return RunQrCommand(o, qrRequest); });
    if (chosen == upgradeCmd) return runAlone([&] { return RunUpgradeCommand(o, upgradeOptions); });
    if (chosen == stationCmd) {
      o.probeTargets = stationOptions.probeTargets;
      o.listenPort = stationOptions.listenPort;
      o.pool = stationOptions.pool;
      o.ledger = stationOptions.ledger;
      o.station = stationOptions.stationName;
      return runAlone(
          [&] { return RunStation(stationOptions, MakeDiscoveryConfig(o), [&] { return OpenLedger(o); }); });
    }
    if (chosen == serveCmd)
      return RunServe(serveOptions, ledger::ResolveTarget(serveOptions.ledger, LedgerFolder(serveOptions.pool)).where);
    if (chosen == ledgerCmd) {
      const int rc = RunLedgerCommand(o, ledgerQuery);
      std::fflush(stdout);
      return rc;
    }
    request.command = commands.at(chosen);
    std::string error;
    if (request.command == ops::Operation::Ptz) {
      request.ptzIndex = static_cast<unsigned>(std::find(kPtzWords, kPtzWords + kPtzWordCount, o.ptzWord) - kPtzWords);
    } else if (request.command == ops::Operation::Encode && !ToStreamEncodeParams(encode, &request.encode, &error)) {
      throw UsageError(error);
    } else if (request.command == ops::Operation::Osd && !ToOsdParams(osd, &request.osd, &error)) {
      throw UsageError(error);
    }
    MakeDiscoveryConfig(o);
    const int rc = RunDevices(chosen->get_name().c_str(), o, request);
    std::fflush(stdout);
    return rc;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "sorbeckctl %s: %s\nRun with --help for more information.\n", chosen->get_name().c_str(),
                 e.what());
    return kExitUsage;
  }
}
