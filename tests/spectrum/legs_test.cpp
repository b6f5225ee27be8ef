// The axis colour table: its shape and corners for real displays, the
// cache, the failures, and reading it back as the shader does.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "pellium/spectrum/edge.h"
#include "pellium/spectrum/hue.h"
#include "pellium/spectrum/legs.h"

namespace pellium {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string refusal(const Gamut& g, double white = 100.0, int k = LEG_ENTRIES) {
  try {
    axis_legs(g, white, "", k);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// Bounds, rows and corners as every table must have them.
void expect_well_formed(const ColourTable& t, std::size_t k) {
  const Array& b = *t.bounds;
  ASSERT_EQ(b.shape(), Shape{7});
  EXPECT_EQ(b[0], 0.0);
  EXPECT_EQ(b[6], 1.0);
  for (int i = 1; i < 7; ++i) EXPECT_LE(b[i - 1], b[i]) << i;
  ASSERT_EQ(t.table->shape(), (Shape{6, k}));
  for (int i = 0; i < 6; ++i) {
    const float* row = t.table->data() + i * k;
    for (std::size_t n = 0; n < k; ++n) {
      ASSERT_GE(row[n], i - 1) << i << " " << n;
      ASSERT_LE(row[n], i) << i << " " << n;
      if (n) {
        ASSERT_GE(row[n], row[n - 1]) << i << " " << n;
      }
    }
    if (b[i + 1] > b[i]) {
      if (b[i] > 0) {
        EXPECT_EQ(row[0], i - 1) << "leg " << i << " starts at a corner";
      }
      if (b[i + 1] < 1) {
        EXPECT_EQ(row[k - 1], i) << "leg " << i << " ends at a corner";
      }
    }
  }
}

TEST(AxisLegs, DisplayTables) {
  const ColourTable srgb = axis_legs();  // sRGB at 100 cd/m2 in the model in use
  expect_well_formed(srgb, LEG_ENTRIES);
  // The axis starts just short of red and ends past blue: every leg is used.
  for (int i = 1; i < 7; ++i) EXPECT_LT((*srgb.bounds)[i - 1], (*srgb.bounds)[i]) << i;
  expect_well_formed(axis_legs(BT2020, 1000.0, "jzazbz"), LEG_ENTRIES);
  expect_well_formed(axis_legs(SRGB, 100.0, "oklab", 64), 64);

  // The table's positions are edge_position's along the axis (to float).
  const Array f{0.0, 0.1, 0.37, 0.5, 0.81, 1.0};
  const Array want = edge_position(axis_wavelength(f), SRGB, 100.0, MODEL());
  const Array got = legs_position(*srgb.bounds, *srgb.table, f);
  for (std::size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-6) << f[i];
}

TEST(AxisLegs, SharedAndReadOnly) {
  const ColourTable a = axis_legs(SRGB, 100.0, "");
  const ColourTable b = axis_legs(SRGB, 100, MODEL(), LEG_ENTRIES);
  EXPECT_EQ(a.bounds, b.bounds);
  EXPECT_EQ(a.table, b.table);
  const ColourTable other = axis_legs(SRGB, 100.0, "", 64);
  EXPECT_NE(other.table, a.table);
  // Holders can read the arrays and never write them.
  static_assert(std::is_same_v<decltype(a.table->data()), const float*>);
  static_assert(std::is_same_v<decltype(a.bounds->data()), const double*>);
  static_assert(std::is_const_v<std::remove_reference_t<decltype(*a.table)>>);
}

TEST(AxisLegs, AxisStartingPastRedOrEndingBeforeBlue) {
  // A purplish red: 700 nm lies past red towards yellow, so leg 0 is empty
  // and fraction 0 reads from leg 1.
  const Gamut purple_red{{0.6, 0.22}, {0.3, 0.6}, {0.15, 0.06}, {0.3127, 0.329}};
  const ColourTable t = axis_legs(purple_red);
  expect_well_formed(t, LEG_ENTRIES);
  EXPECT_EQ((*t.bounds)[1], 0.0);
  EXPECT_EQ(legs_position(*t.bounds, *t.table, 0.0), (*t.table)[LEG_ENTRIES]);
  EXPECT_GT(legs_position(*t.bounds, *t.table, 0.0), 0.0);

  // A violet blue: 400 nm stops short of blue, so leg 5 is empty and fraction
  // 1 reads from leg 4's last entry.
  const Gamut violet_blue{{0.64, 0.33}, {0.3, 0.6}, {0.25, 0.04}, {0.3127, 0.329}};
  const ColourTable v = axis_legs(violet_blue);
  expect_well_formed(v, LEG_ENTRIES);
  EXPECT_EQ((*v.bounds)[5], 1.0);
  EXPECT_EQ(legs_position(*v.bounds, *v.table, 1.0), (*v.table)[5 * LEG_ENTRIES - 1]);
  EXPECT_LT(legs_position(*v.bounds, *v.table, 1.0), 4.0);
}

TEST(AxisLegs, Failures) {
  const std::string tail = ", not from red to blue: these are not a display's primaries";
  struct Case {
    const char* what;
    Gamut gamut;
    std::string message;
  } cases[] = {
      {"red far towards magenta", Gamut{{0.4, 0.17}, {0.3, 0.6}, {0.15, 0.06}, {0.3127, 0.329}},
       "the colours along the axis run from edge position 0.6 to 4.15" + tail},
      {"blue far towards magenta", Gamut{{0.64, 0.33}, {0.3, 0.6}, {0.3, 0.07}, {0.3127, 0.329}},
       "the colours along the axis run from edge position -0.01 to 3.22" + tail},
      {"not a display", Gamut{{0.64, 0.33}, {0.3, 0.6}, {0.15, 0.0}, {0.3127, 0.329}},
       "chromaticities outside 0 .. 1: [[0.64, 0.33], [0.3, 0.6], [0.15, 0.0], [0.3127, 0.329]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.gamut), c.message) << c.what;
    EXPECT_EQ(refusal(c.gamut), c.message) << c.what << ", asked again";  // nothing was cached
  }
  EXPECT_NE(refusal(SRGB, 0.0), "");
  EXPECT_NE(refusal(SRGB, kNaN), "");
  EXPECT_NE(refusal(SRGB, 100.0, 1), "");
  EXPECT_THROW(axis_legs(SRGB, 100.0, "lab"), std::out_of_range);
}

TEST(LegsPosition, ReadsLikeTheShader) {
  // A small hand-made table: leg 0 empty, legs 1..5 evenly spread.
  const Array bounds{0.0, 0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
  std::vector<float> rows;
  for (int i = 0; i < 6; ++i)
    for (int n = 0; n < 5; ++n) rows.push_back(static_cast<float>(i - 1 + n * 0.25));
  const FloatArray table({6, 5}, rows);
  struct Case {
    double f, pos;
  } cases[] = {
      {0.0, 0.0},    // leg 1 entry 0: an empty leg is never read
      {-3.0, 0.0},   {0.05, 0.25}, {0.075, 0.375}, {0.2, 1.0},  // a bound starts the later leg
      {0.199999, 0.99999}, {0.5, 2.5}, {1.0, 5.0}, {7.0, 5.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(legs_position(bounds, table, c.f), c.pos, 1e-5) << c.f;
  EXPECT_EQ(legs_position(bounds, table, 1.0), 5.0);  // the last entry exactly
  const Array many({2, 2}, {0.05, 0.5, 1.0, -1.0});
  const Array got = legs_position(bounds, table, many);
  EXPECT_EQ(got.shape(), (Shape{2, 2}));
  EXPECT_NEAR(got[1], 2.5, 1e-12);
  const Array rgb = legs_rgb(bounds, table, many);
  EXPECT_EQ(rgb.shape(), (Shape{2, 2, 3}));
  EXPECT_EQ(legs_rgb(bounds, table, 0.5), (Vec3{0, 1, 0.5}));

  EXPECT_THROW(legs_position(bounds, table, kNaN), std::invalid_argument);
  EXPECT_THROW(legs_position(Array{0.0, 1.0}, table, 0.5), std::invalid_argument);
}

}  // namespace
}  // namespace pellium
