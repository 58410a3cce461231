#include "station/labels.h"

#include <cstring>

#include "qr/qr_image.h"
#include "qr/qr_symbol.h"
#include "station/steps.h"

namespace station {

namespace {

constexpr int kQuietModules = 4;

}  // namespace

LabelFiles WriteLabelFiles(const std::string& dir, const std::string& mac, const std::string& uid) {
  LabelFiles files;
  if (uid.empty() || uid.size() > kMaxLabelUidBytes) {
    files.error = uid.empty() ? "no UID to print" : "the UID is longer than the UID window shows";
    return files;
  }
  const std::optional<qr::Symbol> symbol = qr::EncodeUid(uid);
  if (!symbol) {
    files.error = "the UID does not fit in a QR code";
    return files;
  }
  const int side = qr::kModulePixels * (symbol->width + 2 * kQuietModules);
  qr::Rendering rendering;
  qr::RenderUid(uid, side, side, &rendering);
  const std::string stem = dir + "/" + LabelFileStem(mac);
  files.png = stem + ".png";
  files.bmp = stem + ".bmp";
  const qr::WriteResult bmp = qr::WriteBmpFile(files.bmp, rendering.canvas);
  if (!bmp.ok) {
    files.error = files.bmp + ": " + std::strerror(bmp.error);
    return files;
  }
  QString error;
  if (!qr::WritePngFile(QString::fromStdString(files.png), rendering.canvas, &error))
    files.error = files.png + ": " + error.toStdString();
  return files;
}

}  // namespace station
