#pragma once
// What sorbeckctl prints: the discovered devices and the per-device outcome of a
// command, as an aligned table, JSON or CSV. Device texts are untrusted: the table
// and CSV spell out control and invisible characters as "<U+202E>"
// (platform/visible_text.h); JSON carries the text itself, quoted as JSON must.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/csv.h"  // PrintableText, and the CSV rules every report follows

enum class OutputFormat { Table, Json, Csv };

struct DiscoveredDevice {
  std::string mac;
  std::string ip;        // UTF-8
  std::string firmware;  // UTF-8
  std::string p2pUid;    // UTF-8
  std::uint32_t uptimeSeconds = 0;
  std::uint32_t kind = 0;
};

// JSON: {"command": "discover", "ok": true, "devices": [..]}, the shape of every other
// command's report.
std::string FormatDiscovery(const std::vector<DiscoveredDevice>& devices, OutputFormat format);

// One more value of a device's report, after the common ones. JSON writes a number or
// a yes/no as such; the other formats do not show these values.
struct ReportField {
  enum class Kind { Text, Number, Boolean };
  ReportField(std::string name, std::string text) : name(std::move(name)), text(std::move(text)) {}
  static ReportField Number(std::string name, double value);
  static ReportField Boolean(std::string name, bool value);

  std::string name;
  std::string text;  // Text: device bytes or ours
  Kind kind = Kind::Text;
  double number = 0;
  bool boolean = false;
};

struct DeviceOutcome {
  std::string target;
  std::string mac;
  std::string ip;
  bool answered = false;
  bool sent = true;        // false: nothing was sent to the device (no UID left, not confirmed, ...)
  bool hasResult = false;  // the reply carried "result"
  std::string result;      // its value
  bool ok = false;
  std::string detail;  // one line for people: why it failed, or what it read
  // Nothing was sent: the ledger could not record the change (a full disk, a damaged
  // file), which the exit status says as it says a ledger that cannot be opened.
  bool notRecorded = false;
  std::vector<ReportField> fields;                            // extra values, in order
  std::vector<std::pair<std::string, std::string>> networks;  // wifi: ssid, signal
};

std::string FormatOutcomes(const std::string& command, const std::vector<DeviceOutcome>& outcomes, OutputFormat format);

// Rows of named columns: a table (the `tableColumns` of them, by index), or JSON
// {"command": .., "ok": true, <listName>: [{column: value, ..}]} (values in `numbers`
// as JSON numbers, the rest as text), or CSV with every column.
struct RowReport {
  std::string command;
  std::string listName;
  std::vector<std::string> columns;       // names in JSON and CSV
  std::vector<std::string> tableHeads;    // headings of the table's columns
  std::vector<std::size_t> tableColumns;  // which columns the table shows
  std::vector<std::string> numbers;       // columns that are numbers
  std::vector<std::vector<std::string>> rows;
};
std::string FormatRows(const RowReport& report, OutputFormat format);
// One row as FormatRows' JSON writes it, on one line: for a report written row by row.
std::string RowJson(const RowReport& report, const std::vector<std::string>& row);
