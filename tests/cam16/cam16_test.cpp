// CAM16-UCS places of colours and the mixing of lights on arrays.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <regex>
#include <string>

#include "pellium/base/numbers.h"
#include "pellium/cam16/cam16.h"
#include "pellium/spectrum/gamut.h"

namespace pellium::cam16 {
namespace {

// Compares component by component, so that a miss names the case and the index. A tolerance of 0
// demands equality, which the cases of the Mix table that end in black rely on.
void expect_near3(const Vec3& got, const Vec3& want, double tol, const std::string& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " [" << i << "]";
}

// One flat row of weights gives a flat result of three, which is checked here and unpacked.
// Without to_display the mix is held to BT.709, as the last check of the Mix test shows.
Vec3 mix_of(const Array& lights, const Array& weights, std::optional<Mat3> to_display = std::nullopt) {
  const Array m = mix(lights, weights, to_display);
  EXPECT_EQ(m.shape(), Shape{3});
  return {m[0], m[1], m[2]};
}

TEST(Cam16, ViewingConditions) {
  EXPECT_NEAR(L_A, 4.07, 0.005);
  EXPECT_NEAR(F_L, 0.27, 0.005);
  EXPECT_NEAR(_d, 0.83, 0.005);
  EXPECT_NEAR(A_W, 25.5, 0.05);
  EXPECT_GT(N_BB, 1.0);
  EXPECT_LT(N_BB, 1.001);
  // The BT.709 matrix is the derived one rounded to 10 decimals, x 100.
  const Mat3 derived = rgb_to_xyz_matrix(SRGB);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(RGB_TO_XYZ[i][j], round_to(derived[i][j], 10) * 100.0) << i << j;
  // Rounding the matrix to 10 decimals leaves the white's luminance 1e-8 above 100; the tight
  // tolerance holds the constant to that rounded value rather than to 100.
  EXPECT_NEAR(_white[1], 100.00000001, 1e-12);
  // The luminance weights are the middle row brought back to unit scale. They must match exactly,
  // since the Mix test measures luminance with them.
  for (int j = 0; j < 3; ++j) EXPECT_EQ(LUMA[j], RGB_TO_XYZ[1][j] / 100.0);
  const Mat3 id = mul(CONES, CONES_INV), id2 = mul(RGB_TO_XYZ, XYZ_TO_RGB);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(id[i][j], i == j, 1e-15);
      EXPECT_NEAR(id2[i][j], i == j, 1e-15);
    }
}

TEST(Cam16, Places) {
  const Vec3 white = to_ucs(Vec3{1, 1, 1});
  EXPECT_NEAR(white[0], 100.0, 1e-12);  // A is exactly A_W
  EXPECT_NEAR(white[1], -1.9, 0.05);     // D below 1 leaves the white a little coloured
  EXPECT_NEAR(white[2], -1.1, 0.05);
  expect_near3(to_ucs(Vec3{0, 0, 0}), {0, 0, 0}, 1e-9, "black");
  // Each tolerance is half a unit of the last digit given: 59.2 is held to 0.05, and 8.57 to
  // 0.005.
  struct Case {
    Vec3 rgb, place, tol;
  } cases[] = {
      {{1, 0, 0}, {59.2, 40.8, 21.2}, {0.05, 0.05, 0.05}},
      {{0, 1, 0}, {86.5, -35.5, 27.5}, {0.05, 0.05, 0.05}},
      {{0, 0, 1}, {36.3, 8.57, -37.9}, {0.05, 0.005, 0.05}},
      {{-0.1, 0.5, 0.2}, {66.1, -32.6, 7.36}, {0.05, 0.05, 0.005}},
  };
  for (const auto& c : cases) {
    const Vec3 p = to_ucs(c.rgb);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], c.place[i], c.tol[i]) << c.rgb[0] << c.rgb[1] << c.rgb[2];
  }
}

TEST(Cam16, RoundTrip) {
  // The set has negative parts, parts above 1 and a colour close to black, so clamping in either
  // direction would break the round trip.
  const Vec3 colours[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {-0.1, 0.5, 0.2}, {0.02, 0.3, 0.9},
                          {2.5, 1.2, 0.1}, {0.001, 0.002, 0.0015}, {0.5, -0.05, 0.8}};
  // The tolerance grows with the first component once that exceeds 1: 2.5e-9 for the colour that
  // starts with 2.5, and 1e-9 for the others.
  for (const auto& c : colours) expect_near3(from_ucs(to_ucs(c)), c, 1e-9 * std::max(1.0, c[0]), "round trip");
  expect_near3(from_ucs(Vec3{0, 0, 0}), {0, 0, 0}, 1e-12, "black");
  // A place of negative lightness comes back as exactly the colour of lightness 0.
  EXPECT_EQ(from_ucs(Vec3{-5.0, 0, 0}), from_ucs(Vec3{0, 0, 0}));
  // Arrays of any leading shape.
  const Array grid({2, 2, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1});
  const Array places = to_ucs(grid);
  EXPECT_EQ(places.shape(), (Shape{2, 2, 3}));
  // The last axis runs fastest, so element 9 is the first component of the fourth colour, the
  // white. Array and single-colour forms must agree to the last bit.
  EXPECT_EQ(places[9], to_ucs(Vec3{1, 1, 1})[0]);
  const Array back = from_ucs(places);
  for (std::size_t i = 0; i < grid.size(); ++i) EXPECT_NEAR(back[i], grid[i], 1e-9);
  // The last axis has to hold three components; an array of two is refused.
  EXPECT_THROW(to_ucs(Array{1.0, 2.0}), std::invalid_argument);
}

TEST(Cam16, Mix) {
  const Array rgb({3, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  // Tolerance 0 marks the cases without usable light: they must give exactly 0, and a NaN would
  // fail too.
  struct Case {
    const char* what;
    Array lights, weights;
    Vec3 want;
    double tol;
  } cases[] = {
      {"one red light twice", Array({1, 3}, {1, 0, 0}), Array{2.0}, {2, 0, 0}, 1e-9},
      {"white three times stays brighter than white", Array({1, 3}, {1, 1, 1}), Array{3.0}, {3, 3, 3}, 1e-9},
      {"red and green", Array({2, 3}, {1, 0, 0, 0, 1, 0}), Array{1.0, 1.0}, {1.52, 0.84, 0.09}, 0.005},
      {"red, green and blue", rgb, Array{1.0, 1.0, 1.0}, {1.28, 0.93, 0.84}, 0.005},
      {"all weights 0", rgb, Array{0.0, 0.0, 0.0}, {0, 0, 0}, 0},
      {"no lights", Array({0, 3}, std::vector<double>{}), Array(Shape{0}, std::vector<double>{}), {0, 0, 0}, 0},
      {"only dark lights", Array({2, 3}, {0, 0, 0, 1e-7, 0, 1e-7}), Array{5.0, 5.0}, {0, 0, 0}, 0},
      {"a negative light adds only luminance", Array({2, 3}, {-0.2, -0.1, -0.3, 1, 0, 0}), Array{1.0, 1.0},
       {0.36, 0, 0}, 0.005},
      {"outside the display, towards grey", Array({1, 3}, {-0.3, 1, -0.1}), Array{1.0}, {0, 0.89, 0.14}, 0.005},
  };
  for (const auto& c : cases) expect_near3(mix_of(c.lights, c.weights), c.want, c.tol, c.what);

  // The mix keeps the lights' summed luminance (the grey it moves towards
  // has it to within the rounding of the luminance weights, 1e-10).
  const Vec3 three = mix_of(rgb, Array{1.0, 1.0, 1.0});
  EXPECT_NEAR(LUMA[0] * three[0] + LUMA[1] * three[1] + LUMA[2] * three[2], 1.0, 1e-9);
  const Vec3 out = mix_of(Array({1, 3}, {-0.3, 1, -0.1}), Array{1.0});
  // With BT.709 weights of about 0.2126, 0.7152 and 0.0722 this light has a luminance of about
  // 0.644. Moving it towards grey has to keep that, although red rises from -0.3 to 0.
  EXPECT_NEAR(LUMA[0] * out[0] + LUMA[1] * out[1] + LUMA[2] * out[2],
              LUMA[0] * -0.3 + LUMA[1] * 1 + LUMA[2] * -0.1, 1e-9);
  // The move stops where the lowest component reaches 0, at the edge of what the display can show.
  EXPECT_NEAR(out[0], 0.0, 1e-12);

  // On a BT.2020 display a light outside BT.709 but inside BT.2020 stays.
  const Mat3 to_2020 = convert_matrix(SRGB, BT2020);
  // The matrix only decides where the display's limit lies; the result is still given in BT.709
  // components, hence the same negative red.
  expect_near3(mix_of(Array({1, 3}, {-0.2, 1, 0}), Array{1.0}, to_2020), {-0.2, 1, 0}, 1e-9, "wide display");
  EXPECT_NEAR(mix_of(Array({1, 3}, {-0.2, 1, 0}), Array{1.0})[0], 0.0, 1e-12);
}

TEST(Cam16, MixShapes) {
  const Array lights({2, 3}, {1, 0, 0, 0, 0.5, 1});
  // Each row holds the weights of one mix and each column belongs to one light, so three rows over
  // two lights give three colours.
  const Array rows({3, 2}, {1, 0, 0.5, 0.5, 0, 2});
  const Array m = mix(lights, rows);
  EXPECT_EQ(m.shape(), (Shape{3, 3}));
  for (int r = 0; r < 3; ++r) {
    // Row 2, for example, takes weights 4 and 5, which are 0 and 2, and its colour is at 6 to 8. A
    // row must equal the same mix made alone, to the last bit.
    const Array one = mix(lights, Array{rows[2 * r], rows[2 * r + 1]});
    for (int c = 0; c < 3; ++c) EXPECT_EQ(m[3 * r + c], one[c]) << r;
  }
  // Three weights do not fit two lights.
  EXPECT_THROW(mix(lights, Array{1.0, 1.0, 1.0}), std::invalid_argument);
  // A single light still needs the shape {1, 3}; a flat triple is refused.
  EXPECT_THROW(mix(Array{1.0, 0.0, 0.0}, Array{1.0}), std::invalid_argument);
}

TEST(Cam16, GlslText) {
  // Numbers carry up to nine significant digits, enough to restore a float. 123456789 therefore
  // stays plain, while the ten digits of 1234567890 switch to an exponent.
  EXPECT_EQ(_vec3({0.1, 1e-7, 123456789.0}), "vec3(0.1, 1e-07, 123456789)");
  EXPECT_EQ(_vec3({1234567890.0, 0.0001, -0.5}), "vec3(1.23456789e+09, 0.0001, -0.5)");
  EXPECT_EQ(_vec3({1.0, 2.0 / 3.0, 1e-5}), "vec3(1, 0.666666667, 1e-05)");
  // Mat3 is indexed by row but GLSL's mat3 takes columns, so the first three numbers are the first
  // column: 1, 4, 7.
  EXPECT_EQ(_mat3({{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}}), "mat3(1, 4, 7, 2, 5, 8, 3, 6, 9)");

  ASSERT_EQ(GLSL.substr(0, 4), "\n// ");
  EXPECT_EQ(GLSL.back(), '\n');
  EXPECT_EQ(GLSL.substr(GLSL.size() - 2), "}\n");
  // A shader may have one version line, ahead of everything else, and one main, so the shader that
  // takes in this text brings both.
  EXPECT_EQ(GLSL.find("#version"), std::string::npos);
  EXPECT_EQ(GLSL.find("main("), std::string::npos);
  const std::string lines[] = {
      "const mat3 CAM_TO_CONE = " + _mat3(mul(CONES, RGB_TO_XYZ)) + ";",
      "const mat3 CAM_FROM_CONE = " + _mat3(mul(XYZ_TO_RGB, CONES_INV)) + ";",
      "const vec3 CAM_DC = " + _vec3(D_C) + ";",
      "const vec3 CAM_LUMA = " + _vec3(LUMA) + ";",
      "const float CAM_FL = 0.273130537, CAM_NBB = 1.000304, CAM_AW = 25.5184962;",
      "const float CAM_CZ = 1.32977738, CAM_K = 0.895217885, CAM_NC = 1;",
      "// One light more for a mix: `c` in the amount `k`. acc: xyz the place sum, w the light sum.",
      "// The mix of the lights added (cam16.mix). toDisplay: from BT.709 to the display's primaries.",
  };
  // The newlines on both sides make the whole line match, not a piece of a longer one.
  for (const auto& l : lines) EXPECT_NE(GLSL.find("\n" + l + "\n"), std::string::npos) << l;
  EXPECT_EQ(GLSL.find("\n" + lines[0] + "\n"), GLSL.find('\n', 1));  // the constants follow the comment

  // Exactly ten constants and five functions.
  const std::regex constant(R"((?:^|[ ,])(CAM_[A-Z_]+) = )");
  std::size_t constants = 0;
  // A name counts only when " = " follows it, so uses inside expressions are left out. The float
  // lines declare several names each, separated by commas.
  for (auto it = std::sregex_iterator(GLSL.begin(), GLSL.end(), constant); it != std::sregex_iterator(); ++it) ++constants;
  EXPECT_EQ(constants, 10u);
  const std::regex function(R"(\n(vec3|void) (cam[A-Za-z]+)\()");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(GLSL.begin(), GLSL.end(), function); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[2]);
  // The order is compared too, not just the set of names.
  EXPECT_EQ(names, (std::vector<std::string>{"camSquash", "camToUcs", "camFromUcs", "camAdd", "camMix"}));
}

TEST(Cam16, GlslTextIgnoresTheLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string behind the returned pointer.
  const std::string saved = old ? old : "C";
  // This locale writes a decimal comma. A number printed as "0,5" would turn into two arguments
  // inside vec3().
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "this test needs the locale de_DE.UTF-8";
  const std::string text = _vec3({0.5, 1.25, 3e-7});
  // Restored before the check, so that the tests that follow run under the locale found here
  // whether or not the check holds.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(text, "vec3(0.5, 1.25, 3e-07)");
}

}  // namespace
}  // namespace pellium::cam16
