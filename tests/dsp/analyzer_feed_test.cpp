// The block analysis: band powers, carried filter states, input power sums
// and the waveform history.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "pellium/dsp/analyzer.h"
#include "pellium/dsp/axis.h"
#include "tests/support/manual_clock.h"

namespace pellium {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

std::vector<double> noise(std::size_t n, unsigned seed, double sd = 0.3) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, sd);
  std::vector<double> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

std::vector<double> sine(double sr, double f, double seconds, double amp = 0.5) {
  std::vector<double> x(static_cast<std::size_t>(sr * seconds));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = amp * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / sr);
  return x;
}

void feed_in(RingAnalyzer& an, const std::vector<double>& x, const std::vector<std::size_t>& sizes) {
  std::size_t pos = 0;
  for (std::size_t n : sizes) {
    an.feed(std::span<const double>(x).subspan(pos, n));
    pos += n;
  }
  ASSERT_EQ(pos, x.size());
}

std::vector<std::size_t> random_split(std::size_t total, unsigned seed, std::size_t most) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> d(1, most);
  std::vector<std::size_t> out;
  for (std::size_t left = total; left > 0;) {
    const std::size_t n = std::min(left, d(rng));
    out.push_back(n);
    left -= n;
  }
  return out;
}

void expect_close(double a, double b, const std::string& what) {
  EXPECT_NEAR(a, b, 1e-9 * std::max({std::abs(a), std::abs(b), 1e-300})) << what;
}

// Everything a block analysis carries, compared between two analysers fed
// the same sound in different pieces.
void expect_same_state(RingAnalyzer& a, RingAnalyzer& b) {
  for (int k = 0; k < MAX_BANDS; ++k) expect_close(a.band_pow[k], b.band_pow[k], "band power " + std::to_string(k));
  ASSERT_EQ(a.zi.size(), b.zi.size());
  for (std::size_t k = 0; k < a.zi.size(); ++k)
    for (int s = 0; s < 2; ++s)
      for (int j = 0; j < 2; ++j) expect_close(a.zi[k][s][j], b.zi[k][s][j], "ring state " + std::to_string(k));
  for (int st = 0; st < 7; ++st)
    for (int s = 0; s < 2; ++s)
      for (int j = 0; j < 2; ++j) expect_close(a.dec_zi[st][s][j], b.dec_zi[st][s][j], "halving state " + std::to_string(st));
  EXPECT_EQ(a.dec_ph, b.dec_ph);
  ASSERT_EQ(a.bank != nullptr, b.bank != nullptr);
  if (a.bank) {
    for (std::size_t s = 0; s < a.bank->stages.size(); ++s) {
      const auto& x = a.bank->stages[s];
      const auto& y = b.bank->stages[s];
      ASSERT_EQ(x.has_value(), y.has_value());
      if (!x) continue;
      EXPECT_EQ(x->carry.size(), y->carry.size()) << "bank stage " << s;
      for (std::size_t i = 0; i < x->y2.size(); ++i) {
        expect_close(x->y2[i].real(), y->y2[i].real(), "bank stage " + std::to_string(s));
        expect_close(x->y2[i].imag(), y->y2[i].imag(), "bank stage " + std::to_string(s));
      }
    }
  }
  const auto ha = a.history(), hb = b.history();
  EXPECT_EQ(ha.hist_head, hb.hist_head);
  EXPECT_EQ(ha.hist_min, hb.hist_min);
  EXPECT_EQ(ha.hist_max, hb.hist_max);
  EXPECT_EQ(ha.hist_tone, hb.hist_tone);
  expect_close(a.col_acc, b.col_acc, "open column");
  EXPECT_EQ(a.col_min, b.col_min);
  EXPECT_EQ(a.col_max, b.col_max);
  expect_close(a.in_sq, b.in_sq, "input power sum");
  EXPECT_EQ(a.in_n, b.in_n);
}

TEST(RingAnalyzerFeed, BlockSplitsDoNotMatter) {
  const struct {
    double sr;
    int nb;
  } designs[] = {{48000, 10}, {44100, 120}, {48000, 121}, {44100, 1024}, {192000, 300}};
  for (const auto& d : designs) {
    SCOPED_TRACE(std::to_string(d.nb) + " rings at " + std::to_string(d.sr));
    {
      // The short split: one block of 1024, or pieces of 1, 7 and 1016.
      const auto x = noise(1024, 3);
      RingAnalyzer a, b;
      for (auto* an : {&a, &b}) {
        an->set_rings(d.nb);
        an->reset_stream(d.sr);
      }
      feed_in(a, x, {1024});
      feed_in(b, x, {1, 7, 1016});
      expect_same_state(a, b);
    }
    {
      // Longer sound: one block of 0.8 s (longer than any cached weight run)
      // against random pieces, then both go on with the same blocks.
      const auto x = noise(static_cast<std::size_t>(0.8 * d.sr), 5);
      RingAnalyzer a, b;
      for (auto* an : {&a, &b}) {
        an->set_rings(d.nb);
        an->reset_stream(d.sr);
      }
      feed_in(a, x, {x.size()});
      feed_in(b, x, random_split(x.size(), 11, 3000));
      expect_same_state(a, b);
      const auto more = noise(4801, 6);
      a.feed(more);
      b.feed(more);
      expect_same_state(a, b);
    }
  }
}

TEST(RingAnalyzerFeed, SmoothingWeightsStayBoundedWhateverTheBlockLengths) {
  RingAnalyzer an;
  an.set_rings(120);
  an.reset_stream(48000.0);
  std::mt19937 rng(4);
  std::uniform_int_distribution<std::size_t> len(1, 9000);
  for (int b = 0; b < 60; ++b) an.feed(noise(len(rng), static_cast<unsigned>(b)));
  an.feed(noise(3 * 48000, 99));  // one block of 3 s
  ASSERT_EQ(an._wcache.size(), 120u);
  for (const auto& w : an._wcache) EXPECT_LE(w.size(), RingAnalyzer::_WCACHE_MAX);
  an._design(48000.0, 120);
  for (const auto& w : an._wcache) EXPECT_TRUE(w.empty()) << "every design empties it";
}

TEST(RingAnalyzerFeed, LaterStagesGetEverySecondSample) {
  // 48000 Hz, 10 rings: ring 6 runs at one halving, ring 5 at two.
  RingAnalyzer an;
  an.reset_stream(48000.0);
  ASSERT_EQ(an.stage[6], 1);
  ASSERT_EQ(an.stage[5], 2);
  const auto x = sine(48000.0, 2000.0, 0.01);
  std::vector<double> was(MAX_BANDS, 0.0);
  for (std::size_t i = 0; i < 64; ++i) {
    an.feed(std::span<const double>(x).subspan(i + 1, 1));  // from x[1], which is not 0
    const bool second = (i + 1) % 2 == 0, fourth = (i + 1) % 4 == 0;
    EXPECT_EQ(an.dec_ph[0], static_cast<int>((i + 1) % 2)) << "block " << i + 1;
    EXPECT_EQ(an.band_pow[6] != was[6], second) << "block " << i + 1;
    EXPECT_EQ(an.band_pow[5] != was[5], fourth) << "block " << i + 1;
    EXPECT_NE(an.band_pow[9], was[9]) << "stage 0 runs on every block";
    was = an.band_pow;
  }
}

TEST(RingAnalyzerFeed, EmptyAndNonFiniteBlocks) {
  testing::ManualClock clock;
  RingAnalyzer an(clock.clock());
  an.reset_stream(48000.0);
  an.feed(sine(48000.0, 1000.0, 0.2));
  const auto powers = an.band_pow;
  const double stamp = an.last_audio.load();
  EXPECT_EQ(stamp, clock.now());
  const std::int64_t n0 = an.in_n;
  const double sq0 = an.in_sq;

  // An empty block changes nothing, the time of the last sound included.
  clock.advance(1.0);
  an.feed(std::span<const double>());
  EXPECT_EQ(an.band_pow, powers);
  EXPECT_EQ(an.last_audio.load(), stamp);
  EXPECT_EQ(an.in_n, n0);

  // NaN is silence: the sums grow by 0 and by the length, the powers decay,
  // the columns read 0.5.
  std::vector<float> nans(4800, std::numeric_limits<float>::quiet_NaN());
  an.feed(nans);
  EXPECT_EQ(an.in_sq, sq0);
  EXPECT_EQ(an.in_n, n0 + 4800);
  EXPECT_EQ(an.last_audio.load(), clock.now());
  // The sine's own ring (894..1665 Hz) and those above it only fall; the
  // lowest rings may still be ringing out from the sine's start.
  for (int k = 5; k < 10; ++k) EXPECT_LT(an.band_pow[k], powers[k]) << k;
  an.feed(std::vector<double>(2000, NaN));
  const auto h = an.history();
  const int last = (h.hist_head + HIST - 1) % HIST;
  EXPECT_EQ(h.hist_min[last], 0.5f);
  EXPECT_EQ(h.hist_max[last], 0.5f);
  for (int k = 0; k < MAX_BANDS; ++k) EXPECT_TRUE(std::isfinite(an.band_pow[k]));
}

TEST(RingAnalyzerFeed, InfiniteSamplesCountAsSilence) {
  // An infinity is a broken sample, not the loudest one: it must neither
  // overflow the filters nor reach the sums and the history.
  for (const int nb : {30, 200}) {
    RingAnalyzer with_inf, with_zero;
    for (auto* an : {&with_inf, &with_zero}) {
      an->set_rings(nb);
      an->reset_stream(48000.0);
    }
    std::vector<double> x = sine(48000.0, 1000.0, 0.1);
    std::vector<double> y = x;
    for (std::size_t i : {100u, 200u, 4000u}) y[i] = 0.0;
    x[100] = INF;
    x[200] = -INF;
    std::vector<float> xf(x.begin(), x.end());
    xf[4000] = std::numeric_limits<float>::infinity();
    with_inf.feed(xf);
    with_zero.feed(std::vector<float>(y.begin(), y.end()));
    expect_same_state(with_inf, with_zero);
    for (int k = 0; k < MAX_BANDS; ++k) ASSERT_TRUE(std::isfinite(with_inf.band_pow[k])) << nb << " ring " << k;
    EXPECT_LT(with_inf.in_sq, 0.25 * 4800.0);
  }
}

TEST(RingAnalyzerFeed, SineAtARingsCentreLightsThatRing) {
  const struct {
    double sr;
    int nb;
    std::vector<int> rings;
  } cases[] = {
      {48000, 10, {0, 3, 6, 9}},
      {44100, 60, {0, 17, 42, 59}},
      {48000, 120, {5, 60, 118}},
      {48000, 121, {0, 60, 120}},
      {44100, 512, {10, 200, 500}},
      {48000, 1024, {400, 700, 1020}},
  };
  for (const auto& c : cases) {
    for (const int k : c.rings) {
      testing::ManualClock clock;
      RingAnalyzer an(clock.clock());
      an.set_rings(c.nb);
      an.reset_stream(c.sr);
      const double fc = axis_freq((k + 0.5) / c.nb);
      an.feed(sine(c.sr, fc, 0.6));
      const auto top = std::max_element(an.band_pow.begin(), an.band_pow.begin() + c.nb) - an.band_pow.begin();
      EXPECT_EQ(top, k) << c.nb << " rings at " << c.sr << ", sine at " << fc << " Hz";
      // The band power is near the sine's mean square (0.125).
      EXPECT_GT(an.band_pow[k], 0.125 * 0.5) << c.nb << " ring " << k;
      EXPECT_LT(an.band_pow[k], 0.125 * 1.5) << c.nb << " ring " << k;
      // The frame lights it most and makes it the leading ring. (With many
      // rings its neighbours may be full too; the largest share leads.)
      const auto f = an.frame(1.0 / 60, 0.5, 0.25, 120.0, false);
      const float most = *std::max_element(f.drive->begin(), f.drive->end());
      EXPECT_EQ((*f.drive)[k], most) << c.nb << " ring " << k;
      EXPECT_GT(most, 0.5f) << c.nb << " ring " << k;
      EXPECT_EQ(an.tone.load(), (k + 0.5) / c.nb) << c.nb << " ring " << k;
      if (c.nb <= IIR_MAX) {
        const int other = k > 0 ? k - 1 : k + 1;
        EXPECT_LT((*f.drive)[other], most) << c.nb << " ring " << k;
      }
    }
  }
}

TEST(RingAnalyzerFeed, SilenceSettlesToExactZeros) {
  for (const int nb : {10, 120}) {
    RingAnalyzer an;
    an.set_rings(nb);
    an.reset_stream(48000.0);
    an.feed(noise(4800, 1));
    ASSERT_GT(an.band_pow[5], 1e-6);
    const std::vector<double> quiet(4800, 0.0);
    for (int i = 0; i < 400; ++i) {
      an.feed(quiet);
      for (int k = 0; k < MAX_BANDS; ++k)
        ASSERT_TRUE(an.band_pow[k] == 0.0 || an.band_pow[k] >= 1e-20) << "ring " << k << " after block " << i;
    }
    for (int k = 0; k < MAX_BANDS; ++k) EXPECT_EQ(an.band_pow[k], 0.0) << nb << " ring " << k;
    for (const auto& z : an.zi) EXPECT_EQ(z, SectionState{}) << nb;
  }
}

TEST(RingAnalyzerFeed, ResonatorBankStopsAtItsDeepestStage) {
  // 1024 rings at 8000 Hz: the deepest stage is 5; stages 6 and 7 are never
  // visited, so the halving steps 5 and 6 never run.
  RingAnalyzer an;
  an.set_rings(1024);
  an.reset_stream(8000.0);
  ASSERT_EQ(an.bank->last_stage, 5);
  an.feed(noise(3001, 2));
  for (int st = 0; st < 5; ++st) EXPECT_NE(an.dec_zi[st], SectionState{}) << st;
  EXPECT_EQ(an.dec_zi[5], SectionState{});
  EXPECT_EQ(an.dec_zi[6], SectionState{});
  EXPECT_EQ(an.dec_ph[5], 0);
  EXPECT_EQ(an.dec_ph[6], 0);
  EXPECT_GT(an.band_pow[0], 0.0);
  EXPECT_GT(an.band_pow[1023], 0.0);
}

TEST(RingAnalyzerFeed, NewRingCountTakesEffectBeforeTheNextBlock) {
  // A clock that stands still: on a loaded machine the real one can pass the
  // frame step's quiet rule between the feed and the frame and blank the rings.
  testing::ManualClock clock;
  RingAnalyzer an(clock.clock());
  an.reset_stream(48000.0);
  an.feed(sine(48000.0, 300.0, 1.5));
  an.frame(0.01, 0.5, 0.25, 120.0, false);
  const auto tracker = an.tempo();
  const auto before = an.history();
  ASSERT_GT(*std::max_element(an.drive->begin(), an.drive->end()), 0.0f);

  an.set_rings(200);
  an.feed(std::vector<double>(1, 0.0));  // a one-sample block: too short for a history column
  EXPECT_EQ(an.nb.load(), 200);
  EXPECT_NE(an.bank, nullptr);
  EXPECT_EQ(an.tempo(), tracker) << "the tracker stays";
  const auto after = an.history();
  EXPECT_EQ(after.hist_head, before.hist_head);
  EXPECT_EQ(after.hist_max, before.hist_max);
  EXPECT_EQ(*an.drive, RingArray{}) << "the rings start dark";
  for (int k = 0; k < MAX_BANDS; ++k) ASSERT_EQ(an.band_pow[k], 0.0);
}

TEST(RingAnalyzerHistory, ColumnsTakeWholeSamplesAndCarryTheFraction) {
  {
    RingAnalyzer an;
    an.reset_stream(48000.0);  // 375 samples a column
    an.feed(noise(1000, 1));
    EXPECT_EQ(an.history().hist_head, 2);
    EXPECT_EQ(an.col_acc, 250.0);
    an.feed(noise(124, 2));
    EXPECT_EQ(an.history().hist_head, 2);
    an.feed(noise(1, 3));  // the 125th sample finishes the third column
    EXPECT_EQ(an.history().hist_head, 3);
    EXPECT_EQ(an.col_acc, 0.0);
  }
  {
    RingAnalyzer an;
    an.reset_stream(44100.0);  // 344.53125 samples a column
    an.feed(noise(1024, 1));
    EXPECT_EQ(an.history().hist_head, 2);
    EXPECT_EQ(an.col_acc, 334.0 + 2.0 * (345.0 - 344.53125));
  }
}

TEST(RingAnalyzerHistory, ColumnRangesTouchAndAreHeld) {
  RingAnalyzer an;
  an.reset_stream(48000.0);
  std::vector<double> x(750, 0.25);
  x[10] = -3.0;   // column 0: its minimum beyond -1
  x[374] = 0.6;   // the last sample of column 0
  x[400] = 2.0;   // column 1: its maximum beyond 1
  x[401] = 0.7;
  an.feed(x);
  const auto h = an.history();
  ASSERT_EQ(h.hist_head, 2);
  EXPECT_EQ(h.hist_min[0], 0.0f);                              // -3 held at -1
  EXPECT_EQ(h.hist_max[0], 0.8f);                              // 0.6, held by 0.5 + 0.5 x
  EXPECT_EQ(h.hist_max[1], 1.0f);                              // 2 held at 1
  EXPECT_EQ(h.hist_min[1], static_cast<float>(0.5 + 0.5 * 0.25));
  // The first column after a reset takes in 0.0; the next takes in the last
  // sample of the one before it (0.6, above its own 0.25 floor).
  RingAnalyzer b;
  b.reset_stream(48000.0);
  b.feed(std::vector<double>(375, 0.5));
  std::vector<double> y(375, -0.5);
  y.back() = -0.4;
  b.feed(y);
  const auto hb = b.history();
  EXPECT_EQ(hb.hist_min[0], 0.5f);  // 0.0 taken in
  EXPECT_EQ(hb.hist_max[0], 0.75f);
  EXPECT_EQ(hb.hist_max[1], 0.75f);  // 0.5 from column 0
  EXPECT_EQ(hb.hist_min[1], 0.25f);
}

TEST(RingAnalyzerHistory, LongBlocksWrapAndShareOneTone) {
  RingAnalyzer an;
  an.reset_stream(48000.0);
  an.tone.store(0.35);
  const std::size_t columns = HIST + 100;
  std::vector<double> x(columns * 375);
  for (std::size_t c = 0; c < columns; ++c)
    for (std::size_t i = 0; i < 375; ++i) x[c * 375 + i] = c % 2 ? 0.5 : -0.5;
  an.feed(x);
  const auto h = an.history();
  EXPECT_EQ(h.hist_head, static_cast<int>(columns % HIST));
  for (int c = 0; c < HIST; ++c) ASSERT_EQ(h.hist_tone[c], 0.35f) << c;
  // Only the last HIST columns remain: the oldest (at the head) is column
  // 100, an even one whose range runs from -0.5 up to the 0.5 before it.
  EXPECT_EQ(h.hist_min[h.hist_head], 0.25f);
  EXPECT_EQ(h.hist_max[h.hist_head], 0.75f);
}

TEST(RingAnalyzerHistory, PausedWhileWaveformIsOff) {
  RingAnalyzer an;
  an.reset_stream(48000.0);
  an.feed(noise(500, 1));
  const auto before = an.history();
  const double acc = an.col_acc;
  an.waveform.store(false);
  an.feed(noise(5000, 2));
  const auto paused = an.history();
  EXPECT_EQ(paused.hist_head, before.hist_head);
  EXPECT_EQ(paused.hist_min, before.hist_min);
  EXPECT_EQ(an.col_acc, acc);
  an.waveform.store(true);
  an.feed(noise(250, 3));  // 125 + 125 of the open column finish it
  EXPECT_EQ(an.history().hist_head, before.hist_head + 1);
  EXPECT_EQ(an.col_acc, 0.0);
}

}  // namespace
}  // namespace pellium
