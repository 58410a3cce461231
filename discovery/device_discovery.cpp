#include "discovery/device_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "discovery/probe_links.h"
#include "discovery/socket_buffer.h"
#include "platform/unique_fd.h"

namespace {

// Datagrams handled between two looks at the inbox, so readers get room back soon.
constexpr std::size_t kHandleBatch = 256;
// The table is aged at least this often (and at least once a cycle).
constexpr std::chrono::milliseconds kAgeInterval{1000};
// Unicast probes go out in slices this far apart; between two the answers are read.
constexpr std::chrono::milliseconds kUnicastSlice{1};
// How soon a finished sweep notices new targets.
constexpr std::chrono::milliseconds kUnicastIdleLook{100};

using Clock = std::chrono::steady_clock;

}  // namespace

struct DeviceDiscovery::Impl {
  struct Waiter {
    const Accept* accept;
    std::optional<DeviceRecord> found;
  };

  DiscoveryConfig config;
  std::atomic<int> stopFlag{1};
  std::atomic<DeviceUpdateSink*> owner{nullptr};
  std::atomic<std::uint64_t> probesSent{0};
  std::atomic<std::uint64_t> sweepsDone{0};

  DeviceTable table;
  DatagramInbox inbox;

  std::mutex wakeMutex;  // guards listenFd and the pauses
  std::condition_variable wake;
  int listenFd = -1;  // the listener's socket while it reads, for Stop to shut down
  // Readable from Stop until the next Start; wakes every poll.
  const unique_fd wakeFd{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};

  std::mutex unicastMutex;  // guards the two below
  std::vector<AddressSpan> unicastTargets;
  std::uint64_t unicastGeneration = 0;

  mutable std::mutex waitMutex;  // guards the two below and the hook
  mutable std::condition_variable waited;
  mutable std::vector<Waiter*> waiters;
  std::function<void(const std::string&)> replyHook;

  std::mutex lifeMutex;  // Start and Stop
  std::thread probeThread;
  std::thread listenThread;
  std::thread updateThread;

  explicit Impl(DiscoveryConfig c)
      : config(std::move(c)),
        table(
            config,
            [this](DeviceUpdate what, const std::string& key) {
              if (DeviceUpdateSink* sink = owner.load()) sink->OnDeviceUpdate(what, key);
              if (what == DeviceUpdate::Removed) Hook(key);
            },
            [this] { return Stopped(); }, [this](const std::string& key, const DeviceRecord& r) { Seen(key, r); }),
        unicastTargets(config.unicastTargets) {}

  bool Stopped() const { return stopFlag.load() != 0; }

  void Hook(const std::string& key) {
    std::lock_guard<std::mutex> lock(waitMutex);
    if (replyHook) replyHook(key);
  }

  void Seen(const std::string& key, const DeviceRecord& record) {
    std::lock_guard<std::mutex> lock(waitMutex);
    if (replyHook) replyHook(key);
    bool any = false;
    for (Waiter* w : waiters)
      if (!w->found && (*w->accept)(key, record)) {
        w->found = record;
        any = true;
      }
    if (any) waited.notify_all();
  }

  // Returns early when Stop is called.
  void Pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(wakeMutex);
    wake.wait_for(lock, d, [this] { return Stopped(); });
  }

  // Reads every socket of `fds` into the inbox as datagrams arrive, until `deadline`
  // (none: until Stop). While the inbox is full the sockets are left alone. `send`,
  // when given, runs whenever the time it last returned has come.
  void ReadUntil(DatagramInbox::Reader& reader, const std::vector<int>& fds, const Clock::time_point* deadline,
                 const std::function<Clock::time_point()>& send = nullptr) {
    std::vector<pollfd> polled;
    Clock::time_point sendAt = Clock::time_point::min();
    while (!Stopped()) {
      auto now = Clock::now();
      if (deadline && now >= *deadline) return;
      if (send && now >= sendAt) {
        sendAt = send();
        now = Clock::now();
      }
      if (inbox.Full()) {
        inbox.WaitForRoom(deadline);
        continue;
      }
      int timeout = -1;
      Clock::time_point wake = Clock::time_point::max();
      if (deadline) wake = *deadline;
      if (send) wake = std::min(wake, sendAt);
      if (wake != Clock::time_point::max())
        timeout =
            static_cast<int>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
      polled.clear();
      for (int fd : fds) polled.push_back({fd, POLLIN, 0});
      polled.push_back({wakeFd.get(), POLLIN, 0});
      const int ready = poll(polled.data(), polled.size(), timeout);
      if (ready < 0) {
        if (errno != EINTR) Pause(std::chrono::milliseconds(10));
        continue;
      }
      for (std::size_t i = 0; i + 1 < polled.size(); ++i)
        if (polled[i].revents != 0) reader.Drain(polled[i].fd);
    }
  }

  void ProbeThread();
  void ListenThread();
  void UpdateThread();
};

void DeviceDiscovery::Impl::ProbeThread() {
  const std::unique_ptr<ProbeLinks> links = ProbeLinks::Open(config);
  if (!links) return;
  DatagramInbox::Reader reader(inbox);
  UnicastSweep sweep;
  std::uint64_t generation = ~std::uint64_t{0};
  // Probes the pace allows and not yet sent; at most two slices' worth are saved up,
  // so a stall never turns into a burst.
  double credit = 0;
  Clock::time_point credited = Clock::now();
  const double perMs = std::max(1u, config.unicastPerMs);
  // True when the targets changed: the sweep then starts again with them.
  auto takeTargets = [&] {
    std::lock_guard<std::mutex> lock(unicastMutex);
    if (generation == unicastGeneration) return false;
    generation = unicastGeneration;
    sweep.Reset(unicastTargets);
    if (!sweep.Done()) links->BeginSweep();
    return true;
  };
  auto sendUnicast = [&]() -> Clock::time_point {
    const auto now = Clock::now();
    if (takeTargets()) {
      credit = perMs;
      credited = now;
    }
    if (sweep.Done()) return now + kUnicastIdleLook;
    credit = std::min(2 * perMs, credit + perMs * std::chrono::duration<double, std::milli>(now - credited).count());
    credited = now;
    const auto budget = static_cast<std::size_t>(credit);
    if (budget > 0) {
      const std::size_t sent = links->SendUnicast(sweep, budget);
      probesSent.fetch_add(sent, std::memory_order_relaxed);
      credit = sent < budget && !sweep.Done() ? 0 : credit - static_cast<double>(budget);
      if (sweep.Done()) sweepsDone.fetch_add(1);
    }
    return now + (sweep.Done() ? kUnicastIdleLook : kUnicastSlice);
  };
  while (!Stopped()) {
    probesSent.fetch_add(links->SendProbes(), std::memory_order_relaxed);
    // Every cycle sweeps the unicast targets once, unless the last sweep is still on.
    takeTargets();
    if (sweep.Done()) {
      sweep.Restart();
      // The routes are read once a sweep, and only for a sweep with addresses.
      if (!sweep.Done()) links->BeginSweep();
      credit = perMs;
      credited = Clock::now();
    }
    // Answers are taken as they come, all through the pause; after failed sends the
    // pause still holds, so a refusing network never makes this spin.
    const Clock::time_point next = Clock::now() + config.cyclePeriod;
    ReadUntil(reader, links->Sockets(), &next, sendUnicast);
  }
}

void DeviceDiscovery::Impl::ListenThread() {
  const unique_fd fd(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!fd) return;
  const int on = 1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(config.listenPort);
  if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return;
  }
  EnlargeReceiveBuffer(fd.get(), config.receiveBuffer, config.forceReceiveBuffer);
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    if (Stopped()) return;
    listenFd = fd.get();
  }
  DatagramInbox::Reader reader(inbox);
  ReadUntil(reader, {fd.get()}, nullptr);
  std::lock_guard<std::mutex> lock(wakeMutex);
  listenFd = -1;  // before `fd` closes
}

// Turns the inbox into table changes and notifications, and ages the table. The only
// worker that changes the table or waits for the owner.
void DeviceDiscovery::Impl::UpdateThread() {
  const auto interval = std::min<std::chrono::milliseconds>(config.cyclePeriod, kAgeInterval);
  auto nextAge = Clock::now() + interval;
  std::vector<DatagramInbox::Datagram> work;
  while (!Stopped()) {
    inbox.Take(work, kHandleBatch, nextAge);
    for (const auto& d : work) {
      if (Stopped()) break;
      table.Apply(d.bytes.data(), d.bytes.size(), d.fromLoopback);
    }
    work.clear();
    if (!Stopped() && Clock::now() >= nextAge) {
      table.Age();
      nextAge = Clock::now() + interval;
    }
  }
}

DeviceDiscovery::DeviceDiscovery(DiscoveryConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

DeviceDiscovery::~DeviceDiscovery() {
  Stop();
  impl_->table.Clear();
}

void DeviceDiscovery::SetOwner(DeviceUpdateSink* owner) { impl_->owner.store(owner); }

int DeviceDiscovery::Start() {
  std::lock_guard<std::mutex> life(impl_->lifeMutex);
  if (!impl_->Stopped()) return 0;
  // Threads of an earlier run that was stopped from inside a notification.
  for (std::thread* t : {&impl_->probeThread, &impl_->listenThread, &impl_->updateThread})
    if (t->joinable()) t->join();
  std::uint64_t drained = 0;
  while (read(impl_->wakeFd.get(), &drained, sizeof drained) > 0) {
  }
  impl_->inbox.Open();
  impl_->stopFlag.store(0);
  impl_->updateThread = std::thread([this] { impl_->UpdateThread(); });
  impl_->probeThread = std::thread([this] { impl_->ProbeThread(); });
  impl_->listenThread = std::thread([this] { impl_->ListenThread(); });
  return 0;
}

void DeviceDiscovery::Stop() {
  std::lock_guard<std::mutex> life(impl_->lifeMutex);
  {
    std::lock_guard<std::mutex> lock(impl_->wakeMutex);
    impl_->stopFlag.store(1);
    if (impl_->listenFd >= 0) shutdown(impl_->listenFd, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  if (write(impl_->wakeFd.get(), &one, sizeof one) < 0) {
    // Already readable (the counter is full); the polls wake anyway.
  }
  impl_->inbox.Close();
  impl_->wake.notify_all();
  const auto self = std::this_thread::get_id();
  for (std::thread* t : {&impl_->probeThread, &impl_->listenThread, &impl_->updateThread})
    if (t->joinable() && t->get_id() != self) t->join();
}

void DeviceDiscovery::SetReplyHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(impl_->waitMutex);
  impl_->replyHook = std::move(hook);
}

std::optional<DeviceRecord> DeviceDiscovery::AwaitDevice(const Accept& accept, Clock::time_point deadline,
                                                         const std::atomic<bool>* cancel) const {
  Impl::Waiter waiter{&accept, std::nullopt};
  {
    // Registered before the table is read, so no reply falls between the two.
    std::lock_guard<std::mutex> lock(impl_->waitMutex);
    impl_->waiters.push_back(&waiter);
  }
  std::optional<DeviceRecord> present;
  impl_->table.ForEach([&](const std::string& key, const DeviceRecord& r) {
    if (!present && accept(key, r)) present = r;
  });
  std::unique_lock<std::mutex> lock(impl_->waitMutex);
  if (!present) impl_->waited.wait_until(lock, deadline, [&] { return waiter.found || (cancel && cancel->load()); });
  impl_->waiters.erase(std::find(impl_->waiters.begin(), impl_->waiters.end(), &waiter));
  return present ? present : waiter.found;
}

void DeviceDiscovery::WakeWaiters() const {
  std::lock_guard<std::mutex> lock(impl_->waitMutex);
  impl_->waited.notify_all();
}

void DeviceDiscovery::SetUnicastTargets(std::vector<AddressSpan> spans) {
  std::lock_guard<std::mutex> lock(impl_->unicastMutex);
  impl_->unicastTargets = std::move(spans);
  ++impl_->unicastGeneration;
}

std::uint64_t DeviceDiscovery::ProbesSent() const { return impl_->probesSent.load(std::memory_order_relaxed); }

std::uint64_t DeviceDiscovery::UnicastSweepsDone() const { return impl_->sweepsDone.load(); }

std::optional<DeviceRecord> DeviceDiscovery::FindDevice(const std::string& macKey) const {
  return impl_->table.Find(macKey);
}

void DeviceDiscovery::ForEachDevice(
    const std::function<void(const std::string& macKey, const DeviceRecord&)>& visit) const {
  impl_->table.ForEach(visit);
}
