#include "discovery/probe_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>

#include "platform/files.h"
#include "platform/visible_text.h"

namespace {

std::string Trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r\n");
  // Blank text must return here, since substr throws when it starts at npos.
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

bool ParseAddress(const std::string& text, std::uint32_t& out) {
  // 15 characters is the longest dotted form, as in 255.255.255.255.
  if (text.empty() || text.size() > 15) return false;
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

ProbeListError Problem(ProbeListProblem p, const std::string& text) {
  ProbeListError e;
  e.problem = p;
  e.text = text;
  return e;
}

// 0.0.0.0/8 is "this network"; from 224.0.0.0 on lie the groups, the reserved
// addresses and the limited broadcast. A probe to either would not be a unicast.
bool Unicast(const AddressSpan& s) { return s.first >= 0x01000000u && s.last < 0xE0000000u; }

// 127.0.0.0/8 is this PC itself, never a device on the LAN.
bool TouchesLoopback(const AddressSpan& s) { return s.first <= 0x7FFFFFFFu && s.last >= 0x7F000000u; }

// A NUL, a control character or a byte no address holds: inet_pton reads up to a NUL
// and would take "10.99.0.10\0junk" for 10.99.0.10.
bool PlainText(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The addresses of all targets so far, merged as they come, with their exact count: a
// list of many lines costs a logarithm per line, not a merge of everything.
class SpanSet {
 public:
  explicit SpanSet(const std::vector<AddressSpan>& spans) {
    for (const AddressSpan& s : spans) Add(s);
  }
  void Add(const AddressSpan& s) {
    std::uint64_t first = s.first, last = s.last;
    auto it = spans_.upper_bound(s.first);
    if (it != spans_.begin() && std::prev(it)->second + std::uint64_t{1} >= first) --it;
    while (it != spans_.end() && it->first <= last + 1) {
      first = std::min<std::uint64_t>(first, it->first);
      last = std::max<std::uint64_t>(last, it->second);
      count_ -= std::uint64_t{it->second} - it->first + 1;
      it = spans_.erase(it);
    }
    spans_.emplace(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last));
    count_ += last - first + 1;
  }
  std::uint64_t Count() const { return count_; }
  std::vector<AddressSpan> Spans() const {
    std::vector<AddressSpan> out;
    out.reserve(spans_.size());
    for (const auto& [first, last] : spans_) out.push_back({first, last});
    return out;
  }

 private:
  std::map<std::uint32_t, std::uint32_t> spans_;  // first to last, disjoint, not adjacent
  std::uint64_t count_ = 0;
};

// A target of a probe list: any target ParseProbeTarget takes but the PC's own.
ProbeListError ParseListTarget(const std::string& target, AddressSpan& span) {
  if (ProbeListError e = ParseProbeTarget(target, span)) return e;
  if (TouchesLoopback(span)) return Problem(ProbeListProblem::Loopback, Trim(target));
  return {};
}

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

}  // namespace

std::string AddressText(std::uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

ProbeListError ParseProbeTarget(const std::string& raw, AddressSpan& span) {
  const std::string target = Trim(raw);
  if (!PlainText(target)) return Problem(ProbeListProblem::Malformed, target);
  const auto slash = target.find('/');
  const auto dash = target.find('-');
  if (slash != std::string::npos) {
    std::uint32_t base = 0;
    const std::string bits = Trim(target.substr(slash + 1));
    if (!ParseAddress(Trim(target.substr(0, slash)), base) || bits.empty() || bits.size() > 2 ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return Problem(ProbeListProblem::Malformed, target);
    const int prefix = std::stoi(bits);
    if (prefix > 32) return Problem(ProbeListProblem::Malformed, target);
    if (prefix < kWidestProbeBlock) return Problem(ProbeListProblem::BlockTooWide, target);
    const std::uint32_t hostMask = prefix == 32 ? 0 : (0xFFFFFFFFu >> prefix);
    span.first = base & ~hostMask;
    span.last = span.first | hostMask;
    if (!Unicast(span)) return Problem(ProbeListProblem::NotUnicast, target);
    // A block names a subnet: its network and broadcast addresses are no devices.
    if (prefix <= 30) {
      ++span.first;
      --span.last;
    }
    return {};
  }
  if (dash != std::string::npos) {
    std::uint32_t first = 0, last = 0;
    if (!ParseAddress(Trim(target.substr(0, dash)), first) || !ParseAddress(Trim(target.substr(dash + 1)), last))
      return Problem(ProbeListProblem::Malformed, target);
    if (last < first) return Problem(ProbeListProblem::Reversed, target);
    span = {first, last};
    if (span.Size() > kMaxSpanAddresses) return Problem(ProbeListProblem::RangeTooWide, target);
    if (!Unicast(span)) return Problem(ProbeListProblem::NotUnicast, target);
    return {};
  }
  std::uint32_t address = 0;
  if (!ParseAddress(target, address)) return Problem(ProbeListProblem::Malformed, target);
  span = {address, address};
  if (!Unicast(span)) return Problem(ProbeListProblem::NotUnicast, target);
  return {};
}

ProbeListError ProbeList::Merge(const std::vector<AddressSpan>& more) {
  SpanSet all(spans_);
  for (const AddressSpan& s : more) all.Add(s);
  if (all.Count() > kMaxProbeAddresses) return Problem(ProbeListProblem::TooMany, "");
  spans_ = all.Spans();
  return {};
}

ProbeListError ProbeList::Add(const std::string& target) {
  AddressSpan span;
  if (ProbeListError e = ParseListTarget(target, span)) return e;
  ProbeListError e = Merge({span});
  if (e) e.text = Trim(target);
  return e;
}

ProbeListError ProbeList::Add(const ProbeList& other) { return Merge(other.spans_); }

ProbeListError ProbeList::AddText(const std::string& text) {
  SpanSet all(spans_);
  // Notepad begins a UTF-8 file with a byte-order mark.
  std::size_t at = text.compare(0, 3, kUtf8Bom) == 0 ? 3 : 0;
  int line = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    ++line;
    std::string item = text.substr(at, end - at);
    at = end + 1;
    item = Trim(item.substr(0, item.find('#')));
    if (item.empty()) continue;
    AddressSpan span;
    ProbeListError e = ParseListTarget(item, span);
    if (!e) {
      all.Add(span);
      // Checked as the lines come, so the error names the line that went over.
      if (all.Count() > kMaxProbeAddresses) e = Problem(ProbeListProblem::TooMany, "");
    }
    if (e) {
      e.text = item;
      e.line = line;
      return e;
    }
  }
  spans_ = all.Spans();
  return {};
}

ProbeListError ReadProbeFile(const std::string& path, std::string& text) {
  ProbeListError e;
  e.text = path;
  text.clear();
  // A FIFO named by mistake cannot hang the caller.
  const int error = ReadRegularFile(path, kMaxProbeFileBytes, &text);
  if (error == 0) return {};
  e.problem = error == EFBIG ? ProbeListProblem::FileTooLarge : ProbeListProblem::Unreadable;
  e.error = error;
  text.clear();
  return e;
}

ProbeListError ProbeList::AddFile(const std::string& path) {
  std::string text;
  if (ProbeListError e = ReadProbeFile(path, text)) return e;
  return AddText(text);
}

std::uint64_t ProbeList::Count() const {
  std::uint64_t n = 0;
  // Spans never overlap, so the plain sum counts no address twice.
  for (const AddressSpan& s : spans_) n += s.Size();
  return n;
}

bool ProbeList::Contains(std::uint32_t address) const {
  // Finds the first span starting after the address; only the one before it can hold it. With
  // 10-20 and 30-40, 25 leads to 30-40, and 10-20 ends too early.
  const auto it = std::upper_bound(spans_.begin(), spans_.end(), address,
                                   [](std::uint32_t a, const AddressSpan& s) { return a < s.first; });
  return it != spans_.begin() && std::prev(it)->last >= address;
}

std::string ShownTargetText(const std::string& text) {
  constexpr std::size_t kShown = 64;
  std::string cut = text.substr(0, kShown);
  while (!cut.empty() && cut.size() < text.size() && (static_cast<unsigned char>(text[cut.size()]) & 0xC0) == 0x80)
    cut.pop_back();
  return VisibleUtf8(cut) + (cut.size() < text.size() ? "..." : "");
}

std::string DescribeProbeListError(const ProbeListError& e) {
  const std::string quoted = "\"" + ShownTargetText(e.text) + "\"";
  std::string what;
  switch (e.problem) {
    case ProbeListProblem::None: return {};
    case ProbeListProblem::Malformed:
      what = quoted + " is not an address, a range (a.b.c.d-e.f.g.h) or a block (a.b.c.d/N)";
      break;
    case ProbeListProblem::BlockTooWide: what = quoted + " is wider than a /16"; break;
    case ProbeListProblem::RangeTooWide: what = quoted + " holds more than 65536 addresses"; break;
    case ProbeListProblem::Reversed: what = quoted + " ends before it starts"; break;
    case ProbeListProblem::NotUnicast: what = quoted + " holds a multicast, broadcast or reserved address"; break;
    case ProbeListProblem::Loopback: what = quoted + " holds a loopback address: this PC, not a device"; break;
    case ProbeListProblem::TooMany:
      what = (e.text.empty() ? std::string("the targets go") : quoted + " takes the targets") + " beyond " +
             std::to_string(kMaxProbeAddresses) + " addresses in all";
      break;
    case ProbeListProblem::FileTooLarge:
      what = VisibleUtf8(e.text) + " is larger than " + std::to_string(kMaxProbeFileBytes / 1024) + " KiB";
      break;
    case ProbeListProblem::Unreadable:
      what = VisibleUtf8(e.text) + " cannot be read (" + std::strerror(e.error) + ")";
      break;
  }
  return e.line > 0 ? "line " + std::to_string(e.line) + ": " + what : what;
}
