// Gamut matrices against the published ones, the display test of a gamut,
// the PQ signal and the 3 x 3 routines under them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pellium/spectrum/gamut.h"
#include "pellium/spectrum/mat3.h"

namespace pellium {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Gamut P3{{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}, {0.3127, 0.329}};

// The tolerance is absolute and applies to each entry. EXPECT rather than ASSERT lets the loop
// finish, so one failing matrix reports each wrong entry with its row and column.
void expect_matrix_near(const Mat3& got, const Mat3& want, double tol) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[i][j], want[i][j], tol) << "[" << i << "][" << j << "]";
}

TEST(Mat3, SolveInverseDeterminant) {
  // A zero leading entry needs a row exchange.
  const Mat3 a = {{{0.0, 2.0, 1.0}, {1.0, 1.0, 0.0}, {3.0, 0.0, 1.0}}};
  // Checked by hand with x = (1, 2, 2): 2*2 + 2 = 6, 1 + 2 = 3 and 3*1 + 2 = 5. The determinant
  // below is -2*(1*1) + 1*(0 - 3) = -5.
  const Vec3 x = solve(a, Vec3{6.0, 3.0, 5.0});
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], (Vec3{1.0, 2.0, 2.0})[i], 1e-15);
  EXPECT_NEAR(det(a), -5.0, 1e-15);
  expect_matrix_near(mul(a, inverse(a)), IDENTITY3, 1e-15);
  EXPECT_EQ(det(IDENTITY3), 1.0);
  const Mat3 swapped = {{{0.0, 1.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}}};
  // Exchanging two rows flips the sign, so a determinant found with row exchanges has to count
  // them.
  EXPECT_EQ(det(swapped), -1.0);

  // The second row is twice the first. The entries are small integers, so the determinant can be
  // compared with 0.0 exactly.
  const Mat3 singular = {{{1.0, 2.0, 3.0}, {2.0, 4.0, 6.0}, {1.0, 0.0, 1.0}}};
  EXPECT_EQ(det(singular), 0.0);
  EXPECT_THROW(solve(singular, Vec3{1.0, 1.0, 1.0}), std::invalid_argument);
  EXPECT_THROW(inverse(singular), std::invalid_argument);
}

TEST(GamutMatrices, SrgbMatchesIec61966) {
  const Mat3 m = rgb_to_xyz_matrix(SRGB);
  expect_matrix_near(m, {{{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}}}, 5e-5);
  // The middle row is luminance: full red, green and blue together must give the white, whose Y is
  // 1.
  EXPECT_NEAR(m[1][0] + m[1][1] + m[1][2], 1.0, 1e-15);
  const Vec3 white{0.3127 / 0.329, 1.0, (1 - 0.3127 - 0.329) / 0.329};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(_D65_XYZ[i], white[i], 1e-15) << i;
}

TEST(GamutMatrices, Bt709ToBt2020MatchesBt2087) {
  const Mat3 c = convert_matrix(SRGB, BT2020);
  expect_matrix_near(c, {{{0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}}}, 5e-5);
  // Both gamuts have the same white, so RGB (1, 1, 1) must stay (1, 1, 1), which makes each row
  // sum to 1.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i][0] + c[i][1] + c[i][2], 1.0, 1e-14) << i;
  // Back again is the inverse.
  expect_matrix_near(mul(convert_matrix(BT2020, SRGB), c), IDENTITY3, 1e-14);
  for (const Gamut& g : {SRGB, BT2020, P3}) expect_matrix_near(convert_matrix(g, g), IDENTITY3, 1e-14);
}

TEST(GamutMatrices, ImpossibleGamutsRaise) {
  Gamut flat = SRGB;
  // A chromaticity is scaled to XYZ by dividing by its y, which is impossible at y = 0.
  flat.green = {0.3, 0.0};
  EXPECT_THROW(rgb_to_xyz_matrix(flat), std::invalid_argument);
  // All three primaries lie on x = y, so their matrix is singular and no mix of them can be solved
  // for the white.
  const Gamut line{{0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}, {0.3127, 0.329}};
  EXPECT_THROW(rgb_to_xyz_matrix(line), std::invalid_argument);
  EXPECT_THROW(convert_matrix(SRGB, line), std::invalid_argument);
}

// Gives the message of check_gamut, or an empty string when the gamut passes. An exception of
// another type is not caught and fails the test.
std::string refusal(const Gamut& g) {
  try {
    check_gamut(g);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(CheckGamut, DisplaysPass) {
  for (const Gamut& g : {SRGB, BT2020, P3}) EXPECT_EQ(refusal(g), "");
  // |det| of exactly 0.01 is enough (the centroid as white).
  const Gamut small{{0.05, 0.1}, {0.1, 0.3}, {0.1, 0.1}, {0.25 / 3, 0.5 / 3}};
  // Compared exactly, to prove that this gamut sits on the limit itself: 0.05*0.2 - 0.1*0 + (0.01
  // - 0.03) = -0.01.
  EXPECT_EQ(std::fabs(det({{{0.05, 0.1, 1.0}, {0.1, 0.3, 1.0}, {0.1, 0.1, 1.0}}})), 0.01);
  EXPECT_EQ(refusal(small), "");
}

TEST(CheckGamut, Refusals) {
  const std::string outside = "chromaticities outside 0 .. 1: ";
  const std::string span = "the three primaries do not span a gamut";
  const std::string white = "the white point is not inside the primaries' triangle";
  // Changes a copy of SRGB, so each case built with it differs from a passing gamut in one
  // chromaticity pair.
  auto with = [](auto change) {
    Gamut g = SRGB;
    change(g);
    return g;
  };
  // The limits 0 and 1 are themselves refused, and the message lists red, green, blue and white in
  // that order. Lowering green's y from 0.3 to 0.299 brings |det| down to 0.00995. The white
  // (0.5695, 0.3003) is 0.85 red, 0.02 green and 0.13 blue; moving its x to 0.5595 raises green's
  // share to about 0.032, which passes.
  struct Case {
    const char* what;
    Gamut gamut;
    std::string message;
  } cases[] = {
      {"red x 1.0", with([](Gamut& g) { g.red = {1.0, 0.33}; }),
       outside + "[[1.0, 0.33], [0.3, 0.6], [0.15, 0.06], [0.3127, 0.329]]"},
      {"blue y 0.0", with([](Gamut& g) { g.blue = {0.15, 0.0}; }),
       outside + "[[0.64, 0.33], [0.3, 0.6], [0.15, 0.0], [0.3127, 0.329]]"},
      {"tiny and NaN", with([](Gamut& g) { g.white = {5e-05, kNaN}; }),
       outside + "[[0.64, 0.33], [0.3, 0.6], [0.15, 0.06], [5e-05, nan]]"},
      {"negative and inf", with([](Gamut& g) { g.green = {-0.3, kInf}; }),
       outside + "[[0.64, 0.33], [-0.3, inf], [0.15, 0.06], [0.3127, 0.329]]"},
      {"collinear", Gamut{{0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}, {0.3127, 0.329}}, span},
      {"|det| just under 0.01", Gamut{{0.05, 0.1}, {0.1, 0.299}, {0.1, 0.1}, {0.25 / 3, 0.5 / 3}}, span},
      {"white on a primary", with([](Gamut& g) { g.white = g.red; }), white},
      {"white outside", with([](Gamut& g) { g.white = {0.2, 0.7}; }), white},
      // Green's share of this white is exactly 0.02: not enough.
      {"share of exactly 0.02", with([](Gamut& g) { g.white = {0.5695, 0.3003}; }), white},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.gamut), c.message) << c.what;
  // The same white a little further in passes.
  EXPECT_EQ(refusal(with([](Gamut& g) { g.white = {0.5595, 0.3003}; })), "");
}

TEST(Pq, SignalOfLuminance) {
  // The plain formula would leave about 7e-7 here, since 0.8359375 to the power 78.84375 is not
  // zero; black must be exactly 0.
  EXPECT_EQ(pq_encode(0.0), 0.0);
  // At the peak the fraction is 19.6875 / 19.6875, so exactly 1 is expected.
  EXPECT_EQ(pq_encode(10000.0), 1.0);
  EXPECT_NEAR(pq_encode(100.0), 0.508078, 1e-6);
  EXPECT_NEAR(pq_encode(1000.0), 0.751827, 1e-6);
  // Negative light keeps its sign instead of becoming NaN in a fractional power.
  EXPECT_EQ(pq_encode(-100.0), -pq_encode(100.0));
  // Light above 10000 cd/m2 is not clipped to 1.
  EXPECT_GT(pq_encode(20000.0), 1.0);
  EXPECT_LT(pq_encode(20000.0), 1.1);
  EXPECT_TRUE(std::isnan(pq_encode(kNaN)));
  // A 10-bit link carries 520 for 100 cd/m2.
  EXPECT_EQ(std::lround(pq_encode(100.0) * 1023), 520);
  Array a({2, 2}, {0.0, 100.0, 1000.0, 10000.0});
  Array s = pq_encode(a);
  EXPECT_EQ(s.shape(), (Shape{2, 2}));
  EXPECT_EQ(s[3], 1.0);
  // The curve's powers stay within rounding of the plain formula, for the
  // signal's exponents and Jzazbz's steeper one.
  for (double p : {78.84375, 1.7 * 2523 / 32}) {
    // Steps by a constant factor to cover nine decades evenly, going past 1 to include light above
    // the peak. The tolerance is relative because the results become tiny at the dark end, and a
    // power of about 134 magnifies the relative rounding error of its base about as many times.
    for (double x = 1e-9; x < 3.0; x *= 1.37) {
      const double t = std::pow(x, 0.1593017578125);
      const double plain = std::pow((0.8359375 + 18.8515625 * t) / (1 + 18.6875 * t), p);
      EXPECT_NEAR(_pq(x, 0.1593017578125, p), plain, 1e-13 * plain) << x;
    }
  }
  // The curve itself is odd and exactly 0 at 0 for any exponents.
  EXPECT_EQ(_pq(0.0, 0.5, 2.0), 0.0);
  EXPECT_EQ(_pq(-0.25, 0.5, 2.0), -_pq(0.25, 0.5, 2.0));
}

}  // namespace
}  // namespace pellium
