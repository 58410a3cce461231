/*
 * Rewrites a desktop dialog filter for Qt. Split cuts the text at each '|' into alternating names
 * and pattern lists, then cuts each list at ';' so the patterns can be joined with blanks.
 */
#include "platform/file_filter.h"

#include <vector>

namespace {

std::vector<std::wstring> Split(const std::wstring& s, wchar_t sep) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::wstring::npos ? std::wstring::npos : p - start));
    if (p == std::wstring::npos) return parts;
    start = p + 1;
  }
}

}  // namespace

std::wstring QtFileFilterFromDesktop(const std::wstring& filter) {
  const std::vector<std::wstring> parts = Split(filter, L'|');
  std::wstring out;
  // Parts are taken in pairs, so a last part without a partner is ignored. "A(*.a)|*.a||" splits
  // into "A(*.a)", "*.a" and two empty parts, and gives "A (*.a)".
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::wstring name = parts[i];
    if (name.empty()) break;  // the closing "||"
    // The desktop shows the patterns inside the name; Qt adds its own list.
    if (!name.empty() && name.back() == L')') {
      const std::size_t open = name.rfind(L'(');
      if (open != std::wstring::npos) name.erase(open);
    }
    while (!name.empty() && name.back() == L' ') name.pop_back();
    std::wstring patterns;
    for (const std::wstring& p : Split(parts[i + 1], L';')) {
      if (p.empty()) continue;
      if (!patterns.empty()) patterns += L' ';
      patterns += (p == L"*.*") ? L"*" : p;
    }
    if (!out.empty()) out += L";;";
    out += name + L" (" + patterns + L")";
  }
  return out;
}
