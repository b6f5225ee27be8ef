/*
 * Builds a display's RGB-to-XYZ matrix by turning its chromaticities into columns and scaling them
 * to meet the white, then solves the BT.709 matrix against it to reach scRGB.
 */
#include "pellium/hdr/matrices.h"

#include <stdexcept>

#include "pellium/hdr/vocabulary.h"

namespace pellium::hdr {
namespace {

// The XYZ of a chromaticity at Y = 1.
Vec3 xyz(const Xy& c) {
  const double x = c[0], y = c[1];
  if (y == 0.0) throw std::domain_error("float division by zero");
  return {x / y, 1.0, (1.0 - x - y) / y};
}

}  // namespace

Mat3 rgb_to_xyz(const Xy& red_xy, const Xy& green_xy, const Xy& blue_xy, const Xy& white_xy) {
  const Vec3 r = xyz(red_xy), g = xyz(green_xy), b = xyz(blue_xy), w = xyz(white_xy);
  Mat3 p;
  for (int row = 0; row < 3; ++row) p[row] = {r[row], g[row], b[row]};
  // s holds how much of each primary makes up the white, so after the column scaling RGB (1, 1, 1)
  // maps to w.
  const Vec3 s = solve(p, w);
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) p[row][col] *= s[col];
  return p;
}

Mat3 native_to_scrgb(const DisplayInfo& info) {
  const Mat3 n = rgb_to_xyz(info.red_xy, info.green_xy, info.blue_xy, info.white_xy);
  return solve(vocabulary().BT709_TO_XYZ, n);
}

}  // namespace pellium::hdr
