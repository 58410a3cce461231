#pragma once
// Qt's side of the QR pictures: a bitmap section as a QImage, and PNG files.
#include <QImage>
#include <QString>

#include "qr/qr_symbol.h"

namespace qr {

// A copy of the section's pixels, top row first; a null image when it has none.
QImage ToQImage(const CUnityBmp& bmp);

// Writes the image as PNG through Qt's image writer, completely or not at all, under
// the rules of WriteFileAtomically (platform/files.h); on failure the reason is stored
// in `error`.
bool WritePngFile(const QString& path, const CUnityBmp& bmp, QString* error);

}  // namespace qr
