#include "pellium/render/annulus.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "pellium/dsp/constants.h"

namespace pellium {

float least_light(bool linear, double colour_max, double alpha, double scale) {
  const double c = std::max(colour_max, 1.0);
  const double a = std::max(std::abs(alpha), 1e-3);
  if (!(c < 1e6) || !(a < 3.0)) return 0.0f;  // no light is sure to stay black
  double least;
  if (linear) {
    // A quarter of the smallest half float; below 1e-3 the dimming of the
    // light is a plain factor of at most the alpha.
    least = std::min(std::ldexp(1.0, -26) / (c * a * std::max(scale, 1e-30)), 1e-3);
  } else {
    // Below the sRGB curve's straight part the encoding is 12.92 times the
    // light, the polynomial within 5e-5 of it: a fifth of a code, with the
    // polynomial's error times an alpha under 3 within a twentieth more.
    least = std::min(0.2 / (255.0 * 12.92 * c * a), 0.003 / c);
  }
  // Rounded down to a float, so that no light at least as large as the
  // bound stays below it.
  float f = static_cast<float>(least);
  if (static_cast<double>(f) > least) f = std::nextafter(f, 0.0f);
  return f;
}

std::optional<std::pair<int, int>> lit_rings(const AnnulusInput& in, float least) {
  const DriveRows& rows = *in.rows;
  const int n = std::clamp(in.n, 2, MAX_BANDS);
  const auto bright = [least](float v) { return !(v < least); };  // not a number counts as light
  int lo = -1, hi = -1;
  const auto note = [&](int a, int b) {
    if (lo < 0 || a < lo) lo = a;
    hi = std::max(hi, b);
  };
  // As the shader's min(D * (1 + (max(G, 1) - 1) * k), peak) at k = 1, the
  // most a ring's light reaches anywhere across it.
  const float top = static_cast<float>(in.peak);
  for (int k = 0; k < n; ++k) {
    const float g = std::max(rows[drive_index(0, k, 1)], 1.0f);
    const float light = std::min(rows[drive_index(0, k, 0)] * (1.0f + (g - 1.0f)), top);
    if (bright(light) || bright(rows[drive_index(1, k, 1)])) note(k, k);
  }
  if (in.pyramid) {
    // The levels a pixel may read: a cell is narrower than the rings on the
    // pixel, which are at most `span`.
    const double levels = std::ceil(std::log2(std::max(in.span, 1.0) * (1.0 + 1e-3))) - 1.0;
    const int deepest = static_cast<int>(std::clamp(levels, 0.0, 10.0));
    for (int level = 1; level <= deepest; ++level) {
      const int start = pyramid_start(level);
      const int last = (n - 1) >> level;
      for (int c = 0; c <= last && start + c < MAX_BANDS; ++c)
        if (bright(rows[drive_index(1, start + c, 0)])) note(c << level, std::min(((c + 1) << level) - 1, n - 1));
    }
  }
  if (lo < 0) return std::nullopt;
  return std::pair{lo, hi};
}

Annulus lit_annulus(const AnnulusInput& in, float least) {
  const double radius = 242.0 * in.unit;
  const Annulus whole{0.0, radius + 1.0};
  const auto rings = lit_rings(in, least);
  if (!rings) return {};
  const int n = std::clamp(in.n, 2, MAX_BANDS);
  // A pixel at axis fraction f reads the rings about f n - 0.5 and the one
  // after it; with the pyramid, cells in two windows that reach 0.75 of the
  // pixel's rings either side, each cell narrower than those rings; and a
  // ring more for the float arithmetic.
  const double reach = 2.5 + (in.pyramid ? 1.75 * std::max(in.span, 1.0) * (1.0 + 1e-3) + 1.0 : 0.0);
  const double f_lo = (rings->first - reach) / n;
  const double f_hi = (rings->second + 1 + reach) / n;
  if (f_lo <= 0.0 && f_hi >= 1.0) return whole;

  // The stretches of the axis table (each straight between two entries, its
  // fraction held to 0..1) that reach into f_lo .. f_hi.
  const AxisTable& axis = *in.axis;
  constexpr int STEPS = static_cast<int>(std::tuple_size_v<AxisTable>) - 1;
  int first = -1, last = -1;
  for (int i = 0; i < STEPS; ++i) {
    const double a = axis[static_cast<std::size_t>(i)], b = axis[static_cast<std::size_t>(i) + 1];
    const bool reaches = std::isnan(a) || std::isnan(b) ||
                         (std::clamp(std::max(a, b), 0.0, 1.0) >= f_lo && std::clamp(std::min(a, b), 0.0, 1.0) <= f_hi);
    if (!reaches) continue;
    if (first < 0) first = i;
    last = i;
  }
  if (first < 0) return {};
  double r_lo = static_cast<double>(first) / STEPS, r_hi = static_cast<double>(last + 1) / STEPS;
  if (in.invert) std::tie(r_lo, r_hi) = std::pair{1.0 - r_hi, 1.0 - r_lo};
  // A pixel and a half either way: the shader's place of a pixel in floats,
  // and a stretch's end that it may find in the stretch before.
  Annulus a;
  a.inner = r_lo <= 0.0 ? 0.0 : std::max(0.0, r_lo * radius - 1.5);
  a.outer = r_hi >= 1.0 ? whole.outer : std::min(whole.outer, r_hi * radius + 1.5);
  return a;
}

}  // namespace pellium
