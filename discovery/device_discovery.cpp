#include "discovery/device_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/diagnostics.h"

namespace {

// Datagrams handled between two looks at the inbox, so readers get room back soon.
constexpr std::size_t kHandleBatch = 256;
// Sockets sharing each interface's probe port (SO_REUSEPORT): the kernel spreads the
// answers over them by sender, so a burst has this many receive queues to fill.
// A user without privileges gets 425,984 bytes per queue, about 180 answers; 16
// queues hold about half the burst of 3000 devices answering both probes.
constexpr int kQueuesPerInterface = 16;
// The table is aged at least this often (and at least once a cycle).
constexpr std::chrono::milliseconds kAgeInterval{1000};

using Clock = std::chrono::steady_clock;

bool SentPerInterface(const in_addr& a) {
  const std::uint32_t h = ntohl(a.s_addr);
  // A limited broadcast or a group send leaves by one interface only.
  return h == INADDR_BROADCAST || IN_MULTICAST(h);
}

// A UDP socket bound to `address`:`port` in a reuse-port group; -1 on failure.
int GroupSocket(const in_addr& address, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = address;
  local.sin_port = htons(port);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A running LAN interface, as probes may leave by it.
struct Outlet {
  std::string name;
  in_addr address{};
  bool broadcast = false;
  bool multicast = false;
};

// A socket of its own for each running non-loopback IPv4 interface, bound to the
// interface's first address, so its broadcast and group probes leave by that
// interface and the answers come back to it.
struct Link : Outlet {
  std::vector<int> fds;  // the first one sends
};

std::vector<Outlet> RunningInterfaces() {
  std::vector<Outlet> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    const unsigned flags = i->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    // Secondary addresses share their interface's socket.
    if (std::any_of(found.begin(), found.end(), [&](const Outlet& o) { return o.name == i->ifa_name; })) continue;
    Outlet o;
    o.name = i->ifa_name;
    o.address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    // Point-to-point links (VPN tunnels) take neither kind: cameras are on LANs.
    o.broadcast = (flags & IFF_BROADCAST) != 0;
    o.multicast = (flags & IFF_MULTICAST) != 0 && o.broadcast;
    if (o.broadcast) found.push_back(o);
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

struct DeviceDiscovery::Impl {
  DiscoveryConfig config;
  std::atomic<int> stopFlag{1};
  std::atomic<DeviceUpdateSink*> owner{nullptr};
  std::atomic<std::uint64_t> probesSent{0};

  DeviceTable table;

  DatagramInbox inbox;

  std::mutex wakeMutex;  // guards listenFd and the pauses
  std::condition_variable wake;
  int listenFd = -1;
  // Readable from Stop until the next Start; wakes every poll.
  int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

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
            },
            [this] { return Stopped(); }) {}
  ~Impl() {
    if (wakeFd >= 0) close(wakeFd);
  }

  bool Stopped() const { return stopFlag.load() != 0; }

  // Returns early when Stop is called.
  void Pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(wakeMutex);
    wake.wait_for(lock, d, [this] { return Stopped(); });
  }

  // Reads every socket of `fds` into the inbox as datagrams arrive, until `deadline`
  // (none: until Stop). While the inbox is full the sockets are left alone.
  void ReadUntil(DatagramInbox::Reader& reader, const std::vector<int>& fds, const Clock::time_point* deadline) {
    std::vector<pollfd> polled;
    while (!Stopped()) {
      const auto now = Clock::now();
      if (deadline && now >= *deadline) return;
      if (inbox.Full()) {
        inbox.WaitForRoom(deadline);
        continue;
      }
      int timeout = -1;
      if (deadline) timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
      polled.clear();
      for (int fd : fds) polled.push_back({fd, POLLIN, 0});
      polled.push_back({wakeFd, POLLIN, 0});
      const int ready = poll(polled.data(), polled.size(), timeout);
      if (ready < 0) {
        if (errno != EINTR) Pause(std::chrono::milliseconds(10));
        continue;
      }
      for (std::size_t i = 0; i + 1 < polled.size(); ++i)
        if (polled[i].revents != 0) reader.Drain(polled[i].fd);
    }
  }

  void RefreshLinks(std::vector<Link>& links, std::vector<std::string>& reported);

  void ProbeThread();
  void ListenThread();
  void UpdateThread();
};

void DeviceDiscovery::Impl::RefreshLinks(std::vector<Link>& links, std::vector<std::string>& reported) {
  const std::vector<Outlet> running = RunningInterfaces();
  for (auto it = links.begin(); it != links.end();) {
    const bool still = std::any_of(running.begin(), running.end(), [&](const Outlet& o) {
      return o.name == it->name && o.address.s_addr == it->address.s_addr;
    });
    if (still) {
      ++it;
    } else {
      for (int fd : it->fds) close(fd);
      it = links.erase(it);
    }
  }
  for (const Outlet& o : running) {
    if (std::any_of(links.begin(), links.end(), [&](const Link& l) { return l.name == o.name; })) continue;
    Link link{o, {}};
    const int first = GroupSocket(o.address, 0);
    if (first < 0) {
      if (std::find(reported.begin(), reported.end(), o.name) == reported.end()) {
        reported.push_back(o.name);  // once per interface
        Diag(DiagLevel::Warning, "probe socket on %s failed with error: %d\n", o.name.c_str(), errno);
      }
      continue;
    }
    link.fds.push_back(first);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(first, reinterpret_cast<sockaddr*>(&bound), &length);
    // Further queues are a help, not a must: the first socket alone works.
    for (int i = 1; i < kQueuesPerInterface; ++i) {
      const int more = GroupSocket(o.address, ntohs(bound.sin_port));
      if (more < 0) break;
      link.fds.push_back(more);
    }
    for (int fd : link.fds) EnlargeReceiveBuffer(fd, config.receiveBuffer, config.forceReceiveBuffer);
    links.push_back(std::move(link));
  }
}

void DeviceDiscovery::Impl::ProbeThread() {
  const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    Diag(DiagLevel::Warning, "socket failed with error: %d\n", errno);
    return;
  }
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    Diag(DiagLevel::Warning, "setsockopt failed with error code: %d\n", errno);
    close(fd);
    return;
  }
  Diag(DiagLevel::Info, "Server start, start to boardcast ...\n");
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Replies are read as they arrive, so a desktop user's stock queue (425,984 bytes)
  // is enough; less than half of it may drop replies of large fleets.
  const int buffer = EnlargeReceiveBuffer(fd, config.receiveBuffer, config.forceReceiveBuffer);
  if (buffer < 212992)
    Diag(DiagLevel::Warning, "probe socket receive buffer is only %d bytes; replies of large fleets may be lost\n",
         buffer);

  struct Target {
    sockaddr_in addr{};
    bool perInterface = false;
  };
  std::vector<Target> targets;
  for (const ProbeTarget& t : config.probeTargets) {
    Target target;
    target.addr.sin_family = AF_INET;
    target.addr.sin_port = htons(t.port);
    if (inet_pton(AF_INET, t.address.c_str(), &target.addr.sin_addr) != 1) continue;
    target.perInterface = SentPerInterface(target.addr.sin_addr);
    targets.push_back(target);
  }
  const bool anyPerInterface =
      std::any_of(targets.begin(), targets.end(), [](const Target& t) { return t.perInterface; });
  const auto probe = MakeDiscoveryProbe();
  std::vector<Link> links;
  std::vector<std::string> reportedLinks;
  std::vector<std::string> failing;  // "<interface> <target>" reported once until it works
  DatagramInbox::Reader reader(inbox);

  auto send = [&](int out, const Target& t, const std::string& via) {
    const ssize_t n =
        sendto(out, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&t.addr), sizeof t.addr);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &t.addr.sin_addr, text, sizeof text);
    const std::string id = via + " " + text + ":" + std::to_string(ntohs(t.addr.sin_port));
    const auto known = std::find(failing.begin(), failing.end(), id);
    if (n == static_cast<ssize_t>(probe.size())) {
      probesSent.fetch_add(1, std::memory_order_relaxed);
      if (known != failing.end()) failing.erase(known);
      return true;
    }
    if (known == failing.end()) {
      const int code = errno;
      failing.push_back(id);
      if (via.empty())
        Diag(DiagLevel::Warning, "sendto %s:%u failed with error: %d\n", text, ntohs(t.addr.sin_port), code);
      else
        Diag(DiagLevel::Warning, "sendto %s:%u via %s failed with error: %d\n", text, ntohs(t.addr.sin_port),
             via.c_str(), code);
    }
    return false;
  };

  while (!Stopped()) {
    if (anyPerInterface) RefreshLinks(links, reportedLinks);
    // Every destination gets its probe: on a LAN without a multicast route the group
    // send fails with "network unreachable", and the broadcast alone must still work.
    for (const Target& t : targets) {
      if (t.perInterface && !links.empty()) {
        for (const Link& l : links)
          if (ntohl(t.addr.sin_addr.s_addr) == INADDR_BROADCAST ? l.broadcast : l.multicast)
            send(l.fds.front(), t, l.name);
      } else {
        send(fd, t, "");
      }
    }
    // Answers are taken as they come, all through the pause; after failed sends the
    // pause still holds, so a refusing network never makes this spin.
    std::vector<int> fds{fd};
    for (const Link& l : links) fds.insert(fds.end(), l.fds.begin(), l.fds.end());
    const Clock::time_point next = Clock::now() + config.cyclePeriod;
    ReadUntil(reader, fds, &next);
  }
  for (const Link& l : links)
    for (int lfd : l.fds) close(lfd);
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
  EnlargeReceiveBuffer(fd, config.receiveBuffer, config.forceReceiveBuffer);
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    if (Stopped()) {
      close(fd);
      return;
    }
    listenFd = fd;
  }
  DatagramInbox::Reader reader(inbox);
  ReadUntil(reader, {fd}, nullptr);
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    listenFd = -1;
  }
  close(fd);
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
      table.Apply(d.data(), d.size());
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
  while (read(impl_->wakeFd, &drained, sizeof drained) > 0) {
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
  if (write(impl_->wakeFd, &one, sizeof one) < 0) {
    // Already readable (the counter is full); the polls wake anyway.
  }
  impl_->inbox.Close();
  impl_->wake.notify_all();
  const auto self = std::this_thread::get_id();
  for (std::thread* t : {&impl_->probeThread, &impl_->listenThread, &impl_->updateThread})
    if (t->joinable() && t->get_id() != self) t->join();
}

std::uint64_t DeviceDiscovery::ProbesSent() const { return impl_->probesSent.load(std::memory_order_relaxed); }

std::optional<DeviceRecord> DeviceDiscovery::FindDevice(const std::string& macKey) const {
  return impl_->table.Find(macKey);
}

void DeviceDiscovery::ForEachDevice(
    const std::function<void(const std::string& macKey, const DeviceRecord&)>& visit) const {
  impl_->table.ForEach(visit);
}
