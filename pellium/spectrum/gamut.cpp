/*
 * Derives the matrices between a display's linear RGB and XYZ from its primaries and white, tests
 * whether chromaticities form a usable gamut, and encodes luminance as PQ. The RGB to XYZ matrix
 * is the base: conversion between two gamuts solves one such matrix against another, and the D65
 * white is summed from the sRGB one. The matrix functions do not run the gamut check themselves,
 * so callers do that first.
 */
#include "pellium/spectrum/gamut.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "pellium/base/numbers.h"

namespace pellium {
namespace {

// XYZ with Y = 1 of a chromaticity.
Vec3 xyz_of(const std::array<double, 2>& xy) {
  if (xy[1] == 0.0) throw std::invalid_argument("float division by zero");
  return {xy[0] / xy[1], 1.0, (1.0 - xy[0] - xy[1]) / xy[1]};
}

std::array<std::array<double, 2>, 4> pairs_of(const Gamut& g) { return {g.red, g.green, g.blue, g.white}; }

}  // namespace

Mat3 rgb_to_xyz_matrix(const Gamut& gamut) {
  const Vec3 r = xyz_of(gamut.red), g = xyz_of(gamut.green), b = xyz_of(gamut.blue), w = xyz_of(gamut.white);
  const Mat3 p = {{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
  // The amounts of the three primaries that add up to the white. Scaling column j by s[j] then
  // makes RGB (1, 1, 1) land on the white.
  const Vec3 s = solve(p, w);
  Mat3 m = p;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] *= s[j];
  return m;
}

Mat3 convert_matrix(const Gamut& src, const Gamut& dst) {
  // Solves dst matrix x M = src matrix, so one product takes src RGB through XYZ into dst.
  return solve(rgb_to_xyz_matrix(dst), rgb_to_xyz_matrix(src));
}

void check_gamut(const Gamut& gamut) {
  const auto pairs = pairs_of(gamut);
  bool inside = true;
  for (const auto& p : pairs)
    for (double v : p)
      if (!std::isfinite(v) || v <= 0.0 || v >= 1.0) inside = false;
  if (!inside) {
    std::string text = "[";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i) text += ", ";
      text += "[" + repr(pairs[i][0]) + ", " + repr(pairs[i][1]) + "]";
    }
    throw std::invalid_argument("chromaticities outside 0 .. 1: " + text + "]");
  }
  const Mat3 t = {{{gamut.red[0], gamut.red[1], 1.0},
                   {gamut.green[0], gamut.green[1], 1.0},
                   {gamut.blue[0], gamut.blue[1], 1.0}}};
  // The determinant is twice the triangle's signed area, about 0.224 for sRGB; fabs accepts the
  // primaries in either winding order.
  if (!(std::fabs(det(t)) >= 0.01)) throw std::invalid_argument("the three primaries do not span a gamut");
  // Barycentric shares of the white in the primaries' triangle (they sum to 1).
  const Vec3 shares = solve(transpose(t), Vec3{gamut.white[0], gamut.white[1], 1.0});
  for (double w : shares)
    if (!(w > 0.02)) throw std::invalid_argument("the white point is not inside the primaries' triangle");
}

const Vec3 _D65_XYZ = [] {
  const Mat3 m = rgb_to_xyz_matrix(SRGB);
  return Vec3{m[0][0] + m[0][1] + m[0][2], m[1][0] + m[1][1] + m[1][2], m[2][0] + m[2][1] + m[2][2]};
}();

double pq_encode(double nits) { return _pq(nits / 10000.0, 0.1593017578125, 78.84375); }

Array pq_encode(const Array& nits) {
  Array out = nits;
  for (auto& v : out.values()) v = pq_encode(v);
  return out;
}

}  // namespace pellium
