// Accuracy of the colour tables in HDR10 signal codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "pellium/spectrum/accuracy.h"
#include "pellium/spectrum/edge.h"

namespace pellium {
namespace {

std::string refusal(int samples, int uniform) {
  try {
    table_error_codes(SRGB, 100.0, 12, "", LEG_ENTRIES, 0.0005, samples, uniform);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(Accuracy, SrgbTableWithinHalfACode) {
  // The table size was chosen for this: read as the shader reads it, no
  // sample of the axis is half a 12-bit step off.
  for (const char* model : {"jzazbz", "cam16"}) {
    const auto [largest, share] = table_error_codes(SRGB, 100.0, 12, model);
    EXPECT_EQ(share, 0.0) << model;
    EXPECT_LE(largest, 0.5) << model;
    EXPECT_GT(largest, 0.0) << model;
  }
}

TEST(Accuracy, DefaultModelMissesOnlyAtTheBlueCorner) {
  // The configuration the program ships: sRGB at 100 cd/m2 in ICtCp, whose
  // hue along the gamut's edge runs backwards over the last 1/110 of a leg
  // before blue (edge positions 3.99097 to 4). Matched by the first crossing,
  // the axis approaches that stretch ever more steeply and then jumps over
  // it to blue; three luminance passes repeat the jump a little further on
  // (at 458.98 nm, 4.0036 to 4.0044). Straight lines between 8192 entries per
  // leg cannot follow either: 8 samples before the corner and 6 at the second
  // jump are more than half a code off, all of them within 0.5 nm of 459 nm.
  const ColourTable t = axis_legs(SRGB, 100.0, "ictcp");
  const double corner = (*t.bounds)[5];  // where the axis reaches blue
  const Array around = edge_position(axis_wavelength(Array{corner - 1e-8, corner + 1e-8}), SRGB, 100.0, "ictcp");
  EXPECT_LT(around[0], 3.991);
  EXPECT_GE(around[1], 4.0);
  const Array second = edge_position(axis_wavelength(Array{0.80339, 0.803393}), SRGB, 100.0, "ictcp");
  EXPECT_LT(second[0], 4.0036);
  EXPECT_GT(second[1], 4.0044);

  const auto [largest, share] = table_error_codes(SRGB, 100.0, 12, "ictcp");
  EXPECT_EQ(std::lround(share * 400001), 14);  // 399987 of 400001 samples within half a code
  EXPECT_NEAR(largest, 116.64, 0.01);
  // All 14 lie between 458.9 and 459.2 nm: the same samples of the axis
  // measured there alone (the positions do not fall back before them).
  std::vector<double> f;
  for (int i = 321000; i <= 321500; ++i) f.push_back(i / 400000.0);
  const Array exact = _codes(edge_rgb(edge_position(axis_wavelength(Array(f)), SRGB, 100.0, "ictcp")), SRGB, 100.0,
                             12, 0.0005);
  const Array got = _codes(legs_rgb(*t.bounds, *t.table, Array(f)), SRGB, 100.0, 12, 0.0005);
  int off = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    double d = 0.0;
    for (int c = 0; c < 3; ++c) d = std::max(d, std::fabs(got[3 * i + c] - exact[3 * i + c]));
    off += d > 0.5;
  }
  EXPECT_EQ(off, 14);
}

TEST(Accuracy, UniformTables) {
  // A plain table of 65 colours along the axis is far worse than the leg
  // table; a straight line from 700 to 400 nm is worse still.
  const auto [e65, s65] = table_error_codes(SRGB, 100.0, 12, "", LEG_ENTRIES, 0.0005, 400001, 65);
  const auto [e2, s2] = table_error_codes(SRGB, 100.0, 12, "", LEG_ENTRIES, 0.0005, 400001, 2);
  EXPECT_GT(e65, 10.0);
  EXPECT_GT(s65, 0.1);
  EXPECT_GT(e2, e65);
  EXPECT_GE(s2, s65);
  // A uniform table with an entry at every sample is exact.
  const auto [e_all, s_all] = table_error_codes(SRGB, 100.0, 12, "", LEG_ENTRIES, 0.0005, 801, 801);
  EXPECT_EQ(e_all, 0.0);
  EXPECT_EQ(s_all, 0.0);
}

TEST(Accuracy, UniformMustFitTheSamples) {
  const std::string multiple = "samples - 1 must be a multiple of uniform - 1";
  struct Case {
    int samples, uniform;
    std::string message;
  } cases[] = {
      {401, 7, multiple},   // 400 is not a multiple of 6, like 400000 is not
      {401, 402, multiple}, {401, 5, ""}, {13, 7, ""}, {401, 1, "integer division or modulo by zero"},
      {401, -3, "uniform must not be negative"}, {1, 0, "at least 2 samples of the axis are needed"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.samples, c.uniform), c.message) << c.samples << " " << c.uniform;
}

TEST(Accuracy, Codes) {
  const Array black({1, 3}, {0, 0, 0});
  const Array floor = _codes(black, SRGB, 100.0, 12, 0.0005);
  for (double c : floor.values()) EXPECT_EQ(c, pq_encode(0.0005) * 4095);
  const Array none = _codes(black, SRGB, 100.0, 12, 0.0);
  for (double c : none.values()) EXPECT_EQ(c, 0.0);
  const Array white({3}, {1, 1, 1});
  for (int bits : {10, 12}) {
    const Array top = _codes(white, SRGB, 10000.0, bits, 0.0);
    for (double c : top.values()) EXPECT_NEAR(c, std::ldexp(1.0, bits) - 1, 1e-9);
  }
  // Light outside BT.2020 (negative there) counts as the floor.
  const Array green({3}, {0, 1, 0});
  const Gamut wide_green{{0.64, 0.33}, {0.1, 0.85}, {0.15, 0.06}, {0.3127, 0.329}};
  const Array g = _codes(green, wide_green, 100.0, 12, 0.0005);
  EXPECT_EQ(std::min({g[0], g[1], g[2]}), pq_encode(0.0005) * 4095);
}

TEST(Accuracy, DistinctColours) {
  const auto many = distinct_colours(SRGB, 100.0, 12, "", 20001);
  EXPECT_GT(many, 1000);
  EXPECT_LE(many, 20001);
  EXPECT_LT(distinct_colours(SRGB, 100.0, 8, "", 20001), many);
  // So dim that every colour is code 0: one colour only.
  EXPECT_EQ(distinct_colours(SRGB, 1e-9, 12, "", 2001), 1);
}

}  // namespace
}  // namespace pellium
