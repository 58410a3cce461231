#pragma once
// Dialog units: template positions scale with the dialog font. A horizontal unit
// is a quarter of the font's average character width, a vertical unit an eighth
// of its character height, as on the desktop the templates come from.
#include <cstdint>

struct DialogBaseUnits {
  int cx = 0;  // average character width, pixels
  int cy = 0;  // character height, pixels
};

struct DlgRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const DlgRect& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

// a * b / c rounded to the nearest integer, halves away from zero; -1 when c is 0.
int MulDiv(int a, int b, int c);

// Dialog units to pixels.
inline int DlgToPixelsX(int units, DialogBaseUnits u) { return MulDiv(units, u.cx, 4); }
inline int DlgToPixelsY(int units, DialogBaseUnits u) { return MulDiv(units, u.cy, 8); }
inline DlgRect MapDialogRect(DlgRect r, DialogBaseUnits u) {
  return {DlgToPixelsX(r.x, u), DlgToPixelsY(r.y, u), DlgToPixelsX(r.w, u), DlgToPixelsY(r.h, u)};
}
