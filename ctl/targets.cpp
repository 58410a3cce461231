#include "ctl/targets.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <map>

#include "discovery/device_record.h"

std::optional<std::string> CanonicalIpv4(const std::string& text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
  char out[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &addr, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

std::optional<std::string> CanonicalMacKey(const std::string& text) {
  // Six pairs and five separators make 17 characters. Positions 2, 5, 8, 11 and 14 hold the
  // separators, so "AA-BB-CC-DD-EE-FF" becomes "aa:bb:cc:dd:ee:ff".
  if (text.size() != 17) return std::nullopt;
  std::string key;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // isxdigit and tolower are undefined for negative values, which a plain char can hold.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (i % 3 == 2) {
      if (c != ':' && c != '-') return std::nullopt;
      key += ':';
    } else {
      if (!std::isxdigit(c)) return std::nullopt;
      key += static_cast<char>(std::tolower(c));
    }
  }
  return key;
}

std::optional<TargetSpec> ParseTarget(const std::string& text) {
  if (auto ip = CanonicalIpv4(text)) return TargetSpec{TargetSpec::Kind::Ip, text, *ip};
  if (auto mac = CanonicalMacKey(text)) return TargetSpec{TargetSpec::Kind::Mac, text, *mac};
  return std::nullopt;
}

namespace {

ResolvedTarget FromSeen(const std::string& given, const SeenDevice& device, const std::map<std::string, int>& ipUse) {
  ResolvedTarget t;
  t.given = given;
  t.mac = device.mac;
  t.firmware = device.firmware;
  t.uid = device.uid;
  auto ip = CanonicalIpv4(device.ip);
  const DeviceAddressProblem problem = CheckDeviceAddress(ip.value_or(std::string()), device.fromLoopback);
  if (!ip) {
    t.error = "device reports no valid IPv4 address";
  } else if (problem != DeviceAddressProblem::None) {
    t.error =
        std::string("device reports ") + DeviceAddressProblemWords(problem) + " (" + *ip + "); nothing is sent there";
  } else if (ipUse.at(*ip) > 1) {
    t.error = "address " + *ip + " is used by more than one device";
  } else {
    t.ip = *ip;
  }
  return t;
}

}  // namespace

std::vector<ResolvedTarget> ResolveTargets(const std::vector<TargetSpec>& requested, bool all,
                                           const std::vector<SeenDevice>& seen) {
  std::map<std::string, int> ipUse;
  std::map<std::string, const SeenDevice*> byMac;
  std::map<std::string, const SeenDevice*> byIp;
  for (const auto& d : seen) {
    byMac.emplace(d.mac, &d);
    if (auto ip = CanonicalIpv4(d.ip)) {
      ++ipUse[*ip];
      // A device that claims an address it cannot have names no target typed as it.
      if (CheckDeviceAddress(*ip, d.fromLoopback) == DeviceAddressProblem::None) byIp.emplace(*ip, &d);
    }
  }

  std::vector<ResolvedTarget> out;
  std::map<std::string, bool> haveIp, haveMac;
  auto add = [&](ResolvedTarget t) {
    if (!t.ip.empty() && haveIp.count(t.ip)) return;
    if (!t.mac.empty() && haveMac.count(t.mac)) return;
    if (!t.ip.empty()) haveIp[t.ip] = true;
    if (!t.mac.empty()) haveMac[t.mac] = true;
    out.push_back(std::move(t));
  };

  for (const auto& s : requested) {
    if (s.kind == TargetSpec::Kind::Ip) {
      ResolvedTarget t;
      t.given = s.given;
      t.ip = s.canonical;
      // Named by address: sent there whatever answers; the MAC only when unambiguous.
      if (auto it = byIp.find(s.canonical); it != byIp.end() && ipUse[s.canonical] == 1) {
        t.mac = it->second->mac;
        t.firmware = it->second->firmware;
        t.uid = it->second->uid;
      }
      add(std::move(t));
    } else if (auto it = byMac.find(s.canonical); it != byMac.end()) {
      add(FromSeen(s.given, *it->second, ipUse));
    } else {
      ResolvedTarget t;
      t.given = s.given;
      t.mac = s.canonical;
      t.error = "not found by discovery";
      add(std::move(t));
    }
  }
  if (all)
    for (const auto& d : seen) add(FromSeen(d.mac, d, ipUse));
  return out;
}

std::string DeviceEndpoint(const std::string& ip) {
  char buf[256] = {};
  std::snprintf(buf, sizeof buf, "http://%s:80/Service", ip.c_str());
  return buf;
}
