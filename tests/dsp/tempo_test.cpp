#include "pellium/dsp/tempo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "pellium/base/numbers.h"
#include "pellium/dsp/onset.h"
#include "tests/support/manual_clock.h"

namespace pellium {
namespace {

// A click track: a short burst of decaying noise on every beat.
std::vector<double> clicks(double sr, double seconds, double bpm, double phase = 0.0, unsigned seed = 1) {
  std::vector<double> x(static_cast<std::size_t>(sr * seconds), 0.0);
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, 1.0);
  const auto burst = static_cast<std::size_t>(0.02 * sr);
  for (double t0 = phase; t0 < seconds; t0 += 60.0 / bpm) {
    const auto s0 = static_cast<std::size_t>(t0 * sr);
    for (std::size_t k = 0; k < burst && s0 + k < x.size(); ++k)
      x[s0 + k] += 0.5 * d(rng) * std::exp(-static_cast<double>(k) / (0.004 * sr));
  }
  return x;
}

// Feeds x in blocks of `block` samples.
void feed_blocks(TempoTracker& tr, const std::vector<double>& x, std::size_t block) {
  for (std::size_t pos = 0; pos < x.size(); pos += block)
    tr.feed(std::span<const double>(x).subspan(pos, std::min(block, x.size() - pos)));
}

std::vector<TempoRow> drain(TempoLog& log) {
  std::vector<TempoRow> rows;
  while (auto r = log.pop()) rows.push_back(*r);
  return rows;
}

// The rows of the reference click tracks' record.
const std::vector<std::string> ROWS_120 = {"119.97 120.00 0.00 0.000 0 4.0 0",
       "119.98 120.00 120.00 0.000 1 5.0 0",
       "119.98 120.00 120.00 0.000 2 6.0 0",
       "119.99 120.00 120.00 0.000 3 7.0 0",
       "119.99 120.00 120.00 0.000 4 8.0 0",
       "119.99 120.00 120.00 0.000 5 9.0 0",
       "120.00 120.00 120.00 0.000 6 10.0 0",
       "120.00 120.00 120.00 0.000 7 11.0 0",
       "120.00 120.00 120.00 0.000 8 12.0 0",
       "120.00 120.00 120.00 0.000 9 13.0 0",
       "120.00 120.00 120.00 0.000 10 14.0 0",
       "120.00 120.00 120.00 0.001 11 15.0 0",
       "120.00 120.00 120.00 0.001 12 16.0 0",
       "120.00 120.00 120.00 0.001 13 16.0 0",
       "120.00 120.00 120.00 0.001 14 16.0 0",
       "120.00 120.00 120.00 0.001 15 16.0 0",
       "120.00 120.00 120.00 0.001 16 16.0 0",
       "120.00 120.00 120.00 0.001 17 16.0 0",
       "120.00 120.00 120.00 0.001 18 16.0 0",
       "120.00 120.00 120.00 0.001 19 16.0 0"};
const std::vector<std::string> ROWS_113 = {"113.35 113.43 0.00 0.000 0 4.0 0",
       "113.36 113.42 113.43 0.000 1 5.0 0",
       "113.37 113.44 113.42 0.007 2 6.0 0",
       "113.37 113.42 113.43 0.009 3 7.0 0",
       "113.38 113.36 113.43 0.009 4 8.0 0",
       "113.38 113.37 113.41 0.026 5 9.0 0",
       "113.38 113.36 113.41 0.030 6 10.0 0",
       "113.39 113.37 113.40 0.032 7 11.0 0",
       "113.39 113.37 113.40 0.032 8 12.0 0",
       "113.39 113.35 113.39 0.031 9 13.0 0",
       "113.39 113.36 113.39 0.032 10 14.0 0",
       "113.39 113.37 113.39 0.031 11 15.0 0",
       "113.39 113.36 113.38 0.030 12 16.0 0",
       "113.39 113.36 113.38 0.030 13 16.0 0",
       "113.39 113.36 113.38 0.029 14 16.0 0",
       "113.39 113.37 113.38 0.029 15 16.0 0",
       "113.39 113.36 113.38 0.028 16 16.0 0",
       "113.39 113.36 113.38 0.027 17 16.0 0",
       "113.39 113.36 113.38 0.027 18 16.0 0",
       "113.39 113.37 113.38 0.027 19 16.0 0"};
const std::vector<std::string> ROWS_150 = {"150.00 150.00 0.00 0.000 0 4.0 0",
       "150.00 149.99 150.00 0.000 1 5.0 0",
       "150.00 150.00 150.00 0.003 2 6.0 0",
       "150.00 150.00 150.00 0.003 3 7.0 0",
       "150.00 150.00 150.00 0.002 4 8.0 0",
       "150.00 149.99 150.00 0.002 5 9.0 0",
       "150.00 150.00 150.00 0.002 6 10.0 0",
       "150.00 149.99 150.00 0.002 7 11.0 0",
       "150.00 149.99 150.00 0.002 8 12.0 0",
       "150.00 150.00 150.00 0.002 9 13.0 0",
       "150.00 150.00 150.00 0.002 10 14.0 0",
       "150.00 150.00 150.00 0.002 11 15.0 0",
       "150.00 149.99 150.00 0.001 12 16.0 0",
       "150.00 150.00 150.00 0.001 13 16.0 0",
       "150.00 149.99 150.00 0.001 14 16.0 0",
       "150.00 149.99 150.00 0.001 15 16.0 0",
       "150.00 149.99 150.00 0.001 16 16.0 0",
       "150.00 149.99 150.00 0.001 17 16.0 0",
       "150.00 149.99 150.00 0.001 18 16.0 0",
       "150.00 149.99 150.00 0.001 19 16.0 0"};
const std::vector<std::string> ROWS_87 = {"86.98 87.02 0.00 0.000 0 4.0 0",
       "86.99 87.03 86.98 0.000 1 5.0 0",
       "87.00 87.03 87.01 0.021 2 6.0 0",
       "87.00 87.02 87.01 0.020 3 7.0 0",
       "87.01 87.02 87.02 0.018 4 8.0 0",
       "87.01 87.02 87.02 0.016 5 9.0 0",
       "87.01 87.01 87.02 0.015 6 10.0 0",
       "87.01 87.00 87.02 0.014 7 11.0 0",
       "87.01 86.99 87.01 0.014 8 12.0 0",
       "87.01 86.98 87.01 0.016 9 13.0 0",
       "87.01 86.97 87.01 0.018 10 14.0 0",
       "87.01 86.97 87.00 0.019 11 15.0 0",
       "87.00 86.97 87.00 0.021 12 16.0 0",
       "87.00 86.96 87.00 0.022 13 16.0 0",
       "87.00 86.96 87.00 0.023 14 16.0 0",
       "87.00 86.96 86.99 0.024 15 16.0 0"};

// The onset magnitudes against hypot and the C library's log1p, over
// spectra from silence to far louder than any sound: every bin within a few
// ulps (each of the two steps is within one).
TEST(OnsetMagnitudes, WithinUlpsOfHypotAndLog1p) {
  auto ulps = [](double a, double b) {
    std::int64_t x = 0, y = 0;
    std::memcpy(&x, &a, sizeof a);
    std::memcpy(&y, &b, sizeof b);
    return x > y ? x - y : y - x;
  };
  const struct {
    const char* name;
    double scale;  // the bins' typical size
  } cases[] = {{"silence", 0.0}, {"denormal", 1e-310}, {"tiny", 1e-12}, {"quiet", 1e-4}, {"loud", 1.0}, {"huge", 1e6}};
  std::mt19937 rng(5);
  std::normal_distribution<double> d(0.0, 1.0);
  for (const auto& c : cases) {
    std::vector<std::complex<double>> bins(1025);
    for (auto& z : bins) z = {c.scale * d(rng), c.scale * d(rng)};
    bins[3] = {0.0, 0.0};
    bins[4] = {-c.scale, 0.0};
    std::vector<double> mag(bins.size());
    onset_magnitudes(bins, 100.0, mag);
    for (std::size_t b = 0; b < bins.size(); ++b) {
      const double want = std::log1p(100.0 * std::abs(bins[b]));
      if (c.scale < 1e-300) {
        // sqrt of squares that underflow: only near 0, as log1p is.
        EXPECT_NEAR(mag[b], want, 1e-300) << c.name << " bin " << b;
        continue;
      }
      EXPECT_LE(ulps(mag[b], want), 3) << c.name << " bin " << b << ": " << mag[b] << " vs " << want;
    }
  }
  std::vector<double> short_out(3);
  const std::vector<std::complex<double>> four(4);
  EXPECT_THROW(onset_magnitudes(four, 100.0, short_out), std::invalid_argument);
}

// The tempo record of reference click tracks (rows without their times),
// as the tracker gave it when its onset magnitudes came from hypot and the C
// library's log1p: the faster magnitudes leave every row as it was.
TEST(TempoTracker, RecordOfReferenceClickTracksIsUnchanged) {
  const struct {
    double sr, seconds, bpm, phase;
    unsigned seed;
    std::vector<std::string> rows;  // bpm raw mean sigma n window outlier
  } tracks[] = {
      {48000, 24, 120, 0.1, 1, ROWS_120},
      {44100, 24, 113.5, 0.0, 2, ROWS_113},
      {48000, 24, 150, 0.05, 3, ROWS_150},
      {96000, 20, 87, 0.0, 4, ROWS_87},
  };
  for (const auto& t : tracks) {
    auto log = std::make_shared<TempoLog>();
    TempoTracker tr(t.sr, log, [] { return 0.0; });
    tr.feed(clicks(t.sr, t.seconds, t.bpm, t.phase, t.seed));
    std::vector<std::string> got;
    for (const TempoRow& r : drain(*log)) {
      char line[128];
      std::snprintf(line, sizeof line, "%.2f %.2f %.2f %.3f %lld %.1f %d", r.bpm, r.raw, r.mean, r.sigma,
                    static_cast<long long>(r.n), r.window, r.outlier);
      got.emplace_back(line);
    }
    EXPECT_EQ(got, t.rows) << t.bpm << " BPM";
  }
}

TEST(TempoTracker, FieldsAtConstruction) {
  struct Case {
    double sr;
    int hop;
    double fps;
    int short_len, max_len;
    std::size_t periods;
  } cases[] = {
      {44100, 441, 100.0, 800, 1600, 281},
      {48000, 480, 100.0, 800, 1600, 281},
      {22050, 220, 22050.0 / 220, 801, 1603, 281},  // 220.5 rounds to the even 220
      {192000, 1920, 100.0, 800, 1600, 281},
      {50, 1, 50.0, 400, 800, 141},  // a hop is never shorter than one sample
  };
  for (const auto& c : cases) {
    const TempoTracker tr(c.sr);
    EXPECT_EQ(tr.hop, c.hop) << c.sr;
    EXPECT_EQ(tr.fps, c.fps) << c.sr;
    EXPECT_EQ(tr.short_len, c.short_len) << c.sr;
    EXPECT_EQ(tr.max_len, c.max_len) << c.sr;
    ASSERT_EQ(tr.lags.size(), c.periods) << c.sr;
    EXPECT_DOUBLE_EQ(tr.lags.front(), 0.3 * c.fps) << c.sr;
    EXPECT_NEAR(tr.lags.back(), 0.3 * c.fps + 0.25 * static_cast<double>(c.periods - 1), 1e-9) << c.sr;
    EXPECT_LE(tr.lags.back(), c.fps + 1e-9) << c.sr;
    EXPECT_EQ(tr.acf_len, static_cast<int>(4 * c.fps) + 20) << c.sr;
    EXPECT_EQ(tr.bpm(), 120.0);
    EXPECT_FALSE(tr.stats());
  }

  const TempoTracker tr(48000);
  EXPECT_EQ(tr.acf_len, 420);
  EXPECT_EQ(tr.win.front(), 0.0);
  EXPECT_EQ(tr.win.back(), 0.0);
  EXPECT_EQ(tr.win[1], tr.win[2046]);  // the symmetric form
  // The prior at 120, 60, 100, 150 and 200 BPM (periods 50, 100, 60, 40, 30).
  struct Prior {
    double period, value, tol;
  } priors[] = {{50, 1.0, 0.0}, {100, 0.54, 0.01}, {60, 0.96, 0.01}, {40, 0.94, 0.01}, {30, 0.72, 0.01}};
  for (const auto& p : priors) {
    const auto i = static_cast<std::size_t>((p.period - 30.0) / 0.25);
    ASSERT_EQ(tr.lags[i], p.period);
    EXPECT_NEAR(tr.prior[i], p.value, p.tol) << p.period;
  }
  EXPECT_EQ(tr.log()->capacity(), static_cast<std::size_t>(TEMPO_LOG_MAX));
  for (double bad : {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(TempoTracker{bad}, std::invalid_argument) << bad;
}

TEST(TempoTracker, EmptyAndShortBlocks) {
  TempoTracker tr(44100);
  tr.feed({});
  EXPECT_EQ(tr.fill, 0);
  EXPECT_FALSE(tr.prev);
  const double one = 0.25;
  tr.feed(std::span<const double>(&one, 1));
  EXPECT_EQ(tr.fill, 1);
  EXPECT_EQ(tr.buf.back(), 0.25);
  EXPECT_EQ(tr.buf[2046], 0.0);
  EXPECT_FALSE(tr.prev);
  EXPECT_TRUE(tr.onsets.empty());
  EXPECT_EQ(tr.since, 0);
  // The hop completes on its 441st sample: a spectrum, but no onset value yet.
  tr.feed(std::vector<double>(440, 0.0));
  EXPECT_EQ(tr.fill, 0);
  EXPECT_TRUE(tr.prev);
  EXPECT_TRUE(tr.onsets.empty());
  EXPECT_EQ(tr.since, 1);
}

// The first step runs at the hop that brings the onset values above 4 * fps
// (the first hop gives none), then every fps hops rounded up.
TEST(TempoTracker, StepsComeEveryFpsHops) {
  struct Case {
    double sr;
    int first, every;
  } cases[] = {{48000, 402, 100}, {22050, 402, 101}};
  for (const auto& c : cases) {
    TempoTracker tr(c.sr);
    const auto x = clicks(c.sr, 7.5, 120.0);
    const auto hop = static_cast<std::size_t>(tr.hop);
    std::vector<int> steps;
    for (std::size_t k = 0; (k + 1) * hop <= x.size(); ++k) {
      tr.feed(std::span<const double>(x).subspan(k * hop, hop));
      if (tr.since == 0) steps.push_back(static_cast<int>(k + 1));
    }
    ASSERT_GE(steps.size(), 3u) << c.sr;
    EXPECT_EQ(steps[0], c.first) << c.sr;
    for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_EQ(steps[i] - steps[i - 1], c.every) << c.sr;
    EXPECT_EQ(tr.log()->size(), steps.size()) << c.sr;  // one row per step of a steady beat
  }
}

TEST(TempoTracker, OnsetsDoNotDependOnHowTheSoundIsCut) {
  std::mt19937 rng(4);
  std::normal_distribution<double> d(0.0, 0.01);
  auto x = clicks(44100, 6.5, 128);
  for (auto& v : x) v += d(rng);
  TempoTracker whole(44100);
  whole.feed(x);
  ASSERT_GT(whole.onsets.size(), 600u);
  ASSERT_TRUE(whole.stats());  // at least one once-a-second step ran
  const auto rows = drain(*whole.log());
  for (std::size_t block : {1u, 441u, 10000u, 2047u}) {
    TempoTracker cut(44100);
    feed_blocks(cut, x, block);
    EXPECT_EQ(cut.onsets, whole.onsets) << block;
    EXPECT_EQ(cut.bpm(), whole.bpm()) << block;
    auto cut_rows = drain(*cut.log());
    ASSERT_EQ(cut_rows.size(), rows.size()) << block;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      cut_rows[i].t = rows[i].t;
      EXPECT_EQ(cut_rows[i], rows[i]) << block;
    }
  }
}

// A hop longer than the frame (above 204.8 kHz) still frames the last 2048
// samples.
TEST(TempoTracker, HopsLongerThanTheFrame) {
  const auto x = clicks(256000, 6.0, 120);
  TempoTracker whole(256000), cut(256000);
  whole.feed(x);
  feed_blocks(cut, x, 999);
  EXPECT_EQ(cut.onsets, whole.onsets);
  EXPECT_NEAR(whole.bpm(), 120.0, 0.5);
}

TEST(TempoTracker, ClickTrackAt120ReachesItAtTheFirstStepAndHolds) {
  for (double sr : {44100.0, 48000.0}) {
    testing::ManualClock clock(5000.25);
    TempoTracker tr(sr, nullptr, clock.clock());
    const auto x = clicks(sr, 40.0, 120.0, 0.1);
    const auto hop = static_cast<std::size_t>(tr.hop);
    // The first step runs at the 402nd hop (401 onset values, over 4 * fps).
    tr.feed(std::span<const double>(x).first(401 * hop));
    EXPECT_FALSE(tr.stats()) << sr;
    EXPECT_EQ(tr.bpm(), 120.0);
    tr.feed(std::span<const double>(x).subspan(401 * hop, hop));
    auto first = tr.stats();
    ASSERT_TRUE(first) << sr;
    EXPECT_NEAR(tr.bpm(), 120.0, 0.5) << sr;
    EXPECT_EQ(first->t, 5000.25);  // the clock's time, unrounded
    EXPECT_EQ(first->bpm, round_to(tr.bpm(), 2));
    EXPECT_NEAR(first->raw, 120.0, 1.0);
    EXPECT_EQ(first->n, 0);
    EXPECT_EQ(first->mean, 0.0);
    EXPECT_EQ(first->sigma, 0.0);
    EXPECT_EQ(first->window, 4.0);  // 401 values: 4.01 s
    EXPECT_EQ(first->outlier, 0);
    EXPECT_EQ(tr.fed, 1);
    ASSERT_TRUE(tr.lag);
    EXPECT_NEAR(*tr.lag, 50.0, 0.2);

    // It holds: period 100 (60 BPM) sees the same evidence but a weaker prior.
    std::size_t pos = 402 * hop;
    while (pos < x.size()) {
      clock.advance(1.0);
      const std::size_t take = std::min(100 * hop, x.size() - pos);
      tr.feed(std::span<const double>(x).subspan(pos, take));
      pos += take;
      EXPECT_NEAR(tr.bpm(), 120.0, 0.5) << sr << " at " << static_cast<double>(pos) / sr;
    }
    const auto rows = drain(*tr.log());
    ASSERT_EQ(rows.size(), 36u) << sr;  // one a second from 4.02 s to 39.02 s
    EXPECT_EQ(rows.back().window, 16.0);
    EXPECT_EQ(rows.back().t, 5000.25 + 35.0);
    EXPECT_GE(rows.back().n, 30);
    for (const auto& r : rows) EXPECT_EQ(r.outlier, 0);
  }
}

TEST(TempoTracker, FollowsARealChangeOfTempo) {
  const double sr = 48000;
  TempoTracker tr(sr);
  tr.feed(clicks(sr, 20.0, 120.0));
  EXPECT_NEAR(tr.bpm(), 120.0, 0.5);
  // At 150 BPM the old beat fades from each second's sound; once it has been
  // missing for six seconds running the tracker locks on the new one.
  tr.feed(clicks(sr, 30.0, 150.0, 0.0, 2));
  EXPECT_NEAR(tr.bpm(), 150.0, 0.5);
  EXPECT_LT(tr.fed, 20);  // a new lock
}

TEST(TempoTracker, RelockDropsTheLockAtTheNextHopAndKeepsTheTempo) {
  const double sr = 48000;
  TempoTracker tr(sr);
  tr.feed(clicks(sr, 8.0, 150.0));
  ASSERT_NEAR(tr.bpm(), 150.0, 0.5);
  ASSERT_TRUE(tr.lag);
  const auto hop = static_cast<std::size_t>(tr.hop);
  tr.relock();
  EXPECT_TRUE(tr.lag);  // only marked
  const std::vector<double> silence(hop, 0.0);
  tr.feed(silence);
  EXPECT_FALSE(tr.lag);
  EXPECT_FALSE(tr.evidence);
  EXPECT_EQ(tr.fed, 0);
  EXPECT_TRUE(tr.onsets.empty());
  EXPECT_NEAR(tr.bpm(), 150.0, 0.5);

  // The new sound: nothing changes until more than 4 s of onsets gathered.
  const auto x = clicks(sr, 8.0, 120.0);
  tr.feed(std::span<const double>(x).first(400 * hop));
  EXPECT_NEAR(tr.bpm(), 150.0, 0.5);
  EXPECT_EQ(tr.fed, 0);
  tr.feed(std::span<const double>(x).subspan(400 * hop, hop));
  EXPECT_NEAR(tr.bpm(), 120.0, 0.5);
  EXPECT_EQ(tr.fed, 1);
  EXPECT_EQ(tr.stats()->window, 4.0);
}

TEST(TempoTracker, SilenceChangesNothing) {
  TempoTracker tr(44100);
  tr.feed(std::vector<double>(44100 * 8, 0.0));
  EXPECT_EQ(tr.bpm(), 120.0);
  EXPECT_FALSE(tr.lag);
  EXPECT_EQ(tr.fed, 0);
  EXPECT_FALSE(tr.stats());
  EXPECT_EQ(tr.log()->size(), 0u);
}

// ---- Single steps on made-up numbers.

TEST(TempoSteps, FastPartOfTheOnsets) {
  // A step from 0 to 1 at index 30: the centred moving mean of k values
  // (k = 25 at 100 per second, k = 24 just below) is taken off.
  struct Case {
    double sr;  // 48000: fps 100, k 25; 14950: fps 99.67, k 24
    std::size_t t;
    double want;
  } cases[] = {
      {48000, 29, 0.0},         {48000, 30, 12.0 / 25}, {48000, 42, 0.0},
      {48000, 59, 1 - 13.0 / 25},  // the window runs past the end: zeros there
      {14950, 30, 0.5},         {14950, 41, 1 - 23.0 / 24}, {14950, 42, 0.0},
      {14950, 59, 1 - 13.0 / 24},
  };
  std::vector<double> o(60, 0.0);
  for (std::size_t t = 30; t < o.size(); ++t) o[t] = 1.0;
  for (const auto& c : cases) {
    const TempoTracker tr(c.sr);
    const auto f = tr._flux(o);
    ASSERT_TRUE(f);
    EXPECT_NEAR((*f)[c.t], c.want, 1e-15) << c.sr << " at " << c.t;
  }
  const TempoTracker tr(48000);
  EXPECT_FALSE(tr._flux(std::vector<double>(60, 0.0)));  // nothing in it
  // A constant is not flat at the ends, where the mean runs into zeros.
  EXPECT_TRUE(tr._flux(std::vector<double>(60, 3.0)));
}

TEST(TempoSteps, AutocorrelationOfTheFirstStep) {
  TempoTracker tr(48000);
  std::vector<double> o(401);
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> d(0.0, 1.0);
  for (std::size_t t = 0; t < o.size(); ++t) o[t] = (t % 50 == 0 ? 5.0 : 0.0) + d(rng);
  const auto a = tr._acf(o);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 420u);
  EXPECT_DOUBLE_EQ((*a)[0], 1.0);
  for (std::size_t l = 0; l < 200; ++l) EXPECT_FALSE(std::isnan((*a)[l])) << l;
  for (std::size_t l = 200; l < 420; ++l) EXPECT_TRUE(std::isnan((*a)[l])) << l;
  for (std::size_t l = 0; l < 200; ++l) EXPECT_GE((*a)[l], 0.0) << l;

  // Against the direct sum, made unbiased.
  const auto f = *tr._flux(o);
  double r0 = 0.0;
  for (double v : f) r0 += v * v;
  for (std::size_t l : {1u, 50u, 100u, 137u, 199u}) {
    double r = 0.0;
    for (std::size_t t = 0; t + l < f.size(); ++t) r += f[t] * f[t + l];
    EXPECT_NEAR((*a)[l], std::max(r / r0 * (401.0 / (401.0 - l)), 0.0), 1e-12) << l;
  }
  EXPECT_GT((*a)[50], (*a)[25]);
  EXPECT_FALSE(tr._acf(std::vector<double>(401, 0.0)));
}

TEST(TempoSteps, CombScoreAveragesTheKnownMultiples) {
  const TempoTracker tr(48000);
  // A_l = l over the first 200 lags, unknown beyond, as at the first step.
  std::vector<double> a(420, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t l = 0; l < 200; ++l) a[l] = static_cast<double>(l);
  const auto h = tr._comb(a);
  auto idx = [](double p) { return static_cast<std::size_t>((p - 30.0) / 0.25); };
  struct Case {
    double period, mean;
  } cases[] = {
      {50.0, (50 + 100 + 150) / 3.0},    // 200 is not known
      {99.5, (99.5 + 199) / 2.0},        // two multiples
      {100.0, 100.0},                    // one
      {30.25, (30.25 + 60.5 + 90.75 + 121) / 4.0},  // between lags: interpolated
  };
  for (const auto& c : cases)
    EXPECT_NEAR(h[idx(c.period)], c.mean * tr.prior[idx(c.period)], 1e-12) << c.period;

  // Nothing known beyond lag 0: every score is 0.
  std::vector<double> only0(420, std::numeric_limits<double>::quiet_NaN());
  only0[0] = 1.0;
  for (double v : tr._comb(only0)) EXPECT_EQ(v, 0.0);
}

TEST(TempoSteps, ParabolaAndNearness) {
  const TempoTracker tr(48000);
  std::vector<double> h(tr.lags.size(), 0.0);
  h[79] = 1.0, h[80] = 2.0, h[81] = 1.5;  // peak between 80 and 81
  const double den = 1.0 - 4.0 + 1.5;
  EXPECT_DOUBLE_EQ(tr._peak(h, 80), tr.lags[80] + 0.25 * 0.5 * (1.0 - 1.5) / den);
  EXPECT_EQ(tr._peak(h, 0), tr.lags[0]);  // ends are not refined
  EXPECT_EQ(tr._peak(h, h.size() - 1), tr.lags.back());
  h[79] = h[80] = h[81] = 2.0;  // flat: no parabola
  EXPECT_EQ(tr._peak(h, 80), tr.lags[80]);

  struct Near {
    double p;
    bool near;
  } cases[] = {{47.5, true}, {52.5, true}, {47.0, false}, {53.0, false}, {50.0, true}, {40.0, false}};
  for (const auto& c : cases) EXPECT_EQ(tr._near(c.p, 50.0), c.near) << c.p;
}

// One second's autocorrelation with bumps at the multiples of each period.
std::vector<double> bumps(const TempoTracker& tr, std::initializer_list<std::pair<double, double>> periods) {
  std::vector<double> a(static_cast<std::size_t>(tr.acf_len), 0.0);
  a[0] = 1.0;
  for (auto [p, amp] : periods)
    for (double m = p; m < tr.acf_len + 5; m += p)
      for (std::size_t l = 1; l < a.size(); ++l) a[l] += amp * std::exp(-0.5 * std::pow((l - m) / 1.5, 2));
  return a;
}

TEST(TempoFollow, InTheFirstStepsAWinnerIsTakenAtOnce) {
  TempoTracker tr(48000);
  tr._follow_acf(bumps(tr, {{50, 1.0}}));
  ASSERT_TRUE(tr.lag);
  EXPECT_NEAR(*tr.lag, 50.0, 0.05);
  EXPECT_NEAR(tr.bpm(), 120.0, 0.2);
  tr._follow_acf(bumps(tr, {{70, 3.0}}));
  EXPECT_EQ(tr.fed, 2);
  EXPECT_NEAR(*tr.lag, 70.0, 0.05);
  EXPECT_EQ(tr.other, 0);
  EXPECT_NEAR(tr.bpm(), 6000.0 / 70, 0.2);
}

TEST(TempoFollow, AfterTheFirstStepsAnotherTempoMustWinFiveTimesRunning) {
  TempoTracker tr(48000);
  for (int i = 0; i < 8; ++i) tr._follow_acf(bumps(tr, {{50, 1.0}}));
  ASSERT_NEAR(*tr.lag, 50.0, 0.05);
  // The old beat stays in every second at over half the new one's score (so
  // it is never gone), while the new one grows to win the evidence.
  const auto both = bumps(tr, {{50, 0.5}, {70, 1.1}});
  std::vector<int> others;
  int taken_at = -1;
  for (int step = 0; step < 80 && taken_at < 0; ++step) {
    tr._follow_acf(both);
    EXPECT_EQ(tr.gone, 0);
    others.push_back(tr.other);
    if (std::fabs(*tr.lag - 50.0) > 3.0) taken_at = step;
  }
  ASSERT_GE(taken_at, 4) << "never taken";
  EXPECT_NEAR(*tr.lag, 70.0, 0.05);
  EXPECT_EQ(others[static_cast<std::size_t>(taken_at)], 0);  // back to 0 once taken
  for (int k = 1; k <= 4; ++k)
    EXPECT_EQ(others[static_cast<std::size_t>(taken_at - 5 + k)], k);  // four wins did not move it
  if (taken_at >= 5) {
    EXPECT_EQ(others[static_cast<std::size_t>(taken_at - 5)], 0);
  }
  EXPECT_NEAR(tr.bpm(), 6000.0 / 70, 0.2);
}

TEST(TempoFollow, AMissingBeatDropsTheLockAfterSixSeconds) {
  TempoTracker tr(48000);
  for (int i = 0; i < 9; ++i) tr._follow_acf(bumps(tr, {{50, 1.0}}));
  const auto next = bumps(tr, {{70, 1.0}});
  // Steps 10 to 14 of the lock: gone counts up, the evidence still holds 50.
  for (int step = 10; step <= 14; ++step) {
    tr._follow_acf(next);
    EXPECT_EQ(tr.gone, step - 9);
    EXPECT_EQ(tr.fed, step);
    EXPECT_NEAR(*tr.lag, 50.0, 0.5);
  }
  // The 15th: the lock is dropped and at once made again on this second.
  tr._follow_acf(next);
  EXPECT_EQ(tr.fed, 1);
  EXPECT_EQ(tr.gone, 0);
  EXPECT_NEAR(*tr.lag, 70.0, 0.05);
  EXPECT_EQ(*tr.evidence, next);

  // A beat that comes back within six seconds resets the count.
  TempoTracker back(48000);
  for (int i = 0; i < 9; ++i) back._follow_acf(bumps(back, {{50, 1.0}}));
  for (int i = 0; i < 5; ++i) back._follow_acf(next);
  back._follow_acf(bumps(back, {{50, 1.0}}));
  EXPECT_EQ(back.gone, 0);
  EXPECT_EQ(back.fed, 15);
}

TEST(TempoFollow, NoScoreAboveZeroKeepsTheTempo) {
  TempoTracker tr(48000);
  std::vector<double> flat(420, 0.0);
  flat[0] = 1.0;
  tr._follow_acf(flat);
  EXPECT_EQ(tr.fed, 1);
  EXPECT_TRUE(tr.evidence);
  EXPECT_FALSE(tr.lag);
  EXPECT_EQ(tr.bpm(), 120.0);
}

// ---- The record.

struct RecordFixture : ::testing::Test {
  testing::ManualClock clock{100.0};
  TempoTracker tr{48000, std::make_shared<TempoLog>(), clock.clock()};
  std::vector<double> o120, o113;
  double raw120 = 0.0;

  void SetUp() override {
    o120 = onsets_of(120.0);
    o113 = onsets_of(113.5);
    raw120 = *tr._raw(std::span<const double>(o120).last(800));
  }
  // 16 s of onset values of a click track.
  std::vector<double> onsets_of(double bpm) {
    TempoTracker t(48000);
    t.feed(clicks(48000, 16.2, bpm));
    return t.onsets;
  }
  TempoRow record(const std::vector<double>& o, double was) {
    tr._record(o, was);
    return *tr.stats();
  }
  void set_distribution(double mean, double var, int count) {
    tr.mean = mean;
    tr.var = var;
    tr.count = count;
  }
};

TEST_F(RecordFixture, RawEstimate) {
  EXPECT_NEAR(raw120, 120.0, 0.5);
  EXPECT_NEAR(*tr._raw(std::span<const double>(o113).last(800)), 113.5, 0.5);
  EXPECT_FALSE(tr._raw(std::vector<double>(800, 0.0)));
}

TEST_F(RecordFixture, OutlierLimit) {
  const auto o90 = onsets_of(90.0);
  const double raw90 = *tr._raw(std::span<const double>(o90).last(800));
  // The limit is 3 x the largest of sigma, 1 BPM and 1 % of the mean, with
  // mean = raw - off.
  struct Case {
    const std::vector<double>* o;
    double raw, sigma, off;
    int outlier;
  } cases[] = {
      {&o120, raw120, 0.5, 3.4, 0},   // 1 % of ~116.6: limit ~3.498
      {&o120, raw120, 0.5, 3.6, 1},   // limit ~3.492
      {&o120, raw120, 0.5, -3.5, 0},  // mean ~123.5: limit ~3.705
      {&o120, raw120, 0.5, -3.8, 1},
      {&o120, raw120, 1.3, 3.8, 0},   // sigma: limit 3.9
      {&o120, raw120, 1.3, 4.0, 1},
      {&o90, raw90, 0.2, 2.9, 0},     // 1 BPM: limit 3.0
      {&o90, raw90, 0.2, 3.1, 1},
  };
  for (const auto& c : cases) {
    set_distribution(c.raw - c.off, c.sigma * c.sigma, 10);
    tr.out_run = 0;
    tr._bpm = c.raw;  // agreeing with the tempo followed
    const auto row = record(*c.o, c.raw);
    EXPECT_EQ(row.outlier, c.outlier) << c.raw << " " << c.off;
    EXPECT_EQ(row.n, 10);
    EXPECT_EQ(row.sigma, round_to(c.sigma, 3));
    EXPECT_EQ(row.mean, round_to(c.raw - c.off, 2));
    EXPECT_EQ(row.raw, round_to(c.raw, 2));
    EXPECT_EQ(row.window, 16.0);
    EXPECT_EQ(row.t, 100.0);
    // An agreeing non-outlier joins the distribution; an outlier stays out.
    EXPECT_EQ(tr.count, c.outlier ? 10 : 11) << c.raw << " " << c.off;
  }
}

TEST_F(RecordFixture, DistributionStartsWithTheFirstAgreeingEstimate) {
  record(o120, 120.0);
  EXPECT_EQ(tr.count, 1);
  EXPECT_EQ(tr.mean, raw120);  // a = 1
  EXPECT_EQ(tr.var, 0.0);
  record(o120, 120.0);
  EXPECT_EQ(tr.count, 2);
  EXPECT_NEAR(tr.mean, raw120, 1e-12);
  EXPECT_NEAR(tr.var, 0.0, 1e-12);
}

TEST_F(RecordFixture, ANewTempoFollowedRestartsTheDistribution) {
  struct Case {
    double was, now;
    bool took;
  } cases[] = {{120.0, 130.0, true}, {125.0, 135.0, true}, {125.0, 134.9, false}, {130.0, 119.5, true},
                 {130.0, 120.0, false}};  // 10 of 130 is under 8 %
  for (const auto& c : cases) {
    set_distribution(raw120, 4.0, 25);
    tr._bpm = c.now;
    record(o120, c.was);
    if (c.took) {
      EXPECT_EQ(tr.mean, c.now) << c.was << " -> " << c.now;
      EXPECT_EQ(tr.count, 1);
      EXPECT_EQ(tr.var, 0.0);
    } else {
      EXPECT_NE(tr.count, 1) << c.was << " -> " << c.now;
    }
  }
}

TEST_F(RecordFixture, ThreeAgreeingOutliersRunningRestartTheDistribution) {
  set_distribution(113.0, 0.0, 20);  // 120 is an outlier, 113.5 is not; both agree with 120
  EXPECT_EQ(record(o120, 120.0).outlier, 1);
  EXPECT_EQ(record(o120, 120.0).outlier, 1);
  EXPECT_EQ(tr.out_run, 2);
  EXPECT_EQ(record(o113, 120.0).outlier, 0);  // breaks the run, and is counted
  EXPECT_EQ(tr.out_run, 0);
  EXPECT_EQ(tr.count, 21);
  record(o120, 120.0);
  record(o120, 120.0);
  EXPECT_EQ(tr.count, 21);
  EXPECT_EQ(tr.out_run, 2);
  const auto third = record(o120, 120.0);
  EXPECT_EQ(third.outlier, 1);
  EXPECT_EQ(third.n, 21);  // the row shows the distribution before the restart
  EXPECT_EQ(tr.mean, 120.0);
  EXPECT_EQ(tr.count, 1);
  EXPECT_EQ(tr.out_run, 0);
}

TEST_F(RecordFixture, DisagreeingEstimatesAreRecordedButNotCounted) {
  set_distribution(100.0, 1.0, 20);
  tr._bpm = 100.0;  // 120 lies 20 % off the tempo followed
  const auto row = record(o120, 100.0);
  EXPECT_EQ(row.outlier, 1);
  EXPECT_EQ(tr.out_run, 0);
  EXPECT_EQ(tr.count, 20);
  EXPECT_EQ(tr.mean, 100.0);
  EXPECT_EQ(tr.log()->size(), 1u);
}

TEST_F(RecordFixture, NoRawEstimateWritesNoRow) {
  const auto before = record(o120, 120.0);
  clock.advance(5.0);
  tr._record(std::vector<double>(800, 0.0), 120.0);
  EXPECT_EQ(tr.stats(), before);
  EXPECT_EQ(tr.log()->size(), 1u);
  EXPECT_EQ(tr.count, 1);
}

TEST(TempoLog, BoundedFirstInFirstOut) {
  TempoLog log;
  EXPECT_FALSE(log.pop());
  for (int i = 0; i < TEMPO_LOG_MAX + 1; ++i) log.push(TempoRow{static_cast<double>(i)});
  EXPECT_EQ(log.size(), static_cast<std::size_t>(TEMPO_LOG_MAX));
  EXPECT_EQ(log.pop()->t, 1.0);  // the first row was dropped
  EXPECT_EQ(log.pop()->t, 2.0);
  TempoLog small(2);
  small.push(TempoRow{1.0});
  small.push(TempoRow{2.0});
  small.push(TempoRow{3.0});
  EXPECT_EQ(small.pop()->t, 2.0);
  EXPECT_EQ(small.pop()->t, 3.0);
  EXPECT_FALSE(small.pop());
}

// Rows go to the log the tracker was given, which survives the tracker.
TEST(TempoLog, SharedAcrossTrackers) {
  auto log = std::make_shared<TempoLog>();
  {
    TempoTracker tr(48000, log);
    tr.feed(clicks(48000, 6.5, 120.0));
  }
  {
    TempoTracker tr(48000, log);
    tr.feed(clicks(48000, 5.5, 120.0));
  }
  EXPECT_EQ(log->size(), 3u + 2u);
}

// Other threads read the tempo and the newest row and drain the log while the
// feeding thread works, and may ask for a new lock at any time.
TEST(TempoTracker, OtherThreadsReadWhileItIsFed) {
  auto log = std::make_shared<TempoLog>();
  TempoTracker tr(48000, log);
  const auto x = clicks(48000, 12.0, 120.0);
  std::atomic<bool> done{false};
  std::size_t taken = 0;
  std::thread reader([&] {
    int n = 0;
    while (!done.load()) {
      const double b = tr.bpm();
      EXPECT_TRUE(b > 50.0 && b < 250.0) << b;
      if (auto s = tr.stats()) {
        EXPECT_GT(s->bpm, 0.0);
      }
      while (log->pop()) ++taken;
      if (++n == 2000) tr.relock();
    }
  });
  feed_blocks(tr, x, 1440);
  done = true;
  reader.join();
  taken += log->size();
  EXPECT_GE(taken, 1u);
}

}  // namespace
}  // namespace pellium
