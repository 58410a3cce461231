#pragma once
// CSV as both faces write it (sorbeckctl --csv, the window's export): UTF-8, lines
// ended by CRLF, fields quoted when they hold a comma or a quote. Device texts are
// untrusted: control and invisible characters are spelled out as "<U+001B>"
// (platform/visible_text.h), so no escape sequence reaches a terminal and nothing reads
// reversed or hidden, and a field a spreadsheet would run as a formula gets a leading
// apostrophe.
#include <cstdint>
#include <string>
#include <vector>

// Text for a terminal or a spreadsheet: control and invisible characters spelled out.
std::string PrintableText(const std::string& utf8);
std::wstring PrintableWide(const std::wstring& text);

// A plain decimal number ("-40", "3.5"), which a report may print as a number.
bool IsPlainNumber(const std::string& s);

// One field, made safe and quoted as needed. A plain number such as "-40" stays a number.
std::string CsvField(const std::string& utf8);
// A heading line and the rows.
std::string CsvDocument(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows);

// The device list's columns in CSV, the same from both faces.
struct DeviceCsvRow {
  std::string mac;
  std::string ip;        // UTF-8
  std::string firmware;  // UTF-8
  std::string p2pUid;    // UTF-8
  std::string uptime;    // as shown: "25:01:01"
  std::string kind;      // "1", "17", or empty when unknown
};
std::string DeviceListCsv(const std::vector<DeviceCsvRow>& rows);
