/*
 * Checks a real-input Fourier transform and a cache of such transforms. Seeded noise goes through
 * forward and is compared bin by bin with a direct sum, then back through inverse to the samples
 * it came from. The other tests pin down how impossible spectra, short input and wrong lengths are
 * treated, and that many threads can make and drop transforms at once.
 */
#include "pellium/dsp/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <thread>

namespace pellium {
namespace {

std::vector<double> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<double> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

std::vector<std::complex<double>> direct_dft(const std::vector<double>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  // Taking k * t modulo n leaves the root of unity as it was and keeps the angle under one turn:
  // with n = 12, k = 5 and t = 7 the index 35 becomes 11.
  for (std::size_t k = 0; k < out.size(); ++k)
    for (std::size_t t = 0; t < n; ++t)
      out[k] += x[t] * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * t % n) / static_cast<double>(n));
  return out;
}

TEST(RealFft, MatchesDirectDftAndInvertsWithOneOverN) {
  for (int n : {1, 2, 12, 15, 64}) {
    RealFft f(n);
    ASSERT_EQ(f.bins(), n / 2 + 1);
    const auto x = noise(static_cast<std::size_t>(n), static_cast<unsigned>(n));
    const auto want = direct_dft(x);
    const auto got = f.forward(x);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      EXPECT_NEAR(got[k].real(), want[k].real(), 1e-12 * n) << n << " bin " << k;
      EXPECT_NEAR(got[k].imag(), want[k].imag(), 1e-12 * n) << n << " bin " << k;
    }
    const auto back = f.inverse(got);
    for (std::size_t t = 0; t < x.size(); ++t) EXPECT_NEAR(back[t], x[t], 1e-14 * n) << n;
  }
}

TEST(RealFft, InverseIgnoresWhatARealSignalCannotHave) {
  RealFft f(8);
  auto freq = f.forward(noise(8, 3));
  const auto plain = f.inverse(freq);
  // The first bin of a real signal is a plain sum of its samples, so it has no imaginary part.
  freq.front().imag(5.0);
  freq.back().imag(-7.0);  // the Nyquist bin of an even size
  EXPECT_EQ(f.inverse(freq), plain);
}

TEST(RealFft, ShortInputIsZeroExtendedAndWrongLengthsRaise) {
  RealFft f(16);
  std::vector<double> x = {1.0, 2.0, 3.0};
  std::vector<double> padded(16, 0.0);
  std::copy(x.begin(), x.end(), padded.begin());
  EXPECT_EQ(f.forward(x), f.forward(padded));

  std::vector<double> too_long(17, 0.0);
  EXPECT_THROW(f.forward(too_long), std::invalid_argument);
  // A size of 16 needs 16 / 2 + 1 = 9 bins, so 8 is one too few.
  std::vector<std::complex<double>> out(8);
  EXPECT_THROW(f.forward(padded, out), std::invalid_argument);
  EXPECT_THROW(f.inverse(std::vector<std::complex<double>>(8)), std::invalid_argument);
  EXPECT_THROW(RealFft(0), std::invalid_argument);
}

TEST(RealFft, PlansCanBeMadeOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Plain ints, as vector<bool> packs its elements into shared words and threads writing
  // neighbouring ones would race.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &ok] {
      RealFfts cache;
      bool good = true;
      for (int round = 0; round < 20; ++round) {
        // Sizes run from 32 to 72 and come round again after six rounds, so later rounds find them
        // in the cache.
        const int n = 32 + 8 * ((i + round) % 6);
        RealFft& f = cache.of(n);
        good = good && &f == &cache.of(n);
        std::vector<double> x(static_cast<std::size_t>(n), 0.0);
        x[1] = 1.0;  // a unit impulse at 1: every bin has magnitude 1
        for (const auto& c : f.forward(x)) good = good && std::abs(std::abs(c) - 1.0) < 1e-12;
        RealFft own(n + 1);  // made and dropped while others plan
        good = good && own.size() == n + 1;
      }
      ok[static_cast<std::size_t>(i)] = good;
    });
  }
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_TRUE(v);
}

}  // namespace
}  // namespace pellium
