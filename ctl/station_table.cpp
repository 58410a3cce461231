#include "ctl/station_table.h"

#include <cjson/cJSON.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <map>

#include "command/owners.h"
#include "ctl/report.h"

namespace {

using station::DeviceView;
using station::State;
using station::Totals;

constexpr std::size_t kNoticesShown = 2;

// An infinite value or one that is not a number is shown as 0 instead of as inf or nan.
std::string Fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::isfinite(value) ? value : 0.0);
  return buf;
}

// Rounding comes before the split into units, so 59.6 gives 01:00 and not 00:60. Hours appear from
// 3600 on: 3661 gives 1:01:01. Negative times count as 0.
std::string Clock(double seconds) {
  const long s = std::lround(std::max(0.0, seconds));
  char buf[32];
  if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(buf, sizeof buf, "%02ld:%02ld", s / 60, s % 60);
  return buf;
}

// Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are skipped.
// Text already wider than the column is left whole and shifts what follows.
std::string Pad(std::string text, std::size_t width) {
  std::size_t shown = 0;
  for (unsigned char c : text) shown += (c & 0xC0) != 0x80;
  if (shown < width) text.append(width - shown, ' ');
  return text;
}

// At most `columns` characters, cut on a whole character: a wrapped line would throw
// the redraw off by one.
std::string Cut(const std::string& text, int columns) {
  std::size_t shown = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of the character after the last one that fits: "aéb" cut to 2
    // returns the three bytes of "aé".
    if (static_cast<int>(shown) == columns) return text.substr(0, i);
    ++shown;
  }
  return text;
}

std::string StepWord(const DeviceView& d) { return d.state == State::Done ? "done" : station::StepText(d.step); }

std::string Progress(const DeviceView& d) {
  if (d.state != State::Working) return "";
  if (d.step == ops::Operation::Verify) return "rebooting";
  if (d.step != ops::Operation::Upgrade || d.total == 0) return "";
  const int percent = static_cast<int>(std::min<std::uint64_t>(100, d.sent * 100 / d.total));
  const int filled = percent / 10;
  return "[" + std::string(filled, '#') + std::string(10 - filled, '.') + "] " + std::to_string(percent) + "%";
}

std::string Outcome(const DeviceView& d) {
  const std::string cause = PrintableText(d.cause);
  switch (d.state) {
    case State::Queued: return "queued";
    case State::Working: {
      const std::string attempt = d.attempt > 1 ? "attempt " + std::to_string(d.attempt) : "";
      // The comma appears only between two texts: a first attempt shows its cause alone, a second
      // one "attempt 2, " and then the cause.
      return attempt + (attempt.empty() || cause.empty() ? "" : ", ") + cause;
    }
    case State::Waiting: return "waiting: " + cause;
    case State::Gone: return "gone: " + cause + "; resumes when it answers";
    case State::Failed: return "failed: " + cause;
    case State::Stopped: return "stopped";
    case State::Done: break;
  }
  std::string text = d.doneBefore ? "done before" : "done";
  if (!d.uid.empty()) text += "  " + PrintableText(d.uid);
  if (d.printJob > 0) text += "  job " + std::to_string(d.printJob);
  return text;
}

// Where a device comes in the table: what needs eyes first (a failed device needs a
// person), the done ones last.
int Rank(State s) {
  switch (s) {
    case State::Failed: return 0;
    case State::Working: return 1;
    case State::Queued: return 2;
    case State::Gone: return 3;
    case State::Waiting: return 4;
    case State::Stopped: return 5;
    case State::Done: break;
  }
  return 6;
}

std::string TotalsText(const Totals& t) {
  return "done " + std::to_string(t.done) + "   failed " + std::to_string(t.failed) + "   in progress " +
         std::to_string(t.inProgress) + "   waiting " + std::to_string(t.waiting) + "   gone " +
         std::to_string(t.gone) + "   " + Fixed(t.perMinute, 1) + " devices/min   " + Clock(t.elapsed);
}

const char* Colour(State s) {
  switch (s) {
    case State::Failed: return "\x1b[31m";
    case State::Done: return "\x1b[32m";
    case State::Gone:
    case State::Waiting: return "\x1b[33m";
    default: return nullptr;
  }
}

std::string WallClock() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Hides the cursor from construction on, so Finish has to be called for the terminal to get it
// back. The newest kNoticesShown notices are kept and appear with the next Tick; the copies of
// devices and totals let Finish draw once more.
class Table : public StationOutput {
 public:
  Table(std::FILE* out, std::string heading, bool colour) : out_(out), heading_(std::move(heading)), colour_(colour) {
    std::fputs("\x1b[?25l", out_);  // no cursor jumping about the table
  }
  void Notice(const std::string& text) override {
    notices_.push_back(PrintableText(text));
    if (notices_.size() > kNoticesShown) notices_.pop_front();
  }
  void Tick(const std::vector<DeviceView>& devices, const Totals& totals) override {
    devices_ = devices;
    totals_ = totals;
    Draw();
  }
  void Finish() override {
    Draw();
    std::fputs("\x1b[?25h", out_);
    std::fflush(out_);
  }

 private:
  void Draw() {
    winsize size{};
    // Used when the size cannot be read or is reported as 0 rows. The size is asked for at each
    // redraw, so a resized window is picked up by the next one.
    int rows = 24, columns = 100;
    if (ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
      rows = size.ws_row;
      columns = size.ws_col;
    }
    const std::vector<std::string> lines =
        StationTableLines(heading_, devices_, totals_, {notices_.begin(), notices_.end()}, rows, columns, colour_);
    std::string frame;
    // Moves back to the first line of the previous frame. The first frame has nothing to go back
    // over, and terminals commonly take a count of 0 as 1.
    if (drawn_ > 0) frame += "\x1b[" + std::to_string(drawn_) + "F";
    for (const std::string& line : lines) frame += "\x1b[2K" + line + "\n";
    // Erases what a longer previous frame left below this one.
    frame += "\x1b[J";
    std::fputs(frame.c_str(), out_);
    std::fflush(out_);
    // The count is right only while each line takes one terminal row, which is why
    // StationTableLines cuts them.
    drawn_ = lines.size();
  }

  std::FILE* out_;
  const std::string heading_;
  const bool colour_;
  std::vector<DeviceView> devices_;
  Totals totals_;
  std::deque<std::string> notices_;
  std::size_t drawn_ = 0;
};

class Lines : public StationOutput {
 public:
  explicit Lines(std::FILE* out) : out_(out) {}
  void Changed(const DeviceView& d) override {
    std::string line = WallClock() + " " + d.mac + " " + PrintableText(d.ip) + " ";
    const std::string cause = PrintableText(d.cause);
    switch (d.state) {
      case State::Queued: line += "queued"; break;
      case State::Working:
        line += std::string(station::StepText(d.step)) + " (attempt " + std::to_string(d.attempt) + ")";
        if (!cause.empty()) line += ": " + cause;
        break;
      case State::Waiting: line += std::string("waiting at ") + station::StepText(d.step) + ": " + cause; break;
      case State::Gone:
        line += std::string("gone at ") + station::StepText(d.step) + ": " + cause + "; resumes when it answers";
        break;
      case State::Failed: line += std::string("failed at ") + station::StepText(d.step) + ": " + cause; break;
      case State::Stopped: line += std::string("stopped at ") + station::StepText(d.step); break;
      case State::Done:
        line += d.doneBefore ? "done before" : "done";
        if (!d.uid.empty()) line += ", uid " + PrintableText(d.uid);
        if (!d.label.empty()) line += ", label " + PrintableText(d.label);
        if (d.printJob > 0) line += ", job " + std::to_string(d.printJob);
        break;
    }
    Write(line);
  }
  void Notice(const std::string& text) override { Write(WallClock() + " notice: " + PrintableText(text)); }
  void Tick(const std::vector<DeviceView>&, const Totals& totals) override {
    totals_ = totals;
    if (totals.elapsed >= nextTotals_) {
      // The first Tick only sets the time: coming at 0.2 s, it makes the first totals line due at
      // 60.2 s.
      if (nextTotals_ > 0) Write(WallClock() + " " + TotalsText(totals));
      nextTotals_ = totals.elapsed + 60;
    }
  }
  void Finish() override { Write(WallClock() + " " + TotalsText(totals_)); }

 private:
  void Write(const std::string& line) {
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }
  std::FILE* out_;
  Totals totals_;
  double nextTotals_ = 0;
};

class Json : public StationOutput {
 public:
  explicit Json(std::FILE* out) : out_(out) {}
  void Changed(const DeviceView& d) override { Device("device", d); }
  void Notice(const std::string& text) override {
    JsonPtr doc = Event("notice");
    cJSON_AddStringToObject(doc.get(), "text", text.c_str());
    Write(doc);
  }
  void Tick(const std::vector<DeviceView>& devices, const Totals& totals) override {
    totals_ = totals;
    for (const DeviceView& d : devices) {
      if (d.state != State::Working || d.step != ops::Operation::Upgrade || d.total == 0) continue;
      auto& [at, sent] = progress_[d.mac];
      if (sent == d.sent || totals.elapsed - at < 1.0) continue;
      at = totals.elapsed;
      sent = d.sent;
      Device("progress", d);
    }
    if (totals.elapsed >= nextTotals_) {
      Totalled(false);
      nextTotals_ = totals.elapsed + 10;
    }
  }
  void Finish() override { Totalled(true); }

 private:
  // "time": seconds since the station started.
  JsonPtr Event(const char* name) {
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    JsonPtr doc(cJSON_CreateObject());
    cJSON_AddStringToObject(doc.get(), "event", name);
    cJSON_AddNumberToObject(doc.get(), "time", std::round(at * 1000) / 1000);
    return doc;
  }
  void Device(const char* name, const DeviceView& d) {
    JsonPtr doc = Event(name);
    cJSON* o = doc.get();
    cJSON_AddStringToObject(o, "mac", d.mac.c_str());
    cJSON_AddStringToObject(o, "ip", d.ip.c_str());
    cJSON_AddStringToObject(o, "step", StepWord(d).c_str());
    cJSON_AddStringToObject(o, "state", station::StateText(d.state));
    cJSON_AddNumberToObject(o, "attempt", d.attempt);
    cJSON_AddStringToObject(o, "cause", d.cause.c_str());
    cJSON_AddStringToObject(o, "firmware", d.firmware.c_str());
    cJSON_AddStringToObject(o, "uid", d.uid.c_str());
    cJSON_AddNumberToObject(o, "sent", static_cast<double>(d.sent));
    cJSON_AddNumberToObject(o, "total", static_cast<double>(d.total));
    if (!d.label.empty()) cJSON_AddStringToObject(o, "label", d.label.c_str());
    if (d.printJob > 0) cJSON_AddNumberToObject(o, "job", d.printJob);
    if (d.doneBefore) cJSON_AddBoolToObject(o, "done_before", true);
    for (const auto& [key, value] : {std::pair<const char*, double>{"seen_at", d.seenAt},
                                     {"started_at", d.startedAt},
                                     {"ended_at", d.endedAt},
                                     {"transfer_seconds", d.transferSeconds}})
      if (value >= 0) cJSON_AddNumberToObject(o, key, std::round(value * 1000) / 1000);
    Write(doc);
  }
  void Totalled(bool final) {
    JsonPtr doc = Event("totals");
    cJSON* o = doc.get();
    cJSON_AddNumberToObject(o, "done", static_cast<double>(totals_.done));
    cJSON_AddNumberToObject(o, "failed", static_cast<double>(totals_.failed));
    cJSON_AddNumberToObject(o, "in_progress", static_cast<double>(totals_.inProgress));
    cJSON_AddNumberToObject(o, "waiting", static_cast<double>(totals_.waiting));
    cJSON_AddNumberToObject(o, "gone", static_cast<double>(totals_.gone));
    cJSON_AddNumberToObject(o, "per_minute", std::round(totals_.perMinute * 100) / 100);
    if (!totals_.ledger.empty()) cJSON_AddStringToObject(o, "ledger", totals_.ledger.c_str());
    if (final) cJSON_AddBoolToObject(o, "final", true);
    Write(doc);
  }
  void Write(const JsonPtr& doc) {
    const JsonTextPtr text(cJSON_PrintUnformatted(doc.get()));
    if (!text) return;
    std::fprintf(out_, "%s\n", text.get());
    std::fflush(out_);
  }

  std::FILE* out_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  Totals totals_;
  double nextTotals_ = 0;
  // By MAC: totals.elapsed at the last progress event, and the bytes sent by then.
  std::map<std::string, std::pair<double, std::uint64_t>> progress_;
};

}  // namespace

std::vector<std::string> StationTableLines(const std::string& heading, const std::vector<DeviceView>& devices,
                                           const Totals& totals, const std::vector<std::string>& notices, int rows,
                                           int columns, bool colour) {
  std::vector<const DeviceView*> order;
  for (const DeviceView& d : devices) order.push_back(&d);
  std::stable_sort(order.begin(), order.end(), [](const DeviceView* a, const DeviceView* b) {
    if (Rank(a->state) != Rank(b->state)) return Rank(a->state) < Rank(b->state);
    if (a->state == State::Done) return a->endedAt > b->endedAt;  // the newest first
    return a->order < b->order;
  });
  std::vector<std::string> lines;
  auto add = [&](const std::string& text, const char* paint = nullptr) {
    const std::string cut = Cut(text, std::max(1, columns - 1));
    lines.push_back(colour && paint ? paint + cut + "\x1b[0m" : cut);
  };
  add(heading);
  if (!totals.ledger.empty()) add("! ledger: " + PrintableText(totals.ledger), "\x1b[31m");
  add(Pad("DEVICE", 18) + Pad("ADDRESS", 16) + Pad("STEP", 9) + Pad("PROGRESS", 17) + "OUTCOME");
  // Heading, the ledger's line, column heads, the line of the rest, totals, notices; and
  // the last line of the terminal stays empty, so the cursor never scrolls it.
  const int fixed = 4 + static_cast<int>(notices.size()) + (totals.ledger.empty() ? 0 : 1);
  const std::size_t room = static_cast<std::size_t>(std::max(1, rows - 1 - fixed));
  const std::size_t shown = std::min(order.size(), room);
  for (std::size_t i = 0; i < shown; ++i) {
    const DeviceView& d = *order[i];
    add(Pad(d.mac, 18) + Pad(PrintableText(d.ip), 16) + Pad(StepWord(d), 9) + Pad(Progress(d), 17) + Outcome(d),
        Colour(d.state));
  }
  if (shown < order.size()) {
    std::map<State, std::size_t> rest;
    for (std::size_t i = shown; i < order.size(); ++i) ++rest[order[i]->state];
    std::string more = "... " + std::to_string(order.size() - shown) + " more:";
    for (const auto& [state, n] : rest) more += " " + std::to_string(n) + " " + station::StateText(state);
    add(more);
  }
  add(TotalsText(totals));
  for (const std::string& n : notices) add("! " + n, "\x1b[33m");
  return lines;
}

// colour governs painting only: the cursor and erase sequences are written either way, so out
// should be a terminal.
std::unique_ptr<StationOutput> MakeStationTable(std::FILE* out, std::string heading, bool colour) {
  return std::make_unique<Table>(out, std::move(heading), colour);
}
std::unique_ptr<StationOutput> MakeStationLines(std::FILE* out) { return std::make_unique<Lines>(out); }
std::unique_ptr<StationOutput> MakeStationJson(std::FILE* out) { return std::make_unique<Json>(out); }
