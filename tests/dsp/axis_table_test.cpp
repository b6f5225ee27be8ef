/*
 * Checks the tables that lead from a radius, as an entry number over 255, to a place on the axis,
 * built from one gain per axis cell or from three range sizes. Level gains must invert the default
 * layout, which gives known values to compare with. Other gains are judged by the shared table
 * rules and by the direction in which entries move.
 */
#include "pellium/dsp/axis_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "pellium/dsp/constants.h"

namespace pellium {
namespace {

std::vector<double> constant_gains(double g) { return std::vector<double>(_AXIS_CELLS.size(), g); }

// A NaN entry fails as well, because comparisons with it are false.
void expect_table(const AxisTable& t, const std::string& what) {
  EXPECT_EQ(t[0], 0.0f) << what;
  EXPECT_EQ(t[255], 1.0f) << what;
  for (std::size_t i = 1; i < t.size(); ++i) {
    EXPECT_GE(t[i], t[i - 1]) << what << " entry " << i;
    EXPECT_LE(t[i], 1.0f) << what << " entry " << i;
  }
}

TEST(ThreePointGain, StraightLinesLevelOutside) {
  // The gains sit at 0.15, 0.5 and 0.85, so 0.325 is halfway between the first two: 1 + (2 - 1) /
  // 2 = 1.5.
  struct Case {
    double u, g;
  } cases[] = {{-1.0, 1.0}, {0.0, 1.0}, {0.15, 1.0}, {0.325, 1.5}, {0.5, 2.0}, {0.675, 3.0}, {0.85, 4.0}, {1.0, 4.0}, {3.0, 4.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(_three_point_gain(c.u, 1, 2, 4), c.g) << c.u;
  const std::vector<double> us = {0.0, 0.5, 1.0};
  EXPECT_EQ(_three_point_gain(us, 1, 2, 4), (std::vector<double>{1.0, 2.0, 4.0}));
}

TEST(AxisOfGain, UnitGainsInvertTheDefaultLayout) {
  const auto t = axis_of_radius(1, 1, 1);
  expect_table(t, "unit");
  // Entry i stands for radius i / 255. Entry 51 is radius 0.2, which the first stretch, of slope
  // 2, reaches at 0.1; entry 128 lies on the next, of slope 1.5.
  struct Case {
    std::size_t i;
    double u;
  } cases[] = {
      {1, (1.0 / 255) / 2},
      {51, 0.1},
      {128, 0.1 + (128.0 / 255 - 0.2) / 1.5},
      {200, 0.4 + (200.0 / 255 - 0.65) * 0.6 / 0.35},
  };
  for (const auto& c : cases) EXPECT_NEAR(t[c.i], c.u, 2e-7) << c.i;  // float32 and running sums
  EXPECT_EQ(_axis_of_gain(constant_gains(1.0)), t);
}

TEST(AxisOfGain, OnlyRelativeGainsCount) {
  const auto unit = _axis_of_gain(constant_gains(1.0));
  const auto floor = _axis_of_gain(constant_gains(0.02));
  for (double g : {3.7, 0.5, 0.02, 0.01, 0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    const auto t = _axis_of_gain(constant_gains(g));
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], unit[i], 1e-7) << g << " entry " << i;
    // Written as a negation so that NaN, for which g > 0.02 is false, is compared with the floor
    // too.
    if (!(g > 0.02)) {
      EXPECT_EQ(t, floor) << g;  // everything at or below the floor counts as it
    }
  }
  EXPECT_THROW(_axis_of_gain(std::vector<double>(999, 1.0)), std::invalid_argument);
}

TEST(AxisOfGain, RangeSizesMoveTheEntries) {
  const auto unit = axis_of_radius(1, 1, 1);
  const auto big_bass = axis_of_radius(4, 1, 1);
  const auto big_treble = axis_of_radius(0.25, 1, 4);
  // The ends are fixed at 0 and 1 and would fail a strict comparison.
  for (std::size_t i = 1; i < 255; ++i) {
    EXPECT_LT(big_bass[i], unit[i]) << i;  // the bass takes more of the radius
    EXPECT_GT(big_treble[i], unit[i]) << i;
  }
  expect_table(big_bass, "big bass");
  expect_table(big_treble, "big treble");
}

TEST(AxisOfGain, AnyGainsGiveAnOrderedTableWithExactEnds) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> log_gain(-8.0, 8.0);
  std::uniform_int_distribution<int> odd(0, 40);
  for (int round = 0; round < 100; ++round) {
    std::vector<double> g(_AXIS_CELLS.size());
    for (auto& v : g) {
      // Three of the 41 equally likely draws give 0, -1 or NaN; the rest spread from 1/256 to 256,
      // which also reaches under the 0.02 floor.
      const int k = odd(rng);
      v = k == 0 ? 0.0 : k == 1 ? -1.0 : k == 2 ? std::numeric_limits<double>::quiet_NaN() : std::exp2(log_gain(rng));
    }
    expect_table(_axis_of_gain(g), "round " + std::to_string(round));
  }
  std::uniform_real_distribution<double> size(0.25, 4.0);
  for (int round = 0; round < 50; ++round)
    expect_table(axis_of_radius(size(rng), size(rng), size(rng)), "sizes " + std::to_string(round));
}

}  // namespace
}  // namespace pellium
