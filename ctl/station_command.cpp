/*
 * Defines the station subcommand's options and runs the station they ask for. RunStation goes
 * through the chosen steps one after the other, each adding to station::Options and to the
 * heading, or ending the run with exit status 2 before the ledger is opened. It then picks the
 * table, JSON or plain output, installs the signal handler and hands g_stop to Station::Run, which
 * is how the handler asks the run to end. Afterwards the order matters: the station is destroyed,
 * the output finished, a temporary label folder removed and the ledger flushed.
 */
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
#include "ctl/station_options.h"
#include "ctl/station_table.h"
#include "devicelist/uid_pool.h"
#include "operations/upgrade_records.h"
#include "platform/diagnostics.h"
#include "platform/print_queue.h"
#include "station/station.h"
#include "upgrade/upload_package.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Quicker than the window's pace: a device plugged in is served within a second, and
// one unplugged is noticed within seconds.
constexpr auto kStationCycle = std::chrono::milliseconds(1000);
constexpr std::int64_t kStationAgeLimitSeconds = 10;

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
// Written in RunStation before the handlers are installed, so OnStop only reads a settled value.
// It stays false for JSON and plain lines, which hide no cursor.
bool g_table = false;  // the terminal's cursor is hidden while the table is drawn

// The first signal ends the station in order; a second one ends it at once, leaving
// the terminal with its cursor.
void OnStop(int sig) {
  // exchange returns the earlier value: false on the first signal, which only leaves the flag
  // behind, true on the second. SIGINT and SIGTERM share the flag, so one of each counts as two.
  if (!g_stop.exchange(true)) return;
  // write may be called from a signal handler, stdio may not. The 7 bytes are the six of the
  // show-cursor sequence and a newline.
  if (g_table) (void)!write(STDOUT_FILENO, "\x1b[?25h\n", 7);
  // With the default action restored, the raised signal ends the process as that signal would, so
  // a parent shell sees the real cause. It stays blocked while its handler runs and takes effect
  // when OnStop returns.
  signal(sig, SIG_DFL);
  raise(sig);
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "sorbeckctl station: %s\nRun with --help for more information.\n", why.c_str());
  return kExitUsage;
}

// stat follows symbolic links, so a link to a folder passes. Any failure of stat counts as no
// folder.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// CLI11 fills the fields of *o while parsing, so o must outlive the parse. The range checks apply
// to values that are given; a field whose option is absent keeps its default from
// StationCommandOptions.
CLI::App* AddStationCommand(CLI::App& app, StationCommandOptions* o) {
  CLI::App* sub = app.add_subcommand(
      "station",
      "serve every device that appears on the LAN: upgrade, verify, UID, clock, encoding, OSD and label, in that "
      "order, with the ledger as memory; until Ctrl-C");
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
  sub->add_option("--print", o->printQueue, "print each device's label on this CUPS queue, once per UID")
      ->type_name("QUEUE");
  sub->add_option("-j,--jobs", o->jobs, "devices served at once (default 16)")->check(CLI::Range(1, 1024));
  sub->add_option("--retries", o->retries, "times a failed step is tried again before the device fails (default 2)")
      ->check(CLI::Range(0, 100));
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
  sub->add_option("--uid-pool,--pool", o->pool,
                  "folder holding Encrypts (the pool) and UsedEncrypts (default: $SORBECK_UID_POOL, else the folder "
                  "of this program)");
  sub->add_option("--ledger", o->ledger,
                  "the station's memory and the record of every change: an SQLite file or a postgresql:// server "
                  "(default: $SORBECK_LEDGER, else ledger.sqlite beside the UID pool, or in ~/.local/share/sorbeck "
                  "when no pool was chosen and the program's folder holds none)")
      ->type_name("PATH|URI");
  sub->add_option("--station", o->stationName, "this PC's name in the ledger (default: the host name)");
  sub->add_option("--probe-target", o->probeTargets,
                  "send probes to ADDRESS[:PORT] instead (repeatable; default: as SORBECK_PROBE_TARGETS or "
                  "255.255.255.255 and 239.239.239.51, port 5555)")
      ->allow_extra_args(false);
  sub->add_option("--listen-port", o->listenPort, "UDP port for unsolicited replies (default 5556)")
      ->check(CLI::Range(1, 65535));
  return sub;
}

int RunStation(const StationCommandOptions& o, DiscoveryConfig discovery,
               const std::function<std::unique_ptr<ledger::Ledger>()>& openLedger) {
  SetDiagStream(o.verbose ? stderr : nullptr);
  station::Options options;
  station::Choice& choice = options.choice;
  // Each chosen step appends its name and a comma, and the last comma is cut once all steps are
  // known: "sorbeck station: UID, clock," ends as "sorbeck station: UID, clock".
  std::string heading = "sorbeck station:";

  if (!o.package.empty()) {
    const upgrade::OpenedPackage package = upgrade::InspectPackage(o.package);
    if (package.error == upgrade::PackageError::CannotOpen)
      return Usage("--package: " + o.package + " cannot be read (" + package.reason + ")");
    if (package.error == upgrade::PackageError::NotRegular)
      return Usage("--package: " + o.package + " is not a regular file");
    if (package.error == upgrade::PackageError::TooLarge) return Usage("--package: " + o.package + " is 4 GiB or more");
    if (package.version.empty())
      return Usage("--package: " + o.package + " has no version text, so no upgrade could be verified");
    choice.upgrade = true;
    choice.packageVersion = package.version;
    options.package = o.package;
    heading += " upgrade to " + PrintableText(package.version) + ",";
  } else if (!o.onlyBelow.empty()) {
    return Usage("--only-firmware-below needs --package");
  }
  choice.onlyBelow = o.onlyBelow;

  if (o.uid) {
    options.poolFolder = UidPoolFolder(o.pool);
    const std::string pool = options.poolFolder + "/Encrypts";
    if (!IsDirectory(pool)) return Usage("--pool: " + pool + " does not exist (目录不存在)");
    // stat succeeds even on a folder that may not be listed, so opening it is what shows that the
    // pool can be read.
    if (DIR* d = opendir(pool.c_str())) closedir(d);
    else return Usage("--pool: " + pool + " cannot be read (" + std::strerror(errno) + ")");
    if (!IsDirectory(options.poolFolder + "/UsedEncrypts"))
      return Usage("--pool: " + options.poolFolder + "/UsedEncrypts does not exist");
    choice.uid = true;
    heading += " UID,";
  }
  if (o.syncTime) {
    choice.clock = true;
    heading += " clock,";
  }
  std::string error;
  if (!o.encoding.empty()) {
    EncodeOptions encode;
    // The || stops at the first failure, so error holds that one's message. The parser has already
    // tried the same conversion; this call keeps the result in options.encode.
    if (!ParseEncodingItems(o.encoding, &encode, &error) || !ToStreamEncodeParams(encode, &options.encode, &error))
      return Usage(error);
    choice.encoding = true;
    heading += " encoding,";
  }
  if (!o.osd.empty()) {
    OsdOptions osd;
    if (!ParseOsdItems(o.osd, &osd, &error) || !ToOsdParams(osd, &options.osd, &error)) return Usage(error);
    choice.osd = true;
    heading += " OSD,";
  }
  std::string privateLabels;  // made for printing alone, removed at the end
  if (!o.labelDir.empty()) {
    if (!IsDirectory(o.labelDir) && mkdir(o.labelDir.c_str(), 0777) != 0)
      return Usage("--label: " + o.labelDir + " cannot be made (" + std::strerror(errno) + ")");
    if (access(o.labelDir.c_str(), W_OK) != 0)
      return Usage("--label: " + o.labelDir + " cannot be written (" + std::strerror(errno) + ")");
    options.labelDir = o.labelDir;
  }
  if (!o.printQueue.empty()) {
    const PrintQueueCheck queue = CheckPrintQueue(o.printQueue);
    if (!queue.ok) return Usage("--print: " + queue.error);
    // Printing needs a label folder, so without --label one is made under TMPDIR, or under /tmp
    // when that is unset or empty.
    if (options.labelDir.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorbeck-labels-XXXXXX";
      if (!mkdtemp(pattern.data()))
        return Usage(std::string("--print: no folder for the labels (") + std::strerror(errno) + ")");
      // mkdtemp has put the real name into pattern. A non-empty privateLabels marks the folder as
      // this run's own to delete; one given with --label is never put there.
      privateLabels = options.labelDir = pattern;
    }
    choice.print = true;
    options.printQueue = o.printQueue;
  }
  if (!options.labelDir.empty()) {
    choice.label = true;
    heading += choice.print ? " labels to " + PrintableText(o.printQueue) + "," : " labels,";
  }
  // print needs no test of its own: it makes sure of a label folder, which sets label just above.
  // For the same reason this return cannot leave a temporary folder behind.
  if (!choice.upgrade && !choice.uid && !choice.clock && !choice.encoding && !choice.osd && !choice.label)
    return Usage("nothing to do: choose --package, --uid, --sync-time, --encoding, --osd, --label or --print");
  heading.pop_back();

  // The unique_ptr keeps ownership while options carries the raw pointer to the station, so the
  // ledger has to outlive the station and the flush at the end.
  const std::unique_ptr<ledger::Ledger> ledger = openLedger();
  options.ledger = ledger.get();
  if (choice.upgrade) choice.packageSha256 = ops::DescribePackage(o.package).sha256;

  // The quicker pace is only a default: when the variable exists, even empty, the period the
  // caller passed in stays. The age limit follows the same rule.
  if (!std::getenv("SORBECK_CYCLE_MS")) discovery.cyclePeriod = kStationCycle;
  if (!std::getenv("SORBECK_AGE_LIMIT_S")) discovery.ageLimitSeconds = kStationAgeLimitSeconds;
  options.discovery = discovery;
  options.jobs = o.jobs;
  options.retries = o.retries;
  options.stopAfter = o.stopAfter;
  options.timeouts.connect = std::chrono::seconds(o.connectTimeout);
  options.timeouts.reply = std::chrono::seconds(o.timeout);
  options.timeouts.endReply = std::chrono::seconds(o.endTimeout);
  // Ctrl-C ends the station within a second, the aborts' replies included.
  options.timeouts.shutdownAbort = std::chrono::milliseconds(500);
  // Multiplied before the cast, so fractions of a second survive: 1.5 becomes 1500 ms.
  options.verifyTimeout = std::chrono::milliseconds(static_cast<long long>(o.verifyTimeout * 1000));
  // The exchange settings take --timeout for connecting as well; --connect-timeout goes to
  // options.timeouts alone.
  CurrentExchangeSettings().sendTimeoutSeconds = o.timeout;
  CurrentExchangeSettings().receiveTimeoutSeconds = o.timeout;
  CurrentExchangeSettings().connectTimeoutSeconds = o.timeout;

  std::unique_ptr<StationOutput> output;
  // The second condition also assigns g_table, which tells OnStop whether there is a cursor to
  // bring back.
  if (o.json) output = MakeStationJson(stdout);
  else if ((g_table = isatty(fileno(stdout)))) output = MakeStationTable(stdout, heading, true);
  else output = MakeStationLines(stdout);

  struct sigaction action {};
  action.sa_handler = OnStop;
  // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR; the
  // station learns of the signal from g_stop.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  station::Totals totals;
  {
    // The inner scope ends the station before the output is finished, the labels are deleted and
    // the ledger is flushed, since it was given pointers to the output and the ledger.
    station::Station station(options, output.get());
    totals = station.Run(g_stop);
  }
  output->Finish();

  if (!privateLabels.empty()) {
    if (DIR* d = opendir(privateLabels.c_str())) {
      // Skipping names that start with a dot passes over . and ..; rmdir then succeeds only if
      // nothing is left.
      while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlink((privateLabels + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(privateLabels.c_str());
  }
  // Records still waiting after 10 seconds are reported but do not change the exit status. That
  // depends on failed devices alone, so waiting or gone ones leave it at 0.
  if (!ledger->Flush(std::chrono::seconds(10)))
    std::fprintf(stderr, "sorbeckctl: %zu records wait for the ledger's server (%s); they go with the next run\n",
                 ledger->CurrentState().waiting, ledger->Describe().c_str());
  return totals.failed == 0 ? 0 : kExitFailed;
}
