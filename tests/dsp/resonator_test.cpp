/*
 * Checks a bank of resonators that splits its rings over stages, each with its own block length
 * and state. A call to run adds samples to the stage's carry, turns each whole block into one
 * update of the states y1 and y2, and moves the powers of that stage's rings in the caller's
 * array. The state lives on between calls, so runs are compared with two references: the filter
 * stepped sample by sample, and a plain version of the block product. Each test picks the stage
 * and hands it samples directly.
 */
#include "pellium/dsp/resonator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "pellium/dsp/axis.h"
#include "pellium/dsp/constants.h"

namespace pellium {
namespace {

std::vector<double> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, 0.3);
  std::vector<double> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

// The filter one ring is defined as, run sample by sample.
struct SingleSteps {
  std::complex<double> p;
  double q;
  std::complex<double> y1{}, y2{};
  void step(double x) {
    // y2 takes the y1 just updated, not the one before it: from rest, x = 1 gives y1 = 2 * q and
    // y2 = 2 * q * q in the same step. The factor 2 makes up for a real cosine being two complex
    // exponentials of half its amplitude, of which the pole favours one.
    y1 = p * y1 + 2.0 * q * x;
    y2 = p * y2 + q * y1;
  }
};

void expect_close(std::complex<double> got, std::complex<double> want, double scale, const std::string& what) {
  EXPECT_NEAR(got.real(), want.real(), 1e-10 * scale) << what;
  EXPECT_NEAR(got.imag(), want.imag(), 1e-10 * scale) << what;
}

TEST(ResonatorBank, StagesAndBlocks) {
  struct StageWant {
    // Stage s holds rings lo up to but not including hi, and hop is its block length in samples.
    int s, lo, hi, hop;
  };
  struct Case {
    double sr;
    int nb;
    int last_stage;
    std::vector<int> absent;
    std::vector<StageWant> stages;
  } cases[] = {
      {48000, 121, 7, {},
       {{0, 95, 121, 9}, {1, 82, 95, 18}, {2, 68, 82, 18}, {3, 55, 68, 18},
        {4, 41, 55, 15}, {5, 28, 41, 7}, {6, 14, 28, 3}, {7, 0, 14, 1}}},
      {48000, 1024, 7, {}, {{0, 809, 1024, 81}, {1, 695, 809, 120}, {7, 0, 124, 1}}},
      {192000, 121, 7, {0}, {{7, 0, 41, 7}}},
      {8000, 1024, 5, {6, 7}, {}},
  };
  for (const auto& c : cases) {
    const _ResonatorBank bank(c.sr, c.nb);
    const std::string what = std::to_string(c.nb) + " rings at " + std::to_string(c.sr);
    EXPECT_EQ(bank.last_stage, c.last_stage) << what;
    for (int s : c.absent) EXPECT_FALSE(bank.stages[static_cast<std::size_t>(s)]) << what << " stage " << s;
    for (const auto& w : c.stages) {
      const auto& st = bank.stages[static_cast<std::size_t>(w.s)];
      ASSERT_TRUE(st) << what << " stage " << w.s;
      EXPECT_EQ(st->lo, w.lo) << what << " stage " << w.s;
      EXPECT_EQ(st->hi, w.hi) << what << " stage " << w.s;
      EXPECT_EQ(st->hop, w.hop) << what << " stage " << w.s;
    }
    // The stages present cover every ring once, the highest rings lowest.
    int next = c.nb;
    // For 121 rings at 48 kHz next goes 121, 95, 82, 68, 55, 41, 28, 14, 0; a gap or an overlap
    // between two stages breaks the chain.
    for (const auto& st : bank.stages) {
      if (!st) continue;
      EXPECT_EQ(st->hi, next) << what;
      next = st->lo;
      EXPECT_EQ(st->p.size(), static_cast<std::size_t>(st->rings()));
      // The matrix is built only once a whole block has arrived, so a new bank holds none.
      EXPECT_TRUE(st->mat.empty());
    }
    EXPECT_EQ(next, 0) << what;
  }
}

TEST(ResonatorBank, OwnSharesAndWeights) {
  const _ResonatorBank wide(48000, 1024);
  // The share is the ring's width in Hz over MIN_BW, held at 1 for rings at least that wide. Ring
  // 0 runs from 40 Hz to 40 * 500^(1/1024), about 0.243 Hz wide; with 121 rings it is about 2.11
  // Hz. Widths grow with the ring number, so the limit is crossed once, at ring 358 here and at
  // ring 1 below.
  EXPECT_NEAR(wide.own[0], 40.0 * (std::pow(500.0, 1.0 / 1024) - 1.0) / MIN_BW, 1e-12);
  EXPECT_LT(wide.own[357], 1.0);
  for (int k = 358; k < 1024; ++k) EXPECT_EQ(wide.own[static_cast<std::size_t>(k)], 1.0) << k;
  const _ResonatorBank narrow(48000, 121);
  EXPECT_NEAR(narrow.own[0], 40.0 * (std::pow(500.0, 1.0 / 121) - 1.0) / MIN_BW, 1e-12);
  EXPECT_LT(narrow.own[0], 1.0);
  EXPECT_EQ(narrow.own[1], 1.0);

  // Ring 0 is weighted by B weighting alone, the top ring by A weighting
  // alone, each with its usual normalisation (+0.17 dB, +2.0 dB).
  auto ra = [](double f) {
    const double f2 = f * f;
    return 12194.0 * 12194.0 * f2 * f2 /
           ((f2 + 20.6 * 20.6) * std::sqrt((f2 + 107.7 * 107.7) * (f2 + 737.9 * 737.9)) * (f2 + 12194.0 * 12194.0));
  };
  auto rb = [](double f) {
    const double f2 = f * f;
    return 12194.0 * 12194.0 * f2 * f / ((f2 + 20.6 * 20.6) * std::sqrt(f2 + 158.5 * 158.5) * (f2 + 12194.0 * 12194.0));
  };
  for (int nb : {121, 1024}) {
    const _ResonatorBank bank(48000, nb);
    // Weights are taken at a ring's centre on the logarithmic axis, hence the half: for 121 rings
    // about 41.0 Hz and 19493 Hz.
    const double f0 = 40.0 * std::pow(500.0, 0.5 / nb);
    const double ftop = 40.0 * std::pow(500.0, (nb - 0.5) / nb);
    // The weight is a squared response, a power ratio, so the decibels are divided by 10: 0.17 dB
    // is 10^0.017 and 2 dB is 10^0.2.
    EXPECT_NEAR(bank.weight[0] / (rb(f0) * rb(f0) * std::pow(10.0, 0.017)), 1.0, 1e-9) << nb;
    EXPECT_NEAR(bank.weight[static_cast<std::size_t>(nb - 1)] / (ra(ftop) * ra(ftop) * std::pow(10.0, 0.2)), 1.0, 1e-9)
        << nb;
  }
}

TEST(ResonatorBank, RadiusIsTheDefaultLayoutWithEndsHeld) {
  // The first and last points lie outside 0 to 1 and are left out of the loop, as they must give 0
  // and 1 instead of following the curve.
  const std::vector<double> u = {-0.5, 0.0, 0.05, 0.1, 0.25, 0.4, 0.7, 1.0, 1.5};
  const auto r = _ResonatorBank::radius(u);
  for (std::size_t i = 1; i + 1 < u.size(); ++i) EXPECT_NEAR(r[i], default_radius(u[i]), 1e-15) << u[i];
  EXPECT_EQ(r.front(), 0.0);
  EXPECT_EQ(r.back(), 1.0);
}

// The block step of every stage equals H single steps of the cascade, and
// the power takes the block's last output once per block.
TEST(ResonatorBank, BlockStepEqualsSingleSteps) {
  struct Case {
    double sr;
    int nb, s;
  } cases[] = {{48000, 1024, 0}, {48000, 1024, 1}, {48000, 1024, 7}, {48000, 121, 4}, {192000, 300, 2}};
  for (const auto& c : cases) {
    _ResonatorBank bank(c.sr, c.nb);
    const auto& st = *bank.stages[static_cast<std::size_t>(c.s)];
    const int h = st.hop, n = st.rings();
    const auto x = noise(static_cast<std::size_t>(h * 7 + h / 2), 5);  // 7 blocks and a part
    std::vector<double> pw(MAX_BANDS, 0.25);
    bank.run(c.s, x, pw);
    // Each sample of a block has a row of 4 * n numbers: real and imaginary parts for y1, then for
    // y2. Stage 0 of 1024 rings has 81 * 4 * 215 = 69660.
    ASSERT_EQ(st.mat.size(), static_cast<std::size_t>(h * 4 * n));
    EXPECT_EQ(st.carry.size(), static_cast<std::size_t>(h / 2));

    const std::string what = std::to_string(c.nb) + " rings stage " + std::to_string(c.s);
    for (int i = 0; i < n; ++i) {
      SingleSteps ref{st.p[static_cast<std::size_t>(i)], st.q[static_cast<std::size_t>(i)]};
      double band = 0.25;
      const double keep = st.keep[static_cast<std::size_t>(i)];
      for (int j = 0; j < 7; ++j) {
        for (int t = 0; t < h; ++t) ref.step(x[static_cast<std::size_t>(j * h + t)]);
        band = band * keep + 0.5 * (1.0 - keep) * std::norm(ref.y2);
      }
      const double scale = 1.0 + std::abs(ref.y2) + std::abs(ref.y1);
      expect_close(st.y1[static_cast<std::size_t>(i)], ref.y1, scale, what + " y1 ring " + std::to_string(i));
      expect_close(st.y2[static_cast<std::size_t>(i)], ref.y2, scale, what + " y2 ring " + std::to_string(i));
      EXPECT_NEAR(pw[static_cast<std::size_t>(st.lo + i)], band, 1e-10 * (band + 1e-3)) << what << " ring " << i;
    }
    // Nothing outside the stage's rings is touched.
    for (int k = 0; k < MAX_BANDS; ++k)
      if (k < st.lo || k >= st.hi) {
        ASSERT_EQ(pw[static_cast<std::size_t>(k)], 0.25) << what << " ring " << k;
      }
  }
}

// The bank's block product and update against the plain form of both: c =
// X . mat over all four parts of the matrix, summed sample by sample, then
// the update of each block in the order the bank defines. The bank takes y2's
// part from y1's columns and fuses multiply-adds where the processor can, so
// the two differ by rounding only. Several rates, ring counts, signals and
// call lengths, so that every stage and every tile edge (block counts and
// ring counts of each remainder) is met.
TEST(ResonatorBank, MatchesThePlainBlockProduct) {
  struct Plain {
    // Copies the stage, so it must be made while the stage is at rest, before the bank's first run
    // on it; after that the two states are separate and both see the same samples.
    explicit Plain(const ResonatorStage& s) : st(s), mat(_ResonatorBank::_matrix(s)) {}
    ResonatorStage st;
    std::vector<double> mat;
    std::vector<double> carry;
    void run(std::span<const double> sig, std::span<double> pw) {
      std::vector<double> x = carry;
      x.insert(x.end(), sig.begin(), sig.end());
      const auto h = static_cast<std::size_t>(st.hop), n = static_cast<std::size_t>(st.rings());
      const std::size_t nh = x.size() / h;
      // With h = 81, a carry of 40 and 50 new samples make 90: one block is used and 9 are kept
      // for the next call.
      carry.assign(x.begin() + static_cast<std::ptrdiff_t>(nh * h), x.end());
      for (std::size_t j = 0; j < nh; ++j) {
        std::vector<double> c(4 * n, 0.0);
        for (std::size_t t = 0; t < h; ++t)
          for (std::size_t k = 0; k < 4 * n; ++k) c[k] = c[k] + x[j * h + t] * mat[t * 4 * n + k];
        for (std::size_t i = 0; i < n; ++i) {
          const std::complex<double> c1(c[i], c[n + i]), c2(c[2 * n + i], c[3 * n + i]);
          // y2 goes first because its mix term needs y1 as it was at the start of the block.
          // Without input, h single steps turn y1 into p^h * y1 and y2 into p^h * y2 + h * q * p^h
          // * y1; c1 and c2 add what the block's samples bring.
          st.y2[i] = st.p_hop[i] * st.y2[i] + st.mix[i] * st.y1[i] + c2;
          st.y1[i] = st.p_hop[i] * st.y1[i] + c1;
          double& band = pw[static_cast<std::size_t>(st.lo) + i];
          band = band * st.keep[i] + 0.5 * (1.0 - st.keep[i]) * std::norm(st.y2[i]);
        }
      }
    }
  };
  std::vector<std::pair<std::string, std::vector<double>>> signals;
  signals.emplace_back("noise", noise(24000, 11));
  {
    std::vector<double> sweep(24000);
    for (std::size_t t = 0; t < sweep.size(); ++t) {
      const double u = static_cast<double>(t) / 24000.0;
      sweep[t] = 0.9 * std::sin(2.0 * std::numbers::pi * (20.0 * u + 4000.0 * u * u));
    }
    signals.emplace_back("sweep", sweep);
    std::vector<double> clicks(24000, 0.0);
    // At hop 81 the clicks land at places 0, 32, 64, 15, 47 and 79 of their blocks, as 4001 leaves
    // 32 over.
    for (std::size_t t = 0; t < clicks.size(); t += 4001) clicks[t] = 1.0;
    signals.emplace_back("clicks", clicks);
    std::vector<double> square(24000);
    for (std::size_t t = 0; t < square.size(); ++t) square[t] = (t / 37) % 2 ? 1.0 : -1.0;
    signals.emplace_back("square", square);
  }
  struct Case {
    double sr;
    int nb;
  } cases[] = {{48000, 1024}, {48000, 121}, {44100, 300}, {192000, 1024}, {8000, 515}};
  for (const auto& c : cases) {
    for (const auto& [name, x] : signals) {
      _ResonatorBank bank(c.sr, c.nb);
      // Both arrays are shared by all stages of a bank, which works because a stage changes only
      // its own rings.
      std::vector<double> pw(MAX_BANDS, 0.125), want(MAX_BANDS, 0.125);
      std::mt19937 rng(static_cast<unsigned>(c.nb));
      for (int s = 0; s <= bank.last_stage; ++s) {
        if (!bank.stages[static_cast<std::size_t>(s)]) continue;
        Plain plain(*bank.stages[static_cast<std::size_t>(s)]);
        const std::string what =
            name + ", " + std::to_string(c.nb) + " rings at " + std::to_string(c.sr) + ", stage " + std::to_string(s);
        // Calls of 0 to 9 blocks and a part, the stage's signal being the
        // same samples at every stage (the bank does not care).
        const auto h = static_cast<std::size_t>(plain.st.hop);
        std::uniform_int_distribution<std::size_t> len(0, 9 * h + h / 2);
        // Each stage gets half as many samples as the one before, 24000 at stage 0 and 187 at
        // stage 7. A draw of 0 makes an empty call and leaves pos alone, so the loop simply draws
        // again.
        for (std::size_t pos = 0; pos < x.size() / (1u << s);) {
          const std::size_t take = std::min(len(rng), x.size() / (1u << s) - pos);
          const auto piece = std::span<const double>(x).subspan(pos, take);
          bank.run(s, piece, pw);
          plain.run(piece, want);
          pos += take;
        }
        const auto& st = *bank.stages[static_cast<std::size_t>(s)];
        // Carried samples are copied, not computed, so they must match exactly, unlike the states.
        ASSERT_EQ(st.carry, plain.carry) << what;
        for (std::size_t i = 0; i < st.y2.size(); ++i) {
          const double scale = 1.0 + std::abs(plain.st.y1[i]) + std::abs(plain.st.y2[i]);
          ASSERT_LE(std::abs(st.y1[i] - plain.st.y1[i]), 1e-12 * scale) << what << " ring " << i;
          ASSERT_LE(std::abs(st.y2[i] - plain.st.y2[i]), 1e-12 * scale) << what << " ring " << i;
        }
        for (int k = st.lo; k < st.hi; ++k) {
          const auto ku = static_cast<std::size_t>(k);
          ASSERT_LE(std::abs(pw[ku] - want[ku]), 1e-12 * (want[ku] + 1e-6)) << what << " ring " << k;
        }
      }
    }
  }
}

TEST(ResonatorBank, HowTheSoundIsCutChangesNothing) {
  const auto x = noise(48000 / 2, 9);
  _ResonatorBank whole(48000, 1024), pieces(48000, 1024);
  std::vector<double> pw_whole(MAX_BANDS, 0.0), pw_pieces(MAX_BANDS, 0.0);
  for (int s = 0; s <= 1; ++s) whole.run(s, x, pw_whole);

  std::mt19937 rng(3);
  std::uniform_int_distribution<std::size_t> len(0, 300);
  for (int s = 0; s <= 1; ++s) {
    for (std::size_t pos = 0; pos < x.size();) {
      const std::size_t take = std::min(len(rng), x.size() - pos);
      pieces.run(s, std::span<const double>(x).subspan(pos, take), pw_pieces);
      pos += take;
    }
  }
  for (int s = 0; s <= 1; ++s) {
    const auto& a = *whole.stages[static_cast<std::size_t>(s)];
    const auto& b = *pieces.stages[static_cast<std::size_t>(s)];
    // 24000 samples are 296 blocks of 81 with 24 left over at stage 0, and 200 blocks of 120 with
    // none at stage 1.
    EXPECT_EQ(a.carry, b.carry);
    for (std::size_t i = 0; i < a.y2.size(); ++i) expect_close(b.y2[i], a.y2[i], 1.0 + std::abs(a.y2[i]), "y2");
  }
  for (int k = 695; k < 1024; ++k)
    EXPECT_NEAR(pw_pieces[static_cast<std::size_t>(k)], pw_whole[static_cast<std::size_t>(k)],
                1e-10 * pw_whole[static_cast<std::size_t>(k)])
        << k;
}

TEST(ResonatorBank, ShortCallsOnlyFillTheCarryAndEmptyStagesDoNothing) {
  _ResonatorBank bank(48000, 1024);
  std::vector<double> pw(MAX_BANDS, 0.5);
  const auto x = noise(80, 1);  // one sample short of stage 0's block
  bank.run(0, x, pw);
  const auto& st = *bank.stages[0];
  EXPECT_EQ(st.carry, x);
  EXPECT_TRUE(st.mat.empty());
  for (auto y : st.y1) EXPECT_EQ(y, std::complex<double>());
  for (double v : pw) ASSERT_EQ(v, 0.5);
  bank.run(0, {}, pw);
  EXPECT_EQ(st.carry, x);

  _ResonatorBank high(192000, 121);  // no ring belongs to stage 0 at 192 kHz
  high.run(0, x, pw);
  for (double v : pw) ASSERT_EQ(v, 0.5);
  // An absent stage is passed over quietly, but an index past the last slot raises.
  EXPECT_THROW(high.run(8, x, pw), std::invalid_argument);
}

TEST(ResonatorBank, SteadySineSettlesToHalfItsSquaredAmplitude) {
  struct Case {
    double sr;
    int nb, ring;
  } cases[] = {{48000, 1024, 900}, {48000, 1024, 750}, {48000, 1024, 10}, {48000, 121, 60}, {192000, 1024, 1000}};
  const double amp = 0.8;
  for (const auto& c : cases) {
    _ResonatorBank bank(c.sr, c.nb);
    // Stages go from the highest rings down, so the first one present whose lo is not above the
    // ring holds it: ring 750 of 1024 at 48 kHz skips stage 0 (lo 809) and stops at stage 1 (lo
    // 695).
    int s = 0;
    while (!bank.stages[static_cast<std::size_t>(s)] || bank.stages[static_cast<std::size_t>(s)]->lo > c.ring) ++s;
    const auto& st = *bank.stages[static_cast<std::size_t>(s)];
    const double rate = c.sr / std::exp2(s);
    // The resonators' centre: the pole's angle per sample.
    const double w = std::arg(st.p[static_cast<std::size_t>(c.ring - st.lo)]);
    std::vector<double> x(static_cast<std::size_t>(rate * 3.0));
    for (std::size_t t = 0; t < x.size(); ++t) x[t] = amp * std::cos(w * static_cast<double>(t));
    std::vector<double> pw(MAX_BANDS, 0.0);
    bank.run(s, x, pw);
    EXPECT_NEAR(pw[static_cast<std::size_t>(c.ring)] / (amp * amp / 2), 1.0, 0.01)
        << c.nb << " rings, ring " << c.ring << " at " << c.sr;
    // A ring a few bands off hears little of it (unless the filters were
    // widened beyond their bands).
    const int off = c.ring + (c.ring + 6 < st.hi ? 6 : -6);
    if (bank.own[static_cast<std::size_t>(c.ring)] == 1.0) {
      EXPECT_LT(pw[static_cast<std::size_t>(off)], 0.2 * pw[static_cast<std::size_t>(c.ring)]) << c.ring;
    }
  }
}

TEST(ResonatorBank, SilenceDecaysToExactZeros) {
  _ResonatorBank bank(48000, 1024);
  const auto& st = *bank.stages[0];
  std::vector<double> pw(MAX_BANDS, 0.0);
  bank.run(0, noise(4800, 2), pw);
  // Shrinking alone need not reach zero: 0.9 times the smallest denormal rounds back to itself.
  // The states must still end at exact zeros.
  bank.run(0, std::vector<double>(48000, 0.0), pw);  // a second of silence
  for (std::size_t i = 0; i < st.y1.size(); ++i) {
    ASSERT_EQ(st.y1[i], std::complex<double>()) << i;
    ASSERT_EQ(st.y2[i], std::complex<double>()) << i;
  }
  // With the states at rest, the powers fall by exactly keep per block.
  const std::vector<double> before(pw.begin(), pw.end());
  // Three hops of samples complete exactly three blocks whatever the carry already holds.
  bank.run(0, std::vector<double>(static_cast<std::size_t>(st.hop) * 3, 0.0), pw);
  for (int i = 0; i < st.rings(); ++i) {
    const auto k = static_cast<std::size_t>(st.lo + i);
    const double keep = st.keep[static_cast<std::size_t>(i)];
    // With y2 at zero the new part of the update is 0, and the product runs in the same order as
    // three updates, so the results are equal to the bit.
    EXPECT_EQ(pw[k], before[k] * keep * keep * keep) << k;
    EXPECT_GT(before[k], 0.0) << k;
  }
}

}  // namespace
}  // namespace pellium
