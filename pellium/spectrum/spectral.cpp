/*
 * Turns wavelengths into XYZ by interpolating a fixed table, either with a fifth-degree polynomial
 * per interval or with straight lines. The polynomial needs two rows on each side of its interval,
 * so the table is first extended at both ends, and the coefficients of all intervals are then
 * worked out from the extended rows. Both steps happen once, on first use, and later calls only
 * read the results. A wavelength is clamped, turned into a row position, and split into an
 * interval and a fraction of it.
 */
#include "pellium/spectrum/spectral.h"

#include <cmath>
#include <stdexcept>

namespace pellium {

// CIE 15, CIE 1931 2-degree standard colorimetric observer, 5 nm steps; the
// same digits as data/cie1931_2deg_5nm.csv (a test holds the two together).
const std::array<Vec3, _CMF_ROWS> _CIE_1931_5NM = {{
    {0.014310, 0.000396, 0.067850},  // 400
    {0.023190, 0.000640, 0.110200},  // 405
    {0.043510, 0.001210, 0.207400},  // 410
    {0.077630, 0.002180, 0.371300},  // 415
    {0.134380, 0.004000, 0.645600},  // 420
    {0.214770, 0.007300, 1.039050},  // 425
    {0.283900, 0.011600, 1.385600},  // 430
    {0.328500, 0.016840, 1.622960},  // 435
    {0.348280, 0.023000, 1.747060},  // 440
    {0.348060, 0.029800, 1.782600},  // 445
    {0.336200, 0.038000, 1.772110},  // 450
    {0.318700, 0.048000, 1.744100},  // 455
    {0.290800, 0.060000, 1.669200},  // 460
    {0.251100, 0.073900, 1.528100},  // 465
    {0.195360, 0.090980, 1.287640},  // 470
    {0.142100, 0.112600, 1.041900},  // 475
    {0.095640, 0.139020, 0.812950},  // 480
    {0.057950, 0.169300, 0.616200},  // 485
    {0.032010, 0.208020, 0.465180},  // 490
    {0.014700, 0.258600, 0.353300},  // 495
    {0.004900, 0.323000, 0.272000},  // 500
    {0.002400, 0.407300, 0.212300},  // 505
    {0.009300, 0.503000, 0.158200},  // 510
    {0.029100, 0.608200, 0.111700},  // 515
    {0.063270, 0.710000, 0.078250},  // 520
    {0.109600, 0.793200, 0.057250},  // 525
    {0.165500, 0.862000, 0.042160},  // 530
    {0.225750, 0.914850, 0.029840},  // 535
    {0.290400, 0.954000, 0.020300},  // 540
    {0.359700, 0.980300, 0.013400},  // 545
    {0.433450, 0.994950, 0.008750},  // 550
    {0.512050, 1.000000, 0.005750},  // 555
    {0.594500, 0.995000, 0.003900},  // 560
    {0.678400, 0.978600, 0.002750},  // 565
    {0.762100, 0.952000, 0.002100},  // 570
    {0.842500, 0.915400, 0.001800},  // 575
    {0.916300, 0.870000, 0.001650},  // 580
    {0.978600, 0.816300, 0.001400},  // 585
    {1.026300, 0.757000, 0.001100},  // 590
    {1.056700, 0.694900, 0.001000},  // 595
    {1.062200, 0.631000, 0.000800},  // 600
    {1.045600, 0.566800, 0.000600},  // 605
    {1.002600, 0.503000, 0.000340},  // 610
    {0.938400, 0.441200, 0.000240},  // 615
    {0.854450, 0.381000, 0.000190},  // 620
    {0.751400, 0.321000, 0.000100},  // 625
    {0.642400, 0.265000, 0.000050},  // 630
    {0.541900, 0.217000, 0.000030},  // 635
    {0.447900, 0.175000, 0.000020},  // 640
    {0.360800, 0.138200, 0.000010},  // 645
    {0.283500, 0.107000, 0.000000},  // 650
    {0.218700, 0.081600, 0.000000},  // 655
    {0.164900, 0.061000, 0.000000},  // 660
    {0.121200, 0.044580, 0.000000},  // 665
    {0.087400, 0.032000, 0.000000},  // 670
    {0.063600, 0.023200, 0.000000},  // 675
    {0.046770, 0.017000, 0.000000},  // 680
    {0.032900, 0.011920, 0.000000},  // 685
    {0.022700, 0.008210, 0.000000},  // 690
    {0.015840, 0.005723, 0.000000},  // 695
    {0.011359, 0.004102, 0.000000},  // 700
}};

namespace {
// Columns are the six values in wavelength order, the interval lying between the third and the
// fourth. Row 0 picks the third value alone, which is the result at x = 0. The columns add up to
// 0, 0, 0, 24, 0, 0, so x = 1 gives the fourth: the curve passes through the table's rows.
constexpr std::array<std::array<double, 6>, 6> SPRAGUE_INT = {{
    {0, 0, 24, 0, 0, 0},
    {2, -16, 0, 16, -2, 0},
    {-1, 16, -30, 16, -1, 0},
    {-9, 39, -70, 66, -33, 7},
    {13, -64, 126, -124, 61, -12},
    {-5, 25, -50, 50, -25, 5},
}};
// Each row adds up to 209, so after the division the weights sum to 1 and a constant run is
// extended by the same constant. The last two rows mirror the first two.
constexpr std::array<std::array<double, 6>, 4> SPRAGUE_ENDS_INT = {{
    {884, -1960, 3033, -2648, 1080, -180},
    {508, -540, 488, -367, 144, -24},
    {-24, 144, -367, 488, -540, 508},
    {-180, 1080, -2648, 3033, -1960, 884},
}};

template <std::size_t R>
std::array<std::array<double, 6>, R> divided(const std::array<std::array<double, 6>, R>& m, double d) {
  auto out = m;
  for (auto& row : out)
    for (auto& v : row) v /= d;
  return out;
}

// One row of extension: the weights of a row of _SPRAGUE_ENDS on six table
// rows starting at `first`.
Vec3 extend(const std::array<double, 6>& w, int first) {
  Vec3 out{0.0, 0.0, 0.0};
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 6; ++k) out[c] += w[k] * _CIE_1931_5NM[first + k][c];
  return out;
}

// Keeps the row position within 0 .. 60, on which the indexing in spectral_xyz relies.
double clamp_wavelength(double wl) {
  // NaN stays NaN: neither comparison holds.
  if (wl < 400.0) return 400.0;
  if (wl > 700.0) return 700.0;
  return wl;
}

}  // namespace

const std::array<std::array<double, 6>, 6> _SPRAGUE = divided(SPRAGUE_INT, 24.0);
const std::array<std::array<double, 6>, 4> _SPRAGUE_ENDS = divided(SPRAGUE_ENDS_INT, 209.0);

// A local static is made on the first call, and only once even if several threads arrive together.
const std::array<Vec3, _CMF_ROWS + 4>& _cmf_padded() {
  static const std::array<Vec3, _CMF_ROWS + 4> padded = [] {
    std::array<Vec3, _CMF_ROWS + 4> p{};
    p[0] = extend(_SPRAGUE_ENDS[0], 0);
    p[1] = extend(_SPRAGUE_ENDS[1], 0);
    for (int j = 0; j < _CMF_ROWS; ++j) p[j + 2] = _CIE_1931_5NM[j];
    // The upper end extends from the last six rows, 55 to 60 (675 .. 700 nm).
    p[_CMF_ROWS + 2] = extend(_SPRAGUE_ENDS[2], _CMF_ROWS - 6);
    p[_CMF_ROWS + 3] = extend(_SPRAGUE_ENDS[3], _CMF_ROWS - 6);
    return p;
  }();
  return padded;
}

namespace {

// The six polynomial coefficients of every interval and channel, from the
// padded rows around it (made once).
using Coefficients = std::array<std::array<std::array<double, 6>, 3>, _CMF_ROWS - 1>;
const Coefficients& sprague_coefficients() {
  static const Coefficients coefficients = [] {
    const auto& padded = _cmf_padded();
    Coefficients a{};
    for (int i = 0; i < _CMF_ROWS - 1; ++i)
      for (int c = 0; c < 3; ++c)
        for (int p = 0; p < 6; ++p) {
          double sum = 0.0;
          // Padded row i + k is table row i + k - 2, so interval i draws on table rows i - 2 to i
          // + 3. The last interval, 59, ends at padded row 64, the last there is.
          for (int k = 0; k < 6; ++k) sum += _SPRAGUE[p][k] * padded[i + k][c];
          a[i][c][p] = sum;
        }
    return a;
  }();
  return coefficients;
}

}  // namespace

Array spectral_xyz(const Array& wl_nm, std::string_view method) {
  const std::size_t n = wl_nm.size();
  std::vector<double> out(3 * n);
  const bool linear = method == "linear";
  const auto& coefficients = sprague_coefficients();
  for (std::size_t e = 0; e < n; ++e) {
    // 552.5 nm gives pos = 30.5: halfway between row 30 (550 nm) and row 31 (555 nm).
    const double pos = (clamp_wavelength(wl_nm[e]) - _CMF_START_NM) / _CMF_STEP_NM;
    double* xyz = &out[3 * e];
    if (linear) {
      // NaN is handled before the cast below, as converting it to int is undefined.
      if (std::isnan(pos)) {
        xyz[0] = xyz[1] = xyz[2] = pos;
        continue;
      }
      // Straight lines between rows, exactly a row at a table wavelength.
      int j = static_cast<int>(pos);
      if (j > _CMF_ROWS - 1) j = _CMF_ROWS - 1;
      for (int c = 0; c < 3; ++c) {
        const double lo = _CIE_1931_5NM[j][c];
        // The last row has no row after it, so 700 nm must not reach the slope. At 552.5 nm the Y
        // value is 0.99495 + 0.5 x 0.00505 = 0.997475.
        if (j == _CMF_ROWS - 1 || pos == j) {
          xyz[c] = lo;
        } else {
          const double slope = _CIE_1931_5NM[j + 1][c] - lo;
          xyz[c] = slope * (pos - j) + lo;
        }
      }
      continue;
    }
    if (std::isnan(pos)) throw std::out_of_range("spectral_xyz: a wavelength is not a number");
    int i = static_cast<int>(pos);  // pos is 0 .. 60 here
    // 700 nm gives pos = 60, but the last interval is 59; it is read there at x = 1, its upper
    // end.
    if (i > _CMF_ROWS - 2) i = _CMF_ROWS - 2;
    const double x = pos - i;
    for (int c = 0; c < 3; ++c) {
      const auto& a = coefficients[i][c];
      // Horner's form, from the highest power inwards.
      const double v = a[0] + x * (a[1] + x * (a[2] + x * (a[3] + x * (a[4] + x * a[5]))));
      // A fifth-degree curve can swing below zero where the table is close to zero, and these
      // functions have no negative values.
      xyz[c] = v < 0.0 ? 0.0 : v;
    }
  }
  return Array(with_channels(wl_nm.shape()), std::move(out));
}

// Goes through the array form, so a single wavelength follows the same clamping, NaN and method
// rules.
Vec3 spectral_xyz(double wl_nm, std::string_view method) {
  Array r = spectral_xyz(Array{wl_nm}, method);
  return {r[0], r[1], r[2]};
}

}  // namespace pellium
