/*
 * Derives a font's dialog base units from the mean width of 52 letters and the font's height.
 */
#include "core/ui/dialog_font.h"

#include <QFontMetrics>

DialogBaseUnits BaseUnitsOf(const QFont& font) {
  const QFontMetrics fm(font);
  const int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Halving after adding 1 rounds the mean to the nearest pixel: a width of 390 gives 15, then 8,
  // for a mean of 7.5.
  return {(width / 26 + 1) / 2, fm.height()};
}
