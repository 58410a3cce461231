#include "discovery/device_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "discovery/reply_codec.h"
#include "discovery/socket_buffer.h"

namespace {

// Enough for two replies from 1000 devices and then some; bounded so that a flood
// cannot keep a cycle from ending.
constexpr int kMaxReadsPerCycle = 8192;

void Diagnostic(const char* format, int code) {
  std::printf(format, code);
  std::fflush(stdout);
}

}  // namespace

struct DeviceDiscovery::Impl {
  DiscoveryConfig config;
  std::atomic<int> stopFlag{1};
  std::atomic<DeviceUpdateSink*> owner{nullptr};

  mutable std::mutex tableMutex;  // guards `table`; never held while notifying
  std::map<std::string, DeviceRecord> table;
  // Serialises the workers' table changes together with their notifications, so the
  // owner sees Added before Changed and a record stays until its Removed returns.
  std::mutex updateMutex;

  std::mutex wakeMutex;  // guards listenFd and the pauses
  std::condition_variable wake;
  int listenFd = -1;

  std::mutex lifeMutex;  // Start and Stop
  std::thread probeThread;
  std::thread listenThread;

  explicit Impl(DiscoveryConfig c) : config(std::move(c)) {}

  bool Stopped() const { return stopFlag.load() != 0; }

  std::int64_t Now() const {
    return config.clock ? config.clock() : static_cast<std::int64_t>(std::time(nullptr));
  }

  // Returns early when Stop is called.
  void Pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(wakeMutex);
    wake.wait_for(lock, d, [this] { return Stopped(); });
  }

  void Notify(DeviceUpdate what, const std::string& key) {
    if (DeviceUpdateSink* sink = owner.load()) sink->OnDeviceUpdate(what, key);
  }

  void HandleReply(const std::uint8_t* data, std::size_t length) {
    DeviceRecord fresh;
    if (!DecodeReply(data, length, Now(), fresh)) return;
    const std::string key = ReplyMacKey(data, length);
    std::lock_guard<std::mutex> update(updateMutex);
    if (Stopped()) return;
    bool added = false;
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(tableMutex);
      auto it = table.find(key);
      if (it == table.end()) {
        table.emplace(key, fresh);
        added = true;
      } else {
        DeviceRecord& stored = it->second;
        changed = ComparedFieldsDiffer(stored, fresh);
        stored.kind = fresh.kind;
        std::memcpy(stored.image, fresh.image, sizeof stored.image);
        stored.lastSeen = fresh.lastSeen;
      }
    }
    if (added) Notify(DeviceUpdate::Added, key);
    else if (changed) Notify(DeviceUpdate::Changed, key);
  }

  void AgeTable() {
    std::lock_guard<std::mutex> update(updateMutex);
    const std::int64_t now = Now();
    std::vector<std::string> expired;
    {
      std::lock_guard<std::mutex> lock(tableMutex);
      for (const auto& [key, record] : table)
        if (now - record.lastSeen >= config.ageLimitSeconds) expired.push_back(key);
    }
    for (const std::string& key : expired) {
      if (Stopped()) return;
      Notify(DeviceUpdate::Removed, key);  // the record is still in the table here
      std::lock_guard<std::mutex> lock(tableMutex);
      table.erase(key);
    }
  }

  void ProbeThread();
  void ListenThread();
};

void DeviceDiscovery::Impl::ProbeThread() {
  const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    Diagnostic("socket failed with error: %d\n", errno);
    return;
  }
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    Diagnostic("setsockopt failed with error code: %d\n", errno);
    close(fd);
    return;
  }
  Diagnostic("Server start, start to boardcast ...\n", 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int buffer = EnlargeReceiveBuffer(fd);
  if (buffer < kWantedReceiveBuffer / 2)
    Diagnostic("probe socket receive buffer is only %d bytes; replies of large fleets may be lost\n", buffer);

  struct Target {
    sockaddr_in addr{};
    bool failing = false;
  };
  std::vector<Target> targets;
  for (const ProbeTarget& t : config.probeTargets) {
    Target target;
    target.addr.sin_family = AF_INET;
    target.addr.sin_port = htons(t.port);
    if (inet_pton(AF_INET, t.address.c_str(), &target.addr.sin_addr) == 1) targets.push_back(target);
  }
  const auto probe = MakeDiscoveryProbe();
  std::uint8_t buf[kReplyBufferSize];

  while (!Stopped()) {
    // Every destination gets its probe: on a LAN without a multicast route the group
    // send fails with "network unreachable", and the broadcast alone must still work.
    // Only when every send failed is the cycle skipped, as there is no network.
    int sent = 0;
    for (Target& t : targets) {
      const ssize_t n = sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&t.addr), sizeof t.addr);
      if (n == static_cast<ssize_t>(probe.size())) {
        ++sent;
        t.failing = false;
      } else if (!t.failing) {
        t.failing = true;  // reported once until it works again
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &t.addr.sin_addr, text, sizeof text);
        std::printf("sendto %s:%u failed with error: %d\n", text, ntohs(t.addr.sin_port), errno);
        std::fflush(stdout);
      }
    }
    if (sent > 0 || targets.empty()) {
      // Read until the queue is empty, so answers never pile up over cycles.
      for (int i = 0; i < kMaxReadsPerCycle && !Stopped(); ++i) {
        std::memset(buf, 0, sizeof buf);
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          continue;  // e.g. a port-unreachable report from an earlier send
        }
        HandleReply(buf, static_cast<std::size_t>(n));
      }
      if (!Stopped()) AgeTable();
    }
    // Also after failed sends, so that a refusing network never makes this spin.
    Pause(config.cyclePeriod);
  }
  close(fd);
}

void DeviceDiscovery::Impl::ListenThread() {
  const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return;
  const int on = 1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(config.listenPort);
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    close(fd);
    return;
  }
  EnlargeReceiveBuffer(fd);
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    if (Stopped()) {
      close(fd);
      return;
    }
    listenFd = fd;  // from now on Stop wakes the receive below
  }
  std::uint8_t buf[kReplyBufferSize];
  while (!Stopped()) {
    std::memset(buf, 0, sizeof buf);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Take whatever else is queued too, rather than one datagram per cycle.
    for (int i = 0; i < kMaxReadsPerCycle && !Stopped(); ++i) {
      if (n > 0) HandleReply(buf, static_cast<std::size_t>(n));
      std::memset(buf, 0, sizeof buf);
      n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    }
    Pause(std::chrono::milliseconds(10));
    if (Stopped()) break;
    AgeTable();
    Pause(config.cyclePeriod);
  }
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    listenFd = -1;
  }
  close(fd);
}

DeviceDiscovery::DeviceDiscovery(DiscoveryConfig config) : impl_(new Impl(std::move(config))) {}

DeviceDiscovery::~DeviceDiscovery() {
  Stop();
  {
    std::lock_guard<std::mutex> lock(impl_->tableMutex);
    impl_->table.clear();
  }
  delete impl_;
}

void DeviceDiscovery::SetOwner(DeviceUpdateSink* owner) { impl_->owner.store(owner); }

int DeviceDiscovery::Start() {
  std::lock_guard<std::mutex> life(impl_->lifeMutex);
  if (!impl_->Stopped()) return 0;
  // Threads of an earlier run that was stopped from inside a notification.
  if (impl_->probeThread.joinable()) impl_->probeThread.join();
  if (impl_->listenThread.joinable()) impl_->listenThread.join();
  impl_->stopFlag.store(0);
  impl_->probeThread = std::thread([this] { impl_->ProbeThread(); });
  impl_->listenThread = std::thread([this] { impl_->ListenThread(); });
  return 0;
}

void DeviceDiscovery::Stop() {
  std::lock_guard<std::mutex> life(impl_->lifeMutex);
  {
    std::lock_guard<std::mutex> lock(impl_->wakeMutex);
    impl_->stopFlag.store(1);
    // close() alone would not wake a thread blocked in recv; shutdown does.
    if (impl_->listenFd >= 0) shutdown(impl_->listenFd, SHUT_RDWR);
  }
  impl_->wake.notify_all();
  const auto self = std::this_thread::get_id();
  for (std::thread* t : {&impl_->probeThread, &impl_->listenThread})
    if (t->joinable() && t->get_id() != self) t->join();
}

std::optional<DeviceRecord> DeviceDiscovery::FindDevice(const std::string& macKey) const {
  std::lock_guard<std::mutex> lock(impl_->tableMutex);
  auto it = impl_->table.find(macKey);
  if (it == impl_->table.end()) return std::nullopt;
  return it->second;
}

void DeviceDiscovery::ForEachDevice(
    const std::function<void(const std::string& macKey, const DeviceRecord&)>& visit) const {
  std::lock_guard<std::mutex> lock(impl_->tableMutex);
  for (const auto& [key, record] : impl_->table) visit(key, record);
}
