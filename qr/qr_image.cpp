#include "qr/qr_image.h"

#include <QBuffer>
#include <QImageWriter>

#include "platform/files.h"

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
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (!writer.write(image)) {
    if (error) *error = writer.errorString();
    return false;
  }
  // Written as the BMP file is: a device or a FIFO at the path is refused, not replaced.
  const int failed = WriteFileAtomically(path.toStdString(), std::vector<std::uint8_t>(png.begin(), png.end()));
  if (failed != 0 && error) *error = QString::fromLocal8Bit(WriteErrorText(failed).c_str());
  return failed == 0;
}

}  // namespace qr
