/*
 * Turns a UID into a grid of QR modules, paints the grid into 32-bit bitmaps, and writes out a
 * bitmap as a BMP file or the grid as terminal text. RenderUid joins the steps: EncodeUid gives
 * the Symbol, DrawSymbol the full-size image, and CopyCentred or DrawFitted puts the code on a
 * white canvas. BmpFileBytes reads a finished bitmap back pixel by pixel, while TerminalText needs
 * only the Symbol. A bitmap must have its width and height set before CreateUniteBmp gives it
 * pixels to draw on.
 */
#include "qr/qr_symbol.h"

#include <qrencode.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/little_endian.h"

namespace qr {
namespace {

// 14 bytes of file header and 40 of info header; a 24-bit image has no colour table after them.
constexpr std::size_t kBmpHeaderSize = 54;
constexpr int kQuietZone = 4;

struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<Symbol> EncodeUid(const std::string& utf8) {
  // The library allocates the code, so the pointer frees it on both returns; the modules are
  // copied out before that.
  std::unique_ptr<QRcode, QrCodeFree> code(QRcode_encodeString(utf8.c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1));
  if (!code || code->width <= 0) return std::nullopt;
  Symbol s;
  s.width = code->width;
  s.modules.assign(code->data, code->data + static_cast<std::size_t>(code->width) * code->width);
  return s;
}

bool DrawSymbol(const Symbol& symbol, CUnityBmp* image) {
  const int w = symbol.width;
  // IsDark does not check its indices, so a module count that disagrees with the width is refused
  // here. A width of 21 needs 441 bytes.
  if (w <= 0 || symbol.modules.size() != static_cast<std::size_t>(w) * w) return false;
  image->width = kModulePixels * w;
  image->height = kModulePixels * w;
  if (!CreateUniteBmp(image)) return false;
  for (int r = 0; r < w; ++r)
    for (int c = 0; c < w; ++c) {
      const std::uint32_t colour = symbol.IsDark(r, c) ? kDark : kLight;
      // Module row 1, column 2 fills x 16 to 23 and y 8 to 15.
      for (int y = 0; y < kModulePixels; ++y)
        for (int x = 0; x < kModulePixels; ++x) image->SetPixel(kModulePixels * c + x, kModulePixels * r + y, colour);
    }
  return true;
}

void FillWhite(CUnityBmp* bmp) {
  // After a failed creation the size can be positive with no pixel memory behind it, hence the
  // HasPixels test beside the height.
  for (int y = 0; y < bmp->height && bmp->HasPixels(); ++y)
    for (int x = 0; x < bmp->width; ++x) bmp->SetPixel(x, y, kLight);
}

void CopyCentred(const CUnityBmp& image, CUnityBmp* canvas) {
  if (!image.HasPixels() || !canvas->HasPixels()) return;
  // Truncated toward zero, as the integer division does: a larger image loses
  // the same number of pixels on both sides, give or take one.
  const int left = (canvas->width - image.width) / 2;
  // An image of 168 on a canvas of 100 starts at -34: its pixels 34 to 133 land on 0 to 99, and
  // the rest are skipped by the range tests below.
  const int top = (canvas->height - image.height) / 2;
  for (int y = 0; y < image.height; ++y) {
    const int cy = top + y;
    if (cy < 0 || cy >= canvas->height) continue;
    for (int x = 0; x < image.width; ++x) {
      const int cx = left + x;
      if (cx < 0 || cx >= canvas->width) continue;
      canvas->SetPixel(cx, cy, image.Pixel(x, y));
    }
  }
}

void DrawFitted(const Symbol& symbol, CUnityBmp* canvas) {
  if (!canvas->HasPixels() || symbol.width <= 0) return;
  constexpr int kQuietModules = 4;
  const int side = std::min(canvas->width, canvas->height);
  // A side of 200 and a 29-module symbol give 200 / 37 = 5 pixels per module. The lower bound of 1
  // also keeps the divisions in the loop from dividing by zero.
  const int pixels = std::clamp(side / (symbol.width + 2 * kQuietModules), 1, kModulePixels);
  const int size = pixels * symbol.width;
  const int left = (canvas->width - size) / 2;
  const int top = (canvas->height - size) / 2;
  // Clipping to both the canvas and the symbol keeps the module indices from 0 to width - 1, even
  // when left or top is negative.
  for (int y = std::max(0, top); y < std::min(canvas->height, top + size); ++y)
    for (int x = std::max(0, left); x < std::min(canvas->width, left + size); ++x)
      canvas->SetPixel(x, y, symbol.IsDark((y - top) / pixels, (x - left) / pixels) ? kDark : kLight);
}

bool RenderUid(const std::string& utf8, int canvasWidth, int canvasHeight, Rendering* out) {
  // A reused Rendering must not keep the pictures of an earlier text when encoding fails.
  out->image = CUnityBmp();
  out->canvas = CUnityBmp();
  const std::optional<Symbol> symbol = EncodeUid(utf8);
  if (!symbol) return false;
  // The largest symbol has 177 modules, which makes 1416 pixels a side, well inside the limit of
  // CreateUniteBmp.
  DrawSymbol(*symbol, &out->image);
  out->canvas.width = canvasWidth;
  out->canvas.height = canvasHeight;
  // The return value of RenderUid tells only of the encoding. A refused canvas size leaves the
  // canvas without pixels, and the drawing calls below then do nothing.
  CreateUniteBmp(&out->canvas);
  FillWhite(&out->canvas);
  if (out->image.width <= canvasWidth && out->image.height <= canvasHeight) CopyCentred(out->image, &out->canvas);
  else DrawFitted(*symbol, &out->canvas);
  return true;
}

std::vector<std::uint8_t> BmpFileBytes(const CUnityBmp& image) {
  if (!image.HasPixels()) return {};
  // BMP rows are padded to a multiple of four bytes: 3 pixels take 9 bytes and are stored in 12.
  // The padding keeps the zeros the vector starts with.
  const std::size_t rowSize = (3 * static_cast<std::size_t>(image.width) + 3) / 4 * 4;
  const std::size_t size = kBmpHeaderSize + rowSize * static_cast<std::size_t>(image.height);
  std::vector<std::uint8_t> out(size, 0);
  std::uint8_t* h = out.data();
  h[0] = 'B';
  h[1] = 'M';
  PutLe32(h + 2, static_cast<std::uint32_t>(size));
  // Header fields not set here stay zero, which for the compression field means plain uncompressed
  // pixels.
  PutLe32(h + 10, kBmpHeaderSize);
  PutLe32(h + 14, 40);
  PutLe32(h + 18, static_cast<std::uint32_t>(image.width));
  PutLe32(h + 22, static_cast<std::uint32_t>(-image.height));  // negative: top row first
  PutLe16(h + 26, 1);
  PutLe16(h + 28, 24);
  for (int y = 0; y < image.height; ++y) {
    std::uint8_t* p = out.data() + kBmpHeaderSize + rowSize * static_cast<std::size_t>(y);
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t v = image.Pixel(x, y);
      *p++ = static_cast<std::uint8_t>(v);        // blue
      *p++ = static_cast<std::uint8_t>(v >> 8);   // green
      *p++ = static_cast<std::uint8_t>(v >> 16);  // red
    }
  }
  return out;
}

WriteResult WriteBmpFile(const std::string& path, const CUnityBmp& image) {
  const std::vector<std::uint8_t> bytes = BmpFileBytes(image);
  if (bytes.empty()) return {false, EINVAL};
  const int error = WriteFileAtomically(path, bytes);
  return {error == 0, error};
}

std::string TerminalText(const Symbol& symbol, bool ansi) {
  const int w = symbol.width;
  const int side = w + 2 * kQuietZone;
  // Takes coordinates that include the quiet zone: (4, 4) is module (0, 0), and whatever lies
  // outside the symbol is light.
  auto dark = [&](int r, int c) {
    r -= kQuietZone;
    c -= kQuietZone;
    return r >= 0 && c >= 0 && r < w && c < w && symbol.IsDark(r, c);
  };
  std::string out;
  // A 21-module symbol has 29 rows with its quiet zone and so takes 15 lines; the lower half of
  // the last line counts as light.
  for (int r = 0; r < side; r += 2) {
    if (ansi) out += "\x1b[30;107m";
    for (int c = 0; c < side; ++c) {
      const bool top = dark(r, c);
      const bool bottom = r + 1 < side && dark(r + 1, c);
      out += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
    }
    // Reset before the line break, so the white background does not run on past the symbol.
    if (ansi) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

}  // namespace qr
