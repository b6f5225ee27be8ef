#pragma once
// Display gamuts and their matrices, the CIE 1931 colour-matching data and the
// PQ signal of luminance: the ground floor of the ring colours.
//
// Colours are 64-bit floats; arrays of colours hold their three channels on
// the last axis. Matrices act on column vectors (output = M x input).

#include <array>
#include <cmath>

#include "pellium/spectrum/array.h"
#include "pellium/spectrum/mat3.h"

namespace pellium {

// A display's primaries and white point as CIE 1931 (x, y) pairs.
struct Gamut {
  std::array<double, 2> red;
  std::array<double, 2> green;
  std::array<double, 2> blue;
  std::array<double, 2> white;
};

// sRGB / BT.709 with the D65 white; also the primaries of the scRGB picture.
inline constexpr Gamut SRGB{{0.64, 0.33}, {0.3, 0.6}, {0.15, 0.06}, {0.3127, 0.329}};
// ITU-R BT.2020 with the D65 white.
inline constexpr Gamut BT2020{{0.708, 0.292}, {0.17, 0.797}, {0.131, 0.046}, {0.3127, 0.329}};

// Linear RGB of a display with this gamut to CIE XYZ, RGB (1, 1, 1) giving
// the white with Y = 1. A y of 0 or collinear primaries raise
// std::invalid_argument; check the gamut first.
Mat3 rgb_to_xyz_matrix(const Gamut& gamut);

// Linear RGB in `src` to the linear RGB in `dst` of the same XYZ. No chromatic
// adaptation: the whites are taken as equal, and a difference is carried.
Mat3 convert_matrix(const Gamut& src, const Gamut& dst);

// Returns when the gamut describes a display: every coordinate finite and
// strictly inside 0 .. 1, primaries spanning a triangle (|det| >= 0.01 in
// (x, y, 1) rows) and the white inside it with every barycentric share above
// 0.02. Otherwise raises std::invalid_argument with the reason.
void check_gamut(const Gamut& gamut);

// XYZ of the sRGB white with Y = 1 (the row sums of rgb_to_xyz_matrix(SRGB)).
extern const Vec3 _D65_XYZ;

// The PQ curve on x = luminance / 10000 with exponents n and p:
// sign(x) ((0.8359375 + 18.8515625 |x|^n) / (1 + 18.6875 |x|^n))^p, exactly 0
// at 0, odd, never clamped.
inline double _pq(double x, double n, double p) {
  // The two powers as exp2(p log2 r): within about 4e-15 of the correctly
  // rounded power at the steepest exponent (134), a hundred-billionth of a
  // 12-bit signal step, and exact at 0 and 1. A colour table takes a million
  // hue angles of six powers each, and these are a good part faster than pow.
  const double t = std::exp2(n * std::log2(std::fabs(x)));
  const double v = std::exp2(p * std::log2((0.8359375 + 18.8515625 * t) / (1.0 + 18.6875 * t)));
  if (x > 0.0) return v;
  if (x < 0.0) return -v;
  return x == 0.0 ? 0.0 : x;  // NaN stays NaN
}

// SMPTE ST 2084 signal of luminances in cd/m2: 0 .. 1 for 0 .. 10000 cd/m2,
// rising on above 1, negative for negative light; not quantised.
double pq_encode(double nits);
Array pq_encode(const Array& nits);

}  // namespace pellium
