/*
 * Encodes bytes as Base64 through Qt, reading the caller's buffer in place without a copy.
 */
#include "platform/base64.h"

#include <QByteArray>

std::string Base64Encode(const std::uint8_t* data, std::size_t length) {
  if (length == 0) return {};
  return QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length))
      .toBase64()
      .toStdString();
}
