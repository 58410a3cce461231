#pragma once
// A UID as a QR symbol, drawn into 32-bit pixel images and written as a BMP file.
// Free of widgets: the QR code window and sorbeckctl share it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qr/unity_bmp.h"

namespace qr {

// W modules per side and W x W module bytes, rows from the top, each row from the
// left. Bit 0 of a module byte marks a dark module; the other bits are the encoder's
// own bookkeeping and are ignored.
struct Symbol {
  int width = 0;
  std::vector<std::uint8_t> modules;

  bool IsDark(int row, int column) const { return (modules[row * width + column] & 1) != 0; }
};

// libqrencode's string encoder: smallest version, level H, 8-bit hint, case-sensitive.
// nullopt when the text cannot be encoded (too long for a version 40 symbol).
std::optional<Symbol> EncodeUid(const std::string& utf8);

// The longest UID a QR code is made of, in bytes of UTF-8: what the UID window's text
// field (260 bytes) keeps. A longer text is refused by the window and by sorbeckctl
// alike, never cut: a cut UID's code would scan as another UID.
constexpr std::size_t kMaxUidBytes = 255;
inline bool UidFits(const std::string& utf8) { return !utf8.empty() && utf8.size() <= kMaxUidBytes; }

// Pixels per module side in the symbol image.
constexpr int kModulePixels = 8;
constexpr std::uint32_t kDark = 0xFF000000;
constexpr std::uint32_t kLight = 0xFFFFFFFF;

// The program's bitmap section (liveview/unity_bmp.h), under the names QR code users know.
using ::CreateUniteBmp;
using ::CUnityBmp;

// The symbol image (8W x 8W, standard orientation) and the button canvas (canvasWidth x
// canvasHeight, white, the image centred with truncated quotients). A symbol image
// larger than the canvas is not cut: the canvas shows the symbol smaller (DrawFitted),
// so it still scans from the screen; the image, which is what is saved, stays 8W x 8W.
// On an encoding failure both stay without pixels and false is returned.
struct Rendering {
  CUnityBmp image;
  CUnityBmp canvas;
};
bool RenderUid(const std::string& utf8, int canvasWidth, int canvasHeight, Rendering* out);
// The parts of RenderUid, for a symbol given directly.
bool DrawSymbol(const Symbol& symbol, CUnityBmp* image);
void FillWhite(CUnityBmp* bmp);
void CopyCentred(const CUnityBmp& image, CUnityBmp* canvas);
// The symbol centred on the canvas at the largest whole number of pixels per module
// (at most kModulePixels) that leaves a quiet zone of four modules on every side, or at
// one pixel per module when even that does not fit.
void DrawFitted(const Symbol& symbol, CUnityBmp* canvas);

// The image as a 24-bit BMP file, top row first (negative height), 54-byte header.
// Empty for an image without pixels.
std::vector<std::uint8_t> BmpFileBytes(const CUnityBmp& image);

// Writes the image's BMP file at `path`, replacing an existing file only once the new
// one is complete: the bytes go to a temporary file beside it, which is renamed over
// `path`. On failure nothing is left behind and an existing file is unchanged; what is
// not a regular file is never replaced (WriteFileAtomically, platform/files.h).
struct WriteResult {
  bool ok = false;
  int error = 0;  // errno of the step that failed, or kNotARegularFile
};
WriteResult WriteBmpFile(const std::string& path, const CUnityBmp& image);

// The symbol for a terminal: two module rows per line with half-block characters and a
// quiet zone of four modules. With `ansi` the colours are set explicitly (black on white),
// so the code scans whatever the terminal's own colours; without, a block is a dark
// module, for paper or a light background.
std::string TerminalText(const Symbol& symbol, bool ansi);

}  // namespace qr
