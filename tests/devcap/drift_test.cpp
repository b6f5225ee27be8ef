#include "pellium/devcap/drift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pellium/devcap/ring.h"

namespace pellium {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// --- DriftControl ---------------------------------------------------------

TEST(DriftControl, FirstUpdateOfAFreshController) {
  struct Case {
    std::string what;
    double rate, target, level, dt;
    double ratio, integ;
  } cases[] = {
      {"on target", 48000, 720, 720, 0.01, 1.0, 0.0},
      {"2 ms above", 48000, 720, 816, 0.01, 1.0 + 0.2 * 0.002 + 0.04 * 0.00002, 0.00002},
      {"2 ms below", 48000, 720, 624, 0.01, 1.0 - 0.2 * 0.002 - 0.04 * 0.00002, -0.00002},
      {"0.1 s above clamps, integral frozen", 48000, 720, 720 + 4800, 0.01, 1.005, 0.0},
      {"0.1 s below clamps, integral frozen", 48000, 9600, 9600 - 4800, 0.01, 0.995, 0.0},
      {"exactly 4 ms adds nothing to the integral", 48000, 720, 720 + 192, 0.01, 1.0 + 0.2 * 0.004, 0.0},
      {"just under 4 ms grows it", 48000, 720, 720 + 191, 0.5, 1.0 + 0.2 * (191.0 / 48000) + 0.04 * (191.0 / 48000) * 0.5,
       (191.0 / 48000) * 0.5},
      {"44.1 kHz seconds", 44100, 661, 661 + 88.2, 0.02, 1.0 + 0.2 * 0.002 + 0.04 * 0.00004, 0.00004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DriftControl d(c.rate, c.target);
    EXPECT_FALSE(d.avg.has_value());
    const double got = d.update(c.level, c.dt);
    EXPECT_DOUBLE_EQ(got, c.ratio);
    EXPECT_EQ(d.ratio, got);
    EXPECT_NEAR(d.integ, c.integ, 1e-15);
    ASSERT_TRUE(d.avg.has_value());
    EXPECT_EQ(*d.avg, c.level);  // the first level given starts the average whatever dt is
  }
}

TEST(DriftControl, IntegralNeverPassesItsBound) {
  // However long the error stays just under 4 ms, KI x integ stays within
  // MAX_ADJUST and the factor within its band, either way.
  for (double sign : {1.0, -1.0}) {
    DriftControl d(48000, 9600);
    const double level = 9600 + sign * 191;
    for (int i = 0; i < 20000; ++i) d.update(level, 0.5);
    EXPECT_EQ(d.integ, sign * MAX_ADJUST / DriftControl::KI);
    EXPECT_LE(std::abs(DriftControl::KI * d.integ), MAX_ADJUST);
    EXPECT_EQ(d.ratio, 1.0 + sign * MAX_ADJUST);
  }
}

TEST(DriftControl, LevelAverageFollowsDt) {
  // From an average of 720, a level of 816 given dt later.
  struct Case {
    double dt, avg;
  } cases[] = {{0.0, 720}, {0.05, 729.6}, {0.25, 768}, {0.5, 816}, {3.0, 816}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dt);
    DriftControl d(48000, 720);
    d.update(720, 0.01);
    const double integ = d.integ;
    const double got = d.update(816, c.dt);
    EXPECT_DOUBLE_EQ(*d.avg, c.avg);
    const double err = (c.avg - 720) / 48000;
    EXPECT_DOUBLE_EQ(d.integ, integ + err * c.dt);  // dt 0: unchanged
    EXPECT_DOUBLE_EQ(got, 1.0 + 0.2 * err + 0.04 * d.integ);
  }
}

TEST(DriftControl, ResetAndEmptyingTheAverage) {
  DriftControl d(48000, 720);
  for (int i = 0; i < 100; ++i) d.update(800, 0.01);
  const double learned = d.integ;
  ASSERT_GT(learned, 0.0);

  // Emptied from outside (sound was thrown away): the average restarts at the
  // next level, the integral carries on from what it learned.
  d.avg.reset();
  d.update(600, 0.01);
  EXPECT_EQ(*d.avg, 600);
  EXPECT_DOUBLE_EQ(d.integ, learned + (600.0 - 720) / 48000 * 0.01);

  d.reset();
  EXPECT_FALSE(d.avg.has_value());
  EXPECT_EQ(d.integ, 0.0);
  EXPECT_EQ(d.ratio, 1.0);
  d.update(900, 0.01);
  EXPECT_EQ(*d.avg, 900);
}

TEST(DriftControl, RefusesNonsense) {
  EXPECT_THROW(DriftControl(0, 720), std::invalid_argument);
  EXPECT_THROW(DriftControl(-48000, 720), std::invalid_argument);
  EXPECT_THROW(DriftControl(NaN, 720), std::invalid_argument);
  EXPECT_THROW(DriftControl(48000, NaN), std::invalid_argument);
  DriftControl d(48000, 720);
  for (auto [level, dt] : {std::pair{720.0, -0.01}, {720.0, NaN}, {-1.0, 0.01}, {NaN, 0.01}})
    EXPECT_THROW(d.update(level, dt), std::invalid_argument) << level << " " << dt;
  EXPECT_FALSE(d.avg.has_value());  // a refused update leaves the controller untouched
  EXPECT_EQ(d.ratio, 1.0);
}

TEST(DriftControl, IntegralLearnsTheClockDifference) {
  // A smooth plant: the source adds frames 1 + ppm times as fast as the
  // output takes them at a factor of 1. Once settled the level sits at the
  // target and the integral alone carries the difference.
  for (double ppm : {150.0, -150.0, 100.0, 10.0}) {
    SCOPED_TRACE(ppm);
    DriftControl d(48000, 720);
    double level = 720 - 200;  // start off target
    for (int k = 0; k < 10 * 60 * 100; ++k) {
      const double ratio = d.update(level, 0.01);
      level += 480 * (1.0 + ppm * 1e-6) - 480 * ratio;
    }
    EXPECT_NEAR(DriftControl::KI * d.integ, ppm * 1e-6, 1e-8);
    EXPECT_NEAR(d.ratio, 1.0 + ppm * 1e-6, 1e-8);
    EXPECT_NEAR(*d.avg, 720, 0.01);
  }
}

// --- Stretcher ------------------------------------------------------------

// A ramp whose value at frame k is k (left) and -k (right): linear
// interpolation of it at position t gives exactly t, so positions show.
StereoBlock ramp(std::int64_t first, std::int64_t count) {
  StereoBlock b;
  for (std::int64_t k = first; k < first + count; ++k) b.push_back({static_cast<float>(k), -static_cast<float>(k)});
  return b;
}

TEST(Stretcher, Need) {
  struct Case {
    double pos;
    std::int64_t n;
    double ratio;
    std::int64_t need;
  } cases[] = {
      {0.0, 1, 1.0, 2},       {0.0, 480, 1.0, 481},   {0.0, 480, 1.001, 481}, {0.0, 480, 1.005, 483},
      {0.0, 480, 0.999, 480}, {0.9, 480, 1.001, 482}, {0.5, 480, 1.0, 481},
  };
  for (const auto& c : cases) {
    Stretcher s;
    s.pos = c.pos;
    EXPECT_EQ(s.need(c.n, c.ratio), c.need) << c.pos << " " << c.n << " " << c.ratio;
  }
}

TEST(Stretcher, RatioOneAtPhaseZeroCopies) {
  Stretcher s;
  StereoBlock x = ramp(0, 481);
  x[7] = {0.123f, -7.5f};  // any values, not only a ramp
  auto [block, used] = s.run(x, 480, 1.0);
  EXPECT_EQ(block, StereoBlock(x.begin(), x.begin() + 480));
  EXPECT_EQ(used, 480);
  EXPECT_EQ(s.pos, 0.0);
}

TEST(Stretcher, UsedAndCarriedPhase) {
  struct Case {
    double pos, ratio;
    std::int64_t used;
    double next_pos;
  } cases[] = {
      {0.0, 1.001, 480, 0.48},
      {0.0, 0.999, 479, 0.52},
      {0.9, 1.001, 481, 0.38},
      {0.5, 1.0, 480, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    Stretcher s;
    s.pos = c.pos;
    const std::int64_t want = s.need(480, c.ratio);
    auto [block, used] = s.run(ramp(0, want), 480, c.ratio);
    ASSERT_EQ(block.size(), 480u);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(used, want - 1);  // the last frame read is read again next period
    EXPECT_NEAR(s.pos, c.next_pos, 1e-9);
    for (std::size_t j = 0; j < block.size(); ++j) {
      const double t = c.pos + c.ratio * static_cast<double>(j);
      EXPECT_NEAR(block[j][0], t, 1e-3) << j;
      EXPECT_NEAR(block[j][1], -t, 1e-3) << j;
    }
  }
}

TEST(Stretcher, HalfPhaseGivesTheMeanOfNeighbours) {
  Stretcher s;
  s.pos = 0.5;
  const StereoBlock x = {{1, 8}, {3, -8}, {-5, 0.5f}, {2, 2}, {0, 0}};
  auto [block, used] = s.run(x, 4, 1.0);
  EXPECT_EQ(block, (StereoBlock{{2, 0}, {-1, -3.75f}, {-1.5f, 1.25f}, {1, 1}}));
  EXPECT_EQ(used, 4);
  EXPECT_EQ(s.pos, 0.5);
}

TEST(Stretcher, PeriodsJoinIntoOneContinuousStream) {
  // Block after block, removing `used` frames each time and carrying `pos`,
  // the output is the input read at evenly advancing positions, with no jump
  // or repeat at the joins, whatever the factor of each period.
  const std::vector<double> ratios = {1.0, 1.004, 1.005, 0.995, 0.9993, 1.0001, 1.0, 0.996, 1.0037};
  // A second stretcher runs into one held block, as the play-through does;
  // it must make the same periods although the block's old frames remain.
  Stretcher s, into;
  StereoBlock held;
  std::int64_t start = 0;  // stream frame at the head of the caller's buffer
  double expect = 0.0;     // stream position of the next output frame
  for (int period = 0; period < 40; ++period) {
    const double ratio = ratios[static_cast<std::size_t>(period) % ratios.size()];
    const std::int64_t n = 100 + 37 * (period % 5);
    const StereoBlock x = ramp(start, s.need(n, ratio));
    auto [block, used] = s.run(x, n, ratio);
    ASSERT_EQ(into.run(x, n, ratio, held), used) << "period " << period;
    ASSERT_EQ(held, block) << "period " << period;
    ASSERT_EQ(into.pos, s.pos) << "period " << period;
    for (std::int64_t j = 0; j < n; ++j) {
      ASSERT_NEAR(block[static_cast<std::size_t>(j)][0], expect, 2e-3) << "period " << period << " frame " << j;
      expect += ratio;
    }
    start += used;
    ASSERT_GE(s.pos, 0.0);
    ASSERT_LT(s.pos, 1.0);
    ASSERT_NEAR(static_cast<double>(start) + s.pos, expect, 1e-6);
  }
}

TEST(Stretcher, ShortBlockReusesTheLastPair) {
  // Fewer frames than need: positions past the end read the last pair with
  // their own weight, never beyond the block.
  Stretcher s;
  s.pos = 0.25;
  auto [block, used] = s.run(StereoBlock{{0, 4}, {4, 0}}, 3, 1.0);
  EXPECT_EQ(block, (StereoBlock{{1, 3}, {1, 3}, {1, 3}}));
  EXPECT_EQ(used, 3);
  EXPECT_EQ(s.pos, 0.25);
}

TEST(Stretcher, RefusesNonsense) {
  const StereoBlock two = ramp(0, 2);
  struct Case {
    std::string what;
    StereoBlock x;
    std::int64_t n;
    double ratio, pos;
  } cases[] = {
      {"one input frame", ramp(0, 1), 1, 1.0, 0.0}, {"no input", {}, 1, 1.0, 0.0},
      {"negative count", two, -1, 1.0, 0.0},        {"zero factor", two, 1, 0.0, 0.0},
      {"negative factor", two, 1, -1.0, 0.0},       {"NaN factor", two, 1, NaN, 0.0},
      {"negative position", two, 1, 1.0, -0.5},     {"NaN position", two, 1, 1.0, NaN},
      {"positions past exact doubles", two, 1000000, 1e10, 0.0},
  };
  for (const auto& c : cases) {
    Stretcher s;
    s.pos = c.pos;
    EXPECT_THROW(s.run(c.x, c.n, c.ratio), std::invalid_argument) << c.what;
  }
}

// --- Together -------------------------------------------------------------

// A software-mode play-through in miniature: 480-frame capture packets at
// 48 kHz arrive on a source clock `ppm` apart from the output, whose period
// writes 480 frames every 10 ms through the stretcher, the controller given
// the level left after each write. For ten minutes the ring must never run
// dry once playing, nor overflow, and its level must stay near the target.
TEST(DriftLoop, HoldsTheLevelAcrossClocksApart) {
  for (double ppm : {150.0, -150.0, 40.0}) {
    SCOPED_TRACE(ppm);
    constexpr double RATE = 48000;
    constexpr std::int64_t ROOM = 480, PACKET = 480;
    const double target = 720;
    Ring ring(RATE);
    DriftControl drift(RATE, target);
    Stretcher stretch;
    const double packet_every = 0.01 / (1.0 + ppm * 1e-6);
    double next_packet = 0.0037;
    bool filling = true;
    int underruns = 0;
    double lo = 1e9, hi = -1e9, level_sum = 0.0;
    int tail = 0;
    const int periods = 10 * 60 * 100;
    for (int k = 1; k <= periods; ++k) {
      const double now = 0.01 * k;
      for (; next_packet <= now; next_packet += packet_every) ring.write(StereoBlock(PACKET, Frame{0.5f, -0.5f}));
      const std::int64_t level = ring.level();
      if (filling) {
        if (level < static_cast<std::int64_t>(target) + ROOM) continue;
        filling = false;
        drift.reset();
      }
      const double ratio = drift.update(static_cast<double>(std::max<std::int64_t>(0, level - ROOM)), 0.01);
      const std::int64_t want = stretch.need(ROOM, ratio);
      StereoBlock x = ring.peek(static_cast<double>(want));
      std::int64_t used;
      std::size_t played;
      if (static_cast<std::int64_t>(x.size()) >= want) {
        auto out = stretch.run(x, ROOM, ratio);
        used = out.used;
        played = out.block.size();
      } else {
        played = std::min<std::size_t>(x.size(), ROOM);
        used = static_cast<std::int64_t>(played);
        stretch.pos = 0.0;
      }
      if (played < static_cast<std::size_t>(ROOM)) {
        ++underruns;
        filling = true;
        stretch.pos = 0.0;
      }
      ring.consume(static_cast<double>(used));
      if (k > periods / 2) {  // the second five minutes: settled
        const double left = static_cast<double>(ring.level());
        lo = std::min(lo, left);
        hi = std::max(hi, left);
        level_sum += left;
        ++tail;
      }
    }
    EXPECT_EQ(underruns, 0);
    EXPECT_EQ(ring.dropped(), 0);
    // The level left after a write swings by up to a packet as the two
    // clocks' phases slide past each other, and averages out at the target.
    EXPECT_GE(lo, target - PACKET - 10);
    EXPECT_LE(hi, target + PACKET + 10);
    EXPECT_NEAR(level_sum / tail, target, 48);
  }
}

}  // namespace
}  // namespace pellium
