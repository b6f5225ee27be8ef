// The drive texture's contents: sanitised drives and rise multipliers, ring
// places from the axis table, the mean light and the maxima pyramid.
#include "pellium/render/drive.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

namespace pellium {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float SENTINEL = -7.0f;

std::shared_ptr<AxisTable> straight() {
  auto a = std::make_shared<AxisTable>();
  for (std::size_t i = 0; i < a->size(); ++i) (*a)[i] = static_cast<float>(i / 255.0);
  return a;
}

float cell(const DriveRows& rows, int row, int ring, int channel) { return rows[drive_index(row, ring, channel)]; }

// The mean of min(D (1 + (gamma - 1) K(s)), peak) over the ring by the
// midpoint rule on a fine grid.
double integrated(double d, double g, double sigma, double peak) {
  d = std::clamp(d, 0.0, 1.0);
  g = std::max(g, 1.0);
  const int n = 200000;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double s = -0.5 + (i + 0.5) / n;
    const double k = sigma > 0 ? std::exp(-s * s / (2 * sigma * sigma)) : 1.0;
    sum += std::min(d * (1 + (g - 1) * k), peak);
  }
  return sum / n;
}

TEST(DriveRows, ConstructionAndRingCount) {
  const DriveRows rows = initial_drive_rows();
  for (int row = 0; row < 2; ++row)
    for (int k = 0; k < MAX_BANDS; ++k)
      for (int c = 0; c < 4; ++c) {
        const bool one = row == 0 && (c == 1 || c == 3);
        ASSERT_EQ(cell(rows, row, k, c), one ? 1.0f : 0.0f) << row << " " << k << " " << c;
      }

  const struct {
    double rings;
    int nb;
  } cases[] = {{1.0, 2}, {5000.0, 1024}, {2.5, 2}, {3.5, 4}, {63.5, 64}, {-3.0, 2}};
  for (const auto& c : cases) EXPECT_EQ(drive_ring_count(c.rings), c.nb) << c.rings;
  EXPECT_THROW(drive_ring_count(std::nan("")), std::invalid_argument);
}

TEST(DriveRows, ValuesAreMadeSafe) {
  DriveRows rows = initial_drive_rows();
  RingPlaces geo;
  // Rings 10 and on hold leftovers that must stay.
  for (int k = 10; k < MAX_BANDS; ++k)
    for (int c = 0; c < 4; ++c) rows[drive_index(0, k, c)] = rows[drive_index(1, k, c)] = SENTINEL;

  const std::vector<float> drive = {kNaN, kInf, -kInf, 0.25f, 3.0f};  // 5 of 10 rings
  const std::vector<float> gamma = {0.5f, kNaN, kInf, 2.0f, -kInf, 1.5f, 1.0f, 4.0f, 1.0f, 1.0f, 9.0f};
  const std::vector<float> share = {kNaN, 1.7f, -0.5f, 0.3f, kInf, -kInf, 0.0f, 1.0f, 0.5f, 0.25f};
  // Rings 5..9 held a drive and a rise from an earlier frame.
  for (int k = 0; k < 10; ++k) rows[drive_index(0, k, 0)] = 0.9f;
  DriveInput in{10.0, drive, gamma, share, straight()};
  fill_drive_rows(rows, geo, in, 1.0, 0.0);

  const float want_drive[10] = {0, FLT_MAX, -FLT_MAX, 0.25f, 3.0f, 0, 0, 0, 0, 0};
  const float want_gamma[10] = {1, 1, FLT_MAX, 2, 1, 1.5f, 1, 4, 1, 1};
  const float want_share[10] = {0.5f, 1, 0, 0.3f, 1, 0, 0, 1, 0.5f, 0.25f};
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(cell(rows, 0, k, 0), want_drive[k]) << k;
    EXPECT_EQ(cell(rows, 0, k, 1), want_gamma[k]) << k;
    EXPECT_EQ(cell(rows, 1, k, 2), want_share[k]) << k;
    EXPECT_TRUE(std::isfinite(cell(rows, 1, k, 1))) << k;
  }
  // Mean light from the written values: the drive held to 0..1.
  EXPECT_EQ(cell(rows, 1, 1, 1), 1.0f);
  EXPECT_EQ(cell(rows, 1, 2, 1), 0.0f);
  EXPECT_EQ(cell(rows, 1, 3, 1), 0.5f);
  for (int k = 10; k < MAX_BANDS; ++k)
    for (int c = 0; c < 4; ++c) {
      ASSERT_EQ(cell(rows, 0, k, c), SENTINEL);
      ASSERT_EQ(cell(rows, 1, k, c), SENTINEL);
    }

  // Without rise multipliers or shares: 1 and 0.5.
  DriveInput bare{10.0, drive, std::nullopt, std::nullopt, straight()};
  fill_drive_rows(rows, geo, bare, 1.0, 0.0);
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(cell(rows, 0, k, 1), 1.0f);
    EXPECT_EQ(cell(rows, 1, k, 2), 0.5f);
  }

  // A share shorter than the rings, or no axis table, is refused.
  DriveInput short_share{10.0, drive, std::nullopt, std::span<const float>(share).first(4), straight()};
  EXPECT_THROW(fill_drive_rows(rows, geo, short_share, 1.0, 0.0), std::invalid_argument);
  DriveInput no_axis{10.0, drive, std::nullopt, std::nullopt, nullptr};
  EXPECT_THROW(fill_drive_rows(rows, geo, no_axis, 1.0, 0.0), std::invalid_argument);
}

TEST(RingPlaces, FromTheAxisTable) {
  RingPlaces geo;
  const auto axis = straight();
  const RingPlaces& p = ring_places(geo, axis, 4);
  ASSERT_EQ(p.middles.size(), 4u);
  for (int j = 0; j < 4; ++j) {
    EXPECT_FLOAT_EQ(p.middles[static_cast<std::size_t>(j)], 0.125f + 0.25f * j);
    EXPECT_FLOAT_EQ(p.widths[static_cast<std::size_t>(j)], 0.25f);
  }

  // A table that is flat at 0.5 from entry 100 to entry 150 and falls once:
  // the edge at 0.5 is the outer end of the flat stretch, and the fall is
  // read as the level before it.
  auto bent = std::make_shared<AxisTable>();
  for (int i = 0; i < 256; ++i) {
    double v = i <= 100 ? 0.5 * i / 100.0 : i <= 150 ? 0.5 : 0.5 + 0.5 * (i - 150) / 105.0;
    (*bent)[static_cast<std::size_t>(i)] = static_cast<float>(v);
  }
  (*bent)[200] = 0.1f;  // ignored: the table never falls
  RingPlaces g2;
  const RingPlaces& q = ring_places(g2, bent, 2);
  EXPECT_FLOAT_EQ(q.middles[0], static_cast<float>(0.5 * 150 / 255.0));
  EXPECT_FLOAT_EQ(q.widths[0], static_cast<float>(150 / 255.0));
  EXPECT_FLOAT_EQ(q.middles[1], static_cast<float>(0.5 * (150 / 255.0 + 1.0)));

  // A table that stops at 0.25: the first ring takes the whole disc, the
  // rings beyond the table sit at the rim, none narrower than 1e-6.
  auto low = std::make_shared<AxisTable>();
  low->fill(0.25f);
  (*low)[0] = 0.0f;
  RingPlaces g3;
  const RingPlaces& r = ring_places(g3, low, 4);
  EXPECT_FLOAT_EQ(r.middles[0], 0.5f);
  EXPECT_FLOAT_EQ(r.widths[0], 1.0f);
  EXPECT_FLOAT_EQ(r.middles[3], 1.0f);
  EXPECT_FLOAT_EQ(r.widths[3], 1e-6f);
}

TEST(RingPlaces, CachedByTheTablesIdentity) {
  RingPlaces geo;
  const auto axis = straight();
  ring_places(geo, axis, 4);
  geo.middles[0] = SENTINEL;  // shows whether the next call recomputes
  EXPECT_EQ(ring_places(geo, axis, 4).middles[0], SENTINEL);
  EXPECT_NE(ring_places(geo, axis, 5).middles[0], SENTINEL);

  ring_places(geo, axis, 4);
  geo.middles[0] = SENTINEL;
  const auto equal = std::make_shared<AxisTable>(*axis);  // same contents, another table
  EXPECT_FLOAT_EQ(ring_places(geo, equal, 4).middles[0], 0.125f);
  EXPECT_EQ(geo.axis, equal);
}

TEST(MeanLight, AgreesWithIntegration) {
  const struct {
    double d, g, sigma, peak;
  } cases[] = {
      {0.2, 2.0, 0.2, 1.0},   // never reaches the peak
      {0.5, 3.0, 0.2, 1.0},   // the middle held at the peak
      {1.0, 2.0, 0.2, 1.0},   // no room at all
      {0.9, 4.0, 0.05, 1.0},  // narrow kernel, wide held stretch
      {0.7, 3.5, 1.5, 1.0},   // a kernel wider than the ring
      {0.6, 5.0, 0.2, 2.5},   // an HDR peak above a full ring
      {0.4, 1.0, 0.2, 1.0},   // no rise
      {0.3, 0.5, 0.2, 1.0},   // a rise below 1 counts as 1
      {1.8, 2.0, 0.2, 4.0},   // drive above 1 is held to 1
      {0.8, 1.6, 0.0, 1.0},   // no kernel: capped D gamma across
      {0.5, 3.0, 0.0, 2.0},
      {-0.2, 3.0, 0.2, 1.0},  // negative drive is dark
  };
  std::vector<double> d, g;
  for (const auto& c : cases) {
    const auto got = ring_mean_light(std::vector<double>{c.d}, std::vector<double>{c.g}, c.sigma, c.peak);
    EXPECT_NEAR(got[0], integrated(c.d, c.g, c.sigma, c.peak), 1e-7) << c.d << " " << c.g << " " << c.sigma;
  }
  // Whole arrays in one call, element by element.
  const auto many = ring_mean_light(std::vector<double>{0.2, 0.5, 1.0}, std::vector<double>{2.0, 3.0, 2.0}, 0.2);
  EXPECT_NEAR(many[0], 0.30, 0.01);
  EXPECT_NEAR(many[1], 0.85, 0.01);
  EXPECT_DOUBLE_EQ(many[2], 1.0);
  EXPECT_THROW(ring_mean_light(std::vector<double>{1.0}, std::vector<double>{}, 0.2), std::invalid_argument);
}

TEST(MeanLight, KernelMean) {
  EXPECT_EQ(kernel_mean(0.0), 1.0);
  EXPECT_EQ(kernel_mean(-1.0), 1.0);
  for (double sigma : {0.05, 0.2, 1.0}) {
    const int n = 100000;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
      const double s = -0.5 + (i + 0.5) / n;
      sum += std::exp(-s * s / (2 * sigma * sigma));
    }
    EXPECT_NEAR(kernel_mean(sigma), sum / n, 1e-8) << sigma;
  }
  EXPECT_NEAR(kernel_mean(0.2), 0.50, 0.005);
  EXPECT_NEAR(kernel_mean(1.0), 0.96, 0.005);
}

class Pyramid : public ::testing::Test {
 protected:
  // nb rings with mean light k / 1000 + a bump, no kernel, so the mean light
  // is the drive itself.
  void fill(int nb, double unit, const std::vector<float>* drive = nullptr) {
    std::vector<float> d(static_cast<std::size_t>(nb));
    for (int k = 0; k < nb; ++k) d[static_cast<std::size_t>(k)] = static_cast<float>((k * 37 % 101) / 101.0);
    if (drive) d = *drive;
    keep = d;
    DriveInput in{static_cast<double>(nb), keep, std::nullopt, std::nullopt, axis};
    fill_drive_rows(rows, geo, in, unit, 0.0);
  }
  float pyramid(int level, int c) const { return cell(rows, 1, pyramid_start(level) + c, 0); }

  std::shared_ptr<AxisTable> axis = straight();
  DriveRows rows = initial_drive_rows();
  RingPlaces geo;
  std::vector<float> keep;
};

TEST_F(Pyramid, LevelsForThreeHundredRings) {
  for (int t = 0; t < MAX_BANDS; ++t) rows[drive_index(1, t, 0)] = SENTINEL;
  fill(300, 0.1);  // 300 rings on a tiny disc: many per pixel
  const int cells[] = {150, 75, 38, 19, 10, 5, 3, 2, 1, 1};
  const int starts[] = {0, 512, 768, 896, 960, 992, 1008, 1016, 1020, 1022};
  for (int level = 1; level <= 10; ++level) {
    const int start = pyramid_start(level);
    EXPECT_EQ(start, starts[level - 1]);
    const int per = 1 << level;
    for (int c = 0; c < cells[level - 1]; ++c) {
      float want = 0.0f;
      for (int k = c * per; k < std::min(300, (c + 1) * per); ++k) want = std::max(want, keep[static_cast<std::size_t>(k)]);
      ASSERT_EQ(pyramid(level, c), want) << "level " << level << " cell " << c;
    }
    // Cells past the last that holds a ring are left alone.
    const int next = level < 10 ? starts[level] : 1023;
    for (int t = start + cells[level - 1]; t < next; ++t) ASSERT_EQ(cell(rows, 1, t, 0), SENTINEL) << t;
  }
  EXPECT_EQ(cell(rows, 1, 1023, 0), SENTINEL);
  EXPECT_EQ(pyramid(1, 149), std::max(keep[298], keep[299]));
}

TEST_F(Pyramid, BuiltOnlyWithMoreThanOneRingPerPixel) {
  // Two rings; the table's largest step is its last, 121/256, and
  // 242 x unit = 2 x 121/256 x 255 exactly: one ring per pixel, no more.
  axis = std::make_shared<AxisTable>();
  for (int i = 0; i < 255; ++i) (*axis)[static_cast<std::size_t>(i)] = static_cast<float>(135.0 / 256 * i / 254);
  (*axis)[255] = 1.0f;
  const double unit = 255.0 / 256;
  ASSERT_EQ(2 * (121.0 / 256) * 255.0 / (242.0 * unit), 1.0);

  const std::vector<float> two = {0.25f, 0.75f};
  for (int t = 0; t < MAX_BANDS; ++t) rows[drive_index(1, t, 0)] = SENTINEL;
  fill(2, unit, &two);  // exactly one ring per pixel
  for (int t = 0; t < MAX_BANDS; ++t) ASSERT_EQ(cell(rows, 1, t, 0), SENTINEL) << t;

  fill(2, std::nextafter(unit, 0.0), &two);  // just above one
  for (int level = 1; level <= 10; ++level) EXPECT_EQ(pyramid(level, 0), 0.75f) << level;
  EXPECT_EQ(pyramid(1, 1), SENTINEL);
}

}  // namespace
}  // namespace pellium
