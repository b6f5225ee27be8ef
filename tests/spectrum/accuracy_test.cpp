// Accuracy of the colour tables in HDR10 signal codes.
#include <gtest/gtest.h>

#include <cmath>

#include "pellium/spectrum/accuracy.h"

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
