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
#include "platform/unique_fd.h"

class ProbeLinks {
 public:
  // Opens the PC's probe socket (broadcast, non-blocking); none, after a diagnostic
  // line, when that fails.
  static std::unique_ptr<ProbeLinks> Open(const DiscoveryConfig& config);

  // Refreshes the links and sends one probe to every destination; returns how many
  // left this PC. A failing destination is reported once until it works again.
  std::uint64_t SendProbes();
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
  // Sockets bound to the interface's first address in one reuse-port group, so its
  // broadcast and group probes leave by that interface and the answers come back to it.
  struct Link : Outlet {
    std::vector<unique_fd> fds;  // the first one sends
  };

  ProbeLinks(const DiscoveryConfig& config, unique_fd fd);
  static std::vector<Outlet> RunningInterfaces();
  void Refresh();
  bool Send(int fd, const Target& target, const std::string& via);

  const int receiveBuffer_;
  const bool forceReceiveBuffer_;
  unique_fd fd_;
  std::vector<Target> targets_;
  bool anyPerInterface_ = false;
  std::vector<Link> links_;
  std::vector<std::string> reportedLinks_;  // interfaces whose link failed, reported once
  std::vector<std::string> failing_;        // "<interface> <target>" reported once until it works
};
