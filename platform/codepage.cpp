#include "platform/codepage.h"

#include <iconv.h>

#include <QString>
#include <QStringDecoder>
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

}  // namespace

std::wstring FromCodePage(std::string_view bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  std::wstring gb;
  if (utf8.hasError() && FromGb18030(bytes, &gb)) return gb;
  return text.toStdWString();
}

std::string ToUtf8(std::wstring_view text) {
  return QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size())).toUtf8().toStdString();
}
