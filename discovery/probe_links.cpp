#include "discovery/probe_links.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "discovery/socket_buffer.h"
#include "platform/diagnostics.h"

namespace {

// Sockets sharing each interface's probe port (SO_REUSEPORT): the kernel spreads the
// answers over them by sender, so a burst has this many receive queues to fill.
// A user without privileges gets 425,984 bytes per queue, about 180 answers; 16
// queues hold about half the burst of 3000 devices answering both probes.
constexpr int kQueuesPerInterface = 16;

bool SentPerInterface(const in_addr& a) {
  const std::uint32_t h = ntohl(a.s_addr);
  // A limited broadcast or a group send leaves by one interface only.
  return h == INADDR_BROADCAST || IN_MULTICAST(h);
}

// A UDP socket bound to `address`:`port` in a reuse-port group; none on failure.
unique_fd GroupSocket(const in_addr& address, std::uint16_t port) {
  unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return fd;
  const int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = address;
  local.sin_port = htons(port);
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) != 0 ||
      bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return unique_fd();
  }
  return fd;
}

}  // namespace

std::unique_ptr<ProbeLinks> ProbeLinks::Open(const DiscoveryConfig& config) {
  unique_fd fd(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!fd) {
    Diag(DiagLevel::Warning, "socket failed with error: %d\n", errno);
    return nullptr;
  }
  const int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    Diag(DiagLevel::Warning, "setsockopt failed with error code: %d\n", errno);
    return nullptr;
  }
  Diag(DiagLevel::Info, "Server start, start to boardcast ...\n");
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  // Replies are read as they arrive, so a desktop user's stock queue (425,984 bytes)
  // is enough; less than half of it may drop replies of large fleets.
  const int buffer = EnlargeReceiveBuffer(fd.get(), config.receiveBuffer, config.forceReceiveBuffer);
  if (buffer < 212992)
    Diag(DiagLevel::Warning, "probe socket receive buffer is only %d bytes; replies of large fleets may be lost\n",
         buffer);
  // Without SO_BROADCAST: what the user names is probed as unicast or not at all.
  unique_fd unicast(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (unicast) EnlargeReceiveBuffer(unicast.get(), config.receiveBuffer, config.forceReceiveBuffer);
  else Diag(DiagLevel::Warning, "unicast probe socket failed with error: %d\n", errno);
  return std::unique_ptr<ProbeLinks>(new ProbeLinks(config, std::move(fd), std::move(unicast)));
}

ProbeLinks::ProbeLinks(const DiscoveryConfig& config, unique_fd fd, unique_fd unicastFd)
    : receiveBuffer_(config.receiveBuffer),
      forceReceiveBuffer_(config.forceReceiveBuffer),
      fd_(std::move(fd)),
      unicastFd_(std::move(unicastFd)),
      unicastPort_(config.unicastPort) {
  for (const ProbeTarget& t : config.probeTargets) {
    Target target;
    target.addr.sin_family = AF_INET;
    target.addr.sin_port = htons(t.port);
    if (inet_pton(AF_INET, t.address.c_str(), &target.addr.sin_addr) != 1) continue;
    target.perInterface = SentPerInterface(target.addr.sin_addr);
    targets_.push_back(target);
  }
  anyPerInterface_ = std::any_of(targets_.begin(), targets_.end(), [](const Target& t) { return t.perInterface; });
}

std::vector<ProbeLinks::Outlet> ProbeLinks::RunningInterfaces() {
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

void ProbeLinks::Refresh() {
  const std::vector<Outlet> running = RunningInterfaces();
  links_.erase(std::remove_if(links_.begin(), links_.end(),
                              [&](const Link& l) {
                                return std::none_of(running.begin(), running.end(), [&](const Outlet& o) {
                                  return o.name == l.name && o.address.s_addr == l.address.s_addr;
                                });
                              }),
               links_.end());
  for (const Outlet& o : running) {
    if (std::any_of(links_.begin(), links_.end(), [&](const Link& l) { return l.name == o.name; })) continue;
    Link link{o, {}};
    unique_fd first = GroupSocket(o.address, 0);
    if (!first) {
      if (std::find(reportedLinks_.begin(), reportedLinks_.end(), o.name) == reportedLinks_.end()) {
        reportedLinks_.push_back(o.name);  // once per interface
        Diag(DiagLevel::Warning, "probe socket on %s failed with error: %d\n", o.name.c_str(), errno);
      }
      continue;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(first.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    link.fds.push_back(std::move(first));
    // Further queues are a help, not a must: the first socket alone works.
    for (int i = 1; i < kQueuesPerInterface; ++i) {
      unique_fd more = GroupSocket(o.address, ntohs(bound.sin_port));
      if (!more) break;
      link.fds.push_back(std::move(more));
    }
    for (const unique_fd& fd : link.fds) EnlargeReceiveBuffer(fd.get(), receiveBuffer_, forceReceiveBuffer_);
    links_.push_back(std::move(link));
  }
}

bool ProbeLinks::Send(int fd, const Target& t, const std::string& via) {
  static const auto probe = MakeDiscoveryProbe();
  const ssize_t n =
      sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&t.addr), sizeof t.addr);
  const int code = errno;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &t.addr.sin_addr, text, sizeof text);
  const std::string id = via + " " + text + ":" + std::to_string(ntohs(t.addr.sin_port));
  const auto known = std::find(failing_.begin(), failing_.end(), id);
  if (n == static_cast<ssize_t>(probe.size())) {
    if (known != failing_.end()) failing_.erase(known);
    return true;
  }
  if (known == failing_.end()) {
    failing_.push_back(id);
    if (via.empty())
      Diag(DiagLevel::Warning, "sendto %s:%u failed with error: %d\n", text, ntohs(t.addr.sin_port), code);
    else
      Diag(DiagLevel::Warning, "sendto %s:%u via %s failed with error: %d\n", text, ntohs(t.addr.sin_port), via.c_str(),
           code);
  }
  return false;
}

std::uint64_t ProbeLinks::SendProbes() {
  if (anyPerInterface_) Refresh();
  std::uint64_t sent = 0;
  // Every destination gets its probe: on a LAN without a multicast route the group
  // send fails with "network unreachable", and the broadcast alone must still work.
  for (const Target& t : targets_) {
    if (t.perInterface && !links_.empty()) {
      for (const Link& l : links_)
        if (ntohl(t.addr.sin_addr.s_addr) == INADDR_BROADCAST ? l.broadcast : l.multicast)
          sent += Send(l.fds.front().get(), t, l.name);
    } else {
      sent += Send(fd_.get(), t, "");
    }
  }
  return sent;
}

std::vector<ProbeLinks::Route> ProbeLinks::MainRoutes() {
  std::vector<Route> routes;
  const unique_fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return routes;
  struct {
    nlmsghdr header;
    rtmsg message;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.message.rtm_family = AF_INET;
  if (send(fd.get(), &request, sizeof request, 0) < 0) return routes;
  std::vector<char> buffer(32768);
  // Bounded: a table of thousands of routes is a few reads.
  for (int reads = 0; reads < 1024; ++reads) {
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return routes;
    const ssize_t n = recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return routes;
    auto length = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return routes;
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* m = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (m->rtm_family != AF_INET || m->rtm_table != RT_TABLE_MAIN || m->rtm_type != RTN_UNICAST) continue;
      Route r;
      r.prefix = m->rtm_dst_len;
      r.mask = r.prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - r.prefix);
      r.onLink = true;
      auto attributeLength = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(m); RTA_OK(a, attributeLength); a = RTA_NEXT(a, attributeLength)) {
        if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) >= 4) {
          std::uint32_t dst = 0;
          std::memcpy(&dst, RTA_DATA(a), 4);
          r.network = ntohl(dst) & r.mask;
        } else if (a->rta_type == RTA_GATEWAY || a->rta_type == RTA_MULTIPATH) {
          r.onLink = false;
        } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
          std::memcpy(&r.interfaceIndex, RTA_DATA(a), sizeof(int));
        }
      }
      routes.push_back(r);
    }
  }
  return routes;
}

void ProbeLinks::BeginSweep() {
  routes_ = MainRoutes();
  // A link without broadcast (a tunnel, PPP) carries no limited broadcast: its
  // addresses are probed one by one, as routed ones are.
  std::vector<unsigned> lans;
  for (const Outlet& o : RunningInterfaces()) lans.push_back(if_nametoindex(o.name.c_str()));
  for (Route& r : routes_)
    if (r.onLink && std::find(lans.begin(), lans.end(), static_cast<unsigned>(r.interfaceIndex)) == lans.end())
      r.onLink = false;
  linksProbed_.clear();
}

const ProbeLinks::Route* ProbeLinks::RouteOf(std::uint32_t address) const {
  const Route* best = nullptr;
  for (const Route& r : routes_)
    if ((address & r.mask) == r.network && (!best || r.prefix > best->prefix)) best = &r;
  return best;
}

// The limited broadcast out of that interface alone, from the socket that may broadcast.
bool ProbeLinks::SendOnLink(int interfaceIndex) {
  static const auto probe = MakeDiscoveryProbe();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(unicastPort_);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  iovec iov{const_cast<std::uint8_t*>(probe.data()), probe.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = interfaceIndex;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  if (sendmsg(fd_.get(), &msg, MSG_DONTWAIT) == static_cast<ssize_t>(probe.size())) return true;
  const int code = errno;
  if (std::find(unicastReported_.begin(), unicastReported_.end(), code) == unicastReported_.end()) {
    unicastReported_.push_back(code);
    Diag(DiagLevel::Warning, "broadcast probe for on-link addresses via interface %d failed with error: %d\n",
         interfaceIndex, code);
  }
  return false;
}

std::size_t ProbeLinks::SendUnicast(UnicastSweep& sweep, std::size_t budget) {
  static const auto probe = MakeDiscoveryProbe();
  std::size_t sent = 0;
  if (!unicastFd_) {
    while (!sweep.Done()) sweep.Advance();
    return 0;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(unicastPort_);
  for (std::size_t tried = 0; tried < budget && !sweep.Done(); ++tried) {
    // On-link addresses cost nothing of the pace: their link's one broadcast covers them.
    const Route* route = nullptr;
    while (!sweep.Done() && (route = RouteOf(sweep.Current())) && route->onLink) {
      if (std::find(linksProbed_.begin(), linksProbed_.end(), route->interfaceIndex) == linksProbed_.end()) {
        linksProbed_.push_back(route->interfaceIndex);
        sent += SendOnLink(route->interfaceIndex);
      }
      sweep.Advance();
    }
    if (sweep.Done()) break;
    const std::uint32_t address = sweep.Current();
    to.sin_addr.s_addr = htonl(address);
    const ssize_t n = sendto(unicastFd_.get(), probe.data(), probe.size(), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n == static_cast<ssize_t>(probe.size())) {
      ++sent;
      sweep.Advance();
      continue;
    }
    const int code = errno;
    // A full queue: the same address again on the next call.
    if (n < 0 && (code == EAGAIN || code == EWOULDBLOCK || code == ENOBUFS)) break;
    // Anything else is this address's (no route, a directed broadcast): the sweep goes on.
    if (std::find(unicastReported_.begin(), unicastReported_.end(), code) == unicastReported_.end()) {
      unicastReported_.push_back(code);  // once per kind of failure, not once per address
      Diag(DiagLevel::Warning, "unicast probe to %s:%u failed with error: %d\n", AddressText(sweep.Current()).c_str(),
           unicastPort_, code);
    }
    sweep.Advance();
  }
  return sent;
}

void UnicastSweep::Reset(std::vector<AddressSpan> spans) {
  spans_ = std::move(spans);
  Restart();
}

void UnicastSweep::Restart() {
  span_ = 0;
  next_ = spans_.empty() ? 0 : spans_.front().first;
}

void UnicastSweep::Advance() {
  if (Done()) return;
  if (next_ < spans_[span_].last) {
    ++next_;
    return;
  }
  if (++span_ < spans_.size()) next_ = spans_[span_].first;
}

std::vector<int> ProbeLinks::Sockets() const {
  std::vector<int> fds{fd_.get()};
  if (unicastFd_) fds.push_back(unicastFd_.get());
  for (const Link& l : links_)
    for (const unique_fd& fd : l.fds) fds.push_back(fd.get());
  return fds;
}
