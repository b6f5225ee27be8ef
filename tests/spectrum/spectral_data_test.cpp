// The compiled colour-matching table and Sprague coefficients against the
// standard data files kept beside the code, and the interpolation of the
// table to any wavelength.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "pellium/spectrum/spectral.h"

namespace pellium {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string data_file(const char* name) { return std::string(PELLIUM_SOURCE_DIR) + "/pellium/spectrum/data/" + name; }

double number(const std::string& text) {
  double v = 0.0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  EXPECT_TRUE(res.ec == std::errc() && res.ptr == text.data() + text.size()) << "not a number: " << text;
  return v;
}

// The rows of numbers of a data file, comment lines and the header left out.
std::vector<std::vector<double>> rows_of(const std::string& path, char sep) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.find("wavelength") != std::string::npos) continue;
    std::vector<double> row;
    std::stringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, sep))
      if (!cell.empty()) row.push_back(number(cell));
    rows.push_back(row);
  }
  return rows;
}

TEST(SpectralData, TableMatchesTheCieFile) {
  auto rows = rows_of(data_file("cie1931_2deg_5nm.csv"), ',');
  ASSERT_EQ(rows.size(), 61u);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    ASSERT_EQ(rows[j].size(), 4u);
    EXPECT_EQ(rows[j][0], _CMF_START_NM + _CMF_STEP_NM * j);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(_CIE_1931_5NM[j][c], rows[j][c + 1]) << rows[j][0] << " nm channel " << c;
  }
  // The standard's published digits.
  EXPECT_EQ(_CIE_1931_5NM[0], (Vec3{0.01431, 0.000396, 0.06785}));
  EXPECT_EQ(_CIE_1931_5NM[31], (Vec3{0.51205, 1.0, 0.00575}));
  EXPECT_EQ(_CIE_1931_5NM[60], (Vec3{0.011359, 0.004102, 0.0}));
  for (int j = 50; j < 61; ++j) EXPECT_EQ(_CIE_1931_5NM[j][2], 0.0) << j;
}

TEST(SpectralData, SpragueCoefficientsMatchTheCieFile) {
  auto rows = rows_of(data_file("sprague_cie167.txt"), ' ');
  ASSERT_EQ(rows.size(), 10u);
  for (int p = 0; p < 6; ++p)
    for (int k = 0; k < 6; ++k) EXPECT_EQ(_SPRAGUE[p][k], rows[p][k] / 24.0) << p << "," << k;
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 6; ++k) EXPECT_EQ(_SPRAGUE_ENDS[r][k], rows[6 + r][k] / 209.0) << r << "," << k;
  EXPECT_EQ(_SPRAGUE[0], (std::array<double, 6>{0, 0, 1, 0, 0, 0}));
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(_SPRAGUE_ENDS[3][k], _SPRAGUE_ENDS[0][5 - k]);
    EXPECT_EQ(_SPRAGUE_ENDS[2][k], _SPRAGUE_ENDS[1][5 - k]);
  }
}

TEST(SpectralData, PaddedTableExtendsBothEnds) {
  const auto& padded = _cmf_padded();
  for (int j = 0; j < 61; ++j) EXPECT_EQ(padded[j + 2], _CIE_1931_5NM[j]) << j;
  // The extension follows the curves past the table: y-bar dips below zero
  // at 390 nm, x-bar and y-bar at 710 nm.
  EXPECT_LT(padded[0][1], 0.0);
  EXPECT_LT(padded[64][0], 0.0);
  EXPECT_LT(padded[64][1], 0.0);
  EXPECT_GT(padded[0][2], 0.0);
  EXPECT_GT(padded[1][2], 0.0);
}

TEST(SpectralXyz, TableWavelengthsAndClamping) {
  struct Case {
    double wl;
    Vec3 want;
  } cases[] = {
      {555.0, {0.51205, 1.0, 0.00575}},   {400.0, _CIE_1931_5NM[0]}, {700.0, _CIE_1931_5NM[60]},
      {390.0, _CIE_1931_5NM[0]},          {710.0, _CIE_1931_5NM[60]}, {-kInf, _CIE_1931_5NM[0]},
      {kInf, _CIE_1931_5NM[60]},          {450.0, _CIE_1931_5NM[10]}, {695.0, _CIE_1931_5NM[59]},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spectral_xyz(c.wl, "linear"), c.want) << c.wl;
    // 700 nm is the far end of the last interval's polynomial: the row up to
    // rounding; every other table wavelength starts an interval and is exact.
    const Vec3 got = spectral_xyz(c.wl);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], c.want[ch], 1e-15) << c.wl;
    if (c.wl < 700.0) {
      EXPECT_EQ(got, c.want) << c.wl;
    }
  }
}

TEST(SpectralXyz, HalfwayBetweenRows) {
  const Vec3 a = _CIE_1931_5NM[0], b = _CIE_1931_5NM[1];
  const Vec3 lin = spectral_xyz(402.5, "linear");
  const Vec3 spr = spectral_xyz(402.5);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(lin[c], (a[c] + b[c]) / 2) << c;
    // The curves bend upwards here, so the fifth-order curve runs below the chord.
    EXPECT_LT(spr[c], lin[c]) << c;
    EXPECT_GT(spr[c], 0.9 * lin[c]) << c;
  }
  // Any method name but "linear" means Sprague.
  EXPECT_EQ(spectral_xyz(402.5, "cubic"), spr);
}

TEST(SpectralXyz, SpragueIsSmoothAcrossRows) {
  // Each interval's polynomial ends at the next row, including the intervals
  // that need the padded rows.
  for (double wl : {405.0, 410.0, 415.0, 555.0, 690.0, 695.0, 700.0}) {
    const Vec3 at = spectral_xyz(wl);
    const Vec3 below = spectral_xyz(std::nextafter(wl, 0.0));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(below[c], at[c], 1e-12) << wl << " " << c;
  }
}

TEST(SpectralXyz, ZBarNeverNegative) {
  double highest = 0.0;
  for (int i = 0; i <= 5000; ++i) {
    const double wl = 650.0 + 50.0 * i / 5000;
    const double z = spectral_xyz(wl)[2];
    ASSERT_GE(z, 0.0) << wl;
    if (wl <= 655.0 || wl >= 660.0)
      EXPECT_EQ(z, 0.0) << wl;
    else
      highest = std::max(highest, z);
  }
  EXPECT_GT(highest, 1e-7);
  EXPECT_LT(highest, 2e-7);
}

TEST(SpectralXyz, ShapesAndNaN) {
  Array wl({2, 3}, {400, 450, 500, 550, 600, 650});
  Array xyz = spectral_xyz(wl);
  EXPECT_EQ(xyz.shape(), (Shape{2, 3, 3}));
  EXPECT_EQ(xyz[3 * 5 + 1], spectral_xyz(650.0)[1]);

  EXPECT_THROW(spectral_xyz(kNaN), std::out_of_range);
  EXPECT_THROW(spectral_xyz(Array{500.0, kNaN}), std::out_of_range);
  const Vec3 lin = spectral_xyz(kNaN, "linear");
  for (double v : lin) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace pellium
