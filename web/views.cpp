/*
 * Turns the factory view's answers into HTTP-style replies, as JSON or CSV. Views::Answer picks a
 * function by name; that function checks its arguments (400), asks the ledger, gives up if the
 * answer carries an error (503), and then builds either CSV rows or a cJSON tree. The tree's root
 * is held by Json while each row is handed to its parent, so freeing the root frees everything.
 * Nothing is kept between calls except the view pointer and the clock.
 */
#include "web/views.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/csv.h"

namespace web {
namespace {

constexpr std::size_t kListedDevices = 500;  // in a page's list; the CSV has them all
// 31 days are 2,678,400,000 ms, more than a 32-bit int holds, hence the LL.
constexpr std::int64_t kMaxRangeMs = 31LL * 86'400'000;
// The limit Find passes to the ledger for one search.
constexpr std::size_t kFound = 100;

// Only a root may be held this way. An item added to an object or array belongs to its parent, and
// deleting it separately would free it twice.
struct JsonFree {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

// What is shown of a text from a device or a record.
std::string Shown(const std::string& text) { return PrintableText(text); }

// Text values go through Shown here, so rows built with Put need not call it; strings put straight
// into an array must do so themselves.
void Put(cJSON* object, const char* key, const std::string& text) {
  cJSON_AddStringToObject(object, key, Shown(text).c_str());
}
// JSON numbers are doubles here, exact for whole numbers up to 2^53, which is far beyond present
// UTC milliseconds.
void Put(cJSON* object, const char* key, std::int64_t number) {
  cJSON_AddNumberToObject(object, key, static_cast<double>(number));
}

// Takes over the tree and frees it on return. The printed text is a separate allocation, copied
// into the body before cJSON_free; if printing fails the body is "null".
Reply JsonReply(Json doc) {
  char* text = cJSON_PrintUnformatted(doc.get());
  Reply reply{200, "application/json; charset=utf-8", text ? text : "null", {}};
  cJSON_free(text);
  return reply;
}

Reply CsvReply(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows) {
  return {200, "text/csv; charset=utf-8", CsvDocument(head, rows), {}};
}

// Builds the reply as a normal 200 and then sets the status, so errors have the same content type
// as data. The page finds the reason under "error".
Reply Failure(int status, const std::string& message) {
  Json doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.get(), "error", message.c_str());
  Reply reply = JsonReply(std::move(doc));
  reply.status = status;
  return reply;
}

// The answer's trouble as a reply, or nothing.
template <class Row>
bool Unreadable(const ledger::Answer<Row>& answer, Reply* reply) {
  // On true the reply is already filled in, and the caller must return it without using the rows.
  if (!answer.error) return false;
  *reply = Failure(503, answer.error.message);
  return true;
}

// Accepts a value only if the whole of it is a decimal number. Missing, empty, "12x" and
// out-of-range values give false and leave *out as it was.
bool Number(const Arguments& args, const char* key, std::int64_t* out) {
  auto it = args.find(key);
  if (it == args.end() || it->second.empty()) return false;
  // strtoll reports overflow through errno but never clears it, so an old error would otherwise
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(it->second.c_str(), &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

// A missing argument and an empty one look the same to callers, which refuse both.
std::string Argument(const Arguments& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

bool ReadRange(const Arguments& args, ledger::Range* range) {
  // The order matters: once from is positive and to is greater, the subtraction cannot overflow. A
  // range of exactly 31 days is still accepted.
  return Number(args, "from", &range->fromMs) && Number(args, "to", &range->toMs) && range->fromMs > 0 &&
         range->toMs > range->fromMs && range->toMs - range->fromMs <= kMaxRangeMs;
}

std::string YieldText(std::int64_t done, std::int64_t failed) {
  // No finished work means no yield, so the field stays empty instead of dividing by zero. 19 done
  // and 1 failed give "0.950"; devices counted as gone play no part.
  if (done + failed == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(done) / static_cast<double>(done + failed));
  return buf;
}

void AddNewer(cJSON* doc, std::size_t newer) { cJSON_AddNumberToObject(doc, "newer", static_cast<double>(newer)); }

Reply Throughput(ledger::FactoryView& view, const Arguments& args, bool csv) {
  ledger::Range range;
  // On failure the range may be half filled, so it is not used after this.
  if (!ReadRange(args, &range)) return Failure(400, "from and to: UTC milliseconds, at most 31 days apart");
  const auto answer = view.Throughput(range);
  Reply reply;
  if (Unreadable(answer, &reply)) return reply;
  if (csv) {
    std::vector<std::vector<std::string>> rows;
    for (const ledger::HourCount& c : answer.rows) {
      // A negative hour marks a station's total over the whole range. Otherwise hours count from
      // the range's start, not from the clock's full hour: hour 2 begins 7,200,000 ms after from.
      // The LL factor keeps late hours of a long range, such as 743, from overflowing an int.
      const std::int64_t from = c.hour < 0 ? range.fromMs : range.fromMs + c.hour * 3'600'000LL;
      const std::int64_t to = c.hour < 0 ? range.toMs : from + 3'600'000LL;
      rows.push_back({c.station, ledger::UtcText(from), ledger::UtcText(to), std::to_string(c.done),
                      std::to_string(c.failed), std::to_string(c.gone), YieldText(c.done, c.failed)});
    }
    return CsvReply({"station", "from", "to", "done", "failed", "gone", "yield"}, rows);
  }
  Json doc(cJSON_CreateObject());
  Put(doc.get(), "from", range.fromMs);
  Put(doc.get(), "to", range.toMs);
  cJSON* hours = cJSON_AddArrayToObject(doc.get(), "hours");
  cJSON* totals = cJSON_AddArrayToObject(doc.get(), "totals");
  for (const ledger::HourCount& c : answer.rows) {
    cJSON* row = cJSON_CreateObject();
    Put(row, "station", c.station);
    // Totals carry no "hour" key and go to their own array below, so the page need not know about
    // the negative marker.
    if (c.hour >= 0) Put(row, "hour", c.hour);
    Put(row, "done", c.done);
    Put(row, "failed", c.failed);
    Put(row, "gone", c.gone);
    cJSON_AddItemToArray(c.hour < 0 ? totals : hours, row);
  }
  AddNewer(doc.get(), answer.newer);
  return JsonReply(std::move(doc));
}

Reply Failures(ledger::FactoryView& view, const Arguments& args, bool csv) {
  ledger::Range range;
  if (!ReadRange(args, &range)) return Failure(400, "from and to: UTC milliseconds, at most 31 days apart");
  const auto answer = view.FailureCauses(range);
  Reply reply;
  if (Unreadable(answer, &reply)) return reply;
  if (csv) {
    std::vector<std::vector<std::string>> rows;
    // One CSV row per failed device, with the cause repeated on each, so a group without devices
    // leaves no row.
    for (const ledger::CauseGroup& g : answer.rows)
      for (const ledger::FailedDevice& d : g.devices)
        rows.push_back({g.cause, d.mac, d.address, d.station, ledger::OperationText(d.operation),
                        ledger::ResultText(d.result), ledger::UtcText(d.timeMs), d.intentId});
    return CsvReply({"cause", "mac", "address", "station", "operation", "outcome", "time", "id"}, rows);
  }
  Json doc(cJSON_CreateObject());
  cJSON* groups = cJSON_AddArrayToObject(doc.get(), "groups");
  for (const ledger::CauseGroup& g : answer.rows) {
    cJSON* group = cJSON_CreateObject();
    Put(group, "cause", g.cause);
    Put(group, "failures", g.failures);
    // The full count, taken before the list is cut: with 1200 devices this says 1200 while "list"
    // holds 500.
    Put(group, "devices", static_cast<std::int64_t>(g.devices.size()));
    cJSON* list = cJSON_AddArrayToObject(group, "list");
    for (std::size_t i = 0; i < g.devices.size() && i < kListedDevices; ++i) {
      const ledger::FailedDevice& d = g.devices[i];
      cJSON* row = cJSON_CreateObject();
      Put(row, "mac", d.mac);
      Put(row, "address", d.address);
      Put(row, "station", d.station);
      Put(row, "operation", std::string(ledger::OperationText(d.operation)));
      Put(row, "outcome", std::string(ledger::ResultText(d.result)));
      Put(row, "time", d.timeMs);
      cJSON_AddItemToArray(list, row);
    }
    cJSON_AddItemToArray(groups, group);
  }
  AddNewer(doc.get(), answer.newer);
  return JsonReply(std::move(doc));
}

Reply Alerts(ledger::FactoryView& view, bool csv) {
  const auto answer = view.Alerts();
  Reply reply;
  if (Unreadable(answer, &reply)) return reply;
  if (csv) {
    std::vector<std::vector<std::string>> rows;
    for (const ledger::Alert& a : answer.rows) {
      std::string others;
      // The separator goes before each entry but the first, so the CSV field has no trailing
      // space; JSON keeps the entries as an array.
      for (const std::string& o : a.others) others += (others.empty() ? "" : " ") + o;
      rows.push_back({ledger::AlertKindText(a.kind), a.subject, others, a.reported ? "reported" : "given",
                      ledger::UtcText(a.timeMs)});
    }
    return CsvReply({"alert", "subject", "others", "source", "time"}, rows);
  }
  Json doc(cJSON_CreateObject());
  cJSON* list = cJSON_AddArrayToObject(doc.get(), "alerts");
  for (const ledger::Alert& a : answer.rows) {
    cJSON* row = cJSON_CreateObject();
    Put(row, "kind", std::string(ledger::AlertKindText(a.kind)));
    Put(row, "subject", a.subject);
    cJSON* others = cJSON_AddArrayToObject(row, "others");
    for (const std::string& o : a.others) cJSON_AddItemToArray(others, cJSON_CreateString(Shown(o).c_str()));
    cJSON_AddBoolToObject(row, "reported", a.reported);
    Put(row, "time", a.timeMs);
    cJSON_AddItemToArray(list, row);
  }
  return JsonReply(std::move(doc));
}

Reply Firmware(ledger::FactoryView& view, const Arguments& args, bool csv) {
  const std::string below = Argument(args, "below");
  // Checked before the ledger is asked, so an empty or overlong version costs no query.
  if (below.empty() || below.size() > ledger::kMaxText) return Failure(400, "below: a firmware version");
  const auto answer = view.FirmwareBelow(below);
  Reply reply;
  if (Unreadable(answer, &reply)) return reply;
  if (csv) {
    std::vector<std::vector<std::string>> rows;
    for (const ledger::SeenDevice& d : answer.rows)
      rows.push_back({d.mac, d.address, d.firmware, d.station, ledger::UtcText(d.timeMs)});
    return CsvReply({"mac", "address", "firmware", "station", "seen"}, rows);
  }
  Json doc(cJSON_CreateObject());
  Put(doc.get(), "below", below);
  // Counts all matching devices, even when the list below stops at kListedDevices.
  Put(doc.get(), "count", static_cast<std::int64_t>(answer.rows.size()));
  cJSON* list = cJSON_AddArrayToObject(doc.get(), "devices");
  for (std::size_t i = 0; i < answer.rows.size() && i < kListedDevices; ++i) {
    const ledger::SeenDevice& d = answer.rows[i];
    cJSON* row = cJSON_CreateObject();
    Put(row, "mac", d.mac);
    Put(row, "address", d.address);
    Put(row, "firmware", d.firmware);
    Put(row, "station", d.station);
    Put(row, "time", d.timeMs);
    cJSON_AddItemToArray(list, row);
  }
  return JsonReply(std::move(doc));
}

// nowMs is read once by the caller, so every station in a reply is judged at the same moment.
Reply Stations(ledger::FactoryView& view, std::int64_t nowMs, bool csv) {
  const auto answer = view.Stations();
  Reply reply;
  if (Unreadable(answer, &reply)) return reply;
  if (csv) {
    std::vector<std::vector<std::string>> rows;
    for (const ledger::StationStatus& s : answer.rows) {
      const ledger::Heartbeat& h = s.heartbeat;
      rows.push_back({s.station, h.version, StationState(s, nowMs), ledger::UtcText(s.timeMs),
                      ledger::UtcText(h.startedMs), std::to_string(h.done), std::to_string(h.failed),
                      std::to_string(h.working), std::to_string(h.waiting), std::to_string(h.gone), h.activity});
    }
    return CsvReply(
        {"station", "version", "state", "heard", "started", "done", "failed", "working", "waiting", "gone", "activity"},
        rows);
  }
  Json doc(cJSON_CreateObject());
  cJSON* list = cJSON_AddArrayToObject(doc.get(), "stations");
  for (const ledger::StationStatus& s : answer.rows) {
    const ledger::Heartbeat& h = s.heartbeat;
    cJSON* row = cJSON_CreateObject();
    Put(row, "station", s.station);
    Put(row, "version", h.version);
    Put(row, "state", std::string(StationState(s, nowMs)));
    Put(row, "time", s.timeMs);
    Put(row, "started", h.startedMs);
    Put(row, "done", h.done);
    Put(row, "failed", h.failed);
    Put(row, "working", h.working);
    Put(row, "waiting", h.waiting);
    Put(row, "gone", h.gone);
    Put(row, "activity", h.activity);
    cJSON_AddItemToArray(list, row);
  }
  return JsonReply(std::move(doc));
}

Reply Find(ledger::FactoryView& view, const Arguments& args) {
  const std::string text = Argument(args, "q");
  if (text.empty() || text.size() > ledger::kMaxText) return Failure(400, "q: a MAC, UID or address");
  const auto answer = view.FindDevices(text, kFound);
  Reply reply;
  if (Unreadable(answer, &reply)) return reply;
  Json doc(cJSON_CreateObject());
  Put(doc.get(), "q", text);
  cJSON* list = cJSON_AddArrayToObject(doc.get(), "macs");
  // These strings bypass Put, so Shown is called here.
  for (const std::string& mac : answer.rows) cJSON_AddItemToArray(list, cJSON_CreateString(Shown(mac).c_str()));
  return JsonReply(std::move(doc));
}

Reply Device(ledger::FactoryView& view, const Arguments& args, bool csv) {
  const std::string mac = Argument(args, "mac");
  if (mac.empty() || mac.size() > 64) return Failure(400, "mac: a MAC key");
  const auto history = view.DeviceHistory(mac);
  Reply reply;
  if (Unreadable(history, &reply)) return reply;
  if (csv) {
    std::vector<std::vector<std::string>> rows;
    // Fields are passed on as they come and must stay in the order of EntryColumns, which gives
    // the header.
    for (const ledger::Entry& e : history.rows) rows.push_back(ledger::EntryFields(e));
    return CsvReply(ledger::EntryColumns(), rows);
  }
  // Sightings are asked for only for JSON; the CSV download has returned by now and holds the
  // history alone. If this second query fails the whole reply is a 503, not a history without
  // sightings.
  const auto sightings = view.DeviceSightings(mac);
  if (Unreadable(sightings, &reply)) return reply;
  Json doc(cJSON_CreateObject());
  Put(doc.get(), "mac", mac);
  cJSON* list = cJSON_AddArrayToObject(doc.get(), "history");
  for (const ledger::Entry& e : history.rows) {
    cJSON* row = cJSON_CreateObject();
    const std::vector<std::string> fields = ledger::EntryFields(e);
    const std::vector<std::string>& columns = ledger::EntryColumns();
    // Columns and fields are paired by index, so EntryFields must give at least one field per
    // column. A column added to both appears in the JSON as a key without a change here.
    for (std::size_t i = 0; i < columns.size(); ++i) Put(row, columns[i].c_str(), fields[i]);
    // The entry's time as a number, beside the text fields above.
    Put(row, "time_ms", e.timeMs);
    cJSON_AddItemToArray(list, row);
  }
  cJSON* seen = cJSON_AddArrayToObject(doc.get(), "sightings");
  for (const auto& s : sightings.rows) {
    cJSON* row = cJSON_CreateObject();
    Put(row, "time", s.timeMs);
    Put(row, "station", s.station);
    Put(row, "address", s.record.address);
    Put(row, "firmware", s.record.firmware);
    Put(row, "uid", s.record.uid);
    Put(row, "verdict", std::string(ledger::VerdictText(s.record.verdict)));
    Put(row, "cause", s.record.cause);
    cJSON_AddItemToArray(seen, row);
  }
  // Two queries went into this reply, so their counts are summed: 2 and 3 give 5.
  AddNewer(doc.get(), history.newer + sightings.newer);
  return JsonReply(std::move(doc));
}

}  // namespace

const char* StationState(const ledger::StationStatus& status, std::int64_t nowMs) {
  // A station that sent its last heartbeat is stopped however long ago that was, so this comes
  // before the age test.
  if (status.heartbeat.last) return "stopped";
  // The floor of one second keeps a zero or tiny interval from making a station silent at once.
  // With 5000 ms a station is still running at an age of 15,000 ms and silent at 15,001; with 0
  // the limit is 3000 ms.
  const std::int64_t interval = std::max<std::int64_t>(status.heartbeat.intervalMs, 1000);
  return nowMs - status.timeMs > kSilentAfterIntervals * interval ? "silent" : "running";
}

// The view is held as a plain pointer and not deleted here, so it must outlive this object; it is
// dereferenced without a null check.
Views::Views(ledger::FactoryView* view, std::function<std::int64_t()> now) : view_(view), now_(std::move(now)) {}

Reply Views::Answer(const std::string& name, const Arguments& args, bool csv) {
  if (name == "throughput") return Throughput(*view_, args, csv);
  if (name == "failures") return Failures(*view_, args, csv);
  if (name == "alerts") return Alerts(*view_, csv);
  if (name == "firmware") return Firmware(*view_, args, csv);
  if (name == "stations") return Stations(*view_, now_(), csv);
  // There is no CSV of a search, so asking for one falls through to the 404 below.
  if (name == "find" && !csv) return Find(*view_, args);
  if (name == "device") return Device(*view_, args, csv);
  return Failure(404, "no such view");
}

}  // namespace web
