/*
 * Multiplies in 64 bits, so the product cannot overflow, and rounds magnitudes before restoring
 * the sign: MulDiv(-7, 2, 4) gives -4.
 */
#include "core/dialog_units.h"

int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const std::int64_t p = static_cast<std::int64_t>(a) * b;
  const bool negative = (p < 0) != (c < 0);
  const std::int64_t ap = p < 0 ? -p : p;
  const std::int64_t ac = c < 0 ? -static_cast<std::int64_t>(c) : c;
  const std::int64_t q = (ap + ac / 2) / ac;
  return static_cast<int>(negative ? -q : q);
}
