#pragma once
// CIE 1931 2-degree colour-matching functions at any wavelength of the sound's
// axis (400 .. 700 nm), from the CIE 15 table at 5 nm by Sprague's
// fifth-order interpolation (CIE 167) or by straight lines.

#include <array>
#include <string_view>

#include "pellium/spectrum/array.h"
#include "pellium/spectrum/mat3.h"

namespace pellium {

inline constexpr double _CMF_START_NM = 400.0;
inline constexpr double _CMF_STEP_NM = 5.0;
inline constexpr int _CMF_ROWS = 61;

// x-bar, y-bar, z-bar at 400, 405, ... 700 nm with the standard's digits.
extern const std::array<Vec3, _CMF_ROWS> _CIE_1931_5NM;
// Sprague's interpolation: row p turns the six values around an interval
// into the coefficient of x^p (CIE 167's integers over 24).
extern const std::array<std::array<double, 6>, 6> _SPRAGUE;
// CIE 167's extension by two values at each end (integers over 209): rows 0
// and 1 on the first six values give 390 and 395 nm, rows 2 and 3 on the last
// six give 705 and 710 nm.
extern const std::array<std::array<double, 6>, 4> _SPRAGUE_ENDS;

// The table extended to 390 .. 710 nm (65 rows; table row j is row j + 2),
// built on first use and unchanged afterwards.
const std::array<Vec3, _CMF_ROWS + 4>& _cmf_padded();

// XYZ of unit radiant power at each wavelength (nm), on the table's scale
// (y-bar = 1 at 555 nm): shape of wl_nm plus a last axis of three. Wavelengths
// are held to 400 .. 700 nm. `method` "linear" interpolates by straight lines,
// anything else by Sprague (negative results become 0); Sprague raises
// std::out_of_range for a wavelength that is not a number, the linear method
// gives NaN for it.
Array spectral_xyz(const Array& wl_nm, std::string_view method = "sprague");
Vec3 spectral_xyz(double wl_nm, std::string_view method = "sprague");

}  // namespace pellium
