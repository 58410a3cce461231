/*
 * Looks up one value in an INI file. ReadIniString chains ReadIniText, which reads a bounded
 * amount and has DecodeFile turn the bytes into wide text, with IniFind, which scans that text
 * line by line. Nothing is cached, so a changed file is seen at the next lookup. A caller that
 * needs several keys from one state of the file can read the text once and pass it to IniFind
 * repeatedly.
 */
#include "platform/ini.h"

#include <cerrno>
#include <cwctype>

#include "platform/codepage.h"
#include "platform/files.h"

namespace {

// Language files are a few kilobytes; anything past this is not one.
constexpr std::size_t kMaxFileBytes = 4u << 20;

std::wstring_view Trim(std::wstring_view s) {
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

std::wstring DecodeFile(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string u16;
    // The test on i + 1 drops an odd last byte instead of reading past the end.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      u16.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    std::wstring out;
    for (std::size_t i = 0; i < u16.size(); ++i) {
      char32_t c = u16[i];
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < u16.size() && u16[i + 1] >= 0xDC00 && u16[i + 1] < 0xE000) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
        // surrogate without its partner is passed on unchanged.
        c = 0x10000 + ((c - 0xD800) << 10) + (u16[i + 1] - 0xDC00);
        ++i;
      }
      out.push_back(static_cast<wchar_t>(c));
    }
    return out;
  }
  std::string_view v(bytes);
  if (v.size() >= 3 && v.substr(0, 3) == "\xEF\xBB\xBF") v.remove_prefix(3);
  return FromCodePage(v);
}

}  // namespace

std::optional<std::wstring> IniFind(std::wstring_view text, std::wstring_view section, std::wstring_view key) {
  const std::wstring_view wantSection = Trim(section);
  const std::wstring_view wantKey = Trim(key);
  bool inSection = false;
  bool seenSection = false;
  std::size_t pos = 0;
  // After a last line without a line break, pos becomes size + 1 and the loop ends. "\r\n" counts
  // as two breaks, and the empty line between them is skipped below.
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of(L"\r\n", pos);
    if (end == std::wstring_view::npos) end = text.size();
    const std::wstring_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == L';') continue;
    if (line.front() == L'[') {
      const std::size_t close = line.find(L']');
      // Without a closing bracket the rest of the line is the name, so "[a" and "[a]" both open
      // section "a".
      const std::wstring_view name =
          Trim(line.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1));
      // Only the first section of a name counts.
      if (inSection) return std::nullopt;
      inSection = !seenSection && SameName(name, wantSection);
      seenSection = seenSection || inSection;
      continue;
    }
    if (!inSection) continue;
    const std::size_t eq = line.find(L'=');
    if (eq == std::wstring_view::npos) continue;
    if (!SameName(Trim(line.substr(0, eq)), wantKey)) continue;
    // The split is at the first "=", so "k=a=b" gives "a=b".
    std::wstring_view value = Trim(line.substr(eq + 1));
    // A lone quote is both front and back, so the size test keeps it as a value. Trimming came
    // before, so blanks inside the quotes survive.
    if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // The cut follows the unquoting, so the removed quotes do not count towards the limit.
    if (value.size() > kIniValueMax) value = value.substr(0, kIniValueMax);
    return std::wstring(value);
  }
  return std::nullopt;
}

std::wstring ReadIniText(const std::wstring& path) {
  if (path.empty()) return {};
  // Every lookup opens the file again, and it may have been swapped for a FIFO or a
  // device since it was chosen: read only as a regular file, a long one cut short.
  std::string bytes;
  const int error = ReadRegularFile(ToUtf8(path), kMaxFileBytes, &bytes);
  if (error != 0 && error != EFBIG) return {};
  return DecodeFile(bytes);
}

std::wstring ReadIniString(const std::wstring& path, std::wstring_view section, std::wstring_view key) {
  return IniFind(ReadIniText(path), section, key).value_or(std::wstring());
}
