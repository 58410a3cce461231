#include "qr/qr_image.h"

#include <QImageWriter>
#include <QSaveFile>

namespace qr {

QImage ToQImage(const CUnityBmp& bmp) {
  if (!bmp.HasPixels()) return QImage();
  // Format_RGB32 keeps each pixel as 0xffRRGGBB, the blue, green, red, fourth-byte
  // order of the section on a little-endian machine; only the row order differs.
  QImage image(bmp.width, bmp.height, QImage::Format_RGB32);
  for (int y = 0; y < bmp.height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < bmp.width; ++x) line[x] = 0xFF000000u | bmp.Pixel(x, y);
  }
  return image;
}

bool WritePngFile(const QString& path, const CUnityBmp& bmp, QString* error) {
  const QImage image = ToQImage(bmp);
  if (image.isNull()) {
    if (error) *error = QStringLiteral("no picture");
    return false;
  }
  // QSaveFile writes beside the target and renames, so a failed write leaves no
  // half picture and an existing file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  QImageWriter writer(&file, "png");
  if (!writer.write(image)) {
    if (error) *error = writer.errorString();
    file.cancelWriting();
    return false;
  }
  if (!file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}

}  // namespace qr
