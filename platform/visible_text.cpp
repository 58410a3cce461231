#include "platform/visible_text.h"

#include <cstdio>
#include <iterator>

#include "platform/codepage.h"

namespace {

struct Range {
  char32_t first, last;
};

// Characters that draw nothing, steer the order of others, or end a line, by Unicode's
// categories Cc, Cf, Zl and Zp, plus the invisible fillers and selectors that are
// default-ignorable without being Cf. Spaces, which show as gaps, are left alone.
constexpr Range kHidden[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

}  // namespace

bool IsHiddenCharacter(char32_t c) {
  // The last two code points of every plane are noncharacters; beyond U+10FFFF nothing is a character.
  if ((c & 0xFFFE) == 0xFFFE || c > 0x10FFFF) return true;
  for (const Range& r : kHidden) {
    if (c < r.first) return false;  // the table is in order
    if (c <= r.last) return true;
  }
  return false;
}

std::wstring VisibleText(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (const wchar_t w : text) {
    const auto c = static_cast<char32_t>(w);
    if (!IsHiddenCharacter(c)) {
      out += w;
      continue;
    }
    char spelled[16];
    const int n = std::snprintf(spelled, sizeof spelled, "<U+%04X>", static_cast<unsigned>(c));
    out.append(spelled, spelled + n);
  }
  return out;
}

std::string VisibleUtf8(std::string_view bytes) { return ToUtf8(VisibleText(FromCodePage(bytes))); }
