#include "platform/codepage.h"

#include <iconv.h>

#include <QString>
#include <QStringDecoder>
#include <cwchar>
#include <memory>

namespace {

// Whole text or nothing: a sequence that is not GB 18030 leaves the caller to its
// UTF-8 reading with replacement characters.
bool FromGb18030(std::string_view bytes, std::wstring* out) {
  struct Closer {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
  };
  iconv_t cd = iconv_open("WCHAR_T", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::unique_ptr<void, Closer> owner(cd);
  // Every GB 18030 sequence (1, 2 or 4 bytes) yields at most one character.
  std::wstring text(bytes.size(), L'\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* to = reinterpret_cast<char*>(text.data());
  std::size_t toLeft = text.size() * sizeof(wchar_t);
  if (iconv(cd, &in, &inLeft, &to, &toLeft) == static_cast<std::size_t>(-1) || inLeft != 0) return false;
  text.resize(text.size() - toLeft / sizeof(wchar_t));
  *out = std::move(text);
  return true;
}

// The length of the well-formed UTF-8 sequence at `p` (no overlong forms, surrogates
// or code points beyond U+10FFFF), with its character; 0 when there is none.
std::size_t Utf8Sequence(const unsigned char* p, std::size_t left, char32_t* c) {
  const unsigned char b = p[0];
  std::size_t n = 0;
  char32_t min = 0;
  if (b < 0x80) {
    *c = b;
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF) n = 2, min = 0x80, *c = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, min = 0x800, *c = b & 0x0F;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, min = 0x10000, *c = b & 0x07;
  else return 0;
  if (left < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    *c = (*c << 6) | (p[i] & 0x3F);
  }
  if (*c < min || *c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF)) return 0;
  return n;
}

// UTF-8 with every byte that is no part of a character spelled as "<0xFE>": two texts
// that differ in such bytes never read alike, as they would with U+FFFD for each.
std::wstring Utf8SpellingStrayBytes(std::string_view bytes) {
  std::wstring out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    const std::size_t n = Utf8Sequence(p + i, bytes.size() - i, &c);
    if (n > 0) {
      out += static_cast<wchar_t>(c);
      i += n;
      continue;
    }
    wchar_t spelled[8];
    std::swprintf(spelled, 8, L"<0x%02X>", static_cast<unsigned>(p[i]));
    out += spelled;
    ++i;
  }
  return out;
}

}  // namespace

std::wstring FromCodePage(std::string_view bytes) {
  // A leading byte-order mark is kept: dropped, "\uFEFFQZVN-1" would read as "QZVN-1".
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  const QString text = utf8.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (!utf8.hasError()) return text.toStdWString();
  std::wstring gb;
  if (FromGb18030(bytes, &gb)) return gb;
  return Utf8SpellingStrayBytes(bytes);
}

std::string ToUtf8(std::wstring_view text) {
  // By hand: Qt's conversion from UCS-4 drops a leading U+FEFF.
  std::string out;
  out.reserve(text.size());
  for (const wchar_t w : text) {
    auto c = static_cast<char32_t>(w);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}
