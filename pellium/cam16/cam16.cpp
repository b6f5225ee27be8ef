/*
 * Converts linear BT.709 colours to CAM16-UCS and back, and mixes coloured lights there. The
 * viewing constants are computed once at program start, each from those above it, and both
 * directions share them. mix() averages the places of the lights' hue colours, weighted by the
 * light given, returns through from_ucs and restores the summed luminance. GLSL carries the same
 * calculation as shader text with the same constants printed in, so a change to the formulas must
 * be made in both places.
 */
#include "pellium/cam16/cam16.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "pellium/base/numbers.h"

namespace pellium::cam16 {

// Everything below is made in this order when the program starts.
const double L_A = 64.0 / std::numbers::pi / 5.0;
const double Y_B = 20.0;
const double SURROUND_F = 1.0;
const double SURROUND_C = 0.69;
const double SURROUND_NC = 1.0;

// The BT.709 / D65 matrix derived from the primaries and the white
// (x 0.3127, y 0.3290), every entry rounded to 10 decimals.
const Mat3 RGB_TO_XYZ = scale(Mat3{{{0.4123907993, 0.3575843394, 0.1804807884},
                                    {0.2126390059, 0.7151686788, 0.0721923154},
                                    {0.0193308187, 0.1191947798, 0.9505321522}}},
                              100.0);
// Calculated from the rounded entries above, so that the way back undoes precisely this matrix.
const Mat3 XYZ_TO_RGB = inverse(RGB_TO_XYZ);
const Mat3 CONES = {{{0.401288, 0.650173, -0.051461},
                     {-0.250268, 1.204414, 0.045854},
                     {-0.002079, 0.048952, 0.953127}}};
const Mat3 CONES_INV = inverse(CONES);

const double _k = 1.0 / (5.0 * L_A + 1.0);
// With L_A near 4.07, _k is about 0.047 and its fourth power almost vanishes, so the cube-root
// term decides: F_L is about 0.273.
const double F_L = [] {
  const double k4 = _k * _k * _k * _k;
  return 0.2 * k4 * (5.0 * L_A) + 0.1 * (1.0 - k4) * (1.0 - k4) * std::pow(5.0 * L_A, 0.3333333333333333);
}();
const double N = Y_B / 100.0;
const double Z = 1.48 + std::sqrt(N);
const double N_BB = 0.725 * std::pow(N, -0.2);
const double CHROMA_K = std::pow(1.64 - std::pow(0.29, N), 0.73);
// The degree of adaptation to the white, about 0.83 here; the clamp keeps it a fraction.
const double _d = std::clamp(SURROUND_F * (1.0 - 0.2777777777777778 * std::exp((-L_A - 42.0) / 92.0)), 0.0, 1.0);
const Vec3 _white = mul(RGB_TO_XYZ, Vec3{1.0, 1.0, 1.0});
// Gains per cone: a white response cw becomes 100 * _d + (1 - _d) * cw, so full adaptation would
// bring all three to 100.
const Vec3 D_C = [] {
  const Vec3 cw = mul(CONES, _white);
  Vec3 out{};
  for (int i = 0; i < 3; ++i) out[i] = _d * 100.0 / cw[i] + 1.0 - _d;
  return out;
}();
// The white's achromatic response, the divisor that gives RGB (1, 1, 1) a lightness of 100. It
// calls _squash and _achromatic, so F_L, N_BB and D_C must already be set.
const double A_W = [] {
  const Vec3 cw = mul(CONES, _white);
  return _achromatic({_squash(D_C[0] * cw[0]), _squash(D_C[1] * cw[1]), _squash(D_C[2] * cw[2])});
}();
// The Y row without its factor of 100. Its parts add up to 1 apart from rounding, so a grey (v, v,
// v) has luminance v.
const Vec3 LUMA = {RGB_TO_XYZ[1][0] / 100.0, RGB_TO_XYZ[1][1] / 100.0, RGB_TO_XYZ[1][2] / 100.0};

namespace {

constexpr double T_SCALE = 3846.153846153846;     // 50000 / 13
constexpr double T_POWER = 1.1111111111111112;    // 1 / 0.9
constexpr double CONE_POWER = 2.380952380952381;  // 1 / 0.42

// The last branch hands a NaN on instead of turning it into a sign.
double sign_of(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : (x == 0.0 ? 0.0 : x)); }

// Runs `f` on every triple of the last axis.
template <class F>
Array each_triple(const Array& in, F f) {
  // The loop below takes three numbers at a step, so the last axis must hold exactly three.
  colour_lead_shape(in.shape(), "colour array");
  Array out = in;
  double* p = out.data();
  for (std::size_t i = 0; i < out.size(); i += 3) {
    const Vec3 r = f(Vec3{p[i], p[i + 1], p[i + 2]});
    p[i] = r[0];
    p[i + 1] = r[1];
    p[i + 2] = r[2];
  }
  return out;
}

double largest_part(const double* c) { return std::max({c[0], c[1], c[2]}); }

double luma_of(const Vec3& c) { return LUMA[0] * c[0] + LUMA[1] * c[1] + LUMA[2] * c[2]; }

// Nine significant digits are enough to bring back any 32-bit float unchanged.
std::string number(double x) { return format_general(x, 9); }

std::string glsl_text();

}  // namespace

// Compresses the size of a cone response and puts the sign back afterwards, since a fractional
// power of a negative number is NaN. Zero gives 0.1, and large responses level off towards 400.1.
double _squash(double x) {
  const double p = std::pow(F_L * std::fabs(x) / 100.0, 0.42);
  return sign_of(x) * 400.0 * p / (p + 27.13) + 0.1;
}

// The 0.305 takes out the 0.1 that _squash adds to each part: 2 * 0.1 + 0.1 + 0.1 / 20 = 0.305, so
// black comes to 0.
double _achromatic(const Vec3& ra) { return (2.0 * ra[0] + ra[1] + ra[2] / 20.0 - 0.305) * N_BB; }

Vec3 to_ucs(const Vec3& rgb) {
  const Vec3 cone = mul(CONES, mul(RGB_TO_XYZ, rgb));
  const Vec3 ra{_squash(cone[0] * D_C[0]), _squash(cone[1] * D_C[1]), _squash(cone[2] * D_C[2])};
  const double a = ra[0] - 12.0 * ra[1] / 11.0 + ra[2] / 11.0;
  const double b = (ra[0] + ra[1] - 2.0 * ra[2]) / 9.0;
  // Fixes the hue of a pure grey at 0; with signed zeros atan2 could also answer pi.
  const double h = (a == 0.0 && b == 0.0) ? 0.0 : std::atan2(b, a);
  // A slightly negative response would make the fractional power NaN, hence the floor at 0.
  const double j = 100.0 * std::pow(std::max(_achromatic(ra), 0.0) / A_W, SURROUND_C * Z);
  // A hue-dependent factor between 0.7 and 1.2.
  const double et = 0.25 * (std::cos(h + 2.0) + 3.8);
  const double t = T_SCALE * SURROUND_NC * N_BB * et * std::sqrt(a * a + b * b) /
                   std::max(ra[0] + ra[1] + 1.05 * ra[2], 1e-9);
  const double m = std::pow(t, 0.9) * std::sqrt(j / 100.0) * CHROMA_K * std::pow(F_L, 0.25);
  const double mp = std::log(1.0 + 0.0228 * m) / 0.0228;
  // White has j = 100 and keeps it: 170 / 1.7 = 100. The colourfulness is compressed by the
  // logarithm above and then laid out along the hue angle.
  return {1.7 * j / (1.0 + 0.007 * j), mp * std::cos(h), mp * std::sin(h)};
}

// Undoes to_ucs step by step in reverse order. The lightness must stay below 1.7 / 0.007, about
// 242.8, where the next divisor reaches 0; the forward formula approaches that limit without
// reaching it.
Vec3 from_ucs(const Vec3& jab) {
  const double jpp = std::max(jab[0], 0.0);
  const double j = jpp / (1.7 - 0.007 * jpp);
  const double mp = std::sqrt(jab[1] * jab[1] + jab[2] * jab[2]);
  const double h = (jab[1] == 0.0 && jab[2] == 0.0) ? 0.0 : std::atan2(jab[2], jab[1]);
  // expm1 keeps the digits that exp(x) - 1 would lose for nearly grey colours.
  const double c = std::expm1(0.0228 * mp) / 0.0228 / std::pow(F_L, 0.25);
  // Black has j = 0, so the floor makes this 0 / 1e-9 = 0 instead of 0 / 0.
  const double t = std::pow(c / std::max(std::sqrt(j / 100.0) * CHROMA_K, 1e-9), T_POWER);
  const double et = 0.25 * (std::cos(h + 2.0) + 3.8);
  const double p1 = T_SCALE * SURROUND_NC * N_BB * et;
  // Adds back the 0.305 that _achromatic subtracted, leaving the weighted sum of the squashed
  // cones.
  const double p2 = A_W * std::pow(j / 100.0, 1.0 / (SURROUND_C * Z)) / N_BB + 0.305;
  const double ch = std::cos(h), sh = std::sin(h);
  // to_ucs divides by a cone sum that itself depends on a and b. Written with the unknown radius
  // g, that sum is p2 - (11 * ch + 108 * sh) * g / 23, and solving the equation for g gives this
  // line.
  const double g = 23.0 * p2 * t / (23.0 * p1 + 11.0 * t * ch + 108.0 * t * sh);
  const double a = g * ch, b = g * sh;
  // Solves the three sums for the cones and removes the 0.1 of _squash. For a grey each part is p2
  // / 3.05 - 0.1, so black with p2 = 0.305 gives 0.
  const Vec3 ra{(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0 - 0.1,
                (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0 - 0.1,
                (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0 - 0.1};
  Vec3 cone{};
  for (int i = 0; i < 3; ++i) {
    const double r = std::fabs(ra[i]);
    // Inverts p / (p + 27.13) and the power 0.42. The floor keeps the divisor positive when a
    // place outside the reachable colours gives 400 or more.
    cone[i] = sign_of(ra[i]) * 100.0 / F_L * std::pow(27.13 * r / std::max(400.0 - r, 1e-9), CONE_POWER);
    cone[i] /= D_C[i];
  }
  return mul(XYZ_TO_RGB, mul(CONES_INV, cone));
}

Array to_ucs(const Array& rgb) { return each_triple(rgb, [](const Vec3& c) { return to_ucs(c); }); }
Array from_ucs(const Array& jab) { return each_triple(jab, [](const Vec3& p) { return from_ucs(p); }); }

// Takes n lights and weights whose last axis is n, and returns one colour for each row of weights,
// in the leading shape of the weights. A row that gives practically no light stays black.
Array mix(const Array& colours, const Array& weights, std::optional<Mat3> to_display) {
  if (colours.ndim() != 2 || colours.shape()[1] != 3)
    throw std::invalid_argument("lights of shape " + shape_text(colours.shape()) + " are not (n, 3)");
  const std::size_t n = colours.shape()[0];
  if (weights.ndim() == 0 || weights.shape().back() != n)
    throw std::invalid_argument("weights of shape " + shape_text(weights.shape()) + " do not fit " +
                                std::to_string(n) + " lights");
  // Each light's place (of its hue colour) and the light it gives per unit.
  std::vector<Vec3> place(n, Vec3{0.0, 0.0, 0.0});
  std::vector<double> top(n, 0.0), luma(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* c = colours.data() + 3 * i;
    luma[i] = luma_of({c[0], c[1], c[2]});
    const double t = largest_part(c);
    if (t > 1e-6) {
      top[i] = t;
      // Dividing by the largest part takes brightness out of the place; it returns as the factor
      // top. At weight 1, (1, 0, 0) and (0, 0, 2) give 1 and 2, so the blue place counts for two
      // thirds.
      place[i] = to_ucs(Vec3{c[0] / t, c[1] / t, c[2] / t});
    }
  }
  Shape lead(weights.shape().begin(), weights.shape().end() - 1);
  // With no lights there is nothing to divide by, so the row count comes from the leading shape.
  const std::size_t rows = n ? weights.size() / n : shape_size(lead);
  std::vector<double> out(3 * rows, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* w = weights.data() + r * n;
    double total = 0.0, lum = 0.0;
    Vec3 sum{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
      const double given = top[i] > 0.0 ? w[i] * top[i] : 0.0;  // unlit lights give none
      total += given;
      lum += w[i] * luma[i];
      for (int c = 0; c < 3; ++c) sum[c] += given * place[i][c];
    }
    // Written as a negation so that a NaN total is skipped as well.
    if (!(total > 1e-9)) continue;
    const double d = std::max(total, 1e-12);
    Vec3 rgb = from_ucs(Vec3{sum[0] / d, sum[1] / d, sum[2] / d});
    // The averaged place decides hue and chroma only; luminance adds up linearly as real light
    // does, so the result is scaled to the sum.
    const double k = lum / std::max(luma_of(rgb), 1e-9);
    for (auto& v : rgb) v *= k;
    const Vec3 own = to_display ? mul(*to_display, rgb) : rgb;
    const double low = std::min({own[0], own[1], own[2]});
    // Along the line to the grey of the same luminance until the smallest
    // part on the display is 0; parts above 1 are kept.
    const double back = low < 0.0 ? lum / std::max(lum - low, 1e-12) : 1.0;
    // With lum 0.5 and low -0.1, back is 0.5 / 0.6, and the lowest part becomes 0.5 - 0.6 * 0.8333
    // = 0. Blending before the display matrix gives the same result only if that matrix leaves
    // greys unchanged.
    for (int c = 0; c < 3; ++c) out[3 * r + c] = lum + (rgb[c] - lum) * back;
  }
  return Array(with_channels(lead), std::move(out));
}

std::string _vec3(const Vec3& v) { return "vec3(" + number(v[0]) + ", " + number(v[1]) + ", " + number(v[2]) + ")"; }

std::string _mat3(const Mat3& m) {
  std::string out = "mat3(";
  // GLSL fills a mat3 column by column, while m is indexed by row first, so the column loop is the
  // outer one.
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 3; ++row) {
      if (col || row) out += ", ";
      out += number(m[row][col]);
    }
  return out + ")";
}

namespace {

std::string glsl_text() {
  std::string s = "\n// CAM16-UCS light mixing: the same sums as the cam16 module, for shaders that mix coloured lights.\n";
  // Each pair of matrices is folded into one, sparing the shader a multiplication per colour.
  s += "const mat3 CAM_TO_CONE = " + _mat3(mul(CONES, RGB_TO_XYZ)) + ";\n";
  s += "const mat3 CAM_FROM_CONE = " + _mat3(mul(XYZ_TO_RGB, CONES_INV)) + ";\n";
  s += "const vec3 CAM_DC = " + _vec3(D_C) + ";\n";
  s += "const vec3 CAM_LUMA = " + _vec3(LUMA) + ";\n";
  s += "const float CAM_FL = " + number(F_L) + ", CAM_NBB = " + number(N_BB) + ", CAM_AW = " + number(A_W) + ";\n";
  s += "const float CAM_CZ = " + number(SURROUND_C * Z) + ", CAM_K = " + number(CHROMA_K) +
       ", CAM_NC = " + number(SURROUND_NC) + ";\n";
  // Shaders start acc and lum at zero, call camAdd for each light and then camMix once. acc.w
  // plays the part of total in mix(), with the same thresholds of 1e-6 and 1e-9.
  s += R"(vec3 camSquash(vec3 x) {
    vec3 p = pow(CAM_FL * abs(x) / 100.0, vec3(0.42));
    return sign(x) * 400.0 * p / (p + 27.13) + 0.1;
}
vec3 camToUcs(vec3 rgb) {
    vec3 ra = camSquash((CAM_TO_CONE * rgb) * CAM_DC);
    float a = ra.x - 12.0 * ra.y / 11.0 + ra.z / 11.0;
    float b = (ra.x + ra.y - 2.0 * ra.z) / 9.0;
    float h = abs(a) + abs(b) > 0.0 ? atan(b, a) : 0.0;
    float ach = (2.0 * ra.x + ra.y + ra.z / 20.0 - 0.305) * CAM_NBB;
    float J = 100.0 * pow(max(ach, 0.0) / CAM_AW, CAM_CZ);
    float et = 0.25 * (cos(h + 2.0) + 3.8);
    float t = 3846.153846153846 * CAM_NC * CAM_NBB * et * sqrt(a * a + b * b)
            / max(ra.x + ra.y + 1.05 * ra.z, 1e-9);
    float M = pow(t, 0.9) * sqrt(J / 100.0) * CAM_K * pow(CAM_FL, 0.25);
    float Mp = log(1.0 + 0.0228 * M) / 0.0228;
    return vec3(1.7 * J / (1.0 + 0.007 * J), Mp * cos(h), Mp * sin(h));
}
vec3 camFromUcs(vec3 jab) {
    float Jp = max(jab.x, 0.0);
    float J = Jp / (1.7 - 0.007 * Jp);
    float Mp = sqrt(jab.y * jab.y + jab.z * jab.z);
    float h = Mp > 0.0 ? atan(jab.z, jab.y) : 0.0;
    float C = (exp(0.0228 * Mp) - 1.0) / 0.0228 / pow(CAM_FL, 0.25);
    float t = pow(C / max(sqrt(J / 100.0) * CAM_K, 1e-9), 1.1111111111111112);
    float et = 0.25 * (cos(h + 2.0) + 3.8);
    float p1 = 3846.153846153846 * CAM_NC * CAM_NBB * et;
    float p2 = CAM_AW * pow(J / 100.0, 1.0 / CAM_CZ) / CAM_NBB + 0.305;
    float ch = cos(h);
    float sh = sin(h);
    float g = 23.0 * p2 * t / (23.0 * p1 + 11.0 * t * ch + 108.0 * t * sh);
    float a = g * ch;
    float b = g * sh;
    vec3 ra = vec3(460.0 * p2 + 451.0 * a + 288.0 * b,
                   460.0 * p2 - 891.0 * a - 261.0 * b,
                   460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0 - 0.1;
    vec3 cone = sign(ra) * 100.0 / CAM_FL
              * pow(27.13 * abs(ra) / max(400.0 - abs(ra), 1e-9), vec3(2.380952380952381));
    return CAM_FROM_CONE * (cone / CAM_DC);
}
// One light more for a mix: `c` in the amount `k`. acc: xyz the place sum, w the light sum.
void camAdd(vec3 c, float k, inout vec4 acc, inout float lum) {
    float top = max(c.r, max(c.g, c.b));
    lum += k * dot(c, CAM_LUMA);
    if (top <= 1e-6) return;
    acc += vec4(camToUcs(c / top), 1.0) * (k * top);
}
// The mix of the lights added (cam16.mix). toDisplay: from BT.709 to the display's primaries.
vec3 camMix(vec4 acc, float lum, mat3 toDisplay) {
    if (acc.w <= 1e-9) return vec3(0.0);
    vec3 rgb = camFromUcs(acc.xyz / acc.w);
    rgb *= lum / max(dot(rgb, CAM_LUMA), 1e-9);
    vec3 own = toDisplay * rgb;
    float low = min(own.r, min(own.g, own.b));
    if (low < 0.0) rgb = lum + (rgb - lum) * (lum / max(lum - low, 1e-12));
    return rgb;
}
)";
  return s;
}

}  // namespace

// Stands last because the text prints the finished constants. Globals in other source files must
// not read it while they are being initialised, as the order between files is not fixed.
const std::string GLSL = glsl_text();

}  // namespace pellium::cam16
