#include "ctl/station_command.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command/exchange.h"
#include "ctl/report.h"
#include "ctl/run_options.h"
#include "ctl/station_options.h"
#include "ctl/station_table.h"
#include "devicelist/uid_pool.h"
#include "platform/diagnostics.h"
#include "platform/print_queue.h"
#include "station/station.h"

namespace {

// Quicker than the window's pace: a device plugged in is served within a second, and
// one unplugged is noticed within seconds.
constexpr auto kStationCycle = std::chrono::milliseconds(1000);
constexpr std::int64_t kStationAgeLimitSeconds = 10;

// stat follows symbolic links, so a link to a folder passes. Any failure of stat counts as no
// folder.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the operator chose, checked, and the table's heading; throws UsageError.
void ChooseSteps(const StationCommandOptions& o, station::Options* options, std::string* heading) {
  station::Choice& choice = options->choice;
  if (!o.package.empty()) {
    options->package = CheckedPackage(o.package, true);
    choice.upgrade = true;
    choice.packageVersion = options->package->version;
    choice.packageSha256 = options->package->sha256;
    *heading += " upgrade to " + PrintableText(choice.packageVersion) + ",";
  } else if (!o.onlyBelow.empty()) {
    throw UsageError("--only-firmware-below needs --package");
  }
  choice.onlyBelow = o.onlyBelow;
  if (o.uid) {
    options->poolFolder = CheckedPool(o.pool);
    choice.uid = true;
    *heading += " UID,";
  }
  if (o.syncTime) {
    choice.clock = true;
    *heading += " clock,";
  }
  std::string error;
  if (!o.encoding.empty()) {
    EncodeOptions encode;
    if (!ParseEncodingItems(o.encoding, &encode, &error) || !ToStreamEncodeParams(encode, &options->encode, &error))
      throw UsageError(error);
    choice.encoding = true;
    *heading += " encoding,";
  }
  if (!o.osd.empty()) {
    OsdOptions osd;
    if (!ParseOsdItems(o.osd, &osd, &error) || !ToOsdParams(osd, &options->osd, &error)) throw UsageError(error);
    choice.osd = true;
    *heading += " OSD,";
  }
}

// The label folder, or one of its own for printing alone (returned, removed at the end).
std::string ChooseLabels(const StationCommandOptions& o, station::Options* options, std::string* heading) {
  std::string privateLabels;
  if (!o.labelDir.empty()) {
    if (!IsDirectory(o.labelDir) && mkdir(o.labelDir.c_str(), 0777) != 0)
      throw UsageError("--label: " + o.labelDir + " cannot be made (" + std::strerror(errno) + ")");
    if (access(o.labelDir.c_str(), W_OK) != 0)
      throw UsageError("--label: " + o.labelDir + " cannot be written (" + std::strerror(errno) + ")");
    options->labelDir = o.labelDir;
    options->choice.label = true;
  }
  if (o.print && o.print->count() > 0) {
    if (o.printQueue.empty())
      throw UsageError("--print: no queue named, and none set (label-queue in sorbeck.conf, SORBECK_LABEL_QUEUE)");
    const PrintQueueCheck queue = CheckPrintQueue(o.printQueue);
    if (!queue.ok) throw UsageError("--print: " + queue.error);
    if (options->labelDir.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorbeck-labels-XXXXXX";
      if (!mkdtemp(pattern.data()))
        throw UsageError(std::string("--print: no folder for the labels (") + std::strerror(errno) + ")");
      privateLabels = options->labelDir = pattern;
    }
    options->choice.print = true;
    options->printQueue = o.printQueue;
  }
  if (options->choice.label || options->choice.print)
    *heading += options->choice.print ? " labels to " + PrintableText(o.printQueue) + "," : " labels,";
  return privateLabels;
}

void RemoveFolder(const std::string& folder) {
  if (folder.empty()) return;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') unlink((folder + "/" + e->d_name).c_str());
    closedir(d);
  }
  rmdir(folder.c_str());
}

// The run's pace and time-outs.
void SetPace(const StationCommandOptions& o, DiscoveryConfig discovery, station::Options* options) {
  if (!std::getenv("SORBECK_CYCLE_MS")) discovery.cyclePeriod = kStationCycle;
  if (!std::getenv("SORBECK_AGE_LIMIT_S")) discovery.ageLimitSeconds = kStationAgeLimitSeconds;
  options->discovery = discovery;
  options->jobs = o.jobs;
  options->retries = o.retries;
  options->localDecisions = o.localDecisions;
  options->retryFailed = o.retryFailed;
  options->stopAfter = o.stopAfter;
  options->timeouts.connect = std::chrono::seconds(o.connectTimeout);
  options->timeouts.reply = std::chrono::seconds(o.timeout);
  options->timeouts.endReply = std::chrono::seconds(o.endTimeout);
  // Ctrl-C ends the station within a second, the aborts' replies included.
  options->timeouts.shutdownAbort = std::chrono::milliseconds(500);
  options->exchange = ExchangeTimeouts(o.timeout);
  options->verifyTimeout = std::chrono::milliseconds(static_cast<long long>(o.verifyTimeout * 1000));
}

std::unique_ptr<StationOutput> MakeOutput(const StationCommandOptions& o, const std::string& heading) {
  if (o.json) return MakeStationJson(stdout);
  if (isatty(fileno(stdout))) {
    CursorHidden(true);
    return MakeStationTable(stdout, heading, true);
  }
  return MakeStationLines(stdout);
}

// How the station runs, where it keeps its records and where it looks for devices.
void AddRunOptions(CLI::App* sub, StationCommandOptions* o) {
  sub->add_option("-j,--jobs", o->jobs, "devices served at once (default 16)")->check(CLI::Range(1, 1024));
  sub->add_option("--retries", o->retries,
                  "times a failed step is tried again before the device fails (default 2), earlier runs' failures "
                  "on record included")
      ->check(CLI::Range(0, 100));
  sub->add_flag("--retry-failed", o->retryFailed,
                "try the devices that failed in earlier runs afresh, as if their failures were not on record");
  sub->add_flag("--decide-without-server", o->localDecisions,
                "while the ledger's server cannot be reached, decide UIDs, labels and \"done before\" from this PC's "
                "records alone (a device another bench did may be done again); by default such devices wait");
  sub->add_option("--timeout", o->timeout, "seconds a device may take for each reply (default 10)")
      ->check(CLI::Range(1, 600));
  sub->add_option("--connect-timeout", o->connectTimeout, "seconds to connect for an upgrade (default 5)")
      ->check(CLI::Range(1, 600));
  sub->add_option("--end-timeout", o->endTimeout,
                  "seconds a device may take to answer the upgrade's end request, flash writing included (default 120)")
      ->check(CLI::Range(1, 3600));
  sub->add_option("--verify-timeout", o->verifyTimeout,
                  "seconds a device may take to come back after an upgrade (default 120)")
      ->check(CLI::Range(1.0, 3600.0));
  sub->add_option("--stop-after", o->stopAfter, "end once this many devices are done or failed (default: never)");
  sub->add_flag("--json", o->json, "one JSON event per line instead of the table");
  sub->add_flag("-v,--verbose", o->verbose, "show the core's diagnostic lines on standard error");
  sub->add_option("--uid-pool,--pool", o->pool, kPoolHelp);
  sub->add_option("--ledger", o->ledger,
                  "the station's memory and the record of every change: an SQLite file or a postgresql:// server "
                  "(default: $SORBECK_LEDGER, else the settings file's ledger and server, else ledger.sqlite in "
                  "~/.local/share/sorbeck)")
      ->type_name("PATH|URI");
  sub->add_option("--station", o->stationName, "this PC's name in the ledger (default: the host name)");
  sub->add_option("--probe-target", o->probeTargets,
                  "send probes to ADDRESS[:PORT] instead (repeatable; default: as SORBECK_PROBE_TARGETS or "
                  "255.255.255.255 and 239.239.239.51, port 5555)")
      ->allow_extra_args(false);
  sub->add_option("--listen-port", o->listenPort, "UDP port for unsolicited replies (default 5556)")
      ->check(CLI::Range(1, 65535));
}

}  // namespace

void AddStationOptions(CLI::App* sub, StationCommandOptions* o) {
  sub->add_option("--package", o->package,
                  "upgrade to this package, then verify the version the device comes back with")
      ->type_name("PKG");
  sub->add_option("--only-firmware-below", o->onlyBelow, "upgrade only devices whose firmware is older than V")
      ->type_name("V");
  sub->add_flag("--uid", o->uid, "give each device the next UID file of the pool, once per MAC");
  sub->add_flag("--sync-time", o->syncTime, "set the device clocks to this PC's time and time zone");
  sub->add_option("--encoding", o->encoding,
                  "set the video encoding: KEY=VALUE[,KEY=VALUE...] of the encode command's options without their "
                  "dashes (main-resolution=1080p,main-fps=25), or \"defaults\"; repeatable")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  sub->add_option("--osd", o->osd,
                  "set the OSD: one KEY=VALUE of the osd command's options without their dashes (text1=LINE-A, "
                  "pos1=topleft, hide=2, no-time), or \"defaults\"; repeatable")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  sub->add_option("--label", o->labelDir, "write each device's UID QR code as <MAC>.png and <MAC>.bmp in DIR")
      ->type_name("DIR");
  o->print = sub->add_option("--print", o->printQueue,
                             "print each device's label on this CUPS queue, once per UID (without QUEUE: the "
                             "settings' label-queue)")
                 ->type_name("[QUEUE]")
                 ->expected(0, 1);
  AddRunOptions(sub, o);
}

int RunStation(const StationCommandOptions& o, const DiscoveryConfig& discovery,
               const std::function<std::unique_ptr<ledger::Ledger>()>& openLedger) {
  SetDiagStream(o.verbose ? stderr : nullptr);
  station::Options options;
  std::string heading = "sorbeck station:";
  const std::atomic<bool>& stop = CatchInterrupts();
  ChooseSteps(o, &options, &heading);
  const std::string privateLabels = ChooseLabels(o, &options, &heading);
  const station::Choice& c = options.choice;
  if (!c.upgrade && !c.uid && !c.clock && !c.encoding && !c.osd && !c.label && !c.print) {
    RemoveFolder(privateLabels);
    throw UsageError("nothing to do: choose --package, --uid, --sync-time, --encoding, --osd, --label or --print");
  }
  heading.pop_back();
  std::unique_ptr<ledger::Ledger> ledger;
  try {
    ledger = openLedger();
  } catch (...) {  // a ledger that cannot be opened leaves no label folder behind
    RemoveFolder(privateLabels);
    throw;
  }
  options.ledger = ledger.get();
  SetPace(o, discovery, &options);
  const std::unique_ptr<StationOutput> output = MakeOutput(o, heading);
  station::Totals totals;
  {
    station::Station station(options, output.get());
    totals = station.Run(stop);
  }
  output->Finish();
  CursorHidden(false);
  RemoveFolder(privateLabels);
  FlushLedger(*ledger);
  return totals.failed == 0 ? 0 : kExitFailed;
}
