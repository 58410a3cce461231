/*
 * Counts the distinct names of non-loopback interfaces that have an AF_PACKET address; a failed
 * query counts as 0.
 */
#include "platform/network_adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <set>
#include <string>

int NetworkAdapterCount() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  std::set<std::string> names;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // The address is tested because getifaddrs may leave it null.
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) names.insert(a->ifa_name);
  }
  freeifaddrs(list);
  return static_cast<int>(names.size());
}
