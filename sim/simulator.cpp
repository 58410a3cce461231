/*
 * Plays the network side of the whole fleet from one poll loop. Open creates the sockets, and Run
 * then waits on them: a probe leads through AnswerProbe to one SendReply per addressed device, a
 * control line goes through Execute, and a timer triggers periodic announcements. All replies
 * leave through the one probe socket, with the source address set per datagram. Device state lives
 * in the shared Fleet, which other threads also update, so it is read afresh for each reply.
 * Stopping works through an eventfd that sits in the same poll set.
 */
#include "sim/simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "sim/reply_encoder.h"

namespace {

// A datagram counts as a probe only if it has exactly this length and content; Run drops anything
// else without an answer.
constexpr std::uint8_t kProbe[8] = {0, 0, 0, 0, 0, 0, 0x20, 0x5B};
constexpr const char* kGroup = "239.239.239.51";

// Asks the kernel for the bound port, which turns a configured port 0 into the one really chosen.
std::uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

// Takes a dotted IPv4 address and a decimal port from 1 to 65535; host names fail in inet_pton. On
// false, out may already be partly filled, so callers must not use it.
bool ParseEndpoint(const std::string& text, sockaddr_in& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  char* end = nullptr;
  const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port == 0 || port > 65535) return false;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

Simulator::Simulator(Fleet& fleet, SimulatorOptions options) : fleet_(fleet), options_(std::move(options)) {}

// The thread has to be joined before the descriptors are closed, because Run polls them. A Run
// called directly must have returned by then, since StopThread knows only its own thread.
Simulator::~Simulator() {
  StopThread();
  for (int fd : {probeFd_, controlFd_, stopFd_})
    if (fd >= 0) close(fd);
}

// Fills error and returns false at the first step that cannot be done without. Descriptors opened
// up to that point stay in the members, and the destructor closes them.
bool Simulator::Open(std::string& error) {
  // Non-blocking, so that the write in RequestStop can never hang a signal handler.
  stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  probeFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (stopFd_ < 0 || probeFd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  setsockopt(probeFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(probeFd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // A second fleet behind another interface of the same namespace hears only its own.
  if (!options_.probeInterface.empty() &&
      setsockopt(probeFd_, SOL_SOCKET, SO_BINDTODEVICE, options_.probeInterface.c_str(),
                 static_cast<socklen_t>(options_.probeInterface.size())) != 0) {
    error = "interface " + options_.probeInterface + ": " + std::strerror(errno);
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options_.probePort);
  if (inet_pton(AF_INET, options_.bindAddress.c_str(), &local.sin_addr) != 1 ||
      bind(probeFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    error = "bind " + options_.bindAddress + ":" + std::to_string(options_.probePort) + ": " + std::strerror(errno);
    return false;
  }
  probePort_ = LocalPort(probeFd_);
  setsockopt(probeFd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);  // where each probe was sent
  if (options_.joinMulticast) {
    ip_mreqn join{};
    inet_pton(AF_INET, kGroup, &join.imr_multiaddr);
    if (!options_.multicastInterface.empty())
      join.imr_ifindex = static_cast<int>(if_nametoindex(options_.multicastInterface.c_str()));
    // A failed join is reported but does not fail Open, since unicast and broadcast probes arrive
    // without it.
    if (setsockopt(probeFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
      std::fprintf(stderr, "sorbeck-sim: cannot join %s (%s); answering broadcast probes only\n", kGroup,
                   std::strerror(errno));
  }
  // With a negative port controlFd_ stays -1, and Run leaves it out of the poll set.
  if (options_.controlPort >= 0) {
    controlFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(controlFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in c{};
    c.sin_family = AF_INET;
    if (inet_pton(AF_INET, options_.controlAddress.c_str(), &c.sin_addr) != 1) {
      error = "control address " + options_.controlAddress + " is not an IPv4 address";
      return false;
    }
    c.sin_port = htons(static_cast<std::uint16_t>(options_.controlPort));
    if (bind(controlFd_, reinterpret_cast<sockaddr*>(&c), sizeof c) != 0 || listen(controlFd_, 8) != 0) {
      error = "control port " + std::to_string(options_.controlPort) + ": " + std::strerror(errno);
      return false;
    }
    controlPort_ = LocalPort(controlFd_);
  }
  return true;
}

void Simulator::ForEachDeviceAddress(const PerDeviceHook& hook) const {
  for (std::size_t i = 0; i < fleet_.Size(); ++i) hook(i, fleet_.Device(i).ip);
}

// Works on its own copy of the device, so the address in the reply and the source address of the
// datagram agree even if a control line changes the device meanwhile. Returns true only if the
// whole datagram was handed to the kernel.
bool Simulator::SendReply(std::size_t index, const sockaddr_in& to) {
  const SimDevice d = fleet_.Device(index);
  const std::vector<std::uint8_t> reply = EncodeReply(d, fleet_.Uptime(d));
  iovec iov{const_cast<std::uint8_t*>(reply.data()), reply.size()};
  // The reply leaves from the device's own address, as if each device were a host.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&to);
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  // On sending, Linux takes ipi_spec_dst as the source address. The interface index stays 0, which
  // leaves the way out to the routing table.
  in_pktinfo info{};
  inet_pton(AF_INET, d.ip.c_str(), &info.ipi_spec_dst);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  if (sendmsg(probeFd_, &msg, 0) == static_cast<ssize_t>(reply.size())) return true;
  // Only the first failure is printed; a large fleet with wrong addresses would otherwise write
  // one line per device for each probe.
  if (!reportedSendFailure_) {
    reportedSendFailure_ = true;
    std::fprintf(stderr, "sorbeck-sim: reply from %s failed: %s\n", d.ip.c_str(), std::strerror(errno));
  }
  return false;
}

void Simulator::AnswerProbe(const sockaddr_in& from, const in_addr& to) {
  // Counted once per valid probe, even if each device is silent and nobody replies.
  probes_.fetch_add(1);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &to, text, sizeof text);
  const long addressed = to.s_addr == 0 ? -1 : fleet_.FindAddress(text);
  for (std::size_t i = 0; i < fleet_.Size(); ++i)
    if ((addressed < 0 || static_cast<long>(i) == addressed) && !fleet_.Device(i).silent) SendReply(i, from);
}

// An empty or malformed target makes this do nothing, so a period without a target is harmless.
void Simulator::AnnounceAll() {
  sockaddr_in to{};
  if (!ParseEndpoint(options_.announceTarget, to)) return;
  for (std::size_t i = 0; i < fleet_.Size(); ++i)
    if (!fleet_.Device(i).silent) SendReply(i, to);
}

// An explicit target wins over the configured one. With "all" the silent devices are left out, but
// a device named by itself sends even while silent. The answer counts the replies that really went
// out, so an unknown name gives "ok 0".
std::string Simulator::Announce(const std::string& who, const std::string& target) {
  sockaddr_in to{};
  if (!ParseEndpoint(target.empty() ? options_.announceTarget : target, to)) return "error no announce target";
  int sent = 0;
  for (std::size_t i = 0; i < fleet_.Size(); ++i)
    if (who == "all" ? !fleet_.Device(i).silent : static_cast<long>(i) == fleet_.Find(who)) sent += SendReply(i, to);
  return "ok " + std::to_string(sent);
}

std::string Simulator::Execute(const std::string& line) {
  if (extension_) {
    std::string answer = extension_(line);
    if (!answer.empty()) return answer;
  }
  std::istringstream in(line);
  std::string verb, who;
  in >> verb >> who;
  // These verbs are handled before the device is looked up, because they need none or, like
  // announce, look it up themselves.
  if (verb == "probes") return "ok " + std::to_string(probes_.load());
  if (verb == "count") return "ok " + std::to_string(fleet_.Size());
  if (verb == "announce") {
    std::string target;
    in >> target;
    return Announce(who, target);
  }
  std::vector<std::size_t> targets;
  if (who == "all") {
    for (std::size_t i = 0; i < fleet_.Size(); ++i) targets.push_back(i);
  } else {
    const long i = fleet_.Find(who);
    if (i < 0) return "error no device " + who;
    targets.push_back(static_cast<std::size_t>(i));
  }
  if (verb == "silent") {
    // A failed read leaves the string as it was, so a bare "silent 3" means on.
    std::string state = "on";
    in >> state;
    if (state != "on" && state != "off") return "error silent takes on or off";
    for (std::size_t i : targets) fleet_.Update(i, [&](SimDevice& d) { d.silent = state == "on"; });
    return "ok";
  }
  if (verb == "show") {
    // Only the first target is shown, so "show all" describes device 0.
    const SimDevice d = fleet_.Device(targets.front());
    char mac[24];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", d.mac[0], d.mac[1], d.mac[2], d.mac[3], d.mac[4],
                  d.mac[5]);
    return std::string("ok mac=") + mac + " ip=" + d.ip + " kind=" + std::to_string(d.kind) +
           " uptime=" + std::to_string(fleet_.Uptime(d)) + " silent=" + (d.silent ? "on" : "off");
  }
  // "kind 3 17" is a short form of "set 3 kind 17"; from here on both take the same path.
  std::string field = verb == "kind" ? "kind" : "";
  if (verb == "set") in >> field;
  else if (verb != "kind") return "error unknown command " + verb;
  std::string value;
  // Takes the rest of the line, so a text value may contain spaces.
  std::getline(in >> std::ws, value);
  if (value.empty()) return "error missing value";
  char* end = nullptr;
  const long number = std::strtol(value.c_str(), &end, 10);
  // False for something like 17x, where strtol stops at the x. The text fields are matched before
  // this is tested, so they accept any value.
  const bool isNumber = *end == '\0';
  // The change is chosen and checked once, before a device is touched; a bad line therefore alters
  // nothing, even with "all".
  std::function<void(SimDevice&)> change;
  if (field == "ip") change = [&](SimDevice& d) { d.ip = value; };
  else if (field == "mask") change = [&](SimDevice& d) { d.mask = value; };
  else if (field == "gateway") change = [&](SimDevice& d) { d.gateway = value; };
  else if (field == "firmware") change = [&](SimDevice& d) { d.firmware = value; };
  else if (field == "uid") change = [&](SimDevice& d) { d.p2pUid = value; };
  else if (field == "serial") change = [&](SimDevice& d) { d.serial = value; };
  else if (!isNumber) return "error " + field + " needs a number";
  else if (field == "kind" && (number == 1 || number == 17))
    change = [&](SimDevice& d) { d.kind = static_cast<std::uint32_t>(number); };
  else if (field == "p2ptype" && number >= 0 && number < 256)
    change = [&](SimDevice& d) { d.p2pType = static_cast<std::uint8_t>(number); };
  else if (field == "channels" && number >= 0 && number < 256)
    change = [&](SimDevice& d) { d.channels = static_cast<std::uint8_t>(number); };
  else if (field == "uptime" && number >= 0) {
    // The base is stored relative to the running time: asking for 100 after 40 elapsed seconds
    // stores 60, and the two add up to 100 now and grow from there.
    const std::int64_t elapsed = fleet_.ElapsedSeconds();
    change = [number, elapsed](SimDevice& d) { d.uptimeBase = number - elapsed; };
  } else {
    return "error bad field or value: " + field + " " + value;
  }
  for (std::size_t i : targets) fleet_.Update(i, change);
  return "ok";
}

// The eventfd is never read back, so a stop request stays in force: one made before Run starts
// ends it on its first pass, and Run cannot be used again afterwards.
void Simulator::RequestStop() {
  const std::uint64_t one = 1;
  if (stopFd_ >= 0) (void)!write(stopFd_, &one, sizeof one);
}

// Must not be called while an earlier thread is still joinable, since assigning over a joinable
// std::thread ends the process.
void Simulator::StartThread() {
  thread_ = std::thread([this] { Run(); });
}

// Does nothing without a joinable thread, so the destructor may repeat an explicit call.
void Simulator::StopThread() {
  if (!thread_.joinable()) return;
  RequestStop();
  thread_.join();
}

void Simulator::Run() {
  using Clock = std::chrono::steady_clock;
  std::map<int, std::string> clients;  // control connections and their partial lines
  auto nextAnnounce = Clock::now() + std::chrono::milliseconds(options_.announcePeriodMs);
  std::uint8_t buf[2048];
  for (;;) {
    // Rebuilt on each pass because clients come and go. Positions 0 and 1 are fixed for the stop
    // and probe descriptors; from 2 on, entries are told apart by descriptor.
    std::vector<pollfd> fds = {{stopFd_, POLLIN, 0}, {probeFd_, POLLIN, 0}};
    if (controlFd_ >= 0) fds.push_back({controlFd_, POLLIN, 0});
    for (const auto& c : clients) fds.push_back({c.first, POLLIN, 0});
    int timeout = -1;
    if (options_.announcePeriodMs > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextAnnounce - Clock::now()).count();
      // A negative timeout would make poll wait forever, so an announcement already overdue
      // becomes 0.
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    // An interrupted poll leaves the events at zero, so the pass just falls through to the next
    // one.
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (options_.announcePeriodMs > 0 && Clock::now() >= nextAnnounce) {
      AnnounceAll();
      // Counted from the end of this round, so a slow round puts off the next one instead of
      // piling rounds up.
      nextAnnounce = Clock::now() + std::chrono::milliseconds(options_.announcePeriodMs);
    }
    if (fds[1].revents & POLLIN) {
      // At most 256 datagrams per pass, so a flood of probes cannot keep stop requests and control
      // clients waiting for good. The socket itself blocks; MSG_DONTWAIT is what ends the loop
      // once the queue is empty.
      for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(probeFd_, &msg, MSG_DONTWAIT);
        if (n < 0) break;
        in_addr to{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            to = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
        if (n == sizeof kProbe && std::memcmp(buf, kProbe, sizeof kProbe) == 0) AnswerProbe(from, to);
      }
    }
    for (std::size_t k = 2; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      if (fds[k].fd == controlFd_) {
        const int c = accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Creates the entry with an empty partial line; the connection joins the poll set on the
        // next pass.
        if (c >= 0) clients[c];
        continue;
      }
      const int c = fds[k].fd;
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) {
        close(c);
        clients.erase(c);
        continue;
      }
      std::string& pending = clients[c];
      pending.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
      std::size_t eol;
      // A read may bring several lines or part of one: after "probes\ncou" the first is answered
      // and "cou" waits for the rest.
      while ((eol = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string answer = Execute(line) + "\n";
        (void)!write(c, answer.data(), answer.size());
      }
      if (pending.size() > 4096) pending.clear();  // no line is that long
    }
  }
  // Only the control connections belong to this call; the other descriptors are the destructor's.
  for (const auto& c : clients) close(c.first);
}
