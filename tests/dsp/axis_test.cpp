/*
 * Checks the mapping between a 0 to 1 parameter and the ring counts, the list of allowed counts,
 * and the frequencies and radii along the axis. ring_count picks a stop from RING_STEPS by index
 * and ring_param leads from a count back to the nearest stop, so the two have to agree on every
 * stop.
 */
#include "pellium/dsp/axis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pellium {
namespace {

TEST(Axis, RingCount) {
  // The parameter times 310 is rounded to an index, ties to even: 0.5 gives 155, whose stop is 128
  // + 37 * 2 = 202. Values outside 0 to 1 are held to the ends, and NaN counts as 0.
  struct Case {
    double p;
    int count;
  } cases[] = {
      {0.0, 10}, {1.0, 1024}, {0.5, 202},
      {0.25, 88},   // 77.5 goes to the even index 78
      {0.75, 456},  // halfway between 232 and 233 goes to 232, not 233 (460)
      {-3.0, 10}, {7.0, 1024}, {std::numeric_limits<double>::quiet_NaN(), 10},
      {std::numeric_limits<double>::infinity(), 1024}, {-std::numeric_limits<double>::infinity(), 10},
  };
  for (const auto& c : cases) EXPECT_EQ(ring_count(c.p), c.count) << c.p;
}

TEST(Axis, RingParam) {
  // The result is the nearest stop's index over 310: 129 is as near to 128 as to 130, so it takes
  // 128, at index 118.
  struct Case {
    double n, p;
  } cases[] = {
      {129, 118.0 / 310}, {120, 110.0 / 310}, {0, 0.0}, {5000, 1.0},
      {std::numeric_limits<double>::quiet_NaN(), 0.0}, {10, 0.0}, {1024, 1.0},
      {1020, 309.0 / 310},  // halfway between 1016 and 1024: the smaller stop wins
  };
  for (const auto& c : cases) EXPECT_EQ(ring_param(c.n), c.p) << c.n;
}

TEST(Axis, EveryStopRoundTrips) {
  ASSERT_EQ(RING_STEPS.size(), 311u);
  for (int n : RING_STEPS) EXPECT_EQ(ring_count(ring_param(n)), n);
  // A count between stops comes back as the nearest stop, the smaller on a tie.
  EXPECT_EQ(ring_count(ring_param(130.0)), 130);
  EXPECT_EQ(ring_count(ring_param(131.0)), 130);
  EXPECT_EQ(ring_count(ring_param(258.0)), 256);
}

TEST(Axis, RingSteps) {
  auto s1024 = ring_steps(1024);
  ASSERT_EQ(s1024.size(), 311u);
  EXPECT_TRUE(std::equal(s1024.begin(), s1024.end(), RING_STEPS.begin()));
  std::vector<int> tail(s1024.end() - 6, s1024.end());
  EXPECT_EQ(tail, (std::vector<int>{984, 992, 1000, 1008, 1016, 1024}));
  // Stops are 1 apart up to 128, then 2, 4 and 8, doubling at each power of two: 118 + 64 + 64 +
  // 64 + 1 = 311.
  EXPECT_EQ(RING_STEPS[117], 127);
  EXPECT_EQ(RING_STEPS[118], 128);
  EXPECT_EQ(RING_STEPS[181], 254);
  EXPECT_EQ(RING_STEPS[182], 256);
  EXPECT_EQ(RING_STEPS[246], 512);
  for (std::size_t i = 1; i < s1024.size(); ++i) EXPECT_LT(s1024[i - 1], s1024[i]);
  for (int p2 = 16; p2 <= 1024; p2 *= 2)
    EXPECT_NE(std::find(s1024.begin(), s1024.end(), p2), s1024.end()) << p2;

  // Three more octaves of 64 stops each: 311 + 3 * 64 = 503.
  auto s8192 = ring_steps(8192);
  EXPECT_EQ(s8192.size(), 503u);
  EXPECT_EQ(s8192.back(), 8192);
  EXPECT_EQ(ring_steps(128).size(), 119u);
  for (int bad : {0, 64, 100, 1000, -128}) EXPECT_THROW(ring_steps(bad), std::invalid_argument) << bad;
}

TEST(Axis, FrequencyAndLayout) {
  EXPECT_EQ(axis_freq(0.0), 40.0);
  EXPECT_EQ(axis_freq(1.0), 20000.0);
  // The scale is geometric, so half the axis covers the square root of the whole ratio, 20000 / 40
  // = 500.
  EXPECT_DOUBLE_EQ(axis_freq(0.5), 40.0 * std::sqrt(500.0));
  EXPECT_EQ(axis_freq(std::vector<double>{0.0, 1.0}), (std::vector<double>{40.0, 20000.0}));
  EXPECT_LT(axis_freq(-0.1), 40.0);  // no clamp
  EXPECT_EQ(MIN_BW, 2.1261149060233375);

  // The first stretch, of slope 2, goes on below 0 without a clamp: -0.5 gives -1.
  struct Case {
    double u, r;
  } cases[] = {{0.0, 0.0}, {0.05, 0.1}, {0.1, 0.2}, {0.4, 0.65}, {1.0, 1.0}, {-0.5, -1.0}};
  for (const auto& c : cases) EXPECT_EQ(default_radius(c.u), c.r) << c.u;
  EXPECT_GT(default_radius(1.5), 1.0);
}

TEST(Axis, CellCentres) {
  // Cell k is centred at (k + 0.5) / 1000, so no cell lies on either end of the axis.
  EXPECT_EQ(_AXIS_CELLS[0], 0.0005);
  EXPECT_EQ(_AXIS_CELLS[999], 0.9995);
  EXPECT_EQ(_AXIS_CELLS[500], 500.5 / 1000);
}

}  // namespace
}  // namespace pellium
