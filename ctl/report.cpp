#include "ctl/report.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "command/owners.h"
#include "core/csv.h"
#include "platform/codepage.h"

namespace {

// Hours are not folded into days: 93784 seconds gives "26:03:04". The largest 32-bit count needs
// seven hour digits, which fits the buffer.
std::string UptimeText(std::uint32_t s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

// Columns padded by characters; wide (CJK) characters take two cells.
std::string Table(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows) {
  // Counts terminal cells, not characters: one Hangul syllable followed by "a" counts as 3.
  auto cells = [](const std::wstring& s) {
    std::size_t n = 0;
    for (wchar_t c : s)
      n += (c >= 0x1100 && (c <= 0x115f || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3) ||
                            (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) ||
                            (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6)))
               ? 2
               : 1;
    return n;
  };
  std::vector<std::vector<std::wstring>> all;
  all.reserve(rows.size() + 1);
  auto widen = [](const std::vector<std::string>& r) {
    std::vector<std::wstring> w;
    // Converted to printable wide text before measuring, so widths are computed on exactly the
    // characters that are printed.
    for (const auto& s : r) w.push_back(PrintableWide(FromCodePage(s)));
    return w;
  };
  all.push_back(widen(head));
  for (const auto& r : rows) all.push_back(widen(r));
  // The heading fixes the number of columns; cells of a longer row beyond it are neither measured
  // nor printed.
  std::vector<std::size_t> width(head.size(), 0);
  for (const auto& r : all)
    for (std::size_t i = 0; i < r.size() && i < width.size(); ++i) width[i] = std::max(width[i], cells(r[i]));
  std::wstring out;
  for (const auto& r : all) {
    std::wstring line;
    for (std::size_t i = 0; i < r.size() && i < width.size(); ++i) {
      line += r[i];
      // Pads to the column width plus a gap of two: a cell of 4 in a column of 6 gets 4 spaces.
      // The last cell gets none, and the loop below trims spaces left by empty cells at the end of
      // a line.
      if (i + 1 < r.size()) line.append(width[i] - cells(r[i]) + 2, L' ');
    }
    while (!line.empty() && line.back() == L' ') line.pop_back();
    out += line + L"\n";
  }
  return ToUtf8(out);
}

// Quoted as in every CSV of the program (core/csv.h).
std::string Csv(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows) {
  return CsvDocument(head, rows);
}

std::string Print(const cJSON* j) {
  // cJSON_Print returns null when it fails, and the output is then just a newline.
  const JsonTextPtr text(cJSON_Print(j));
  return std::string(text ? text.get() : "") + "\n";
}

// JSON strings must be UTF-8; device bytes that are not become U+FFFD.
JsonPtr Str(const std::string& s) { return JsonPtr(cJSON_CreateString(ToUtf8(FromCodePage(s)).c_str())); }

const char* YesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

// `kind` tells FormatOutcomes which member to read, so it must be set together with the value. The
// text member stays empty here.
ReportField ReportField::Number(std::string name, double value) {
  ReportField f(std::move(name), "");
  f.kind = Kind::Number;
  f.number = value;
  return f;
}

ReportField ReportField::Boolean(std::string name, bool value) {
  ReportField f(std::move(name), "");
  f.kind = Kind::Boolean;
  f.boolean = value;
  return f;
}

std::string FormatDiscovery(const std::vector<DiscoveredDevice>& devices, OutputFormat format) {
  if (format == OutputFormat::Json) {
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "command", "discover");
    // Finding no device still counts as success, with an empty "devices" array.
    cJSON_AddBoolToObject(root.get(), "ok", true);
    cJSON* arr = cJSON_AddArrayToObject(root.get(), "devices");
    for (const auto& d : devices) {
      JsonPtr o(cJSON_CreateObject());
      AddToObject(o.get(), "mac", Str(d.mac));
      AddToObject(o.get(), "ip", Str(d.ip));
      AddToObject(o.get(), "firmware", Str(d.firmware));
      AddToObject(o.get(), "p2pUid", Str(d.p2pUid));
      AddToObject(o.get(), "uptime", Str(UptimeText(d.uptimeSeconds)));
      cJSON_AddNumberToObject(o.get(), "uptimeSeconds", d.uptimeSeconds);
      cJSON_AddNumberToObject(o.get(), "kind", d.kind);
      // The array takes over the object, so `o` must not be used after the move.
      AddToArray(arr, std::move(o));
    }
    return Print(root.get());
  }
  const std::vector<std::string> head = {"MAC", "IP", "FIRMWARE", "P2P UID", "UPTIME", "KIND"};
  std::vector<std::vector<std::string>> rows;
  for (const auto& d : devices)
    rows.push_back({d.mac, d.ip, d.firmware, d.p2pUid, UptimeText(d.uptimeSeconds), std::to_string(d.kind)});
  if (format == OutputFormat::Csv) {
    // The window's export writes the same.
    std::vector<DeviceCsvRow> csv;
    for (const auto& d : devices)
      csv.push_back({d.mac, d.ip, d.firmware, d.p2pUid, UptimeText(d.uptimeSeconds), std::to_string(d.kind)});
    return DeviceListCsv(csv);
  }
  return Table(head, rows);
}

std::string FormatOutcomes(const std::string& command, const std::vector<DeviceOutcome>& outcomes,
                           OutputFormat format) {
  const bool allOk = std::all_of(outcomes.begin(), outcomes.end(), [](const DeviceOutcome& o) { return o.ok; });
  if (format == OutputFormat::Json) {
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "command", command.c_str());
    cJSON_AddBoolToObject(root.get(), "ok", allOk);
    cJSON* arr = cJSON_AddArrayToObject(root.get(), "devices");
    for (const auto& o : outcomes) {
      JsonPtr d(cJSON_CreateObject());
      AddToObject(d.get(), "target", Str(o.target));
      AddToObject(d.get(), "mac", Str(o.mac));
      AddToObject(d.get(), "ip", Str(o.ip));
      cJSON_AddBoolToObject(d.get(), "answered", o.answered);
      if (!o.sent) cJSON_AddBoolToObject(d.get(), "sent", false);
      if (o.hasResult) AddToObject(d.get(), "result", Str(o.result));
      else cJSON_AddNullToObject(d.get(), "result");
      cJSON_AddBoolToObject(d.get(), "ok", o.ok);
      AddToObject(d.get(), "detail", Str(o.detail));
      for (const ReportField& f : o.fields) {
        if (f.kind == ReportField::Kind::Number) cJSON_AddNumberToObject(d.get(), f.name.c_str(), f.number);
        else if (f.kind == ReportField::Kind::Boolean) cJSON_AddBoolToObject(d.get(), f.name.c_str(), f.boolean);
        else AddToObject(d.get(), f.name.c_str(), Str(f.text));
      }
      if (!o.networks.empty() || command == "wifi") {
        cJSON* nets = cJSON_AddArrayToObject(d.get(), "networks");
        for (const auto& [ssid, signal] : o.networks) {
          JsonPtr n(cJSON_CreateObject());
          AddToObject(n.get(), "ssid", Str(ssid));
          AddToObject(n.get(), "signal", Str(signal));
          AddToArray(nets, std::move(n));
        }
      }
      AddToArray(arr, std::move(d));
    }
    return Print(root.get());
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& o : outcomes)
    rows.push_back({o.target, o.mac, o.ip, o.sent ? YesNo(o.answered) : "-", o.hasResult ? o.result : "-",
                    o.ok ? "ok" : "FAILED", o.detail});
  if (format == OutputFormat::Csv) {
    if (command != "wifi") return Csv({"target", "mac", "ip", "answered", "result", "status", "detail"}, rows);
    // One line per network, the device's columns repeated; a device without any
    // keeps one line with the two left empty.
    std::vector<std::vector<std::string>> lines;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i].networks.empty()) {
        lines.push_back(rows[i]);
        lines.back().insert(lines.back().end(), {"", ""});
      }
      for (const auto& [ssid, signal] : outcomes[i].networks) {
        lines.push_back(rows[i]);
        lines.back().insert(lines.back().end(), {ssid, signal});
      }
    }
    return Csv({"target", "mac", "ip", "answered", "result", "status", "detail", "ssid", "signal"}, lines);
  }
  std::string out = Table({"TARGET", "MAC", "IP", "ANSWERED", "RESULT", "STATUS", "DETAIL"}, rows);
  for (const auto& o : outcomes)
    for (const auto& [ssid, signal] : o.networks)
      out += PrintableText(o.target) + "  wifi  " + PrintableText(ssid) + "  " + PrintableText(signal) + "\n";
  return out;
}

namespace {

JsonPtr RowObject(const RowReport& report, const std::vector<std::string>& row) {
  JsonPtr item(cJSON_CreateObject());
  for (std::size_t c = 0; c < report.columns.size() && c < row.size(); ++c) {
    const bool number =
        std::find(report.numbers.begin(), report.numbers.end(), report.columns[c]) != report.numbers.end();
    if (number && !row[c].empty() && IsPlainNumber(row[c]))
      cJSON_AddNumberToObject(item.get(), report.columns[c].c_str(), std::strtod(row[c].c_str(), nullptr));
    else if (number) cJSON_AddNullToObject(item.get(), report.columns[c].c_str());
    else AddToObject(item.get(), report.columns[c].c_str(), Str(row[c]));
  }
  return item;
}

}  // namespace

std::string RowJson(const RowReport& report, const std::vector<std::string>& row) {
  const JsonPtr item = RowObject(report, row);
  const JsonTextPtr text(cJSON_PrintUnformatted(item.get()));
  return text ? text.get() : "{}";
}

std::string FormatRows(const RowReport& report, OutputFormat format) {
  if (format == OutputFormat::Csv) return Csv(report.columns, report.rows);
  if (format == OutputFormat::Json) {
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "command", report.command.c_str());
    cJSON_AddBoolToObject(root.get(), "ok", true);
    cJSON* arr = cJSON_AddArrayToObject(root.get(), report.listName.c_str());
    for (const auto& row : report.rows) AddToArray(arr, RowObject(report, row));
    return Print(root.get());
  }
  std::vector<std::vector<std::string>> shown;
  for (const auto& row : report.rows) {
    std::vector<std::string> cells;
    for (std::size_t c : report.tableColumns) cells.push_back(c < row.size() ? row[c] : "");
    shown.push_back(std::move(cells));
  }
  return Table(report.tableHeads, shown);
}
