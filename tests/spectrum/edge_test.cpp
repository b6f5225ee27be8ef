// Wavelengths to the edge of a gamut: edge colours, keys, the matching and
// its number of passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "pellium/spectrum/edge.h"
#include "pellium/spectrum/hue.h"

namespace pellium {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const Array& axis_scan_wavelengths() {
  static const Array wl = axis_wavelength(Array(linspace(0.0, 1.0, 20001)));
  return wl;
}

double largest_step(const Array& pos) {
  double best = -1e300;
  for (std::size_t i = 1; i < pos.size(); ++i) best = std::max(best, pos[i] - pos[i - 1]);
  return best;
}

class EdgeModel : public ::testing::Test {
 protected:
  void TearDown() override { set_model("ictcp"); }
};

TEST(EdgeRgb, CornersLegsAndWrap) {
  struct Case {
    double s;
    Vec3 rgb;
  } cases[] = {
      {0, {1, 0, 0}},       {1, {1, 1, 0}},      {2, {0, 1, 0}},     {3, {0, 1, 1}},      {4, {0, 0, 1}},
      {5, {1, 0, 1}},       {6, {1, 0, 0}},      {0.5, {1, 0.5, 0}}, {4.25, {0.25, 0, 1}}, {1.5, {0.5, 1, 0}},
      {2.5, {0, 1, 0.5}},   {3.5, {0, 0.5, 1}},  {-0.5, {1, 0, 0.5}}, {12.5, {1, 0.5, 0}}, {-6.0, {1, 0, 0}},
      // So close below 0 that the reduction gives exactly 6: red.
      {-1e-17, {1, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(edge_rgb(c.s), c.rgb) << c.s;
  Array grid({2, 3}, {0, 1, 2, 3, 4, 5});
  Array rgb = edge_rgb(grid);
  EXPECT_EQ(rgb.shape(), (Shape{2, 3, 3}));
  EXPECT_EQ(rgb[3 * 4 + 2], 1.0);
  EXPECT_THROW(edge_rgb(kNaN), std::invalid_argument);
}

TEST(Edge, AxisWavelengthAndKeys) {
  struct Case {
    double f, nm;
  } cases[] = {{0, 700}, {0.5, 550}, {1, 400}, {1.2, 340}, {-0.1, 730}};
  for (const auto& c : cases) EXPECT_NEAR(axis_wavelength(c.f), c.nm, 1e-12) << c.f;

  const GamutKey k = _gamut_key(SRGB);
  EXPECT_EQ(k.xy, (std::array<double, 8>{0.64, 0.33, 0.3, 0.6, 0.15, 0.06, 0.3127, 0.329}));
  EXPECT_EQ(_gamut_key(k.gamut()), k);
  for (int i = 0; i < 8; ++i) {
    GamutKey other = k;
    other.xy[i] = std::nextafter(other.xy[i], 1.0);
    EXPECT_FALSE(other == k) << i;
    EXPECT_NE(_edge_hues(other, 100.0, "oklab"), _edge_hues(k, 100.0, "oklab")) << i;
  }
}

TEST(Edge, HueTables) {
  const GamutKey k = _gamut_key(SRGB);
  const auto ictcp = _edge_hues(k, 100.0, "ictcp");
  EXPECT_EQ(_edge_hues(k, 100.0, "ictcp"), ictcp);  // the cached table itself
  ASSERT_EQ(ictcp->s.size(), 24576u);
  EXPECT_EQ(ictcp->s[4096], 1.0);
  EXPECT_EQ(ictcp->s.back(), 24575.0 / 4096);
  // sRGB's yellow and blue at a white of 100 cd/m2.
  EXPECT_NEAR(ictcp->ring_lum[4096], 92.8, 0.05);
  EXPECT_NEAR(ictcp->ring_lum[4 * 4096], 7.2, 0.05);
  // ICtCp's angle falls as the edge runs red, yellow, green; Jzazbz's rises.
  // Either way the table turns once round and rises overall.
  EXPECT_EQ(ictcp->sign, -1.0);
  const auto jz = _edge_hues(k, 100.0, "jzazbz");
  EXPECT_EQ(jz->sign, 1.0);
  for (const auto& t : {ictcp, jz}) {
    const double turn = t->unwrapped.back() - t->unwrapped.front();
    EXPECT_GT(turn, 359.0);
    EXPECT_LT(turn, 360.0);
    ASSERT_EQ(t->hue.size(), 24577u);
    EXPECT_EQ(t->grid.front(), -1.0);
    EXPECT_EQ(t->grid.back(), 5.0);
    for (std::size_t i = 1; i < t->hue.size(); ++i) ASSERT_GT(t->hue[i], t->hue[i - 1]) << i;
    EXPECT_GE(t->hue.back(), t->hue.front() + 360.0);
  }
  EXPECT_THROW(_edge_hues(k, 100.0, "lab"), std::out_of_range);
}

TEST(Edge, PositionsRunFromRedToViolet) {
  for (const Gamut& g : {SRGB, BT2020})
    for (const char* model : {"ictcp", "jzazbz"}) {
      const Array pos = edge_position(axis_scan_wavelengths(), g, 100.0, model);
      EXPECT_LT(pos[0], 0.0) << model;
      EXPECT_GT(pos[0], -0.1) << model;
      EXPECT_GT(pos[20000], 4.0) << model;
      EXPECT_LT(pos[20000], 4.4) << model;
      for (std::size_t i = 1; i < pos.size(); ++i) ASSERT_LT(std::fabs(pos[i] - pos[i - 1]), 0.1) << model << i;
      // Every wavelength's colour is on the edge: one primary full, one off.
      const Array rgb = spectral_rgb(Array{700.0, 610.0, 580.0, 520.0, 490.0, 460.0, 400.0}, g, 100.0, model);
      for (std::size_t i = 0; i < rgb.size(); i += 3) {
        EXPECT_EQ(std::max({rgb[i], rgb[i + 1], rgb[i + 2]}), 1.0);
        EXPECT_EQ(std::min({rgb[i], rgb[i + 1], rgb[i + 2]}), 0.0);
      }
    }
  // Outside 400 .. 700 nm the nearer end's position.
  const Array ends = edge_position(Array{380.0, 400.0, 700.0, 720.0});
  EXPECT_EQ(ends[0], ends[1]);
  EXPECT_EQ(ends[2], ends[3]);
}

TEST(Edge, PassCounts) {
  const Array wl({2, 2}, {700, 600, 500, 400});
  for (int passes : {0, -1}) {
    const Array none = edge_position(wl, SRGB, 100.0, "", "sprague", passes);
    EXPECT_EQ(none.shape(), (Shape{2, 2}));
    for (double v : none.values()) EXPECT_EQ(v, 0.0);
  }
  for (int passes : {1, 2, 7}) {
    const Array some = edge_position(wl, SRGB, 100.0, "", "sprague", passes);
    for (double v : some.values()) {
      EXPECT_GE(v, -1.0);
      EXPECT_LE(v, 5.0);
    }
  }
  // Unknown models fail before anything is made.
  EXPECT_THROW(edge_position(wl, SRGB, 100.0, "lab"), std::out_of_range);
  EXPECT_THROW(luminance_passes(_gamut_key(SRGB), 100.0, "lab"), std::out_of_range);
}

TEST(Edge, LuminancePasses) {
  // sRGB's blue corner makes the settled answer jump, so it keeps 3 passes;
  // BT.2020's runs smoothly in Jzazbz and gets 12.
  EXPECT_EQ(luminance_passes(_gamut_key(SRGB), 100.0, "ictcp"), 3);
  EXPECT_EQ(luminance_passes(_gamut_key(SRGB), 100.0, "jzazbz"), 3);
  EXPECT_EQ(luminance_passes(_gamut_key(BT2020), 100.0, "jzazbz"), 12);
  // The rule behind it: 12 when the largest step of the 12-pass positions is
  // at most twice the 3-pass one's.
  struct Case {
    Gamut gamut;
    const char* model;
  } cases[] = {{SRGB, "ictcp"}, {BT2020, "jzazbz"}, {BT2020, "ictcp"}, {SRGB, "oklab"}};
  for (const auto& c : cases) {
    const double few = largest_step(edge_position(axis_scan_wavelengths(), c.gamut, 100.0, c.model, "sprague", 3));
    const double many = largest_step(edge_position(axis_scan_wavelengths(), c.gamut, 100.0, c.model, "sprague", 12));
    EXPECT_EQ(luminance_passes(_gamut_key(c.gamut), 100.0, c.model), many <= 2 * few ? 12 : 3) << c.model;
    // Left to decide, edge_position uses that count.
    const int n = luminance_passes(_gamut_key(c.gamut), 100.0, c.model);
    EXPECT_EQ(edge_position(Array{455.0, 610.0}, c.gamut, 100.0, c.model).values(),
              edge_position(Array{455.0, 610.0}, c.gamut, 100.0, c.model, "sprague", n).values());
  }
}

TEST(Edge, MatchingSettles) {
  // On a wide gamut twelve passes settle every wavelength to within 0.0001.
  const Array many = edge_position(axis_scan_wavelengths(), BT2020, 100.0, "jzazbz", "sprague", 12);
  const Array settled = edge_position(axis_scan_wavelengths(), BT2020, 100.0, "jzazbz", "sprague", 40);
  double off = 0.0;
  for (std::size_t i = 0; i < many.size(); ++i) off = std::max(off, std::fabs(many[i] - settled[i]));
  EXPECT_LT(off, 1e-4);

  // On sRGB three passes stay within 0.0002 of the settled answer away from
  // the few nm around the blue corner, where that answer jumps.
  const Array few = edge_position(axis_scan_wavelengths(), SRGB, 100.0, "ictcp", "sprague", 3);
  const Array srgb = edge_position(axis_scan_wavelengths(), SRGB, 100.0, "ictcp", "sprague", 40);
  std::size_t jump = 1;
  for (std::size_t i = 1; i < srgb.size(); ++i)
    if (srgb[i] - srgb[i - 1] > srgb[jump] - srgb[jump - 1]) jump = i;
  EXPECT_NEAR(srgb[jump], 4.0, 0.05);
  const double corner_nm = axis_scan_wavelengths()[jump];
  for (std::size_t i = 0; i < few.size(); ++i) {
    const double d = std::fabs(few[i] - srgb[i]);
    if (std::fabs(axis_scan_wavelengths()[i] - corner_nm) > 2.5) {
      ASSERT_LT(d, 2e-4) << axis_scan_wavelengths()[i];
    }
    ASSERT_LT(d, 0.06) << axis_scan_wavelengths()[i];
  }
}

TEST_F(EdgeModel, EmptyModelIsTheModelInUse) {
  const Array wl{650.0, 560.0, 470.0};
  const Array ictcp = edge_position(wl, SRGB, 100.0, "ictcp");
  EXPECT_EQ(edge_position(wl).values(), ictcp.values());
  set_model("jzazbz");
  const Array jz = edge_position(wl, SRGB, 100.0, "jzazbz");
  EXPECT_EQ(edge_position(wl, SRGB, 100.0, "").values(), jz.values());
  EXPECT_NE(jz.values(), ictcp.values());
}

TEST(Edge, LinearInterpolationIsAnOption) {
  const Array wl{402.5, 557.5, 697.5};
  const Array spr = edge_position(wl, SRGB, 100.0, "ictcp", "sprague", 3);
  const Array lin = edge_position(wl, SRGB, 100.0, "ictcp", "linear", 3);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(spr[i], lin[i]);
    EXPECT_NEAR(spr[i], lin[i], 0.05);
  }
}

}  // namespace
}  // namespace pellium
