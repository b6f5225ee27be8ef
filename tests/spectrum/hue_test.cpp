// Hue models: published anchors, the angle conventions and the model choice.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "pellium/cam16/cam16.h"
#include "pellium/spectrum/gamut.h"
#include "pellium/spectrum/hue.h"

namespace pellium {
namespace {

double degrees(double b, double a) { return std::fmod(std::atan2(b, a) * 180.0 / std::numbers::pi + 360.0, 360.0); }

// Leaves the model in use as the program starts with it.
class HueModelChoice : public ::testing::Test {
 protected:
  void TearDown() override { set_model("ictcp"); }
};

TEST(Hue, OklabMatchesPublishedValues) {
  // Oklab's published XYZ -> Lab table (three decimals), as hues.
  struct Case {
    Vec3 xyz;
    double a, b;
  } cases[] = {
      {{1.0, 0.0, 0.0}, 1.236, -0.019},
      {{0.0, 1.0, 0.0}, -0.671, 0.263},
      {{0.0, 0.0, 1.0}, -1.415, -0.449},
  };
  for (const auto& c : cases) EXPECT_NEAR(hue_oklab(c.xyz), degrees(c.b, c.a), 0.15) << c.xyz[0] << c.xyz[1];
}

TEST(Hue, Cam16AgreesWithTheCam16Mixer) {
  // The light mixer computes the same CAM16 opponent parts under its own
  // viewing conditions; its places for red, green and blue are known to
  // three digits.
  struct Case {
    Vec3 rgb;
    double a, b;
  } cases[] = {{{1, 0, 0}, 40.8, 21.2}, {{0, 1, 0}, -35.5, 27.5}, {{0, 0, 1}, 8.57, -37.9}, {{0.2, 0.5, 0.9}, 0, 0}};
  for (const auto& c : cases) {
    const Vec3 xyz = mul(cam16::RGB_TO_XYZ, c.rgb);  // white at Y = 100
    const double h = hue_cam16(xyz, 100.0, cam16::L_A, 1.0);
    const Vec3 place = cam16::to_ucs(c.rgb);
    EXPECT_NEAR(h, degrees(place[2], place[1]), 1e-6);
    if (c.a != 0) {
      EXPECT_NEAR(h, degrees(c.b, c.a), 0.15);
    }
  }
  // Without an adapting luminance it is a fifth of the white's.
  const Vec3 xyz{30.0, 20.0, 10.0};
  EXPECT_EQ(hue_cam16(xyz, 250.0), hue_cam16(xyz, 250.0, 50.0, 1.0));
  EXPECT_NE(hue_cam16(xyz, 250.0), hue_cam16(xyz, 250.0, 50.0, 0.8));
}

// Inverse of the PQ curve, for building colours of a chosen ICtCp.
double pq_inverse(double e, double n, double p) {
  const double r = std::pow(e, 1.0 / p);
  return std::pow(std::max(r - 0.8359375, 0.0) / (18.8515625 - 18.6875 * r), 1.0 / n);
}

// The absolute XYZ of an ICtCp colour, from BT.2100's published matrices.
Vec3 xyz_of_ictcp(double i, double ct, double cp) {
  const Mat3 to_ictcp = {{{0.5, 0.5, 0.0},
                          {6610.0 / 4096, -13613.0 / 4096, 7003.0 / 4096},
                          {17933.0 / 4096, -17390.0 / 4096, -543.0 / 4096}}};
  const Vec3 lmsp = solve(to_ictcp, Vec3{i, ct, cp});
  Vec3 lms{};
  for (int c = 0; c < 3; ++c) lms[c] = 10000.0 * pq_inverse(lmsp[c], 0.1593017578125, 78.84375);
  const Mat3 rgb_to_lms = scale(Mat3{{{1688, 2146, 262}, {683, 2951, 462}, {99, 309, 3688}}}, 1.0 / 4096);
  return mul(rgb_to_xyz_matrix(BT2020), solve(rgb_to_lms, lms));
}

TEST(Hue, IctcpAngleRunsFromCpTowardsCt) {
  struct Case {
    double ct, cp, hue;
  } cases[] = {{0.001, 0.1, degrees(0.001, 0.1)}, {0.1, 0.0, 90.0}, {-0.05, -0.05, 225.0}, {-0.02, 0.04, degrees(-0.02, 0.04)}};
  for (const auto& c : cases) EXPECT_NEAR(hue_ictcp(xyz_of_ictcp(0.4, c.ct, c.cp)), c.hue, 1e-6) << c.ct << " " << c.cp;
}

TEST(Hue, BlackAndScale) {
  const Vec3 black{0.0, 0.0, 0.0};
  EXPECT_EQ(hue_cam16(black, 100.0), 0.0);
  EXPECT_EQ(hue_jzazbz(black), 0.0);
  EXPECT_EQ(hue_ictcp(black), 0.0);
  EXPECT_EQ(hue_oklab(black), 0.0);
  // The direction from the white point towards x = y = 0.
  EXPECT_NEAR(hue_dominant(black), degrees(-0.329, -0.3127), 1e-9);

  const Vec3 c{20.0, 30.0, 12.0};
  for (double k : {0.01, 3.0, 1000.0}) {
    const Vec3 s{c[0] * k, c[1] * k, c[2] * k};
    EXPECT_NEAR(hue_oklab(s), hue_oklab(c), 1e-9) << k;
    EXPECT_NEAR(hue_dominant(s), hue_dominant(c), 1e-9) << k;
    // These depend on absolute luminance.
    EXPECT_GT(std::fabs(hue_cam16(s, 100.0) - hue_cam16(c, 100.0)), 1e-3) << k;
    EXPECT_GT(std::fabs(hue_jzazbz(s) - hue_jzazbz(c)), 1e-3) << k;
    EXPECT_GT(std::fabs(hue_ictcp(s) - hue_ictcp(c)), 1e-3) << k;
  }
}

TEST(Hue, AngleReduction) {
  EXPECT_NEAR(_power(-8.0, 1.0 / 3.0), -2.0, 1e-15);
  EXPECT_EQ(_power(0.0, 0.5), 0.0);
  EXPECT_NEAR(_power(8.0, 1.0 / 3.0), 2.0, 1e-15);

  const double per_degree = std::numbers::pi / 180.0;
  EXPECT_EQ(_hue_angle(-1.0, -0.0), 180.0);
  EXPECT_EQ(_hue_angle(1.0, -1e-14 * per_degree), 360.0);
  const double h = _hue_angle(1.0, -1e-10 * per_degree);
  EXPECT_LT(h, 360.0);
  EXPECT_GT(h, 359.999);
  EXPECT_NEAR(_hue_angle(0.0, 1.0), 90.0, 1e-12);
  EXPECT_NEAR(_hue_angle(0.0, -1.0), 270.0, 1e-12);
}

TEST(Hue, ShapesOfArrays) {
  for (const auto& m : HUE_MODELS) {
    EXPECT_EQ(m.fn(Array{10.0, 20.0, 30.0}, 100.0).shape(), Shape{}) << m.key;
    Array two({2, 3}, {10, 20, 30, 40, 30, 5});
    Array h = m.fn(two, 100.0);
    EXPECT_EQ(h.shape(), Shape{2}) << m.key;
    Array grid({2, 2, 3}, {10, 20, 30, 40, 30, 5, 1, 1, 1, 5, 2, 1});
    EXPECT_EQ(m.fn(grid, 100.0).shape(), (Shape{2, 2})) << m.key;
    EXPECT_EQ(m.fn(grid, 100.0)[1], h[1]) << m.key;
    EXPECT_THROW(m.fn(Array{1.0, 2.0}, 100.0), std::invalid_argument) << m.key;
    const Array angles = m.fn(grid, 100.0);
    for (double a : angles.values()) {
      EXPECT_GE(a, 0.0) << m.key;
      EXPECT_LT(a, 360.0) << m.key;
    }
  }
}

TEST(Hue, ModelTables) {
  const char* keys[] = {"cam16", "jzazbz", "ictcp", "oklab", "dominant"};
  for (std::size_t i = 0; i < HUE_MODELS.size(); ++i) EXPECT_EQ(HUE_MODELS[i].key, keys[i]);
  ASSERT_EQ(MODELS.size(), 2u);
  EXPECT_EQ(MODELS[0].key, "ictcp");
  EXPECT_EQ(MODELS[0].label, "ICtCp");
  EXPECT_EQ(MODELS[1].key, "jzazbz");
  EXPECT_EQ(MODELS[1].label, "Jzazbz");
  for (const auto& m : MODELS) EXPECT_NO_THROW(hue_function(m.key));
  EXPECT_THROW(hue_function("lab"), std::out_of_range);
  EXPECT_THROW(hue_function(""), std::out_of_range);
  EXPECT_EQ(hue_function("oklab")(Array{1.0, 2.0, 3.0}, 100.0)[0], hue_oklab(Vec3{1.0, 2.0, 3.0}));
}

TEST_F(HueModelChoice, SetModel) {
  EXPECT_EQ(MODEL(), "ictcp");
  EXPECT_EQ(set_model("jzazbz"), "jzazbz");
  EXPECT_EQ(MODEL(), "jzazbz");
  // A model the user may not choose changes nothing.
  EXPECT_EQ(set_model("oklab"), "jzazbz");
  EXPECT_EQ(set_model("nonsense"), "jzazbz");
  EXPECT_EQ(resolve_model(""), "jzazbz");
  EXPECT_EQ(resolve_model("cam16"), "cam16");
  EXPECT_EQ(set_model("ictcp"), "ictcp");
}

}  // namespace
}  // namespace pellium
