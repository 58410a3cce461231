/*
 * Takes the devices found on the LAN through the steps that the options and the ledger's history
 * call for, several at a time. Run's thread loops: it scans discovery into a queue, starts a
 * worker thread per queued device up to the job limit, joins ended workers, reports, and makes
 * labels. A worker asks NextStep again after each step and leaves when its device is done,
 * waiting, gone, failed or stopped. One mutex guards entries and queue; the pool, the printing,
 * the sink and the pauses have their own. At the stop, sleepers and label waiters must be released
 * before the workers are joined.
 */
#include "station/station.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "devicelist/uid_pool.h"
#include "discovery/device_discovery.h"
#include "operations/device_operations.h"
#include "operations/upgrade_records.h"
#include "platform/base64.h"
#include "platform/codepage.h"
#include "platform/print_queue.h"
#include "station/given_uid.h"
#include "station/labels.h"
#include "station/transfers.h"
#include "upgrade/upload_failure.h"

namespace station {

namespace {

using Clock = std::chrono::steady_clock;
// The pause of a worker between looks at discovery, and the time Run's loop waits for a label job
// when none is queued.
constexpr auto kPoll = std::chrono::milliseconds(100);
// A device that reboots shows an uptime no longer than the time since its upgrade
// ended, give or take the reply's own age.
constexpr std::int64_t kUptimeSlackSeconds = 2;
constexpr double kRateWindowSeconds = 300;

std::int64_t NowSecond() { return static_cast<std::int64_t>(std::time(nullptr)); }

// For texts that are shown or recorded; Verify compares versions in the device's own bytes.
std::string Utf8(const std::string& deviceText) { return ToUtf8(FromCodePage(deviceText)); }

// How a step ended, which decides what Serve does next: Ok adds a record to the history, Failed is
// charged and perhaps tried again, Gone and Cancelled end the visit without a charge, and PoolDry
// leaves the UID and label steps out for the rest of the visit.
struct StepResult {
  enum class Kind { Ok, Failed, Gone, Cancelled, PoolDry } kind = Kind::Ok;
  std::string cause;
  bool final = false;  // a failure that trying again cannot mend

  static StepResult Ok() { return {}; }
  static StepResult Fail(std::string cause, bool final = false) { return {Kind::Failed, std::move(cause), final}; }
  static StepResult Gone(std::string cause) { return {Kind::Gone, std::move(cause), false}; }
  static StepResult Cancelled() { return {Kind::Cancelled, {}, false}; }
  static StepResult PoolDry() { return {Kind::PoolDry, {}, false}; }
};

// Whether "Encrypts" holds a file that may be a UID (the pool's own rules decide when it
// is taken): cheap enough to ask every few seconds while devices wait.
bool PoolHasFiles(const std::string& poolFolder) {
  DIR* dir = opendir((poolFolder + "/Encrypts").c_str());
  // A folder that cannot be opened counts as empty here, so waiting devices simply go on waiting.
  if (!dir) return false;
  bool any = false;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.' && std::strncmp(e->d_name, "QZVN", 4) == 0) {
      any = true;
      break;
    }
  }
  closedir(dir);
  return any;
}

}  // namespace

const char* StateText(State state) {
  switch (state) {
    case State::Queued: return "queued";
    case State::Working: return "working";
    case State::Waiting: return "waiting";
    case State::Gone: return "gone";
    case State::Done: return "done";
    case State::Failed: return "failed";
    // Leaves the switch for the return below, which also answers for a value outside the enum.
    case State::Stopped: break;
  }
  return "stopped";
}

struct Station::Impl {
  // Transfers exist only when an upgrade was chosen. Upgrade and Verify use the pointer without a
  // check, so NextStep must give those steps only with that choice.
  Impl(Options o, Sink* s) : options(std::move(o)), sink(s), discovery(options.discovery) {
    if (options.choice.upgrade)
      transfers = std::make_unique<Transfers>(options.package, options.timeouts, ledger(), &cancel);
  }

  // What the station holds on a device for the whole run, keyed by its MAC. `queued` and `running`
  // keep it from being queued twice or served by two workers at once. The failures outlast a
  // visit: a device that goes away and comes back does not regain its tries.
  struct Entry {
    DeviceView view;
    std::map<Step, unsigned> failures;  // charged in this run
    std::int64_t goneSecond = 0;        // when it was last taken for gone
    bool absent = false;                // failed, then no longer on the LAN
    bool queued = false;
    bool running = false;         // a worker serves it
    std::int64_t uidGivenAt = 0;  // the second a UID went to the device in this run
    std::string uidBefore;        // the UID it reported before that
  };

  // The thread shares `finished` and sets it as its last act, so Reap can tell which threads are
  // ready to join without blocking on one that is not.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  // Declared first because discovery and labels are built from it.
  Options options;
  Sink* sink;
  DeviceDiscovery discovery;
  std::unique_ptr<Transfers> transfers;
  LabelMaker labels{options.labelDir};  // served by the thread that runs the station
  // Set at the end of Run and not cleared afterwards, just as the stop of the labels is not
  // undone, so an Impl is good for one Run.
  std::atomic<bool> cancel{false};
  Clock::time_point start = Clock::now();

  std::mutex mutex;  // guards the entries, the queue and the counters below
  std::map<std::string, Entry> devices;
  std::deque<std::string> queue;
  std::uint64_t order = 0;
  // Below 0 until the first device is seen; the pace is counted from then.
  double firstSeenAt = -1;
  std::vector<Worker> workers;
  std::size_t running = 0;

  std::mutex sinkMutex;  // one sink call at a time

  // Used only by Scan, on Run's thread, so it needs no lock.
  Clock::time_point nextPoolLook;  // when waiting devices look at the pool again

  std::mutex poolMutex;  // one take from the pool at a time
  // Whether the empty pool was already told of. A take that succeeds clears it, so each dry spell
  // gives one notice.
  bool poolDry = false;
  std::set<std::string> poolReported;  // skipped pool files already told of

  std::mutex printMutex;  // the check that a UID was never printed, and its printing

  std::condition_variable_any pause;  // wakes sleeping workers at the stop
  std::mutex pauseMutex;

  ledger::Ledger* ledger() const { return options.ledger; }
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
  // Two probe cycles and a second more: with a cycle of 5 s, a device has 11 s to be heard before
  // it counts as gone.
  std::chrono::milliseconds PresenceWait() const { return 2 * options.discovery.cyclePeriod + std::chrono::seconds(1); }

  // --- telling the sink -------------------------------------------------------------

  void Tell(const DeviceView& view) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (sink) sink->Changed(view);
  }
  void Notice(const std::string& text) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (sink) sink->Notice(text);
  }
  // Changes a device's view under the lock, and tells the sink when its step, state,
  // attempt or cause changed.
  template <class Change>
  void Update(const std::string& mac, Change change) {
    DeviceView copy;
    bool tell = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      Entry& entry = devices[mac];
      const DeviceView before = entry.view;
      // Runs with the mutex held, so `change` must not call Update, Snapshot or anything else that
      // locks it.
      change(entry);
      copy = entry.view;
      tell = before.step != copy.step || before.state != copy.state || before.cause != copy.cause ||
             before.attempt != copy.attempt;
    }
    // The mutex is free again by now, so a slow sink does not keep other threads from the entries.
    if (tell) Tell(copy);
  }

  Totals CurrentTotals() {
    Totals t;
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t doneNow = 0;
    for (const auto& [mac, e] : devices) {
      switch (e.view.state) {
        case State::Done:
          ++t.done;
          // Devices found done from an earlier run took no work now and would inflate the pace.
          if (!e.view.doneBefore && e.view.endedAt >= Seconds() - kRateWindowSeconds) ++doneNow;
          break;
        case State::Failed: ++t.failed; break;
        case State::Queued:
        case State::Working: ++t.inProgress; break;
        case State::Waiting: ++t.waiting; break;
        case State::Gone: ++t.gone; break;
        case State::Stopped: break;
      }
    }
    t.elapsed = Seconds();
    // The pace of the last few minutes: what the line does now, not since the morning.
    const double window = std::min(kRateWindowSeconds, firstSeenAt < 0 ? 0 : t.elapsed - firstSeenAt);
    // With the first device seen 90 s ago and three done, the pace is 3 * 60 / 90 = 2 a minute.
    // The window grows to 300 s and stays there; before any device is seen it is 0, and so is the
    // pace.
    t.perMinute = window > 0 ? static_cast<double>(doneNow) * 60.0 / window : 0;
    return t;
  }

  std::vector<DeviceView> Snapshot() {
    std::vector<DeviceView> views;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [mac, e] : devices) views.push_back(e.view);
    std::sort(views.begin(), views.end(), [](const DeviceView& a, const DeviceView& b) { return a.order < b.order; });
    return views;
  }

  // True after the full pause; false as soon as the station is stopping, at once if it already
  // was.
  bool Sleep(std::chrono::milliseconds how) {
    std::unique_lock<std::mutex> lock(pauseMutex);
    return !pause.wait_for(lock, how, [this] { return cancel.load(); });
  }

  // --- the LAN ----------------------------------------------------------------------

  struct Seen {
    std::string ip;
    std::string firmware;
    std::string uid;
    std::int64_t lastSeen = 0;
  };

  // Copies discovery's records, then merges them into the entries and queues the devices that need
  // a visit: new ones, gone ones heard from again, failed ones plugged in again, and waiting ones
  // when the pool may have files. A done device is not queued again in this run.
  void Scan() {
    std::map<std::string, Seen> seen;
    discovery.ForEachDevice([&](const std::string& mac, const DeviceRecord& r) {
      seen[mac] = {r.IpAddress(), Utf8(r.FirmwareVersion()), Utf8(r.P2pUid()), r.lastSeen};
    });
    std::vector<DeviceView> changed;
    const auto now = Clock::now();
    bool lookAtPool = false;
    if (now >= nextPoolLook) {
      nextPoolLook = now + options.poolRecheck;
      // Asked before the mutex is taken below, because Waiting locks it itself. The folder is read
      // only when some device waits.
      lookAtPool = Waiting() && PoolHasFiles(options.poolFolder);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& [mac, s] : seen) {
        auto [it, added] = devices.try_emplace(mac);
        Entry& e = it->second;
        if (added) {
          e.view.mac = mac;
          e.view.order = ++order;
          e.view.seenAt = Seconds();
          if (firstSeenAt < 0) firstSeenAt = e.view.seenAt;
        }
        // While a worker serves the device, these three fields are the worker's to set.
        if (!e.running) {
          e.view.ip = s.ip;
          e.view.firmware = s.firmware;
          e.view.uid = s.uid;
        }
        if (e.running || e.queued) continue;
        bool requeue = added;
        // Only a reply later than the second it was taken for gone counts: gone at 100, a record
        // last seen at 100 is the old one, and one at 101 brings the device back.
        if (e.view.state == State::Gone && s.lastSeen > e.goneSecond) requeue = true;
        if (e.view.state == State::Failed && e.absent) {
          // Plugged in again after it failed: someone had a look at it.
          e.failures.clear();
          e.absent = false;
          requeue = true;
        }
        // Waiting for a UID: it stays shown as waiting while it looks.
        if (e.view.state == State::Waiting && lookAtPool) {
          e.queued = true;
          queue.push_back(mac);
        }
        if (!requeue) continue;
        e.queued = true;
        e.view.state = State::Queued;
        e.view.cause.clear();
        queue.push_back(mac);
        changed.push_back(e.view);
      }
      // A failed device must be missing from one scan before a later sighting clears its failures;
      // one that just stays plugged in stays failed.
      for (auto& [mac, e] : devices)
        if (e.view.state == State::Failed && !seen.count(mac)) e.absent = true;
    }
    for (const DeviceView& v : changed) Tell(v);
  }

  // Starts workers while devices are queued and fewer than the job limit run; a limit of 0 counts
  // as 1. The mutex stays held while a thread starts, so the worker cannot reach the entries
  // before its place in `workers` is filled.
  void Dispatch() {
    std::lock_guard<std::mutex> lock(mutex);
    while (running < std::max(1u, options.jobs) && !queue.empty()) {
      const std::string mac = queue.front();
      queue.pop_front();
      Entry& e = devices[mac];
      e.queued = false;
      if (e.running) continue;
      e.running = true;
      ++running;
      auto finished = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([this, mac, finished] {
                           Serve(mac);
                           {
                             // Cleared only after Serve has returned, so that Scan may queue the
                             // device again from here on. `finished` follows last, when the thread
                             // needs no lock any more.
                             std::lock_guard<std::mutex> lock(mutex);
                             devices[mac].running = false;
                             --running;
                           }
                           *finished = true;
                         }),
                         finished});
    }
  }

  // Moves the ended workers, or all of them, out of the list under the lock and joins them outside
  // it. A worker locks the same mutex to finish, so joining with it held would never end.
  void Reap(bool all) {
    std::vector<Worker> ended;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = workers.begin(); it != workers.end();) {
        if (all || *it->finished) {
          ended.push_back(std::move(*it));
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (Worker& w : ended) w.thread.join();
  }

  bool Waiting() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(devices.begin(), devices.end(),
                       [](const auto& d) { return d.second.view.state == State::Waiting && !d.second.running; });
  }

  // Counts the states as they are now: a failed device that is queued again drops out, so
  // stopAfter is measured in devices, not visits.
  std::size_t Ended() {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (const auto& [mac, e] : devices) n += e.view.state == State::Done || e.view.state == State::Failed;
    return n;
  }

  // A reply newer than `since` within a few probe cycles: the device is still there.
  bool StillThere(const std::string& mac, std::int64_t since) {
    const auto deadline = Clock::now() + PresenceWait();
    while (Clock::now() < deadline && !cancel) {
      const auto r = discovery.FindDevice(mac);
      // The times are whole seconds, and a reply from the same second may be older than the
      // failure, so it does not count.
      if (r && r->lastSeen > since) return true;
      Sleep(kPoll);
    }
    // A stop counts as present, so that a device is not called gone for a wait that was cut short.
    return cancel.load();
  }

  // A failure of the exchange with a device: charged when the device is still there,
  // else the device went away.
  StepResult NetworkFailure(const std::string& mac, std::int64_t since, const std::string& cause) {
    if (cancel) return StepResult::Cancelled();
    if (StillThere(mac, since)) return StepResult::Fail(cause);
    return StepResult::Gone(cause);
  }

  // Sorts a command's outcome. A refusal, or commands that were all answered, already shows that
  // the device is there, so these are charged at once; only the other failures go through the wait
  // in NetworkFailure, which tells a fault from an unplugged device.
  StepResult FromOutcome(const std::string& mac, const ops::Outcome& o, std::int64_t since) {
    if (o.ok) return StepResult::Ok();
    if (o.notRecorded) return StepResult::Fail("not sent: the ledger cannot record it (" + o.ledgerError + ")");
    if (o.cause == ExchangeCause::Cancelled) return StepResult::Cancelled();
    const std::string cause = ops::FailureWords(o);
    if (o.refused || o.AllAnswered()) return StepResult::Fail(cause);
    return NetworkFailure(mac, since, cause);
  }

  ops::RunControl Control() { return {&cancel, ledger()}; }

  // --- one device -------------------------------------------------------------------

  void Serve(const std::string& mac) {
    std::set<Step> skip;
    // The device's history, read when it is taken up and again after a failure; a step
    // that went well adds its own record, so a server ledger is asked once per visit.
    std::vector<ledger::Entry> history;
    bool read = false;
    for (;;) {
      if (cancel) return Stop(mac);
      const std::optional<DeviceRecord> record = discovery.FindDevice(mac);
      if (!record) return Gone(mac, "not on the LAN any more");
      const Facts facts{record->FirmwareVersion(), Utf8(record->P2pUid())};
      if (!read) {
        ledger::HistoryFilter filter;
        filter.mac = mac;
        filter.limit = SIZE_MAX;
        ledger::Answer<ledger::Entry> answer = ledger()->History(filter);
        if (answer.error) {
          // Charged to no step of the device's own: the station cannot read its memory.
          if (!Retry(mac, Step::Done, StepResult::Fail("the ledger cannot be read: " + answer.error.message))) return;
          continue;
        }
        history = std::move(answer.rows);
        read = true;
      }
      const Step step = NextStep(options.choice, facts, history, skip);
      if (step == Step::Done) {
        // With the UID step skipped, Done means that nothing else is left to do: the device waits
        // for a UID, without an end time, until Scan queues it again.
        const bool waits = skip.count(Step::Uid) > 0;
        return Update(mac, [&](Entry& e) {
          const bool before = e.view.startedAt < 0;  // nothing was done to it in this run
          e.view.state = waits ? State::Waiting : State::Done;
          e.view.step = waits ? Step::Uid : Step::Done;
          e.view.doneBefore = !waits && before;
          e.view.cause = waits ? "no UID left in the pool" : before ? "done before" : "";
          e.view.endedAt = waits ? -1 : Seconds();
        });
      }
      Update(mac, [&](Entry& e) {
        e.view.step = step;
        e.view.state = State::Working;
        // Failures so far plus one: after two failed tries the view shows attempt 3.
        e.view.attempt = e.failures[step] + 1;
        e.view.sent = e.view.total = 0;
        e.view.cause.clear();
        e.view.ip = record->IpAddress();
        e.view.firmware = Utf8(facts.firmware);
        e.view.uid = facts.p2pUid;
        if (e.view.startedAt < 0) e.view.startedAt = Seconds();
      });
      const ops::Device device{mac, record->IpAddress(), Utf8(facts.firmware)};
      StepResult result;
      switch (step) {
        case Step::Upgrade:
        // Upgrade runs the check itself, so either step means a whole transfer followed by its
        // check.
        case Step::Verify: result = Upgrade(device); break;
        case Step::Uid:
          result = GiveUid(device, history);
          if (result.kind == StepResult::Kind::Ok)
            Update(mac, [&](Entry& e) {
              // Noted once the device has accepted the UID, so that Label can tell replies that
              // came later from earlier ones, and the new UID from the old.
              e.uidGivenAt = NowSecond();
              e.uidBefore = facts.p2pUid;
            });
          break;
        case Step::Clock: result = Command(device, ops::Operation::SyncTime); break;
        case Step::Encoding: result = Command(device, ops::Operation::Encode); break;
        case Step::Osd: result = Command(device, ops::Operation::Osd); break;
        case Step::Label: {
          std::int64_t givenAt = 0;
          std::string before;
          {
            std::lock_guard<std::mutex> lock(mutex);
            givenAt = devices[mac].uidGivenAt;
            before = devices[mac].uidBefore;
          }
          result = Label(device, *record, givenAt, before);
          break;
        }
        case Step::Done: break;
      }
      switch (result.kind) {
        case StepResult::Kind::Ok: history.insert(history.begin(), RecordOf(step, device)); break;
        case StepResult::Kind::PoolDry:
          // The label shows the UID, so it has to wait as well; the remaining steps go on in the
          // next rounds.
          skip.insert(Step::Uid);
          skip.insert(Step::Label);
          break;
        case StepResult::Kind::Gone: return Gone(mac, result.cause);
        case StepResult::Kind::Cancelled: return Stop(mac);
        case StepResult::Kind::Failed:
          // A failure at Verify is charged to Upgrade, so transfer and check share one budget of
          // tries. The history is read again because the failed step may have left records of its
          // own.
          if (!Retry(mac, step == Step::Verify ? Step::Upgrade : step, result)) return;
          read = false;
          break;
      }
    }
  }

  // The record a step that went well has just written, as the device's history holds it.
  ledger::Entry RecordOf(Step step, const ops::Device& device) {
    ledger::Entry e;
    e.timeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    e.intent.mac = device.mac;
    e.outcome.result = ledger::Result::Ok;
    switch (step) {
      case Step::Upgrade:
      case Step::Verify:
        e.intent.operation = ledger::Operation::Upgrade;
        e.intent.packageSha256 = options.choice.packageSha256;
        break;
      case Step::Uid: e.intent.operation = ledger::Operation::Uid; break;
      case Step::Clock: e.intent.operation = ledger::Operation::TimeSync; break;
      case Step::Encoding: e.intent.operation = ledger::Operation::Encoding; break;
      case Step::Osd: e.intent.operation = ledger::Operation::Osd; break;
      case Step::Label:
      case Step::Done: {
        e.intent.operation = ledger::Operation::Label;
        std::lock_guard<std::mutex> lock(mutex);
        // Label has just set the view's UID to the one it drew, which may be newer than the facts
        // of this round.
        e.intent.uidFile = devices[device.mac].view.uid;
        e.intent.packageName = options.choice.print ? options.printQueue : "";
        break;
      }
    }
    return e;
  }

  // Charges a failure to `step`; false (the device failed) once it was tried too often.
  bool Retry(const std::string& mac, Step step, const StepResult& result) {
    bool again = false;
    Update(mac, [&](Entry& e) {
      const unsigned failures = ++e.failures[step];
      // With two retries, the first and second failures give another try and the third fails the
      // device; a final failure ends it at once.
      again = !result.final && failures <= options.retries;
      e.view.cause = again ? "trying again: " + result.cause : result.cause;
      e.view.state = again ? State::Working : State::Failed;
      e.view.endedAt = again ? -1 : Seconds();
    });
    if (!again) return false;
    // A false answer means that the stop cut the pause short; Stop below then turns Working into
    // Stopped.
    if (Sleep(options.retryPause)) return true;
    Stop(mac);
    return false;
  }

  // Charges no failure. Scan compares later replies with goneSecond to decide when the device is
  // back.
  void Gone(const std::string& mac, const std::string& cause) {
    Update(mac, [&](Entry& e) {
      e.view.state = State::Gone;
      e.view.cause = cause;
      e.goneSecond = NowSecond();
    });
  }

  // Devices that are done, waiting, gone or failed keep their state, so the closing totals still
  // show what became of them.
  void Stop(const std::string& mac) {
    Update(mac, [&](Entry& e) {
      if (e.view.state == State::Working || e.view.state == State::Queued) e.view.state = State::Stopped;
    });
  }

  // Writes the counts without telling the sink; the next Tick shows them.
  void Progress(const std::string& mac, const UploadProgress& p) {
    std::lock_guard<std::mutex> lock(mutex);
    DeviceView& v = devices[mac].view;
    v.sent = p.bytesSent;
    v.total = p.packageLength;
  }

  // --- the steps --------------------------------------------------------------------

  StepResult Upgrade(const ops::Device& device) {
    const auto began = Clock::now();
    Transfers::Watch watch;
    // Gone from discovery: unplugged, so its transfer would only wait for replies.
    watch.gone = [&] { return !cancel && !discovery.FindDevice(device.mac); };
    watch.progress = [&](const UploadProgress& p) { Progress(device.mac, p); };
    const ops::UpgradeOutcome o = transfers->Run(device, watch);
    switch (o.end) {
      case ops::UpgradeEnd::Transferred: break;
      case ops::UpgradeEnd::NotBegun: return cancel ? StepResult::Cancelled() : StepResult::Gone("unplugged");
      case ops::UpgradeEnd::NotRecorded:
        if (cancel) return StepResult::Cancelled();
        return StepResult::Fail("not sent: the ledger cannot record it (" + o.ledgerError + ")");
      case ops::UpgradeEnd::CannotStart:
        if (cancel) return StepResult::Cancelled();
        return StepResult::Fail(device.ip.empty() ? "no address to send the package to"
                                                  : "cannot start a transfer thread");
    }
    const UploadProgress& p = o.progress;
    // Taken before the check starts: Verify trusts only replies later than this second, since an
    // older record still describes the device before its reboot.
    const std::int64_t endedAt = NowSecond();
    if (p.state == UploadState::Completed) {
      const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
      Update(device.mac, [&](Entry& e) {
        e.view.transferSeconds = seconds;
        e.view.step = Step::Verify;
      });
      return Verify(device, o.intentId, p, endedAt);
    }
    if (!o.ledgerError.empty() && !cancel)
      return StepResult::Fail("the ledger cannot record the transfer's end: " + o.ledgerError);
    // Neither completed nor failed: the transfer was broken off, by the stop or because the device
    // went away.
    if (p.state != UploadState::Failed) return cancel ? StepResult::Cancelled() : StepResult::Gone("unplugged");
    const std::string cause = ops::UploadWords(p);
    // A refusal or a fault of the package file says nothing about the connection, so it is charged
    // without waiting. Any other failure may be an unplugged device, which NetworkFailure finds
    // out.
    switch (ClassifyUpload(p)) {
      case UploadFailure::Refused: return StepResult::Fail(cause);
      case UploadFailure::PackageUnreadable:
      case UploadFailure::PackageNotRegular:
      case UploadFailure::PackageTooLarge:
      case UploadFailure::PackageReadError:
      case UploadFailure::PackageChanged: return StepResult::Fail(cause);
      default: return NetworkFailure(device.mac, endedAt, cause);
    }
  }

  // The version re-read by discovery once the device is back from its reboot.
  StepResult Verify(const ops::Device& device, const std::string& intent, const UploadProgress& p,
                    std::int64_t endedAt) {
    const std::string& version = options.choice.packageVersion;
    const std::string shown = Utf8(version);
    const auto deadline = Clock::now() + options.verifyTimeout;
    std::string error;
    std::string old;
    while (Clock::now() < deadline) {
      if (cancel) {
        // Every way out of this method records how the transfer ended under its intent, an
        // interruption included.
        transfers->Record(intent, p, "", "interrupted", &error);
        return StepResult::Cancelled();
      }
      const auto r = discovery.FindDevice(device.mac);
      if (r && r->lastSeen > endedAt) {
        // Compared as the device's raw bytes; the converted texts serve only for the messages.
        if (r->FirmwareVersion() == version) {
          if (!transfers->Record(intent, p, version, "", &error))
            return StepResult::Fail("verified, but the ledger cannot record it: " + error);
          return StepResult::Ok();
        }
        old = r->FirmwareVersion();
        // An uptime within the time since the transfer shows that the reboot is over. At 30 s
        // after the end, an uptime of 25 is within 30 + 2, so the wrong version fails this try at
        // once; an uptime of 4000 is a device that has yet to reboot, and the wait goes on.
        if (r->UptimeSeconds() <= NowSecond() - endedAt + kUptimeSlackSeconds) {
          const std::string why = "came back with " + Utf8(old) + ", not " + shown;
          transfers->Record(intent, p, "", why, &error);
          return StepResult::Fail(why);
        }
      }
      Sleep(kPoll);
    }
    const long long waited = std::chrono::duration_cast<std::chrono::seconds>(options.verifyTimeout).count();
    // A device that answered with another version is there, so the failure is charged; silence to
    // the end counts as gone and costs no try.
    if (!old.empty()) {
      const std::string why = "still answers with " + Utf8(old) + " " + std::to_string(waited) + " s after the upgrade";
      transfers->Record(intent, p, "", why, &error);
      return StepResult::Fail(why);
    }
    const std::string why = "did not come back within " + std::to_string(waited) + " s of the upgrade";
    transfers->Record(intent, p, "", why, &error);
    return StepResult::Gone(why);
  }

  // Sends one UID: the recorded one when the history says it must go again, else the next from the
  // pool. Both ways fill the same params, so the sending and the judging of its outcome are
  // shared.
  StepResult GiveUid(const ops::Device& device, const std::vector<ledger::Entry>& history) {
    ops::Params params;
    if (const std::optional<ledger::Entry> again = UidToResend(history)) {
      // Its UID did not arrive: the same one again, never a second one.
      const std::string& name = again->intent.uidFile;
      const ledger::Answer<ledger::Entry> given = ledger()->UidFileHistory(name);
      if (given.error) return StepResult::Fail("the ledger cannot be read: " + given.error.message);
      // Two devices must not share a UID. The failure is final because a retry would find the same
      // records.
      for (const ledger::Entry& e : given.rows)
        if (e.intent.operation == ledger::Operation::Uid && e.intent.mac != device.mac)
          return StepResult::Fail("UID file " + name + " went to " + e.intent.mac + " as well; not sent again", true);
      const GivenUid file = ReadGivenUid(options.poolFolder, name, again->intent.uidSha256);
      if (!file.ok()) return StepResult::Fail("the UID given before cannot be sent again: " + file.error, true);
      params.uidBase64 = Base64Encode(reinterpret_cast<const std::uint8_t*>(file.content.data()), file.content.size());
      params.uidFile = name;
      params.uidSha256 = again->intent.uidSha256;
    } else {
      std::optional<StepResult> problem = TakeFromPool(device, &params);
      if (problem) return *problem;
    }
    // Taken before the command, so that a reply during the exchange also shows that the device is
    // there.
    const std::int64_t since = NowSecond();
    const ops::Outcome o = ops::Run(ops::Operation::SetUid, params, device, Control());
    if (o.notRecorded)
      return StepResult::Fail(
          "UID file " + params.uidFile + ": the ledger cannot record it (" + o.ledgerError + "); not sent", true);
    return FromOutcome(device.mac, o, since);
  }

  // The next file of the pool by the pool's rules, its intent on record before it
  // leaves the pool; a reason when none may be given.
  std::optional<StepResult> TakeFromPool(const ops::Device& device, ops::Params* params) {
    // Held for the whole take, so that two workers cannot reach for the same file; it guards
    // poolDry and poolReported as well.
    std::lock_guard<std::mutex> lock(poolMutex);
    for (int tries = 0; tries < 3; ++tries) {
      const ops::UidTake take = ops::TakeUid(
          options.poolFolder, {}, [&] { return device; }, ledger());
      const UidTakeResult& taken = take.taken;
      // The insert succeeds only for a new name, so a skipped file is told of once in a run,
      // however often the pool is asked.
      for (const UidSkipped& s : taken.skipped)
        if (poolReported.insert(s.name).second)
          Notice("remove " + s.name + " from " + options.poolFolder + "/Encrypts: " + UidSkipReasonText(s.reason));
      switch (taken.status) {
        case UidTakeStatus::Taken:
          if (poolDry) Notice("the UID pool has files again; the waiting devices get theirs");
          poolDry = false;
          *params = ops::UidParams(take);
          return std::nullopt;
        case UidTakeStatus::NoFile:
          if (!poolDry)
            Notice("UID pool empty: no UID file left in " + options.poolFolder +
                   "/Encrypts; devices wait for one, the other steps go on");
          poolDry = true;
          return StepResult::PoolDry();
        // Goes on to the next turn of the for loop; after three changed files in a row the failure
        // at the end is returned.
        case UidTakeStatus::Changed: continue;  // replaced while taken: the next one
        case UidTakeStatus::NoPoolFolder:
          return StepResult::Fail("pool folder " + options.poolFolder + "/Encrypts missing (目录不存在)");
        case UidTakeStatus::PoolUnreadable:
          return StepResult::Fail("pool folder " + options.poolFolder + "/Encrypts cannot be read");
        case UidTakeStatus::MoveFailed:
          return StepResult::Fail(taken.file.name + " cannot be moved to UsedEncrypts; left in the pool, nothing sent");
        case UidTakeStatus::NotRecorded:
          return StepResult::Fail("the ledger cannot record a UID (" + take.ledgerError + "); " + taken.file.name +
                                      " stays in the pool, nothing sent",
                                  true);
        case UidTakeStatus::NotConfirmed:
        case UidTakeStatus::TargetChanged: break;  // steps it does not set
      }
      break;
    }
    return StepResult::Fail("the pool's files keep changing; nothing sent");
  }

  StepResult Command(const ops::Device& device, ops::Operation op) {
    ops::Params params;
    params.encode = options.encode;
    params.osd = options.osd;
    const std::int64_t since = NowSecond();
    return FromOutcome(device.mac, ops::Run(op, params, device, Control()), since);
  }

  // A label's record keeps the UID itself in uidFile and the print queue in packageName, empty
  // when only files are made. RecordOf fills the same fields, so both must change together; Print
  // looks labels up by that UID.
  ledger::Intent LabelIntent(const ops::Device& device, const std::string& uid, const std::string& queue) {
    ledger::Intent intent = ops::IntentFor(ledger::Operation::Label, device);
    intent.uidFile = uid;
    intent.packageName = queue;
    return intent;
  }

  StepResult Label(const ops::Device& device, const DeviceRecord& record, std::int64_t uidGivenAt,
                   const std::string& uidBefore) {
    std::string uid = Utf8(record.P2pUid());
    if (uidGivenAt > 0) {
      // The UID it reports once it has taken the new one: a label of the one it had
      // before would be the wrong device's.
      const auto deadline = Clock::now() + PresenceWait();
      bool answered = false;
      // Goes on while the device still reports the old UID, since its first reply after the
      // command may not show the new one yet.
      while (!cancel && Clock::now() < deadline) {
        const std::optional<DeviceRecord> fresh = discovery.FindDevice(device.mac);
        if (fresh && fresh->lastSeen > uidGivenAt) {
          answered = true;
          uid = Utf8(fresh->P2pUid());
          if (uid != uidBefore) break;
        }
        Sleep(kPoll);
      }
      if (cancel) return StepResult::Cancelled();
      // No reply in that time is a device gone, which costs no try; replies with the old UID are a
      // failure, which does.
      if (!answered) return StepResult::Gone("no answer since its UID was given");
      if (uid == uidBefore)
        return StepResult::Fail("still reports the UID it had before (" + (uid.empty() ? "none" : uid) + ")");
    }
    if (uid.empty()) return StepResult::Fail("the device reports no P2P UID");
    // Blocks until Run's thread has made the files in Serve; no answer means that the station is
    // stopping.
    const std::optional<LabelFiles> made = labels.Make(device.mac, uid);
    if (!made) return StepResult::Cancelled();
    const LabelFiles& files = *made;
    // A UID that is too long stays so, which makes that failure final; a file that could not be
    // written gets another try.
    if (!files.ok()) return StepResult::Fail(files.error, uid.size() > kMaxLabelUidBytes);
    Update(device.mac, [&](Entry& e) {
      e.view.label = files.png;
      e.view.uid = uid;
    });
    const std::string queue = options.choice.print ? options.printQueue : "";
    // Without a queue the files are the whole job, so intent and outcome are recorded one right
    // after the other.
    if (queue.empty()) {
      const ledger::Written intent = ledger()->RecordIntent(LabelIntent(device, uid, ""));
      if (!intent.ok()) return StepResult::Fail("the ledger cannot record the label: " + intent.error.message);
      const ledger::Written done = ledger()->RecordOutcome(intent.id, {ledger::Result::Ok, "", ""});
      if (!done.ok()) return StepResult::Fail("the ledger cannot record the label: " + done.error.message);
      return StepResult::Ok();
    }
    return Print(device, uid, files.png);
  }

  // One label per UID, ever: the ledger says whether it was printed, and for a print
  // whose end nobody saw, the queue does.
  StepResult Print(const ops::Device& device, const std::string& uid, const std::string& png) {
    // Held from the look into the ledger to the recorded outcome: two devices that report the same
    // UID could otherwise both find it unprinted.
    std::lock_guard<std::mutex> lock(printMutex);
    const ledger::Answer<ledger::Entry> labels = ledger()->UidFileHistory(uid);
    if (labels.error) return StepResult::Fail("the ledger cannot be read: " + labels.error.message);
    if (const auto other = PrintedElsewhere(labels.rows, device.mac))
      return StepResult::Fail("UID " + uid + " was printed for " + other->intent.mac + " already; not printed again",
                              true);
    // FindPrintJob knows a job by this title, also one from an earlier run, so its form must stay
    // the same between runs.
    const std::string title = "Sorbeck label " + uid + " " + device.mac;
    if (const auto unsettled = PrintUnsettled(labels.rows, device.mac)) {
      const JobLookup job = FindPrintJob(options.printQueue, title);
      // When the queue cannot be asked, nothing is printed, as the earlier job may have gone
      // through.
      if (!job.error.empty()) return StepResult::Fail(job.error);
      if (job.job > 0) {
        const ledger::Written done = ledger()->RecordOutcome(
            unsettled->id, {ledger::Result::Ok, "found on the queue as job " + std::to_string(job.job), ""});
        if (!done.ok()) return StepResult::Fail("the ledger cannot record the label: " + done.error.message);
        Update(device.mac, [&](Entry& e) { e.view.printJob = job.job; });
        return StepResult::Ok();
      }
      // Settles the open intent before a new one is recorded for the same label.
      ledger()->RecordOutcome(unsettled->id, {ledger::Result::Failed, "not on the queue: never printed", ""});
    }
    // Recorded before the printer is used, so that a print cut off midway leaves an open intent
    // for PrintUnsettled to find.
    const ledger::Written intent = ledger()->RecordIntent(LabelIntent(device, uid, options.printQueue));
    if (!intent.ok()) return StepResult::Fail("the ledger cannot record the label: " + intent.error.message);
    const PrintResult printed = PrintFile(options.printQueue, png, title);
    ledger::Outcome outcome;
    outcome.result = printed.ok() ? ledger::Result::Ok : ledger::Result::Failed;
    outcome.cause = printed.error;
    const ledger::Written done = ledger()->RecordOutcome(intent.id, outcome);
    if (!printed.ok()) return StepResult::Fail(printed.error);
    Update(device.mac, [&](Entry& e) { e.view.printJob = printed.job; });
    // Final, unlike a failed print: the label is already out, and another try could print it
    // twice.
    if (!done.ok()) return StepResult::Fail("printed, but the ledger cannot record it: " + done.error.message, true);
    return StepResult::Ok();
  }

  // --- the station --------------------------------------------------------------------

  Totals Run(const std::atomic<bool>& stop) {
    start = Clock::now();
    discovery.Start();
    while (!stop && !(options.stopAfter > 0 && Ended() >= options.stopAfter)) {
      Scan();
      Dispatch();
      Reap(false);
      Tick();
      labels.Serve(kPoll);
    }
    {
      // Set under pauseMutex: a worker that has just tested `cancel` in Sleep but does not wait
      // yet would otherwise miss the notify and sleep out its pause.
      std::lock_guard<std::mutex> lock(pauseMutex);
      cancel = true;
    }
    pause.notify_all();
    // Must come before Reap(true): a worker blocked in Make waits for this very thread, which no
    // longer calls Serve.
    labels.Stop();
    if (transfers) transfers->Stop();
    Reap(true);
    // Only after the workers are joined, since they ask discovery for their devices to the end.
    discovery.Stop();
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A queued device has no worker to mark it as stopped.
      for (auto& [mac, e] : devices)
        if (e.view.state == State::Queued) e.view.state = State::Stopped;
    }
    Tick();
    return CurrentTotals();
  }

  // The copies are made before sinkMutex is taken, so the entries stay free while the sink works.
  void Tick() {
    const std::vector<DeviceView> views = Snapshot();
    const Totals totals = CurrentTotals();
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (sink) sink->Tick(views, totals);
  }
};

Station::Station(Options options, Sink* sink) : impl_(std::make_unique<Impl>(std::move(options), sink)) {}

Station::~Station() = default;

Totals Station::Run(const std::atomic<bool>& stop) { return impl_->Run(stop); }

}  // namespace station
