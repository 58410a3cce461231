/*
 * Pins the arithmetic that places dialog controls, from rounding to moving them on resize.
 */
#include "core/dialog_units.h"

#include <gtest/gtest.h>

#include "app/main_window_template.h"

namespace {

TEST(DialogUnits, MulDivRoundsHalvesAwayFromZero) {
  EXPECT_EQ(MulDiv(575, 7, 4), 1006);  // 1006.25
  EXPECT_EQ(MulDiv(1, 6, 4), 2);       // 1.5
  EXPECT_EQ(MulDiv(-1, 6, 4), -2);
  EXPECT_EQ(MulDiv(330, 14, 8), 578);  // 577.5
  EXPECT_EQ(MulDiv(5, 5, 0), -1);
  // The product, 8000000000, does not fit in 32 bits.
  EXPECT_EQ(MulDiv(2000000000, 4, 8), 1000000000);  // no overflow in between
}

TEST(DialogUnits, TemplateRectInPixels) {
  const DialogBaseUnits u{7, 14};
  // Horizontal values scale by 7/4 and vertical ones by 14/8: 462 gives 808.5, so 809; 23 gives
  // 40.25, so 40; 14 gives 24.5, so 25.
  EXPECT_EQ(MapDialogRect({462, 23, 100, 14}, u), (DlgRect{809, 40, 175, 25}));
}

TEST(DialogUnits, RelayoutFollowsTheAnchors) {
  using main_window::Anchor;
  // The last two arguments are growth: Right turns x 10 into 110, Stretch turns width 30 into 130.
  const DlgRect r{10, 20, 30, 40};
  EXPECT_EQ(main_window::Relayout(r, Anchor::Right, 100, 50), (DlgRect{110, 20, 30, 40}));
  EXPECT_EQ(main_window::Relayout(r, Anchor::Stretch, 100, 50), (DlgRect{10, 20, 130, 90}));
  EXPECT_EQ(main_window::Relayout(r, Anchor::Bottom, 100, 50), (DlgRect{10, 70, 30, 40}));
  EXPECT_EQ(main_window::Relayout(r, Anchor::BottomRight, 100, 50), (DlgRect{110, 70, 30, 40}));
  EXPECT_EQ(main_window::Relayout(r, Anchor::RightStretchV, 100, 50), (DlgRect{110, 20, 30, 90}));
  // Smaller than the template: controls move left of their place and may overlap.
  EXPECT_EQ(main_window::Relayout(r, Anchor::Stretch, -40, -50), (DlgRect{10, 20, -10, -10}));
}

}  // namespace
