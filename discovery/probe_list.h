#pragma once
// Addresses probed by unicast besides the broadcast: devices behind a router, on a
// VLAN the PC only routes to, or behind a switch that filters multicast. A target is
// one address ("10.0.5.7"), a range ("10.0.5.10-10.0.5.90") or a block ("10.0.5.0/24",
// at most a /16); a list file holds one a line, "#" starting a comment. Both faces
// parse here, so a target means the same to the window and to sorbeckctl, and a bad
// one is refused before anything is sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Inclusive, host byte order.
struct AddressSpan {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint64_t Size() const { return std::uint64_t{last} - first + 1; }
  bool operator==(const AddressSpan& o) const { return first == o.first && last == o.last; }
};

// Addresses of one sweep, at most: two /16 blocks. At the default pace a sweep then
// ends well inside the age limit, so no device found this way flickers out.
constexpr std::uint64_t kMaxProbeAddresses = 2 * 65536;
// The widest block and the longest range one target may name.
constexpr int kWidestProbeBlock = 16;
constexpr std::uint64_t kMaxSpanAddresses = 65536;
// A list file longer than this is not read.
constexpr std::size_t kMaxProbeFileBytes = 1024 * 1024;

enum class ProbeListProblem {
  None,
  Malformed,     // neither an address, a range nor a block
  BlockTooWide,  // a block wider than /16
  RangeTooWide,  // a range of more than 65536 addresses
  Reversed,      // a range that ends before it starts
  NotUnicast,    // a multicast, broadcast or reserved address: a unicast probe cannot go there
  TooMany,       // more than kMaxProbeAddresses in all
  FileTooLarge,
  Unreadable,  // the list file cannot be read
  Loopback,    // a list's target on 127.0.0.0/8: this PC, never a device
};

struct ProbeListError {
  ProbeListProblem problem = ProbeListProblem::None;
  int line = 0;      // of a list file, from 1; 0 for a single target
  std::string text;  // the target as written (a file's path for Unreadable)
  int error = 0;     // errno for Unreadable
  explicit operator bool() const { return problem != ProbeListProblem::None; }
};

// The sorted, merged addresses of every target added; each is probed once a sweep.
// A list's targets are a LAN's: a loopback address is refused here, though
// ParseProbeTarget takes it (a device named on the command line may be this PC's).
class ProbeList {
 public:
  // One target; on error nothing is added.
  ProbeListError Add(const std::string& target);
  // A list file's text: every line, or none after the first bad line. A leading
  // UTF-8 byte-order mark is no part of the first line.
  ProbeListError AddText(const std::string& text);
  // The file at `path` (UTF-8), as AddText.
  ProbeListError AddFile(const std::string& path);
  // Every address of `other`.
  ProbeListError Add(const ProbeList& other);

  const std::vector<AddressSpan>& Spans() const { return spans_; }
  std::uint64_t Count() const;
  bool Empty() const { return spans_.empty(); }
  bool Contains(std::uint32_t address) const;

 private:
  ProbeListError Merge(const std::vector<AddressSpan>& more);
  std::vector<AddressSpan> spans_;
};

// The text of the list file at `path`, within kMaxProbeFileBytes; a FIFO or a device
// is refused (Unreadable), not read.
ProbeListError ReadProbeFile(const std::string& path, std::string& text);

// The span one target names, or the problem with it (line 0). A NUL or a control
// character anywhere makes a target malformed.
ProbeListError ParseProbeTarget(const std::string& target, AddressSpan& span);

// A target as a message shows it: its first 64 bytes, with control and invisible
// characters and bytes that are no text spelled out (platform/visible_text.h), so a
// bad line's bytes never reach a terminal as they are.
std::string ShownTargetText(const std::string& text);

// One line in English, for the command line: `line 3: "10.0.0.0/8" is wider than a /16`.
std::string DescribeProbeListError(const ProbeListError& error);

// "a.b.c.d" of a host-order address.
std::string AddressText(std::uint32_t address);
