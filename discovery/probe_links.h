#pragma once
// The sockets probes leave by and answers come back to: one for the whole PC, and a
// group of its own for each running LAN interface (the interface links). A limited
// broadcast or a group send leaves by one interface only, so those go out through
// every interface's link; other destinations through the PC's socket. Links follow
// the interfaces: each round opens them for interfaces that came up and closes those
// of interfaces that went away or changed address. Used by the probe worker alone.
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "discovery/discovery_config.h"
#include "discovery/probe_list.h"
#include "platform/unique_fd.h"

// Where a unicast sweep stands: every address of its spans once, in order.
class UnicastSweep {
 public:
  // From the first address of `spans` on.
  void Reset(std::vector<AddressSpan> spans);
  // From the first address again.
  void Restart();
  bool Done() const { return span_ >= spans_.size(); }
  std::uint32_t Current() const { return static_cast<std::uint32_t>(next_); }
  void Advance();

 private:
  std::vector<AddressSpan> spans_;
  std::size_t span_ = 0;
  std::uint64_t next_ = 0;
};

class ProbeLinks {
 public:
  // Opens the PC's probe socket (broadcast, non-blocking); none, after a diagnostic
  // line, when that fails.
  static std::unique_ptr<ProbeLinks> Open(const DiscoveryConfig& config);

  // Refreshes the links and sends one probe to every destination; returns how many
  // left this PC. A failing destination is reported once until it works again.
  std::uint64_t SendProbes();
  // Before a sweep: which subnets are on the PC's own links now.
  void BeginSweep();
  // Up to `budget` probes to the next addresses of `sweep`, by unicast from a socket
  // that may not broadcast (a directed broadcast in a range fails instead of reaching
  // a whole LAN). Returns how many left this PC; fewer than `budget` before the sweep
  // is done means the socket's queue is full, and the rest waits for the next call.
  // An address the PC reaches on one of its own links (no gateway on its route) is not
  // probed by unicast: each would wait about 3 s for its neighbour entry in the
  // socket's queue and cost an ARP request (a /16 would flood the LAN and the
  // neighbour table); that link gets one broadcast probe a sweep instead, which every
  // device on it hears whatever its subnet.
  std::size_t SendUnicast(UnicastSweep& sweep, std::size_t budget);
  // Every socket answers may arrive on, the PC's first.
  std::vector<int> Sockets() const;

 private:
  struct Target {
    sockaddr_in addr{};
    bool perInterface = false;
  };
  // A running LAN interface, as probes may leave by it.
  struct Outlet {
    std::string name;
    in_addr address{};
    bool broadcast = false;
    bool multicast = false;
  };
  // A route of the PC's main table, during a sweep: without a gateway, its addresses
  // are on the link of `interfaceIndex` (a default route without one makes the whole
  // address space so).
  struct Route {
    std::uint32_t network = 0;  // host order
    std::uint32_t mask = 0;
    int prefix = 0;
    bool onLink = false;
    int interfaceIndex = 0;
  };
  // Sockets bound to the interface's first address in one reuse-port group, so its
  // broadcast and group probes leave by that interface and the answers come back to it.
  struct Link : Outlet {
    std::vector<unique_fd> fds;  // the first one sends
  };

  ProbeLinks(const DiscoveryConfig& config, unique_fd fd, unique_fd unicastFd);
  static std::vector<Outlet> RunningInterfaces();
  static std::vector<Route> MainRoutes();
  const Route* RouteOf(std::uint32_t address) const;
  bool SendOnLink(int interfaceIndex);
  void Refresh();
  bool Send(int fd, const Target& target, const std::string& via);

  const int receiveBuffer_;
  const bool forceReceiveBuffer_;
  unique_fd fd_;
  unique_fd unicastFd_;  // none when it could not be opened
  const std::uint16_t unicastPort_;
  std::vector<int> unicastReported_;  // errors of unicast sends, reported once each
  std::vector<Route> routes_;
  std::vector<int> linksProbed_;  // interfaces whose broadcast went out this sweep
  std::vector<Target> targets_;
  bool anyPerInterface_ = false;
  std::vector<Link> links_;
  std::vector<std::string> reportedLinks_;  // interfaces whose link failed, reported once
  std::vector<std::string> failing_;        // "<interface> <target>" reported once until it works
};
