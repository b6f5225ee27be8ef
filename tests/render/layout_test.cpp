// The picture's layout: pixels per layout unit and the waveform strip's
// length for the ordinary, the rectangle and the fitted layout.
#include <gtest/gtest.h>

#include "pellium/render/ringgl.h"

namespace pellium {
namespace {

TEST(Layout, UnitAndStrip) {
  const double rect_w = 2 * RECT_HALF + 76;
  const struct {
    double w, h, scale;
    bool rect;
    double unit, strip_half;
  } cases[] = {
      {1920, 1080, 1.0, false, 1.5, 600},                      // the strip's upper bound
      {1080, 1920, 1.0, false, 1080 / 560.0, 0.5 * 560 - 24},  // narrow: the width decides
      {400, 300, 1.0, false, 300 / 720.0, 0.5 * 400 / (300 / 720.0) - 24},
      {560, 720, 5.0, false, 5.0, 40},                         // the strip's lower bound
      {1000, 1000, 1.0, true, 1000 / rect_w, 0.5 * rect_w - 24},
      {1000, 1000, 1.0, false, 1000 / 720.0, 0.5 * 720 - 24},
      {1920, 1080, 1.0, true, 1.5, 600},
      {0, 0, 1.0, false, 1e-6, 40},
      {1280, 720, 0.25, false, 0.25, 600},
  };
  for (const auto& c : cases) {
    const Layout l = layout(c.w, c.h, c.scale, c.rect);
    EXPECT_DOUBLE_EQ(l.unit, c.unit) << c.w << "x" << c.h << " rect " << c.rect;
    EXPECT_NEAR(l.strip_half, c.strip_half, 1e-9) << c.w << "x" << c.h << " rect " << c.rect;
  }
  EXPECT_NEAR(RECT_HALF, 430.22222222222223, 1e-12);
  EXPECT_NEAR(layout(400, 300, 1.0).strip_half, 456, 1e-9);
}

TEST(Layout, Fitted) {
  const FitLayout wide = fit_layout(1920, 1080);
  EXPECT_DOUBLE_EQ(wide.unit, 1080 / 484.0);
  EXPECT_NEAR(wide.half[0], RECT_HALF, 1e-9);
  EXPECT_EQ(wide.half[1], 242.0);
  const FitLayout tall = fit_layout(1080, 1920);
  EXPECT_DOUBLE_EQ(tall.unit, 1080 / 484.0);
  EXPECT_EQ(tall.half[0], 242.0);
  EXPECT_NEAR(tall.half[1], RECT_HALF, 1e-9);
  EXPECT_EQ(fit_layout(0, 0).unit, 1e-6);
}

}  // namespace
}  // namespace pellium
