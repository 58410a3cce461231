#pragma once
// The program's one 32-bit bitmap section, shared by the preview's button pictures and
// the QR code's images. Free of widgets.
#include <cstddef>
#include <cstdint>
#include <vector>

// Pixels in blue, green, red, fourth-byte order in memory, rows stored bottom-up as on
// the desktop. Rows are addressed from the top here.
class CUnityBmp {
 public:
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool HasPixels() const { return !pixels_.empty(); }
  std::uint32_t Pixel(int x, int y) const { return pixels_[Offset(x, y)]; }
  void SetPixel(int x, int y, std::uint32_t value) { pixels_[Offset(x, y)] = value; }
  // The pixel memory, bottom row first; empty before a successful creation.
  const std::vector<std::uint32_t>& Bits() const { return pixels_; }

 private:
  friend bool CreateUniteBmp(CUnityBmp* bmp);
  std::size_t Offset(int x, int y) const {
    return static_cast<std::size_t>(height - 1 - y) * static_cast<std::size_t>(width) + x;
  }
  std::vector<std::uint32_t> pixels_;
};

// Drops any pixels `bmp` holds and creates a zeroed section of its width and height.
// False, with no pixels, for a size that is not positive or is beyond any screen.
bool CreateUniteBmp(CUnityBmp* bmp);
