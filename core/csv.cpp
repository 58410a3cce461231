/*
 * Builds CSV from the cell up: each cell, headings included, passes through CsvField, which spells
 * out hidden characters, then guards against formulas, then quotes.
 */
#include "core/csv.h"

#include "platform/codepage.h"
#include "platform/visible_text.h"

bool IsPlainNumber(const std::string& s) {
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  bool digits = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') digits = true;
    else if (s[i] != '.') return false;
  }
  // An empty text, a lone sign or dots alone give false, as at least one digit is needed.
  return digits;
}

std::wstring PrintableWide(const std::wstring& text) { return VisibleText(text); }

std::string PrintableText(const std::string& utf8) { return VisibleUtf8(utf8); }

std::string CsvField(const std::string& raw) {
  std::string s = PrintableText(raw);
  // Tested on the spelled-out text, so the guard sees the character that will really come first:
  // "-40" and a lone "-" stay as they are, while "-1+2" becomes "'-1+2".
  if (!s.empty() && (s[0] == '=' || s[0] == '@' || ((s[0] == '+' || s[0] == '-') && s.size() > 1 && !IsPlainNumber(s))))
    s.insert(s.begin(), '\'');
  if (s.find_first_of(",\"") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    // A quote inside a quoted field is doubled: a"b is written "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string CsvDocument(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  auto line = [&](const std::vector<std::string>& r) {
    for (std::size_t i = 0; i < r.size(); ++i) out += (i ? "," : "") + CsvField(r[i]);
    out += "\r\n";
  };
  line(head);
  for (const auto& r : rows) line(r);
  return out;
}

std::string DeviceListCsv(const std::vector<DeviceCsvRow>& rows) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const auto& r : rows) cells.push_back({r.mac, r.ip, r.firmware, r.p2pUid, r.uptime, r.kind});
  return CsvDocument({"mac", "ip", "firmware", "p2p_uid", "uptime", "kind"}, cells);
}
