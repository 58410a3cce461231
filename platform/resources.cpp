/*
 * Copies a Qt resource into a byte vector; type "WAVE" and id 347 read ":/res/WAVE/347".
 */
#include "platform/resources.h"

#include <QFile>
#include <QString>

std::vector<std::uint8_t> LoadResource(const char* type, int id) {
  QFile f(QStringLiteral(":/res/%1/%2").arg(QString::fromLatin1(type)).arg(id));
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray data = f.readAll();
  return std::vector<std::uint8_t>(data.begin(), data.end());
}
