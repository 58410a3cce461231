/*
 * Allocates zeroed pixels for a bitmap whose width and height the caller has already set, up to
 * 16384 each.
 */
#include "qr/unity_bmp.h"

namespace {
constexpr int kMaxSide = 16384;
}  // namespace

bool CreateUniteBmp(CUnityBmp* bmp) {
  bmp->pixels_.clear();
  bmp->pixels_.shrink_to_fit();
  if (bmp->width <= 0 || bmp->height <= 0 || bmp->width > kMaxSide || bmp->height > kMaxSide) return false;
  bmp->pixels_.assign(static_cast<std::size_t>(bmp->width) * static_cast<std::size_t>(bmp->height), 0);
  return true;
}
