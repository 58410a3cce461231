#pragma once
// Station mode: every device that appears on the bench LAN goes through the chosen
// steps, upgrade, verify, UID, clock, encoding, OSD, label and print, without a click.
// The steps are the catalogue's operations, run by the operations layer on a job engine
// of the station's own; the station keeps only its policy (station/steps.h) and its
// wording. The ledger is its memory: a device resumes at the first step without an ok
// outcome, and a device already done is left alone. A device that goes away in the
// middle (unplugged) is taken up again at that step when it answers discovery again,
// without that counting as a failure; a step that fails while the device is there is
// tried again at most `retries` times, counting the failures on record from earlier
// runs, then the device is failed with the cause ("failed N times: ..."). A pool that
// runs dry stops the UIDs (and so the labels) and says so, while the other steps go on;
// those devices wait for a UID and get it once the pool has files again. While a shared
// ledger's server cannot be reached, a step that rests on the shared history waits for
// it (Options::localDecisions). Open work of a station killed before is settled from
// what each device reports when it answers (operations/settle.h).
//
// Headless: what it does is told to a Sink, which words it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command/command_client.h"
#include "command/exchange.h"
#include "discovery/discovery_config.h"
#include "ledger/ledger.h"
#include "operations/package.h"
#include "station/steps.h"
#include "upgrade/upload_thread.h"

namespace station {

enum class State {
  Queued,   // seen, waiting for a free job
  Working,  // at `step`
  Waiting,  // done as far as it can be: waits for a UID from the pool
  Gone,     // went away at `step`; taken up again when it answers
  Done,
  Failed,   // at `step`, with the cause; taken up again once unplugged and plugged in
  Stopped,  // the station stopped while it was at `step`
};

// "queued", "working", "waiting", "gone", "done", "failed", "stopped".
const char* StateText(State state);

struct DeviceView {
  std::string mac;
  std::string ip;        // as the device reports it
  std::string firmware;  // UTF-8
  std::string uid;       // UTF-8, as the device reports it
  ops::Operation step = ops::Operation::Upgrade;
  State state = State::Queued;
  unsigned attempt = 0;  // of the current step in this run, from 1
  std::uint64_t sent = 0;
  std::uint64_t total = 0;  // of the current transfer
  std::string cause;        // why it failed, went away or waits, or a note
  std::string label;        // the label's PNG file, once made
  int printJob = 0;         // the label's print job
  bool doneBefore = false;  // found done on the ledger, nothing left to do
  std::uint64_t order = 0;  // order of appearance, from 1
  // Seconds since the station started: first seen, first step begun, done; -1 not yet.
  double seenAt = -1;
  double startedAt = -1;
  double endedAt = -1;
  double transferSeconds = -1;  // the last completed transfer's
};

struct Totals {
  std::size_t done = 0;
  std::size_t failed = 0;
  std::size_t inProgress = 0;  // queued or working
  std::size_t waiting = 0;
  std::size_t gone = 0;
  // Devices done per minute over the last five minutes (at least one), earlier runs'
  // included: counted from the ledger, not reset when the station starts again.
  double perMinute = 0;
  double elapsed = 0;
  // Why decisions wait for the ledger (its server cannot be reached), or why it takes
  // no records; empty while it records as it should.
  std::string ledger;
};

// Calls are serialised: one at a time, from the station's threads.
class Sink {
 public:
  virtual ~Sink() = default;
  // A device changed step or state.
  virtual void Changed(const DeviceView&) {}
  // Something the operator should know: the pool ran dry, a pool file to remove, ...
  virtual void Notice(const std::string&) {}
  // About ten times a second while the station runs, and once at the end: every device
  // in order of appearance, with the transfers' progress.
  virtual void Tick(const std::vector<DeviceView>&, const Totals&) {}
};

struct Options {
  Choice choice;
  std::shared_ptr<const ops::Package> package;  // with choice.upgrade: read once for the run
  StreamEncodeParams encode;                    // with choice.encoding
  OsdParams osd;                                // with choice.osd
  std::string poolFolder;                       // with choice.uid: holds Encrypts and UsedEncrypts
  std::string labelDir;                         // with choice.label
  std::string printQueue;                       // with choice.print
  unsigned jobs = 16;                           // devices served at once
  unsigned retries = 2;
  UploadTimeouts timeouts;
  ExchangeSettings exchange;  // every exchange's time-outs
  std::chrono::milliseconds verifyTimeout{120000};
  std::chrono::milliseconds retryPause{1000};
  std::chrono::milliseconds poolRecheck{5000};  // how often waiting devices look at the pool again
  DiscoveryConfig discovery;
  ledger::Ledger* ledger = nullptr;  // required
  std::size_t stopAfter = 0;         // end once this many devices are done or failed; 0 never
  // While a shared ledger's server cannot be reached, decide from this PC's records
  // alone (a device another bench did may be done again); otherwise such devices wait.
  bool localDecisions = false;
  // Failures on record from earlier runs are forgiven: those devices are tried afresh.
  bool retryFailed = false;
};

class Station {
 public:
  Station(Options options, Sink* sink);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Serves the LAN until `stop` is set (or stopAfter devices ended); `stop` is looked
  // at ten times a second, so a signal handler may set it. Then every step in flight
  // ends and goes on record: running transfers get their abort request as the upgrade
  // window does when it closes, exchanges end at once, a wait for a device's return ends
  // as "interrupted"; the next start resumes from the ledger. The calling thread makes
  // the label pictures (LabelMaker), so it should live as long as the process, as
  // main's does.
  Totals Run(const std::atomic<bool>& stop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace station
