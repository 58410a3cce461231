#include "operations/upgrader.h"

#include "operations/package.h"

#include <algorithm>
#include <system_error>

namespace ops {

namespace {

using Clock = std::chrono::steady_clock;

UpgradeOutcome OutcomeOf(const UpgradeTarget& target, UpgradeEnd end) {
  UpgradeOutcome out;
  out.target = target;
  out.end = end;
  return out;
}

}  // namespace

// Shared by the waiting, running and ended entries of its targets, so the order, its ledger
// pointer and its callback live until the last of them is told. `waiting` is atomic because the
// digest's give-up check reads it without the lock.
struct Upgrader::Batch {
  explicit Batch(UpgradeBatch b) : order(std::move(b)) {}
  UpgradeBatch order;
  std::atomic<std::size_t> waiting{0};  // its targets still in waiting_
};

Upgrader::Upgrader(UpgradeSettings settings)
    : settings_(std::move(settings)),
      registry_(std::make_unique<UploadRegistry>(workers_, settings_.timeouts, settings_.port)) {}

Upgrader::~Upgrader() {
  Stop();
  registry_.reset();  // its workers end before the engine that lends them
}

bool Upgrader::StopWanted() const { return stopRequested_ || (settings_.cancel && settings_.cancel->load()); }

// An ended transfer holds its slot until CollectEnded takes it out of running_: with jobs 2 and
// two entries, nothing begins before that, not even the replacement of a running key.
bool Upgrader::SlotFree() const { return settings_.jobs == 0 || running_.size() < settings_.jobs; }

// Upgrade on a reused thread can return while Progress still shows the previous transfer: with
// before = 2, a Completed at count 2 is the old one, and only a count of 3 or more with an end
// state ends this one. A key without a thread counts as ended, so its entry cannot stay in
// running_ for good.
bool Upgrader::TransferEnded(const Running& r) const {
  UploadThread* thread = nullptr;
  if (registry_->Find(r.batch->order.targets[r.index].key, false, &thread) != 0) return true;
  const UploadProgress p = thread->Progress();
  // A replaced transfer counts on until the thread has begun its successor.
  return p.transfers > r.before && p.state != UploadState::Running && p.state != UploadState::None;
}

Upgrader::Ended Upgrader::Transferred(const Running& r, const UploadProgress& p) const {
  Ended e{r.batch, r.index, OutcomeOf(r.batch->order.targets[r.index], UpgradeEnd::Transferred)};
  e.outcome.progress = p;
  e.outcome.intentId = r.intentId;
  return e;
}

// Called under the lock. Keeps the queue's order and marks what it takes NotBegun, which Start
// changes to CannotStart; lowering `waiting` to 0 also ends a digest being read for a batch with
// no targets left in the queue.
std::vector<Upgrader::Ended> Upgrader::TakeWaiting(const std::function<bool(const std::string&)>& which) {
  std::vector<Ended> taken;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const UpgradeTarget& target = it->batch->order.targets[it->index];
    if (!which(target.key)) {
      ++it;
      continue;
    }
    --it->batch->waiting;
    taken.push_back({it->batch, it->index, OutcomeOf(target, UpgradeEnd::NotBegun)});
    it = waiting_.erase(it);
  }
  return taken;
}

void Upgrader::Start(UpgradeBatch batch) {
  if (batch.targets.empty()) return;
  auto shared = std::make_shared<Batch>(std::move(batch));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < shared->order.targets.size(); ++i) waiting_.push_back({shared, i});
    shared->waiting = shared->order.targets.size();
    if (driverRunning_) {
      wake_.notify_all();
      return;
    }
  }
  // Only here is the driver made (or made again after a Stop), one caller at a time.
  std::lock_guard<std::mutex> control(controlMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (driverRunning_ || (waiting_.empty() && dropped_.empty())) return;
    driverRunning_ = true;
  }
  driver_.Wait(driverJob_);  // one that ended after a Stop or the cancel flag
  Job driver;
  driver.key = "upgrader";
  driver.operation = Operation::Upgrade;
  driver.run = [this](JobContext&) {
    Loop();
    return Outcome{};
  };
  driverJob_ = driver_.Post(std::move(driver));
  if (driverJob_ == 0) {  // no thread for it
    std::vector<Ended> lost;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      driverRunning_ = false;
      lost = TakeWaiting([](const std::string&) { return true; });
      for (Ended& e : lost) e.outcome.end = UpgradeEnd::CannotStart;
    }
    Tell(std::move(lost));
  }
}

void Upgrader::DropWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Ended> taken = TakeWaiting([](const std::string&) { return true; });
  for (Ended& e : taken) dropped_.push_back(std::move(e));
  wake_.notify_all();
}

void Upgrader::Cancel(const std::vector<std::string>& keys) {
  auto named = [&keys](const std::string& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Ended> taken = TakeWaiting(named);
  for (Ended& e : taken) dropped_.push_back(std::move(e));
  // While its intent is written this target is in neither waiting_ nor running_, so a flag carries
  // the cancel to BeginNext.
  if (starting_ && named(*starting_)) startingCancelled_ = true;
  for (const std::string& key : keys) {
    UploadThread* thread = nullptr;
    if (registry_->Find(key, false, &thread) == 0) thread->Cancel();
  }
  wake_.notify_all();
}

void Upgrader::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_.notify_all();
}

std::optional<UploadProgress> Upgrader::Progress(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  UploadThread* thread = nullptr;
  if (registry_->Find(key, false, &thread) != 0) return std::nullopt;
  return thread->Progress();
}

// With 3 waiting, 1 having its intent written and 2 in running_ of which 1 has ended, this gives
// 5; ended transfers not yet collected do not count.
std::size_t Upgrader::Unfinished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = waiting_.size() + (starting_ ? 1 : 0);
  for (const auto& entry : running_) n += TransferEnded(entry.second) ? 0 : 1;
  return n;
}

UpgradeTally Upgrader::Tally() const {
  UpgradeTally t;
  t.ended = told_;
  t.failed = failed_;
  std::lock_guard<std::mutex> lock(mutex_);
  registry_->ForEach([&t](const std::string&, const UploadThread& thread) {
    t.bytesSent += thread.BytesSent();
    t.bytesTotal += thread.PackageLength();
  });
  return t;
}

void Upgrader::Stop() {
  std::lock_guard<std::mutex> control(controlMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  stopping_ = true;
  wake_.notify_all();
  driver_.Wait(driverJob_);
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = false;
  stopping_ = false;
}

void Upgrader::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!StopWanted()) {
    CollectEnded(lock);
    if (StopWanted()) break;
    const auto now = Clock::now();
    const bool canBegin = !waiting_.empty() && SlotFree();
    if (canBegin && now >= nextBegin_) {
      BeginNext(lock);
      continue;
    }
    // Until a call comes, a transfer ends, or the pacing lets the next begin. A cancel
    // flag is looked at every turn; its owner wakes the driver with Cancel or Stop.
    if (canBegin) wake_.wait_until(lock, nextBegin_, [this] { return ended_ || StopWanted(); });
    else
      wake_.wait(lock,
                 [this] { return ended_ || StopWanted() || !dropped_.empty() || (!waiting_.empty() && SlotFree()); });
    ended_ = false;
  }
  // A Start that came meanwhile is ended too, so nothing is left untold.
  while (!waiting_.empty() || !dropped_.empty() || !running_.empty()) {
    lock.unlock();
    Finish();
    lock.lock();
  }
  driverRunning_ = false;
}

void Upgrader::CollectEnded(std::unique_lock<std::mutex>& lock) {
  std::vector<Ended> ended = std::move(dropped_);
  dropped_.clear();
  std::vector<std::unique_ptr<UploadThread>> retired;
  for (auto it = running_.begin(); it != running_.end();) {
    if (!TransferEnded(it->second)) {
      ++it;
      continue;
    }
    UploadThread* thread = nullptr;
    registry_->Find(it->first, false, &thread);
    ended.push_back(Transferred(it->second, thread ? thread->Progress() : UploadProgress{}));
    // The progress was copied above, as it goes with the thread; destroying the thread waits until
    // the lock is off.
    if (settings_.retireThreads) retired.push_back(registry_->Take(it->first));
    it = running_.erase(it);
  }
  if (ended.empty()) return;
  lock.unlock();
  retired.clear();  // idle workers: they end at once, sending nothing
  Tell(std::move(ended));
  lock.lock();
}

void Upgrader::BeginNext(std::unique_lock<std::mutex>& lock) {
  const std::shared_ptr<Batch> batch = waiting_.front().batch;
  if (batch->order.ledger && !batch->order.described) {
    // Read once for the batch, off every caller's thread; a stop, or a batch whose
    // targets were all dropped, ends the read.
    const std::string path = batch->order.package;
    lock.unlock();
    const std::shared_ptr<const Package> package = ReadPackage(path, [this, batch] {
      return stopping_ || (settings_.cancel && settings_.cancel->load()) || batch->waiting == 0;
    });
    lock.lock();
    batch->order.described = package->Record();
    return;  // looked at again: the waiting targets may have changed meanwhile
  }
  const std::size_t index = waiting_.front().index;
  waiting_.pop_front();
  --batch->waiting;
  const UpgradeTarget& target = batch->order.targets[index];
  std::vector<Ended> ended;
  if (target.device.ip.empty() || batch->order.package.empty()) {
    ended.push_back({batch, index, OutcomeOf(target, UpgradeEnd::CannotStart)});
    lock.unlock();
    Tell(std::move(ended));
    lock.lock();
    return;
  }
  if (registryStopped_) {
    // The threads of the last Stop have ended for good; their progress was shown till now.
    registry_ = std::make_unique<UploadRegistry>(workers_, settings_.timeouts, settings_.port);
    registryStopped_ = false;
  }
  UploadThread* thread = nullptr;
  registry_->Find(target.key, true, &thread);
  const bool created = !thread->HasWorker();
  starting_ = target.key;
  startingCancelled_ = false;
  lock.unlock();
  UpgradeOutcome out = OutcomeOf(target, UpgradeEnd::NotRecorded);
  if (batch->order.ledger)
    out.intentId = RecordUpgradeIntent(*batch->order.ledger, target.device, *batch->order.described, &out.ledgerError);
  lock.lock();
  starting_.reset();
  // A transfer under way for the key goes on only when its successor begins.
  if (batch->order.ledger && out.intentId.empty()) {
    ended.push_back({batch, index, std::move(out)});
  } else if (startingCancelled_ || StopWanted()) {
    out.end = UpgradeEnd::NotBegun;
    ended.push_back({batch, index, std::move(out)});
  } else {
    if (const auto it = running_.find(target.key); it != running_.end()) {
      UploadProgress last = thread->Progress();
      // Still under way: it is replaced, and ends cancelled.
      if (!TransferEnded(it->second)) last.state = UploadState::Cancelled;
      ended.push_back(Transferred(it->second, last));
      running_.erase(it);
    }
    const std::uint64_t before = thread->Progress().transfers;
    if (created && settings_.readError) thread->SetReadErrorHandler(settings_.readError);
    if (created)
      thread->SetEndHandler([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        wake_.notify_all();
      });
    if (thread->Upgrade(target.device.ip, batch->order.package) == 0) {
      running_[target.key] = {batch, index, out.intentId, before};
      if (created) nextBegin_ = Clock::now() + settings_.startPacing;
    } else {
      out.end = UpgradeEnd::CannotStart;
      ended.push_back({batch, index, std::move(out)});
    }
  }
  std::unique_ptr<UploadThread> unused;
  // A thread made for a transfer that never began has no worker; a station does not keep it.
  if (created && settings_.retireThreads && !thread->HasWorker()) unused = registry_->Take(target.key);
  lock.unlock();
  unused.reset();
  Tell(std::move(ended));
  lock.lock();
}

void Upgrader::Finish() {
  // Nothing but this thread changes the registry, so the stop runs unlocked and the
  // owner can go on reading progress meanwhile.
  registry_->StopAll();
  std::vector<Ended> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended = std::move(dropped_);
    dropped_.clear();
    for (const auto& [key, running] : running_) {
      UploadThread* thread = nullptr;
      registry_->Find(key, false, &thread);
      ended.push_back(Transferred(running, thread ? thread->Progress() : UploadProgress{}));
    }
    running_.clear();
    for (Ended& e : TakeWaiting([](const std::string&) { return true; })) ended.push_back(std::move(e));
    registryStopped_ = true;
  }
  Tell(std::move(ended));
}

void Upgrader::Tell(std::vector<Ended> ended) {
  for (Ended& e : ended) {
    const UpgradeBatch& order = e.batch->order;
    UpgradeOutcome& o = e.outcome;
    if (order.ledger && !o.intentId.empty()) {
      std::string error;
      bool written = true;
      UploadProgress p = o.progress;
      switch (o.end) {
        case UpgradeEnd::Transferred: written = RecordUpgradeOutcome(*order.ledger, o.intentId, p, &error); break;
        case UpgradeEnd::NotBegun:
          p.state = UploadState::Cancelled;
          written = RecordUpgradeOutcome(*order.ledger, o.intentId, p, &error);
          break;
        case UpgradeEnd::CannotStart: {
          ledger::Outcome failed;
          failed.result = ledger::Result::Failed;
          failed.cause = "cannot start a transfer thread";
          const ledger::Written w = order.ledger->RecordOutcome(o.intentId, failed);
          written = w.ok();
          error = w.error.message;
          break;
        }
        case UpgradeEnd::NotRecorded: break;
      }
      if (!written) o.ledgerError = error;
    }
    if (!o.Completed()) ++failed_;
    ++told_;
    if (order.ended) order.ended(e.index, o);
  }
}

std::vector<UpgradeOutcome> RunUpgrades(const UpgradeSettings& settings, UpgradeBatch batch,
                                        const std::function<void(const UpgradeTally&)>& tick) {
  std::vector<UpgradeOutcome> outcomes(batch.targets.size());
  if (outcomes.empty()) return outcomes;
  std::mutex mutex;
  std::condition_variable done;
  std::size_t left = outcomes.size();
  auto told = std::move(batch.ended);
  batch.ended = [&](std::size_t index, const UpgradeOutcome& outcome) {
    if (told) told(index, outcome);
    std::lock_guard<std::mutex> lock(mutex);
    outcomes[index] = outcome;
    --left;
    done.notify_all();
  };
  Upgrader upgrader(settings);
  upgrader.Start(std::move(batch));
  std::unique_lock<std::mutex> lock(mutex);
  // The caller's progress line is drawn ten times a second; a cancel flag set from a
  // signal handler reaches the driver from here.
  while (!done.wait_for(lock, std::chrono::milliseconds(100), [&] { return left == 0; })) {
    lock.unlock();
    if (settings.cancel && settings.cancel->load()) upgrader.Wake();
    if (tick) tick(upgrader.Tally());
    lock.lock();
  }
  lock.unlock();
  if (tick) tick(upgrader.Tally());
  return outcomes;
}

}  // namespace ops
