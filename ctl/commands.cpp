#include "ctl/commands.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>

#include "ctl/device_ops.h"
#include "ctl/discovery_run.h"
#include "ctl/jobs.h"
#include "ctl/report.h"
#include "ctl/targets.h"
#include "ctl/upgrade_run.h"
#include "core/language_table.h"
#include "core/text_ids.h"
#include "discovery/probe_list.h"
#include "platform/codepage.h"

namespace {

// Answers are read as they arrive: one probe round and a second for slow devices.

OutputFormat Format(const CommonOptions& o) {
  return o.json ? OutputFormat::Json : o.csv ? OutputFormat::Csv : OutputFormat::Table;
}

std::string Utf8(const std::string& deviceText) { return ToUtf8(FromCodePage(deviceText)); }

// How long devices named by address get to answer their unicast probe: two cycles,
// at most a second.
std::chrono::milliseconds AddressAnswerTime(const DiscoveryConfig& config) {
  return std::min<std::chrono::milliseconds>(2 * config.cyclePeriod, kAnswerWait);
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
      seen.push_back({r.MacKey(), r.IpAddress(), Utf8(r.FirmwareVersion()), r.fromLoopback, Utf8(r.P2pUid())});
  }
  return ResolveTargets(requested, o.all, seen);
}

// The report on standard output; 0 when every target succeeded, 2 when the ledger kept
// some from the batch (as one that cannot be opened keeps all).
int Report(const std::string& name, const std::vector<DeviceOutcome>& outcomes, const CommonOptions& o) {
  std::fputs(FormatOutcomes(name, outcomes, Format(o)).c_str(), stdout);
  std::fflush(stdout);
  if (std::any_of(outcomes.begin(), outcomes.end(), [](const DeviceOutcome& d) { return d.notRecorded; })) {
    std::fprintf(stderr, "sorbeckctl %s: the ledger could not record every change; nothing was sent to those\n",
                 name.c_str());
    return kExitUsage;
  }
  const bool allOk = std::all_of(outcomes.begin(), outcomes.end(), [](const DeviceOutcome& d) { return d.ok; });
  return allOk && !outcomes.empty() ? 0 : kExitFailed;
}

int NoDevices(const std::string& name, const CommonOptions& o) {
  std::fprintf(stderr, "sorbeckctl %s: no devices found\n", name.c_str());
  return Report(name, {}, o);
}

// The question in the user's language, chosen as the window chooses it; English when
// no language file can be found.
std::string QuestionText(int number, const char* english) {
  static const LanguageTable texts = [] {
    LanguageTable t;
    t.Load();
    return t;
  }();
  const std::wstring text = texts.String(number);
  return text.empty() ? english : ToUtf8(text);
}

bool AskOnTerminal(const ResolvedTarget& target, const UidPoolFile& file) {
  // The serial is the file's name up to its last "."; a name without one shows itself.
  const std::string serial = file.serial.empty()
                                 ? "(" + QuestionText(text_ids::kCliNoSerial, "no serial in the file name") + ": " +
                                       PrintableText(file.name) + ")"
                                 : PrintableText(file.serial);
  std::string line = QuestionText(text_ids::kCliUidSerial, "Current serial: %s");
  if (const std::size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, serial);
  std::fprintf(stderr, "%s%s%s\n%s\n%s [y/N] ", PrintableText(target.ip).c_str(), target.mac.empty() ? "" : " ",
               target.mac.c_str(), line.c_str(), QuestionText(text_ids::kCliUidQuestion, "Use it?").c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::fputc('\n', stderr);
    return false;
  }
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

// A device known by its MAC key is looked for again after the operator's yes: the UID
// goes only to that device at the address it had when it was asked about.
std::function<bool(const ResolvedTarget&)> StillThere(const CommonOptions& o, const DiscoveryConfig& config) {
  return [&o, config](const ResolvedTarget& target) {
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

// The request of a device command; its checks come before any device is asked.
CommandRequest DeviceRequest(Context& c, const DiscoveryConfig& config) {
  CommandRequest request;
  request.command = c.operation;
  std::string error;
  if (c.operation == ops::Operation::Ptz)
    request.ptzIndex = static_cast<unsigned>(std::find(kPtzWords, kPtzWords + kPtzWordCount, c.ptzWord) - kPtzWords);
  if (c.operation == ops::Operation::Encode && !ToStreamEncodeParams(c.encode, &request.encode, &error))
    throw UsageError(error);
  if (c.operation == ops::Operation::Osd && !ToOsdParams(c.osd, &request.osd, &error)) throw UsageError(error);
  if (c.operation == ops::Operation::SetUid) {
    request.poolFolder = CheckedPool(c.o.pool);
    request.localDecisions = c.o.localDecisions;
    if (!c.o.yes) {
      request.ask = AskOnTerminal;
      request.stillThere = StillThere(c.o, config);
    }
  }
  request.exchange = ExchangeTimeouts(c.o.timeout);
  return request;
}

}  // namespace

int RunDiscover(Context& c) {
  const DiscoveryConfig config = MakeDiscoveryConfig(c.o);
  std::uint64_t probesSent = 0;
  bool cutShort = false;
  const auto records = RunDiscovery(config, DiscoveryTime(c.o, config), {}, true, &probesSent, {}, &cutShort);
  if (probesSent == 0) {
    // A line script must not take "no network" for "no devices".
    std::fprintf(stderr,
                 "sorbeckctl discover: no probe could be sent (no network or no route); nothing was searched\n");
    return kExitFailed;
  }
  std::vector<DiscoveredDevice> devices;
  for (const auto& r : records)
    devices.push_back(
        {r.MacKey(), Utf8(r.IpAddress()), Utf8(r.FirmwareVersion()), Utf8(r.P2pUid()), r.UptimeSeconds(), r.kind});
  std::fputs(FormatDiscovery(devices, Format(c.o)).c_str(), stdout);
  std::fflush(stdout);
  // The devices of a sweep that was cut short may be missing from the list.
  return cutShort ? kExitFailed : 0;
}

int RunQrCommand(Context& c) {
  const DiscoveryConfig config = MakeDiscoveryConfig(c.o);
  auto discover = [&](const TargetSpec& target) {
    std::set<std::string> wanted;
    if (target.kind == TargetSpec::Kind::Mac) wanted.insert(target.canonical);
    std::vector<SeenUid> seen;
    for (const auto& r : RunDiscovery(config, DiscoveryTime(c.o, config), wanted, false))
      seen.push_back({r.MacKey(), r.IpAddress(), Utf8(r.P2pUid())});
    return seen;
  };
  const int rc = RunQr(c.qr, discover, stdout);
  std::fflush(stdout);
  return rc;
}

int RunDevices(Context& c) {
  const char* name = ops::CliWord(c.operation);
  const DiscoveryConfig config = MakeDiscoveryConfig(c.o);
  const std::vector<TargetSpec> requested = ParseCommandTargets(c.o);
  CommandRequest request = DeviceRequest(c, config);
  std::unique_ptr<ledger::Ledger> ledger;
  if (ops::Recorded(c.operation)) ledger = OpenLedger(c.o);
  request.ledger = ledger.get();
  const auto began = std::chrono::steady_clock::now();
  const std::vector<ResolvedTarget> targets = ResolveCommandTargets(c.o, config, requested);
  if (targets.empty()) return NoDevices(name, c.o);
  // --timeout bounds the command, the probe of its targets included.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  request.exchange.wholeTimeout =
      std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(c.o.timeout * 1000) - spent);
  // A question on the terminal waits for its answer; Ctrl-C then ends the program.
  const std::atomic<bool>* interrupted = request.ask ? nullptr : &CatchInterrupts();
  // Questions and a progress line would garble each other.
  const bool progress = ProgressLine::StderrIsTerminal() && !request.ask;
  const std::vector<DeviceOutcome> outcomes = RunOnTargets(request, targets, c.o.jobs, progress, interrupted);
  if (ledger) FlushLedger(*ledger);
  return Report(name, outcomes, c.o);
}

int RunUpgradeCommand(Context& c) {
  const DiscoveryConfig config = MakeDiscoveryConfig(c.o);
  const std::vector<TargetSpec> requested = ParseCommandTargets(c.o);
  UpgradeRequest request;
  // Read once, as the transfers read it: a FIFO, a device, a pipe, an empty file or one
  // of 4 GiB is refused before anything is sent.
  request.package = CheckedPackage(c.upgrade.package, c.upgrade.verify);
  const std::unique_ptr<ledger::Ledger> ledger = OpenLedger(c.o);
  const std::vector<ResolvedTarget> targets = ResolveCommandTargets(c.o, config, requested);
  if (targets.empty()) return NoDevices("upgrade", c.o);
  request.jobs = c.upgrade.jobs;
  request.timeouts.connect = std::chrono::seconds(c.upgrade.connectTimeout);
  request.timeouts.reply = std::chrono::seconds(c.o.timeout);
  request.timeouts.endReply = std::chrono::seconds(c.upgrade.endTimeout);
  // A signal ends the run within a second, the aborts' replies included.
  request.timeouts.shutdownAbort = std::chrono::milliseconds(500);
  request.verify = c.upgrade.verify;
  request.verifyTimeout = std::chrono::milliseconds(static_cast<long long>(c.upgrade.verifyTimeout * 1000));
  request.discovery = config;
  request.progress = ProgressLine::StderrIsTerminal();
  request.ledger = ledger.get();
  request.interrupted = &CatchInterrupts();
  const std::vector<DeviceOutcome> outcomes = RunUpgrade(request, targets);
  FlushLedger(*ledger);
  return Report("upgrade", outcomes, c.o);
}

int RunLedgerCommand(Context& c) {
  LedgerQuery query = c.ledger;
  if (!query.mac.empty()) {
    const auto mac = CanonicalMacKey(query.mac);
    if (!mac) throw UsageError("--mac: \"" + query.mac + "\" is not a MAC key (aa:bb:cc:dd:ee:ff)");
    query.mac = *mac;
  }
  const std::unique_ptr<ledger::Ledger> ledger = OpenLedger(c.o, true);
  try {
    const int rc = RunLedgerQuery(ledger.get(), query, Format(c.o), stdout, CommandSettings(c.o).ledger.value);
    std::fflush(stdout);
    return rc;
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

int RunStationCommand(Context& c) {
  StationCommandOptions& s = c.station;
  c.o.probeTargets = s.probeTargets;
  c.o.listenPort = s.listenPort;
  c.o.pool = s.pool;
  c.o.ledger = s.ledger;
  c.o.station = s.stationName;
  c.o.labelQueue = s.printQueue;
  c.o.localDecisions = s.localDecisions;
  if (s.print && s.print->count() > 0) s.printQueue = CommandSettings(c.o).labelQueue.value;
  const int rc = RunStation(s, MakeDiscoveryConfig(c.o), [&] { return OpenLedger(c.o); });
  std::fflush(stdout);
  return rc;
}

int RunServeCommand(Context& c) { return RunServe(c.serve); }
