#include "platform/codepage.h"

#include <QString>

std::wstring FromCodePage(std::string_view bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdWString();
}

std::string ToUtf8(std::wstring_view text) {
  return QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size())).toUtf8().toStdString();
}
