// The per-frame ring drives: shares, gate, decay, the quiet rules, the
// leading ring and the rise multipliers. The band powers are set by hand so
// each rule is seen on its own.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "pellium/dsp/analyzer.h"
#include "tests/support/manual_clock.h"

namespace pellium {
namespace {

class RingFrame : public ::testing::Test {
 protected:
  testing::ManualClock clock;
  std::unique_ptr<RingAnalyzer> an;

  // An analyser of nb rings at 48000 Hz whose loudness weights are all 1
  // (own shares too above IIR_MAX), so the powers set below are the
  // weighted powers.
  void make(int nb) {
    an = std::make_unique<RingAnalyzer>(clock.clock());
    an->set_rings(nb);
    an->reset_stream(48000.0);
    std::lock_guard<std::mutex> g(an->lock);
    auto w = std::make_shared<std::vector<double>>(MAX_BANDS, 0.0);
    std::fill(w->begin(), w->begin() + nb, 1.0);
    an->weight = w;
    if (an->own) an->own = w;
  }

  // As if a block had just been analysed: these powers, input power in_pow.
  void block(const std::vector<double>& powers, double in_pow = 1e-3) {
    std::lock_guard<std::mutex> g(an->lock);
    std::fill(an->band_pow.begin(), an->band_pow.end(), 0.0);
    std::copy(powers.begin(), powers.end(), an->band_pow.begin());
    an->in_sq = in_pow;
    an->in_n = 1;
    an->last_audio.store(clock.now());
  }

  FrameDrives frame(double dt = 0.0, double decay = 0.5, double gate = 0.0, double bpm = 120.0, bool rise = false) {
    return an->frame(dt, decay, gate, bpm, rise);
  }
};

std::vector<double> equal(int nb, double p) { return std::vector<double>(static_cast<std::size_t>(nb), p); }

TEST_F(RingFrame, ShareOfTheWeightedPower) {
  const struct {
    int nb;
    double first, others;  // targets with ring 0 at power 2, the rest at 1
  } cases[] = {
      {10, 1.0 / 5.5, 0.5 / 5.5},                   // shares proportional
      {65, 0.2751041301111586, 0.09726399796701328},  // to the power 1.5
      {120, 0.3902439024390244, 0.0975609756097561},  // squared
      {300, 30.0 / (1.0 + 299 * 0.25), 30.0 * 0.25 / (1.0 + 299 * 0.25)},  // squared, own shares present
  };
  for (const auto& c : cases) {
    make(c.nb);
    auto p = equal(c.nb, 1e-4);
    p[0] = 2e-4;
    block(p);
    const auto f = frame();
    EXPECT_EQ(f.nb, c.nb);
    EXPECT_FLOAT_EQ((*f.drive)[0], static_cast<float>(c.first)) << c.nb;
    for (int k = 1; k < c.nb; ++k) ASSERT_FLOAT_EQ((*f.drive)[k], static_cast<float>(c.others)) << c.nb << " ring " << k;
    for (int k = c.nb; k < MAX_BANDS; ++k) ASSERT_EQ((*f.drive)[k], 0.0f);
  }
}

TEST_F(RingFrame, OneRingOrAllRings) {
  for (const int nb : {10, 37, 120, 121, 1024}) {
    // One ring carries all the power: it is full, the others dark.
    make(nb);
    std::vector<double> p(static_cast<std::size_t>(nb), 0.0);
    p[static_cast<std::size_t>(nb / 2)] = 1e-3;
    block(p);
    auto f = frame();
    for (int k = 0; k < nb; ++k) ASSERT_EQ((*f.drive)[k], k == nb / 2 ? 1.0f : 0.0f) << nb << " ring " << k;
    // Every ring alike: each at 0.1, whatever the count.
    make(nb);
    block(equal(nb, 1e-4));
    f = frame();
    for (int k = 0; k < nb; ++k) ASSERT_FLOAT_EQ((*f.drive)[k], 0.1f) << nb << " ring " << k;
  }
}

TEST_F(RingFrame, DecayIsCountedInBeats) {
  const struct {
    double decay, bpm, seconds;  // seconds to fall from 1 to 0.01
  } cases[] = {
      {0.5, 120.0, 0.5}, {0.0, 120.0, 0.125}, {1.0, 120.0, 2.0}, {0.5, 60.0, 1.0}, {0.5, 0.25, 60.0},  // below 1 BPM: 1
  };
  for (const auto& c : cases) {
    make(10);
    block({1e-3});
    ASSERT_EQ((*frame().drive)[0], 1.0f);
    clock.advance(1.0);  // quiet from here on: powers read 0, nothing lights
    const int frames = 120;
    const double dt = c.seconds / frames;
    FrameDrives f;
    for (int i = 0; i < frames; ++i) f = frame(dt, c.decay, 0.0, c.bpm);
    EXPECT_NEAR((*f.drive)[0], 0.01, 1e-5) << c.decay << " at " << c.bpm;
  }
  // One frame at 120 frames a second keeps 0.01^(1/60) of the drive.
  make(10);
  block({1e-3});
  frame();
  clock.advance(1.0);
  EXPECT_NEAR((*frame(1.0 / 120).drive)[0], std::pow(0.01, 1.0 / 60.0), 1e-6);
  EXPECT_NEAR(std::pow(0.01, 1.0 / 60.0), 0.926, 1e-3);
}

TEST_F(RingFrame, NoTimeMeansNoFading) {
  for (const double dt : {0.0, -0.5, std::numeric_limits<double>::quiet_NaN()}) {
    make(10);
    block({1e-3});
    frame();
    clock.advance(1.0);
    const auto f = frame(dt);
    EXPECT_EQ((*f.drive)[0], 1.0f) << dt;
    // A drive only grows: a smaller target leaves it.
    block({1e-3, 1e-3});
    const auto g = frame(dt);
    EXPECT_EQ((*g.drive)[0], 1.0f) << dt;
    EXPECT_FLOAT_EQ((*g.drive)[1], 0.5f) << dt;
  }
}

TEST_F(RingFrame, GateNeedsBothRingPowerAndInputPower) {
  // gate 0.5: 1e-5 on the power scale.
  const struct {
    double ring_pow, in_pow;
    bool open;
  } cases[] = {
      {2e-5, 4e-6, false},   // input not above half the gate
      {2e-5, 5e-6, false},   // exactly half: still shut
      {2e-5, 6e-6, true},
      {0.9e-5, 1e-3, false},  // rings under the gate
      {1.1e-5, 1e-3, true},
  };
  for (const auto& c : cases) {
    make(10);
    block({c.ring_pow}, c.in_pow);
    const auto f = frame(0.0, 0.5, 0.5);
    EXPECT_EQ((*f.drive)[0], c.open ? 1.0f : 0.0f) << c.ring_pow << ", " << c.in_pow;
    EXPECT_EQ(an->fresh[0], c.open) << c.ring_pow << ", " << c.in_pow;
    EXPECT_EQ(an->in_pow, c.in_pow);
  }
  // The gate's ends: -70 dB at 0, -30 dB at 1.
  make(10);
  block({1.1e-7}, 1e-3);
  EXPECT_EQ((*frame(0.0, 0.5, 0.0).drive)[0], 1.0f);
  block({0.9e-3}, 1.0);
  EXPECT_EQ((*frame(0.0, 0.5, 1.0).drive)[0], 1.0f) << "a drive is kept while nothing fades";
  make(10);
  block({0.9e-3}, 1.0);
  EXPECT_EQ((*frame(0.0, 0.5, 1.0).drive)[0], 0.0f);
}

TEST_F(RingFrame, QuietSourcesAndMissingSamples) {
  make(10);
  block({1e-3, 2e-3}, 4e-4);
  frame();
  EXPECT_EQ(an->in_pow, 4e-4);
  EXPECT_EQ(an->in_n, 0);
  EXPECT_EQ(an->in_sq, 0.0);
  // No samples since: in_pow stays.
  frame();
  EXPECT_EQ(an->in_pow, 4e-4);

  // 0.25 s without a block: still lit.
  clock.advance(0.25);
  frame();
  EXPECT_EQ(an->band_pow[1], 2e-3);
  // Beyond it, the powers are zeroed in place and the rings fade.
  clock.advance(0.01);
  const auto f = frame(0.1);
  for (int k = 0; k < MAX_BANDS; ++k) ASSERT_EQ(an->band_pow[k], 0.0);
  EXPECT_LT((*f.drive)[1], 1.0f);
  EXPECT_GT((*f.drive)[1], 0.0f);
  EXPECT_FALSE(an->fresh[1]);
  const auto lv = an->levels();
  EXPECT_EQ(lv.p, std::vector<double>(10, 0.0));
  EXPECT_EQ(lv.in_pow, 4e-4);
}

TEST_F(RingFrame, FreshRings) {
  make(10);
  block({1e-3});
  frame();
  EXPECT_TRUE(an->fresh[0]);
  EXPECT_FALSE(an->fresh[1]) << "target 0 is never fresh";
  // The decayed drive exactly equals the target: still fresh.
  EXPECT_EQ((*frame(0.0).drive)[0], 1.0f);
  EXPECT_TRUE(an->fresh[0]);
  // A target below the decayed drive is not.
  block({1e-3, 1e-3});
  frame(0.0);
  EXPECT_FALSE(an->fresh[0]);
  EXPECT_TRUE(an->fresh[1]);
}

TEST_F(RingFrame, LeadingRingGivesTheTone) {
  // Up to IIR_MAX rings: the first ring with the largest drive.
  make(10);
  block({0.0, 0.0, 0.0, 3e-4, 3e-4, 1e-4});
  frame();
  EXPECT_EQ(an->tone.load(), 3.5 / 10);
  // Above: of the full rings, the one with the largest share.
  make(200);
  std::vector<double> p(200, 0.0);
  p[50] = 1e-4;
  p[60] = 3e-4;
  p[70] = 2e-4;
  block(p);
  const auto f = frame();
  ASSERT_EQ((*f.drive)[50], 1.0f);
  ASSERT_EQ((*f.drive)[60], 1.0f);
  EXPECT_EQ(an->tone.load(), 60.5 / 200);
  // A leading drive below 0.02: no tone.
  make(10);
  block({1e-3});
  frame();
  clock.advance(1.0);
  frame(3.0);  // six beats of decay: far below 0.02
  EXPECT_EQ(an->tone.load(), 0.0);

  // At the threshold, the stored single-precision drive counts by its value:
  // 0.02f is 0.0199999995..., below 0.02. Nothing fades (dt 0) and nothing
  // lights (no power), so the drive set here is the frame's leading drive.
  const struct {
    float drive;
    double tone;
  } edges[] = {
      {std::nextafter(0.02f, 0.0f), 0.0},
      {0.02f, 0.0},
      {std::nextafter(0.02f, 1.0f), 3.5 / 10},
      {0.5f, 3.5 / 10},
  };
  for (const auto& e : edges) {
    make(10);
    auto held = std::make_shared<RingArray>();
    (*held)[3] = e.drive;
    {
      std::lock_guard<std::mutex> g(an->lock);
      an->drive = held;
    }
    const auto f = frame(0.0);
    ASSERT_EQ((*f.drive)[3], e.drive);
    EXPECT_EQ(an->tone.load(), e.tone) << e.drive;
  }
}

TEST_F(RingFrame, RiseMultipliersAndHandedOutArrays) {
  make(10);
  block({1e-3, 1e-3});
  const auto plain = frame(0.0, 0.5, 0.0, 120.0, false);
  EXPECT_EQ(plain.drive, an->drive) << "without rise: the stored array itself";
  const RingArray kept = *plain.drive;
  const auto risen = frame(0.0, 0.5, 0.0, 120.0, true);
  EXPECT_NE(risen.drive, an->drive) << "with rise: a new array";
  EXPECT_EQ(*risen.drive, *an->drive) << "all multipliers are 1";
  EXPECT_EQ(*plain.drive, kept) << "a handed-out array never changes";
  EXPECT_EQ(an->rise_levels(), std::vector<double>(10, 1.0));
  EXPECT_EQ(an->_rise(std::vector<double>(7)).size(), 7u);
  EXPECT_EQ(an->_rise(std::vector<double>(7)).data(), an->gamma.data());
}

TEST_F(RingFrame, WeightLineScalesTheShares) {
  make(10);
  EqPoints line = EQ_DEFAULT;
  for (int i = 0; i < 4; ++i) line[static_cast<std::size_t>(i)].gain = 4.0;  // bass x4
  const Json j = eq_to_json(line);
  an->set_weight_curve(&j);
  const auto mul = an->_weight_mul(10);
  ASSERT_NE(mul, nullptr);
  block({1e-4, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1e-4});
  const auto f = frame();
  EXPECT_FLOAT_EQ((*f.drive)[0] / (*f.drive)[9], static_cast<float>((*mul)[0] / (*mul)[9]));
  EXPECT_GT((*f.drive)[0], (*f.drive)[9]);
  const auto lv = an->levels();
  EXPECT_EQ(lv.weights[0], (*mul)[0]);
  EXPECT_FALSE(lv.own);
}

TEST_F(RingFrame, WaitingRingCountAfterHalfASecondOfQuiet) {
  make(10);
  block({1e-3});
  an->set_rings(40);
  clock.advance(0.5);
  auto f = frame();
  EXPECT_EQ(f.nb, 10) << "sound arrived 0.5 s ago: the analysis applies it";
  EXPECT_EQ(an->nb.load(), 10);
  clock.advance(0.01);
  f = frame();
  EXPECT_EQ(f.nb, 40) << "the frame that applies the count uses it";
  EXPECT_EQ(an->nb.load(), 40);
  EXPECT_EQ(*f.drive, RingArray{});

  // Right after construction no sound has ever come: the very next frame
  // applies a new count.
  RingAnalyzer fresh(clock.clock());
  fresh.set_rings(77);
  EXPECT_EQ(fresh.frame(0.0, 0.5, 0.5, 120.0, false).nb, 77);
  EXPECT_EQ(fresh.sr.load(), 44100.0);
}

TEST_F(RingFrame, LevelsForTheMeters) {
  make(300);
  block(equal(300, 2e-6), 5e-6);
  frame();
  const auto lv = an->levels();
  EXPECT_EQ(lv.p, equal(300, 2e-6));
  EXPECT_EQ(lv.in_pow, 5e-6);
  EXPECT_EQ(lv.weights, equal(300, 1.0));
  ASSERT_TRUE(lv.own);
  EXPECT_EQ(lv.own->size(), 300u);
}

}  // namespace
}  // namespace pellium
