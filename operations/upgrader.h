#pragma once
// Upgrades, once for every face: one package sent to many devices, each over a transfer
// worker of its own, each transfer on record (its intent before its first byte, its
// outcome once it ended), and a typed outcome per device. The package's digest, the
// ledger's writes and the pacing happen in the upgrader's own job, which sleeps until a
// call comes or a transfer ends: every call returns at once, so a window never freezes
// behind its transfers. The workers and that job are lent by job engines it owns.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "operations/device_operations.h"
#include "operations/job_engine.h"
#include "operations/upgrade_records.h"
#include "upgrade/upload_registry.h"
#include "upgrade/upload_thread.h"

namespace ops {

struct UpgradeTarget {
  // One transfer at a time per key: a new one for a key whose transfer is under way
  // replaces it (begins again from 0; the replaced one ends cancelled). The window keys
  // by MAC, sorbeckctl by the target's place.
  std::string key;
  Device device;  // ip: where the package goes; mac and firmware: for the ledger
};

enum class UpgradeEnd {
  Transferred,  // it began: `progress` tells how it ended
  NotBegun,     // cancelled or stopped before it began: nothing sent
  NotRecorded,  // its intent could not be put on record: nothing sent
  CannotStart,  // no address, or no transfer thread could be created: nothing sent
};

struct UpgradeOutcome {
  UpgradeTarget target;
  UpgradeEnd end = UpgradeEnd::NotBegun;
  // Transferred: Completed, Failed, Cancelled (also when replaced), or EndUnanswered
  // (stopped after the end request, before the device answered: it may be flashing).
  UploadProgress progress;
  std::string intentId;     // its ledger record; empty without a ledger
  std::string ledgerError;  // why its intent (NotRecorded) or its outcome was not written

  bool Completed() const { return end == UpgradeEnd::Transferred && progress.state == UploadState::Completed; }
};

struct UpgradeSettings {
  UploadTimeouts timeouts;
  std::uint16_t port = upgrade::kUpgradePort;
  unsigned jobs = 0;  // transfers under way at once; 0: no limit
  // The pause after a new transfer thread, before the next transfer begins, so a large
  // batch does not create all its threads at once (the window: timeouts.afterCreate).
  std::chrono::milliseconds startPacing{0};
  // Once set, everything ends as Stop() ends it, and nothing more begins.
  const std::atomic<bool>* cancel = nullptr;
  // A thread whose transfer ended is given back (and its Progress forgotten), so a
  // station that serves device after device keeps no thread for each. Otherwise the
  // thread waits for the device's next transfer, which then begins without a pause.
  bool retireThreads = false;
  // On a transfer's thread when its package could not be read (that transfer has
  // failed, its abort is out); must not block.
  UploadThread::ReadErrorHandler readError;
};

struct UpgradeBatch {
  std::vector<UpgradeTarget> targets;  // begun in this order
  std::string package;                 // the package's path
  ledger::Ledger* ledger = nullptr;    // none: nothing on record; it must outlive the batch
  // The package as the ledger keeps it, when the caller read it already (a station,
  // once for all its devices); otherwise it is read before the batch's first transfer.
  std::optional<PackageRecord> described;
  // Once per target, after its outcome went on record, from the upgrader's thread (or
  // the caller of Cancel, DropWaiting or Stop); must not block nor call Stop.
  std::function<void(std::size_t index, const UpgradeOutcome&)> ended;
};

// The batch figures, for a progress line.
struct UpgradeTally {
  std::size_t ended = 0;                        // targets told
  std::size_t failed = 0;                       // of those, not completed
  std::uint64_t bytesSent = 0, bytesTotal = 0;  // over the transfers the upgrader holds
};

class Upgrader {
 public:
  explicit Upgrader(UpgradeSettings settings = {});
  ~Upgrader();  // Stop()
  Upgrader(const Upgrader&) = delete;
  Upgrader& operator=(const Upgrader&) = delete;

  // Queues the batch behind the targets still waiting and returns at once.
  void Start(UpgradeBatch batch);
  // Every target still waiting, of every batch, ends NotBegun.
  void DropWaiting();
  // The transfers of these keys are aborted at their next turn (one whose end request
  // is out is finished, and what the device answers stands); those still waiting end
  // NotBegun.
  void Cancel(const std::vector<std::string>& keys);
  // The last transfer of `key`, under way or ended; none before its first.
  std::optional<UploadProgress> Progress(const std::string& key) const;
  // Targets waiting, and transfers not yet ended.
  std::size_t Unfinished() const;
  // The driver looks at the settings' cancel flag again: for whoever set it.
  void Wake();
  UpgradeTally Tally() const;
  // Ends everything: each running transfer gets its abort request (its reply awaited
  // timeouts.shutdownAbort at most), one whose end request is out ends EndUnanswered,
  // the waiting targets end NotBegun; all is on record and told when this returns.
  // The upgrader can be started again afterwards.
  void Stop();

 private:
  struct Batch;
  struct Waiting {
    std::shared_ptr<Batch> batch;
    std::size_t index;
  };
  struct Running {
    std::shared_ptr<Batch> batch;
    std::size_t index;
    std::string intentId;
    std::uint64_t before;  // the thread's transfer count before this one
  };
  struct Ended {
    std::shared_ptr<Batch> batch;
    std::size_t index;
    UpgradeOutcome outcome;
  };

  void Loop();
  bool StopWanted() const;  // under the lock
  bool SlotFree() const;    // under the lock
  bool TransferEnded(const Running& r) const;
  void BeginNext(std::unique_lock<std::mutex>& lock);
  void CollectEnded(std::unique_lock<std::mutex>& lock);
  void Finish();
  std::vector<Ended> TakeWaiting(const std::function<bool(const std::string& key)>& which);
  Ended Transferred(const Running& r, const UploadProgress& p) const;
  // Outside the lock: outcomes on record where due, then told.
  void Tell(std::vector<Ended> ended);

  const UpgradeSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::unique_ptr<UploadRegistry> registry_;
  std::deque<Waiting> waiting_;
  std::map<std::string, Running> running_;  // begun, not yet seen to end, by key
  std::vector<Ended> dropped_;              // taken from waiting_, to be told
  std::optional<std::string> starting_;     // the key whose intent is being written
  bool startingCancelled_ = false;
  bool stopRequested_ = false;
  bool registryStopped_ = false;  // its threads ended in a Stop; replaced at the next begin
  bool driverRunning_ = false;
  bool ended_ = false;                 // a transfer told its end since the driver last looked
  std::atomic<bool> stopping_{false};  // read by a digest under way
  std::chrono::steady_clock::time_point nextBegin_{};
  std::atomic<std::size_t> told_{0}, failed_{0};
  std::mutex controlMutex_;  // taken before mutex_: the driver is posted and awaited one caller at a time
  // Declared last: destroyed first, once Stop has ended what they run.
  Engine workers_{0};  // one per transfer worker, as many as there are
  Engine driver_{1};
  JobId driverJob_ = 0;
};

// Runs one batch to its end on an upgrader of its own; `tick` is called on the calling
// thread about every 100 ms until then. The outcomes in the order of the targets.
std::vector<UpgradeOutcome> RunUpgrades(const UpgradeSettings& settings, UpgradeBatch batch,
                                        const std::function<void(const UpgradeTally&)>& tick = {});

}  // namespace ops
