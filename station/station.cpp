#include "station/station.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <set>

#include "devicelist/uid_pool.h"
#include "discovery/device_discovery.h"
#include "operations/job_engine.h"
#include "platform/codepage.h"
#include "operations/settle.h"
#include "platform/version.h"
#include "station/board.h"
#include "station/labels.h"
#include "station/memory.h"
#include "station/step_runs.h"
#include "station/transfers.h"

namespace station {

namespace {

using Clock = std::chrono::steady_clock;
using Entry = Board::Entry;
// The sink's table is drawn this often, and the stop flag looked at.
constexpr auto kTick = std::chrono::milliseconds(100);
// How often the station tells the factory view it runs.
constexpr auto kHeartbeat = std::chrono::seconds(15);

std::int64_t NowSecond() { return static_cast<std::int64_t>(std::time(nullptr)); }

// For texts that are shown or recorded; Verify compares versions in the device's own bytes.
std::string Utf8(const std::string& deviceText) { return ToUtf8(FromCodePage(deviceText)); }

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
  Impl(Options o, Sink* sink)
      : options(std::move(o)),
        recorder(options.ledger, kSorbeckVersion, kHeartbeat),
        board(sink, &recorder),
        discovery(options.discovery),
        transfers(options.choice.upgrade
                      ? std::make_unique<Transfers>(options.package, options.timeouts, options.ledger, &stopping)
                      : nullptr),
        labels(options.labelDir, [this] { Wake(nullptr); }),
        steps(options, discovery, transfers.get(), labels, [this](const std::string& text) { board.Notice(text); }),
        engine(std::max(1u, options.jobs)) {}

  Options options;
  ledger::StationRecorder recorder;  // the factory view's sightings and heartbeats
  Board board;
  std::atomic<bool> stopping{false};
  DeviceDiscovery discovery;
  std::unique_ptr<Transfers> transfers;
  LabelMaker labels;  // served by the thread that runs the station
  StepRunner steps;
  ops::Engine engine;  // one visit of a device a job; declared last, so it ends first

  std::mutex wakeMutex;  // guards the two below
  std::condition_variable woken;
  std::set<std::string> dirty;  // devices discovery heard of since the loop looked
  bool asked = false;           // a label waits, or a visit ended
  std::string ledgerProblem;    // as last told; the loop's thread only

  void Wake(const std::string* mac) {
    {
      std::lock_guard<std::mutex> lock(wakeMutex);
      if (mac) dirty.insert(*mac);
      else asked = true;
    }
    woken.notify_one();
  }

  // What discovery now holds of a device it told of: a new one is queued, one that went
  // away mid-transfer has its transfer cut, and one that answers again is taken up.
  void Scan(const std::string& mac, bool lookAtPool) {
    const std::optional<DeviceRecord> record = discovery.FindDevice(mac);
    if (!record) {
      // Unplugged: its transfer would only wait for replies.
      if (board.Lost(mac) && transfers) transfers->Cancel(mac);
      return;
    }
    if (board.Seen(mac, *record, lookAtPool) != Board::Taken::No) Post(mac);
  }

  void Post(const std::string& mac) {
    ops::Job visit;
    visit.key = mac;
    visit.run = [this, mac](ops::JobContext& job) {
      Serve(mac, job);
      board.Update(mac, [](Entry& e) { e.busy = false; });
      Wake(nullptr);
      return ops::Outcome{};
    };
    engine.Post(std::move(visit));
  }

  // Devices waiting for a UID look at the pool again once it has files, and those
  // waiting for the ledger's server once it answers.
  void LookAgain(Clock::time_point* next) {
    const auto now = Clock::now();
    if (now < *next) return;
    *next = now + options.poolRecheck;
    const std::vector<std::string> pool = board.WaitingFor(Board::Waits::Pool);
    if (!pool.empty() && PoolHasUidNames(options.poolFolder))
      for (const std::string& mac : pool) Scan(mac, true);
    if (options.ledger->CurrentState().mode == ledger::State::Mode::LocalOnly) return;
    for (const std::string& mac : board.WaitingFor(Board::Waits::Server)) Scan(mac, true);
  }

  void Serve(const std::string& mac, ops::JobContext& job);
  bool ReadHistory(const std::string& mac, ops::JobContext& job, DeviceMemory* memory);
  void Remember(const std::string& mac, const DeviceRecord& record, std::vector<ledger::Entry>* history);
  bool Exhausted(const std::string& mac, ops::Operation step);
  UidGiven Begin(const std::string& mac, ops::Operation step, const DeviceRecord& record);
  StepNews News(const std::string& mac);
  void Finished(const std::string& mac, const std::set<ops::Operation>& skip);
  ledger::Entry RecordOf(ops::Operation step, const ops::Device& device);
  bool Retry(const std::string& mac, std::optional<ops::Operation> step, const StepResult& result,
             ops::JobContext& job);

  Totals Run(const std::atomic<bool>& stop);
  void Tick();
  void Shutdown();
};

// The device's history, read when it is taken up and again after a failure; false when
// the device failed for it or the station stops.
bool Station::Impl::ReadHistory(const std::string& mac, ops::JobContext& job, DeviceMemory* memory) {
  for (;;) {
    *memory = ReadDeviceMemory(*options.ledger, mac, options.localDecisions);
    if (!memory->error) return true;
    // Charged to no step of the device's own: the station cannot read its memory.
    if (!Retry(mac, std::nullopt, StepResult::Fail("the ledger cannot be read: " + memory->error.message), job))
      return false;
  }
}

// What an earlier run left of the device: its open work settled from what it reports
// (once a run), and its failures on record, which count against the retries.
void Station::Impl::Remember(const std::string& mac, const DeviceRecord& record, std::vector<ledger::Entry>* history) {
  if (!board.Get(mac).settled) {
    const ops::ReadBack now{record.FirmwareVersion(), record.kind, Utf8(record.P2pUid()), options.package.get()};
    const ops::Settlement s =
        ops::SettleOpenWork(*options.ledger, history, options.ledger->Station(), board.StartMs(), now);
    std::string open;
    for (const std::string& o : s.open) open += (open.empty() ? "" : "; ") + o;
    if (!open.empty()) board.Notice(mac + ": an earlier run's work cannot be read back, it stays open: " + open);
    if (!s.ledgerError.empty()) board.Notice(mac + ": an earlier run's work cannot be settled: " + s.ledgerError);
  }
  board.Update(mac, [&](Entry& e) {
    e.settled = true;
    const std::int64_t from = options.retryFailed ? board.StartMs() : e.failuresFromMs;
    for (ops::Operation step :
         {ops::Operation::Upgrade, ops::Operation::SetUid, ops::Operation::SyncTime, ops::Operation::Encode,
          ops::Operation::Osd, ops::Operation::Label, ops::Operation::Print})
      e.earlier[step] = FailuresOnRecord(*history, step, from, board.StartMs());
  });
}

// A step that failed as often as it may in earlier runs is not tried again.
bool Station::Impl::Exhausted(const std::string& mac, ops::Operation step) {
  bool exhausted = false;
  board.Update(mac, [&](Entry& e) {
    const Failures& earlier = e.earlier[step];
    if (e.failures[step] > 0 || earlier.count <= options.retries) return;
    exhausted = true;
    e.view.step = step;
    e.view.state = State::Failed;
    e.view.cause = FailedTimes(earlier.count, earlier.cause);
    e.view.endedAt = board.Seconds();
  });
  return exhausted;
}

void Station::Impl::Serve(const std::string& mac, ops::JobContext& job) {
  std::set<ops::Operation> skip;
  // A step that went well adds its own record, so a server ledger is asked once a visit.
  DeviceMemory memory;
  std::vector<ledger::Entry>& history = memory.history;
  bool read = false;
  for (;;) {
    if (job.Cancelled()) return board.Stop(mac);
    const std::optional<DeviceRecord> record = discovery.FindDevice(mac);
    if (!record) return board.Gone(mac, "not on the LAN any more", NowSecond());
    if (const DeviceAddressProblem problem = record->AddressProblem(); problem != DeviceAddressProblem::None) {
      // A device elsewhere claiming this PC's address would have its steps sent here.
      const std::string why = "reports " + std::string(DeviceAddressProblemWords(problem)) + " (" +
                              Utf8(record->IpAddress()) + "): nothing is sent to it";
      Retry(mac, std::nullopt, StepResult::Fail(why, true), job);
      return;
    }
    if (!read) {
      if (!(read = ReadHistory(mac, job, &memory))) return;
      Remember(mac, *record, &history);
    }
    const Facts facts{record->FirmwareVersion(), record->kind, Utf8(record->P2pUid())};
    const std::optional<ops::Operation> step = NextStep(options.choice, facts, history, skip);
    if (!step) return Finished(mac, skip);
    if (memory.sharedUnknown && RestsOnSharedHistory(*step))
      return board.Wait(mac, *step, Board::Waits::Server, WaitsForServer(options.ledger->CurrentState().problem));
    if (Exhausted(mac, StepOf(*step))) return;
    UidGiven given = Begin(mac, *step, *record);
    const ops::Device device{mac, record->IpAddress(), Utf8(facts.firmware), facts.p2pUid};
    const StepResult result = steps.Run(*step, device, *record, history, &given, job, News(mac));
    board.Update(mac, [&](Entry& e) { e.given = given; });
    switch (result.kind) {
      case StepResult::Kind::Ok: history.insert(history.begin(), RecordOf(*step, device)); break;
      case StepResult::Kind::PoolDry:
        skip.insert({ops::Operation::SetUid, ops::Operation::Label, ops::Operation::Print});
        break;
      case StepResult::Kind::Waits: return board.Wait(mac, *step, Board::Waits::Server, result.cause);
      case StepResult::Kind::Gone: return board.Gone(mac, result.cause, NowSecond());
      case StepResult::Kind::Cancelled: return board.Stop(mac);
      case StepResult::Kind::Failed:
        if (!Retry(mac, StepOf(*step), result, job)) return;
        read = false;
        break;
    }
  }
}

// The device is shown at its step; what was given to it in this run comes back.
UidGiven Station::Impl::Begin(const std::string& mac, ops::Operation step, const DeviceRecord& record) {
  UidGiven given;
  board.Update(mac, [&](Entry& e) {
    e.view.step = step;
    e.view.state = State::Working;
    e.view.attempt = e.failures[step] + 1;
    e.view.sent = e.view.total = 0;
    e.view.cause.clear();
    e.view.ip = record.IpAddress();
    e.view.firmware = Utf8(record.FirmwareVersion());
    e.view.uid = Utf8(record.P2pUid());
    if (e.view.startedAt < 0) e.view.startedAt = board.Seconds();
    given = e.given;
  });
  return given;
}

StepNews Station::Impl::News(const std::string& mac) {
  StepNews news;
  news.transferred = [this, mac](double seconds) {
    board.Update(mac, [&](Entry& e) {
      e.view.transferSeconds = seconds;
      e.view.step = ops::Operation::Verify;
    });
  };
  news.labelled = [this, mac](const std::string& uid, const std::string& png) {
    board.Update(mac, [&](Entry& e) {
      e.view.label = png;
      e.view.uid = uid;
    });
  };
  news.printed = [this, mac](int printJob) { board.Update(mac, [&](Entry& e) { e.view.printJob = printJob; }); };
  return news;
}

// Done as far as it can be: done, or waiting for a UID from the pool.
void Station::Impl::Finished(const std::string& mac, const std::set<ops::Operation>& skip) {
  const bool waits = skip.count(ops::Operation::SetUid) > 0;
  board.Update(mac, [&](Entry& e) {
    const bool before = e.view.startedAt < 0;  // nothing was done to it in this run
    e.view.state = waits ? State::Waiting : State::Done;
    if (waits) e.view.step = ops::Operation::SetUid;
    e.view.doneBefore = !waits && before;
    e.view.cause = waits ? "no UID left in the pool" : before ? "done before" : "";
    e.view.endedAt = waits ? -1 : board.Seconds();
    e.waits = Board::Waits::Pool;
  });
  if (!waits && !board.Get(mac).view.doneBefore) board.Completed(mac);
}

// The record a step that went well has just written, as the device's history holds it.
ledger::Entry Station::Impl::RecordOf(ops::Operation step, const ops::Device& device) {
  ledger::Entry e;
  e.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  e.intent.mac = device.mac;
  e.intent.operation = step == ops::Operation::Upgrade ? ops::Operation::Verify : step;
  e.intent.packageSha256 = options.choice.packageSha256;
  e.intent.uid = board.Get(device.mac).view.uid;
  e.outcome.result = ledger::Result::Ok;
  return e;
}

// Charges a failure to `step`; false (the device failed) once it was tried too often.
bool Station::Impl::Retry(const std::string& mac, std::optional<ops::Operation> step, const StepResult& result,
                          ops::JobContext& job) {
  bool again = false;
  board.Update(mac, [&](Entry& e) {
    const unsigned failures = ++e.failures[step] + (step ? e.earlier[*step].count : 0);
    again = !result.final && failures <= options.retries;
    e.view.cause = again ? "trying again: " + result.cause : FailedTimes(failures, result.cause);
    e.view.state = again ? State::Working : State::Failed;
    e.view.endedAt = again ? -1 : board.Seconds();
  });
  if (!again) return false;
  if (job.Pause(options.retryPause)) return true;
  board.Stop(mac);
  return false;
}

Totals Station::Impl::Run(const std::atomic<bool>& stop) {
  board.Start();
  const Recalled recalled = Recall(*options.ledger, options, board.StartMs());
  if (!recalled.error.empty()) board.Notice("the ledger cannot be read for the earlier runs: " + recalled.error);
  board.Recall(recalled.devices, recalled.done);
  discovery.SetReplyHook([this](const std::string& mac) { Wake(&mac); });
  discovery.Start();
  Clock::time_point nextTick = Clock::now(), nextPoolLook = Clock::now() + options.poolRecheck;
  while (!stop && !(options.stopAfter > 0 && board.Ended() >= options.stopAfter)) {
    std::set<std::string> heard;
    {
      std::unique_lock<std::mutex> lock(wakeMutex);
      woken.wait_until(lock, nextTick, [this] { return asked || !dirty.empty(); });
      heard.swap(dirty);
      asked = false;
    }
    labels.Serve();
    for (const std::string& mac : heard) Scan(mac, false);
    LookAgain(&nextPoolLook);
    if (Clock::now() >= nextTick) {
      Tick();
      nextTick = Clock::now() + kTick;
    }
  }
  Shutdown();
  Tick();
  board.Finish();
  return board.CurrentTotals();
}

void Station::Impl::Tick() {
  // The ledger's state, told the moment it changes and shown with the totals.
  std::string problem = LedgerProblem(options.ledger->CurrentState(), options.localDecisions);
  if (problem != ledgerProblem) {
    board.Notice(problem.empty() ? "the ledger records again; the devices that waited for it go on" : problem);
    board.LedgerProblem(problem);
    ledgerProblem = std::move(problem);
  }
  board.Tick([this](const std::string& mac, DeviceView& view) {
    if (!transfers || view.state != State::Working || view.step != ops::Operation::Upgrade) return;
    if (const std::optional<UploadProgress> p = transfers->Progress(mac)) {
      view.sent = p->bytesSent;
      view.total = p->packageLength;
    }
  });
}

// Every step in flight ends and goes on record; visits not begun end stopped.
void Station::Impl::Shutdown() {
  stopping = true;
  engine.CancelAll();
  discovery.WakeWaiters();
  labels.Stop();
  if (transfers) transfers->Stop();
  engine.Stop();
  discovery.SetReplyHook({});
  discovery.Stop();
  board.StopQueued();
}

Station::Station(Options options, Sink* sink) : impl_(std::make_unique<Impl>(std::move(options), sink)) {}

Station::~Station() = default;

Totals Station::Run(const std::atomic<bool>& stop) { return impl_->Run(stop); }

}  // namespace station
