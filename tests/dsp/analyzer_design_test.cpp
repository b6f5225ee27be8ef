// The ring analyser as an object and its filter design: construction, ring
// counts, stream resets, the band filters and weights, the weight line.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "pellium/dsp/analyzer.h"
#include "pellium/dsp/axis.h"
#include "tests/support/manual_clock.h"

namespace pellium {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// |H(f)|^2 of two sections in cascade at f Hz and `rate`.
double power_gain(const SectionPair& s, double f, double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
  std::complex<double> h = 1.0;
  for (const auto& r : s) h *= (r[0] + r[1] * z1 + r[2] * z1 * z1) / (r[3] + r[4] * z1 + r[5] * z1 * z1);
  return std::norm(h);
}

struct Edges {
  double lo, hi, peak_db;
};

// The band's 3 dB points, found from the filter's response alone: the peak
// on a fine grid, then bisection on either side.
Edges measure_edges(const SectionPair& s, double rate) {
  const int steps = 4000;
  auto grid = [&](int i) { return std::exp(std::log(0.4999 * rate) * i / steps); };  // 1 Hz .. 0.4999 x rate
  int best = 0;
  for (int i = 1; i <= steps; ++i)
    if (power_gain(s, grid(i), rate) > power_gain(s, grid(best), rate)) best = i;
  // Golden-section search between the best grid point's neighbours.
  double a = grid(std::max(best - 1, 0)), b = grid(std::min(best + 1, steps));
  const double r = 0.5 * (std::sqrt(5.0) - 1.0);
  for (int i = 0; i < 200; ++i) {
    const double c = b - r * (b - a), d = a + r * (b - a);
    if (power_gain(s, c, rate) > power_gain(s, d, rate))
      b = d;
    else
      a = c;
  }
  const double f_peak = 0.5 * (a + b);
  const double g_peak = power_gain(s, f_peak, rate);
  const double level = std::pow(10.0, -0.3) * g_peak;  // 3 dB down
  auto bisect = [&](double a, double b) {  // the gain crosses `level` in [a, b]
    const double ga = power_gain(s, a, rate) - level;
    for (int i = 0; i < 200; ++i) {
      const double m = 0.5 * (a + b);
      if (((power_gain(s, m, rate) - level) > 0) == (ga > 0))
        a = m;
      else
        b = m;
    }
    return 0.5 * (a + b);
  };
  return {bisect(1e-6, f_peak), bisect(f_peak, 0.5 * rate - 1e-9), 10.0 * std::log10(g_peak)};
}

TEST(RingAnalyzer, NewAnalyserHasNoStreamYet) {
  testing::ManualClock clock;
  RingAnalyzer an(clock.clock());
  EXPECT_EQ(an.sr.load(), 44100.0);
  EXPECT_EQ(an.nb.load(), 10);
  EXPECT_EQ(an.want_nb.load(), 10);
  EXPECT_EQ(an.sos.size(), 10u);
  EXPECT_EQ(an.bpm(), 120.0);
  EXPECT_FALSE(an.tempo_stats());
  EXPECT_TRUE(an.take_tempo_log().empty());
  EXPECT_EQ(an.tempo(), nullptr);
  an.tempo_relock();  // nothing to relock: no error

  const auto h = an.history();
  for (int c = 0; c < HIST; ++c) {
    EXPECT_EQ(h.hist_min[c], 0.5f);
    EXPECT_EQ(h.hist_max[c], 0.5f);
    EXPECT_EQ(h.hist_tone[c], 0.0f);
  }
  EXPECT_EQ(h.hist_head, 0);

  // Blocks are dropped until a stream is opened, but a waiting ring count is
  // applied first (at the analyser's own 44100 Hz).
  an.set_rings(30);
  const std::vector<float> block(512, 0.5f);
  an.feed(block);
  EXPECT_EQ(an.nb.load(), 30);
  EXPECT_EQ(an.sr.load(), 44100.0);
  EXPECT_EQ(an.last_audio.load(), 0.0);
  EXPECT_EQ(an.in_n, 0);
  EXPECT_EQ(an.history().hist_head, 0);
}

TEST(RingAnalyzer, SetRingsHoldsThenTruncates) {
  const struct {
    double asked;
    int want;
  } cases[] = {{5, 10}, {2000, 1024}, {20.5, 20}, {NaN, 10}, {301, 301}, {INF, 1024}, {-INF, 10}, {10.99, 10}, {1023.9, 1023}};
  for (const auto& c : cases) {
    RingAnalyzer an;
    an.set_rings(c.asked);
    EXPECT_EQ(an.want_nb.load(), c.want) << c.asked;
    EXPECT_EQ(an.nb.load(), 10) << "set_rings designs nothing itself";
  }
}

TEST(RingAnalyzer, ResetStreamRejectsRatesThatAreNotPositive) {
  for (double bad : {NaN, 0.0, -48000.0, INF, -INF}) {
    RingAnalyzer an;
    an.set_rings(50);
    EXPECT_THROW(an.reset_stream(bad), std::invalid_argument) << bad;
    // Nothing changed: no stream, no tracker, the waiting count still waits.
    EXPECT_EQ(an.nb.load(), 10);
    EXPECT_EQ(an.tempo(), nullptr);
    EXPECT_FALSE(an._streaming);
  }
}

TEST(RingAnalyzer, ResetStreamStartsOverEveryTime) {
  for (const auto& [rate, per_col] : {std::pair{44100.0, 344.53125}, std::pair{48000.0, 375.0}}) {
    RingAnalyzer an;
    an.reset_stream(rate);
    EXPECT_EQ(an.samples_per_col, per_col);
    EXPECT_EQ(an.sr.load(), rate);
    const auto first = an.tempo();
    ASSERT_NE(first, nullptr);

    std::vector<double> x(static_cast<std::size_t>(rate * 0.5));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.8 * std::sin(2.0 * std::numbers::pi * 440.0 * i / rate);
    an.feed(x);
    EXPECT_NE(an.history().hist_head, 0);
    an._tempo_log->push(TempoRow{1.0, 120.0});  // a row of the first stream, not yet taken

    an.reset_stream(rate);  // the same rate still starts over
    const auto second = an.tempo();
    EXPECT_NE(second, first);
    EXPECT_EQ(first->bpm(), 120.0) << "a replaced tracker stays usable by whoever holds it";
    const auto h = an.history();
    EXPECT_EQ(h.hist_head, 0);
    EXPECT_EQ(h.hist_max[0], 0.5f);
    EXPECT_EQ(an.col_acc, 0.0);
    for (int k = 0; k < MAX_BANDS; ++k) ASSERT_EQ(an.band_pow[k], 0.0);
    for (const auto& z : an.zi) EXPECT_EQ(z, SectionState{});
    EXPECT_EQ(an.take_tempo_log().size(), 1u) << "the record outlives the stream";
  }
}

TEST(RingAnalyzer, WithoutTempoTrackingNoTrackerIsMade) {
  RingAnalyzer an;
  an.track_tempo.store(false);
  an.reset_stream(48000.0);
  EXPECT_EQ(an.tempo(), nullptr);
  EXPECT_EQ(an.bpm(), 120.0);
  EXPECT_FALSE(an.tempo_stats());
  an.tempo_relock();
}

TEST(RingAnalyzer, TempoRecordKeepsTheNewestRows) {
  RingAnalyzer an;
  for (int i = 0; i < TEMPO_LOG_MAX + 300; ++i) an._tempo_log->push(TempoRow{static_cast<double>(i)});
  const auto rows = an.take_tempo_log();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(TEMPO_LOG_MAX));
  EXPECT_EQ(rows.front().t, 300.0);
  EXPECT_EQ(rows.back().t, TEMPO_LOG_MAX + 299.0);
  EXPECT_TRUE(an.take_tempo_log().empty());
}

TEST(RingAnalyzerDesign, FiltersOrResonatorBank) {
  const struct {
    int nb;
    bool bank;
  } cases[] = {{10, false}, {120, false}, {121, true}, {1024, true}};
  for (const auto& c : cases) {
    RingAnalyzer an;
    an._design(48000.0, c.nb);
    const std::size_t filters = c.bank ? 0u : static_cast<std::size_t>(c.nb);
    EXPECT_EQ(an.sos.size(), filters) << c.nb;
    EXPECT_EQ(an.zi.size(), filters) << c.nb;
    EXPECT_EQ(an.stage.size(), filters) << c.nb;
    EXPECT_EQ(an.env_coef.size(), filters) << c.nb;
    std::size_t listed = 0;
    for (const auto& s : an.by_stage) listed += s.size();
    EXPECT_EQ(listed, filters) << c.nb;
    EXPECT_EQ(an.bank != nullptr, c.bank) << c.nb;
    EXPECT_EQ(an.own != nullptr, c.bank) << c.nb;
    if (c.bank) {
      for (int k = 0; k < MAX_BANDS; ++k) {
        const double want = k < c.nb ? an.bank->own[static_cast<std::size_t>(k)] : 0.0;
        ASSERT_EQ((*an.own)[k], want) << c.nb << " ring " << k;
        const double wk = k < c.nb ? an.bank->weight[static_cast<std::size_t>(k)] : 0.0;
        ASSERT_EQ((*an.weight)[k], wk) << c.nb << " ring " << k;
      }
    } else {
      for (int k = c.nb; k < MAX_BANDS; ++k) ASSERT_EQ((*an.weight)[k], 0.0);
    }
    // The halving filter is made the same way on every design.
    EXPECT_EQ(an.dec_zi, (std::array<SectionState, 7>{}));
    EXPECT_EQ(an.dec_ph, (std::array<int, 7>{}));
    EXPECT_EQ(an.dec_sos[0][3], 1.0);
  }
}

TEST(RingAnalyzerDesign, StagesAndSmoothing) {
  RingAnalyzer an;
  an._design(48000.0, 10);
  EXPECT_EQ(an.stage, (std::vector<std::int64_t>{7, 6, 5, 4, 3, 2, 1, 0, 0, 0}));
  EXPECT_EQ(an.by_stage[0], (std::vector<std::int64_t>{7, 8, 9}));
  EXPECT_EQ(an.by_stage[7], (std::vector<std::int64_t>{0}));
  // Smoothing: 2 / fc (floored at 8 ms from 250 Hz up) at the filter's own rate.
  const struct {
    int k;
    double coef;
  } coefs[] = {{0, 0.07018453534}, {2, 0.06110294709}, {3, 0.04081054289}, {9, 0.002600778766}};
  for (const auto& c : coefs) EXPECT_NEAR(an.env_coef[static_cast<std::size_t>(c.k)], c.coef, 1e-11) << c.k;

  an._design(48000.0, 120);
  EXPECT_EQ(an.stage[0], 7) << "held at 7 halvings though another would fit";
  EXPECT_NEAR(an.env_coef[0], 0.05326153205, 1e-11);
}

TEST(RingAnalyzerDesign, BandPassesAreThreeDecibelsDownAtTheirEdges) {
  // Edges cut at 0.45 of the filter's rate, and the lower edge moved with
  // them when the centre lies above too.
  const struct {
    double sr;
    int nb, k;
    double lo, hi;
  } cases[] = {
      {48000, 10, 9, 10743.18354, 20000.0},  // below 0.45 x 48000: kept
      {44100, 10, 9, 10743.18354, 19845.0},  // top edge cut, lower kept
      {32000, 10, 9, 10553.92472, 14400.0},  // both moved
      {8000, 10, 6, 1665.106415, 3099.837975},
      {8000, 10, 7, 2638.481179, 3600.0},
      {8000, 10, 8, 2638.481179, 3600.0},
      {8000, 10, 9, 2638.481179, 3600.0},
      {48000, 10, 0, 40.0, 74.46582267},
      {48000, 120, 0, 40.0, 42.12611491},
  };
  for (const auto& c : cases) {
    RingAnalyzer an;
    an._design(c.sr, c.nb);
    const auto k = static_cast<std::size_t>(c.k);
    const double rate = c.sr / std::exp2(static_cast<double>(an.stage[k]));
    const Edges e = measure_edges(an.sos[k], rate);
    EXPECT_NEAR(e.lo, c.lo, 1e-5 * c.lo) << c.sr << " Hz, ring " << c.k << " of " << c.nb;
    EXPECT_NEAR(e.hi, c.hi, 1e-5 * c.hi) << c.sr << " Hz, ring " << c.k << " of " << c.nb;
    EXPECT_NEAR(e.peak_db, 0.0, 1e-6);
  }

  // Every filter of several designs: 3 dB down (to 0.01 dB) at the band
  // edges of the frequency axis, unless the top edge had to be cut.
  for (const double rate_in : {44100.0, 48000.0, 96000.0, 192000.0}) {
    for (const int nb : {10, 37, 120}) {
      RingAnalyzer an;
      an._design(rate_in, nb);
      for (int k = 0; k < nb; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const double rate = rate_in / std::exp2(static_cast<double>(an.stage[ku]));
        const double fl = axis_freq(static_cast<double>(k) / nb);
        const double fh = axis_freq(static_cast<double>(k + 1) / nb);
        if (fh > 0.45 * rate) continue;
        const double lo_db = 10.0 * std::log10(power_gain(an.sos[ku], fl, rate));
        const double hi_db = 10.0 * std::log10(power_gain(an.sos[ku], fh, rate));
        ASSERT_NEAR(lo_db, -3.0, 0.01) << rate_in << " Hz, ring " << k << " of " << nb;
        ASSERT_NEAR(hi_db, -3.0, 0.01) << rate_in << " Hz, ring " << k << " of " << nb;
        // Each band runs at the lowest halved rate whose 0.2268 still
        // covers its top edge.
        if (an.stage[ku] > 0) {
          ASSERT_GE(0.2268 * rate, fh) << rate_in << " Hz, ring " << k << " of " << nb;
        }
        if (an.stage[ku] < 7) {
          ASSERT_LT(0.2268 * rate / 2.0, fh) << rate_in << " Hz, ring " << k << " of " << nb;
        }
      }
    }
  }
}

TEST(RingAnalyzerDesign, HalvingLowPassIsButterworthAtPointSeventeen) {
  RingAnalyzer an;
  EXPECT_NEAR(power_gain(an.dec_sos, 0.0, 1.0), 1.0, 1e-12);
  EXPECT_NEAR(10.0 * std::log10(power_gain(an.dec_sos, 0.17, 1.0)), -3.0103, 1e-3);
  // Everything that would fold back below the lower half's band edge is far
  // down: beyond 0.5 - 0.17 of the rate by more than 20 dB.
  EXPECT_LT(10.0 * std::log10(power_gain(an.dec_sos, 0.33, 1.0)), -20.0);
}

TEST(RingAnalyzerDesign, LoudnessWeightsRunFromBToA) {
  // Ring 0 is weighted by B alone (+0.17 dB), the outermost by A alone
  // (+2.0 dB), whatever the count.
  const struct {
    int nb;
    double first, last;
  } cases[] = {{10, 0.08444841385838879, 0.2644324040879923}, {120, 0.04171109509128633, 0.12527063564322619}};
  for (const auto& c : cases) {
    RingAnalyzer an;
    an._design(48000.0, c.nb);
    EXPECT_NEAR((*an.weight)[0], c.first, 1e-14) << c.nb;
    EXPECT_NEAR((*an.weight)[c.nb - 1], c.last, 1e-14) << c.nb;
  }
}

TEST(RingAnalyzerDesign, DesignStartsEveryRingFromSilence) {
  RingAnalyzer an;
  an.reset_stream(48000.0);
  std::vector<double> x(4800);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.05 * static_cast<double>(i));
  an.feed(x);
  an.frame(0.01, 0.5, 0.0, 120.0, false);
  const auto old_drive = an.drive;
  ASSERT_GT(*std::max_element(an.band_pow.begin(), an.band_pow.end()), 0.0);
  ASSERT_GT(*std::max_element(old_drive->begin(), old_drive->end()), 0.0f);

  an._design(48000.0, 10);  // same rate and count
  for (int k = 0; k < MAX_BANDS; ++k) ASSERT_EQ(an.band_pow[k], 0.0);
  for (const auto& z : an.zi) EXPECT_EQ(z, SectionState{});
  EXPECT_EQ(an.dec_zi, (std::array<SectionState, 7>{}));
  EXPECT_EQ(an.dec_ph, (std::array<int, 7>{}));
  EXPECT_NE(an.drive, old_drive);
  EXPECT_EQ(*an.drive, RingArray{});
  EXPECT_GT(*std::max_element(old_drive->begin(), old_drive->end()), 0.0f) << "a held drive array is never changed";
}

TEST(RingAnalyzerDesign, WeightLineMultiplier) {
  RingAnalyzer an;
  EXPECT_EQ(an._weight_mul(10), nullptr) << "no line";

  // Gains all exactly 1, even with points moved: no multiplier.
  EqPoints moved = EQ_DEFAULT;
  moved[1].u = 0.1;
  moved[7].u = 0.62;
  const Json flat = eq_to_json(moved);
  an.set_weight_curve(&flat);
  EXPECT_EQ(an._weight_mul(10), nullptr);

  EqPoints bent = EQ_DEFAULT;
  bent[6].gain = 2.0;
  const Json line = eq_to_json(bent);
  an.set_weight_curve(&line);
  const auto m10 = an._weight_mul(10);
  ASSERT_NE(m10, nullptr);
  EXPECT_EQ(*m10, weight_curve(std::optional<EqPoints>(bent), 10));
  EXPECT_EQ(an._weight_mul(10), m10) << "the same array while nothing changed";
  an.set_weight_curve(&line);  // handed over again every frame
  EXPECT_EQ(an._weight_mul(10), m10);
  const auto m20 = an._weight_mul(20);
  EXPECT_NE(m20, m10);
  EXPECT_EQ(m20->size(), 20u);

  an.set_weight_curve(nullptr);
  EXPECT_EQ(an._weight_mul(20), nullptr);
  const Json null_line;
  an.set_weight_curve(&line);
  an.set_weight_curve(&null_line);
  EXPECT_EQ(an._weight_mul(20), nullptr) << "a null line is no line";
  // A damaged value still becomes a line.
  const Json junk = Json::array({"x", 3});
  an.set_weight_curve(&junk);
  EXPECT_EQ(an._wpoints, eq_points(junk));
}

}  // namespace
}  // namespace pellium
