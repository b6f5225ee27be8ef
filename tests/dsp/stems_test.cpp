/*
 * Checks how StemLevels turns two-column sound into a per-ring balance between the vocal and the
 * instruments. Feeding sends column 0 to the first analyser and column 1 to the second and notes
 * the time; share then divides the vocal's power by the power of the picked stems, ring by ring.
 * It answers with nothing when the last feed is too old or the analysers hold another ring count.
 * A hand-driven clock decides the age.
 */
#include "pellium/dsp/stems.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "pellium/dsp/axis.h"
#include "tests/support/manual_clock.h"

namespace pellium {
namespace {

using Picks = std::vector<std::string>;

class Stems : public ::testing::Test {
 protected:
  // Declared before levels, whose initialiser calls clock.clock(): members are built in this
  // order.
  testing::ManualClock clock;
  StemLevels levels{clock.clock()};

  // Both analysers at nb rings with these band powers, fed just now.
  void powers(int nb, const std::vector<double>& vocal, const std::vector<double>& inst) {
    // The powers are written last, after the ring count and the reset, so that neither can disturb
    // them.
    levels.set_rings(nb);
    levels.reset_stream(48000.0);
    const std::vector<double>* src[2] = {&vocal, &inst};
    for (int c = 0; c < 2; ++c) {
      RingAnalyzer& a = *levels.an[static_cast<std::size_t>(c)];
      std::lock_guard<std::mutex> g(a.lock);
      std::copy(src[c]->begin(), src[c]->end(), a.band_pow.begin());
    }
    levels.fed.store(clock.now());
  }
};

TEST_F(Stems, StemAnalysersKeepOnlyBandPowers) {
  for (const auto& a : levels.an) {
    EXPECT_FALSE(a->waveform.load());
    EXPECT_FALSE(a->track_tempo.load());
  }
  levels.reset_stream(48000.0);
  for (const auto& a : levels.an) EXPECT_EQ(a->tempo(), nullptr);
  EXPECT_FALSE(levels.wanted.load());
  EXPECT_FALSE(levels.available.load());
  EXPECT_FALSE(levels.share(10, {"vocal", "inst"})) << "nothing fed yet";
}

TEST_F(Stems, SharesOfThePickedStems) {
  // Ring 0 gives 3e-6 / (3e-6 + 1e-6) = 0.75 with both stems picked, 1 with the vocal alone and 0
  // with the instruments alone. Where the picked stems are silent the answer is the neutral 0.5,
  // and ring 4's 5e-21 counts as silence.
  const std::vector<double> vocal = {3e-6, 0.0, 1e-6, 0.0, 5e-21};
  const std::vector<double> inst = {1e-6, 2e-6, 0.0, 0.0, 0.0};
  powers(10, vocal, inst);
  const struct {
    Picks picks;
    std::vector<double> want;
  } cases[] = {
      {{"vocal", "inst"}, {0.75, 0.0, 1.0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}},
      {{"vocal"}, {1.0, 0.5, 1.0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}},
      {{"inst"}, {0.0, 0.0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}},
      {{}, std::vector<double>(10, 0.5)},
      {{"drums", "bass"}, std::vector<double>(10, 0.5)},
  };
  for (const auto& c : cases) {
    const auto got = levels.share(10, c.picks);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 10u);
    for (std::size_t k = 0; k < 10; ++k) EXPECT_DOUBLE_EQ((*got)[k], c.want[k]) << "ring " << k;
  }
}

TEST_F(Stems, StaleOrOtherRingCount) {
  powers(10, {1e-6}, {1e-6});
  clock.advance(0.4);
  EXPECT_TRUE(levels.share(10, {"vocal", "inst"}));
  EXPECT_FALSE(levels.share(12, {"vocal", "inst"})) << "another count than the analysers'";
  clock.advance(0.2);
  EXPECT_FALSE(levels.share(10, {"vocal", "inst"})) << "fed 0.6 s ago";

  // A new count waits for the next block; until both analysers took it,
  // there is nothing to go by, even when fed recently.
  levels.fed.store(clock.now());
  levels.set_rings(20);
  EXPECT_FALSE(levels.share(20, {"vocal", "inst"}));
  EXPECT_TRUE(levels.share(10, {"vocal", "inst"}));
  const std::vector<float> frames(2 * 480, 0.1f);
  levels.feed(frames);
  EXPECT_TRUE(levels.share(20, {"vocal", "inst"}));
}

TEST_F(Stems, FeedSendsEachColumnToItsStem) {
  levels.set_rings(10);
  levels.reset_stream(48000.0);
  // Ten rings put 0.25 at 2.5 and 0.75 at 7.5, the middle of each ring, so little of either tone
  // spills over an edge.
  const double f_low = axis_freq(0.25), f_high = axis_freq(0.75);  // rings 2 and 7
  std::vector<double> frames(2 * 24000);
  for (std::size_t i = 0; i < 24000; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    frames[2 * i] = 0.5 * std::sin(2.0 * std::numbers::pi * f_low * t);
    frames[2 * i + 1] = 0.5 * std::sin(2.0 * std::numbers::pi * f_high * t);
  }
  clock.advance(5.0);
  levels.feed(frames);
  EXPECT_EQ(levels.fed.load(), clock.now());
  const auto got = levels.share(10, {"vocal", "inst"});
  ASSERT_TRUE(got);
  EXPECT_GT((*got)[2], 0.99) << "the vocal's ring";
  EXPECT_LT((*got)[7], 0.01) << "the instruments' ring";

  // Five samples cannot be split into pairs.
  EXPECT_THROW(levels.feed(std::vector<float>(5, 0.0f)), std::invalid_argument);
}

}  // namespace
}  // namespace pellium
