#pragma once
// Which devices a command acts on: IPv4 addresses given directly, MAC keys looked up
// in a discovery run, or every discovered device (--all).
#include <optional>
#include <string>
#include <vector>

// The dotted-decimal form of a strict IPv4 address ("a.b.c.d", no other notations);
// nullopt for anything else. Addresses go into the endpoint URL, so nothing else may.
std::optional<std::string> CanonicalIpv4(const std::string& text);

// "aa:bb:cc:dd:ee:ff" from six hexadecimal pairs separated by ":" or "-", any case;
// nullopt for anything else.
std::optional<std::string> CanonicalMacKey(const std::string& text);

struct TargetSpec {
  enum class Kind { Ip, Mac } kind = Kind::Ip;
  std::string given;      // as typed
  std::string canonical;  // address or MAC key
};

// nullopt when the text is neither an IPv4 address nor a MAC key.
std::optional<TargetSpec> ParseTarget(const std::string& text);

// What a discovery run saw of one device. `ip` is the device's own text, untrusted.
struct SeenDevice {
  std::string mac;
  std::string ip;
  std::string firmware;  // UTF-8
  // DeviceRecord::fromLoopback: whether a loopback `ip` may be the device's own. A
  // caller that does not tell keeps loopback addresses as they are.
  bool fromLoopback = true;
  std::string uid{};  // the P2P UID it reports, UTF-8
};

struct ResolvedTarget {
  std::string given;     // the target as typed, or the MAC key for --all
  std::string mac;       // when known
  std::string ip;        // canonical address; empty when `error` is set
  std::string firmware;  // as the device last reported it to discovery, when it did
  std::string error;     // why the target cannot be reached; nothing is sent then
  std::string uid{};     // the P2P UID it reported, when it did
};

// Targets in the order given, then (with `all`) every seen device not already named,
// in the order seen. A device named twice (same address or same MAC key) is kept once,
// at its first place. A MAC key resolves only to a device whose address is valid, one
// a command may go to (not this PC's loopback claimed from elsewhere, not unspecified,
// multicast, reserved or broadcast: CheckDeviceAddress) and not claimed by another seen
// device: the command would reach whichever device answers.
std::vector<ResolvedTarget> ResolveTargets(const std::vector<TargetSpec>& requested, bool all,
                                           const std::vector<SeenDevice>& seen);

// "http://<ip>:80/Service"
std::string DeviceEndpoint(const std::string& ip);
