/*
 * Checks rounding, conversion to integers, flooring modulo and number-to-text functions against
 * tables of exact results. The inputs sit where simpler arithmetic goes wrong: ties, neighbours of
 * ties, signed zeros, range limits and values that binary cannot hold exactly. Comparisons are
 * exact, without a tolerance, because a result one step away is already wrong.
 */
#include "pellium/base/numbers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace pellium {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Numbers, RoundHalfEven) {
  struct Case {
    double in, out;
  } cases[] = {
      {77.5, 78.0}, {232.5, 232.0}, {0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {-0.5, -0.0},
      {-1.5, -2.0}, {-2.5, -2.0}, {2.4999999999999996, 2.0}, {0.49999999999999994, 0.0},
      {4503599627370495.5, 4503599627370496.0}, {-7.6, -8.0}, {1e300, 1e300},
  };
  // Adding 0.5 and flooring would fail here: 0.49999999999999994 + 0.5 rounds to 1.0 in a double,
  // yet the answer must be 0.
  for (const auto& c : cases) {
    EXPECT_EQ(round_half_even(c.in), c.out) << c.in;
    // -0.0 equals 0.0, so only the sign bit shows that -0.5 rounds to negative zero.
    EXPECT_EQ(std::signbit(round_half_even(c.in)), std::signbit(c.out)) << c.in;
  }
  EXPECT_TRUE(std::isnan(round_half_even(kNaN)));
  EXPECT_EQ(round_half_even(-kInf), -kInf);
}

TEST(Numbers, IntegerConversionsRefuseNonFinite) {
  EXPECT_EQ(round_half_even_int(77.5), 78);
  EXPECT_EQ(trunc_int(-4.5), -4);
  EXPECT_EQ(trunc_int(64.9), 64);
  // 1e19 is finite but above the 64-bit limit of about 9.22e18, so it is refused like the
  // infinities.
  for (double bad : {kNaN, kInf, -kInf, 1e19, -1e19}) {
    EXPECT_THROW(round_half_even_int(bad), std::invalid_argument) << bad;
    EXPECT_THROW(trunc_int(bad), std::invalid_argument) << bad;
  }
}

TEST(Numbers, RoundToDecimalsFromExactBinaryValue) {
  struct Case {
    double in;
    int places;
    double out;
  } cases[] = {
      {2.675, 2, 2.67},   // 2.675 is really 2.67499999...
      {0.125, 2, 0.12},   // an exact tie goes to the even digit
      {0.375, 2, 0.38},
      {1.005, 2, 1.0},    // 1.00499999...
      {2.5, 0, 2.0},
      {-2.675, 2, -2.67},
      {119.99999, 3, 120.0},
      {0.1 + 0.2, 4, 0.3},
      {1234.56789, 3, 1234.568},
  };
  // Scaling first would lose the true value: 2.675 * 100 gives exactly 267.5 in a double, a false
  // tie that would lead to 2.68.
  for (const auto& c : cases) EXPECT_EQ(round_to(c.in, c.places), c.out) << c.in << " to " << c.places;
  EXPECT_TRUE(std::isnan(round_to(kNaN, 2)));
}

TEST(Numbers, FlooredModulo) {
  struct Case {
    double a, b, out;
  } cases[] = {
      {-90.0, 360.0, 270.0}, {720.0, 360.0, 0.0}, {370.0, 360.0, 10.0},
      {-360.0, 360.0, 0.0},  {5.0, -3.0, -1.0},   {-5.0, 3.0, 1.0},
      {-1e-20, 360.0, 360.0},  // the remainder rounds up to the divisor itself
  };
  // A nonzero result takes the divisor's sign: 5 leaves 2 against -3, and 2 + -3 = -1. Callers
  // cannot rely on it staying below the divisor, as the last row shows.
  for (const auto& c : cases) EXPECT_EQ(floor_mod(c.a, c.b), c.out) << c.a << " mod " << c.b;
  // fmod gives -0.0 for these operands; the result here must be positive zero, which the table's
  // comparison cannot tell apart.
  EXPECT_FALSE(std::signbit(floor_mod(-360.0, 360.0)));
  EXPECT_EQ(floor_mod(std::int64_t{-7}, std::int64_t{3}), 2);
  EXPECT_EQ(floor_mod(std::int64_t{7}, std::int64_t{-3}), -2);
  // The one quotient that does not fit in 64 bits: the remainder is still 0.
  constexpr std::int64_t LOWEST = std::numeric_limits<std::int64_t>::min();
  // The built-in % is undefined for this pair because the quotient overflows.
  EXPECT_EQ(floor_mod(LOWEST, std::int64_t{-1}), 0);
  EXPECT_EQ(floor_mod(LOWEST, std::int64_t{1}), 0);
  EXPECT_EQ(floor_mod(LOWEST, std::int64_t{3}), 1);
  EXPECT_EQ(floor_mod(LOWEST, LOWEST), 0);
  EXPECT_THROW(floor_mod(1.0, 0.0), std::invalid_argument);
}

TEST(Numbers, ShortestRoundTripText) {
  struct Case {
    double in;
    const char* text;
  } cases[] = {
      {120.0, "120.0"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {2.5e-07, "2.5e-07"},
      {-6.4114005255436455, "-6.4114005255436455"},
      {2.1261149060233375, "2.1261149060233375"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {kNaN, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  // Plain notation covers 0.0001 and 1e15, while 1e-05 and 1e16 take an exponent. Digits come from
  // the stored double: near 1.2e16 doubles lie 2 apart, so an input ending in 567 prints as 568.
  for (const auto& c : cases) EXPECT_EQ(repr(c.in), c.text);
}

TEST(Numbers, FormattersIgnoreTheLocale) {
  // Under a locale with a decimal comma, printf itself writes "0,5"; the
  // formatters must not.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because later setlocale calls may overwrite the string that the pointer refers to.
  std::string saved = old ? old : "C";
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr)
      << "this test needs the locale de_DE.UTF-8 (scripts/setup makes it)";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  // Proves that the comma is in force; without it the checks below could pass under any locale.
  EXPECT_STREQ(probe, "0,5");
  // The formatters run while this table is being filled, so it has to come after the locale
  // change.
  struct Case {
    std::string got, want;
  } cases[] = {
      {format_fixed(2.675, 2), "2.67"},
      {format_fixed(0.125, 2), "0.12"},
      {format_fixed(1.5, 0), "2"},
      {format_fixed(-0.001, 1), "-0.0"},
      {format_general(0.1, 9), "0.1"},
      {format_general(1e-7, 9), "1e-07"},
      {format_general(123456789012.0, 9), "1.23456789e+11"},
      {format_general(0.3333333333333333, 9), "0.333333333"},
      {format_general(kNaN, 9), "nan"},
      {repr(0.5), "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The locale belongs to the whole process and would carry over into later tests. The checks
  // above are EXPECT, so a mismatch still reaches this line.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace pellium
