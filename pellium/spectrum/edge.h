#pragma once
// From wavelengths to the edge of a display's gamut.
//
// No display shows light of one wavelength, so each is shown as the most
// saturated colour of the same hue the display can show: a colour on the edge
// of its gamut, one primary full and one off. The hue is judged in a hue model
// at the luminance of that edge colour, found in passes from a first guess of
// a fifth of the white's luminance.
//
// Edge position: 0 red, 1 yellow, 2 green, 3 cyan, 4 blue, 5 magenta, 6 red
// again; any real number is taken modulo 6. The spectrum runs from just below
// 0 at 700 nm to a little over 4 at 400 nm, with no wrap between.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellium/spectrum/array.h"
#include "pellium/spectrum/gamut.h"

namespace pellium {

inline constexpr int _EDGE_STEPS = 4096;                       // hue-table entries per leg of the edge
inline constexpr std::array<int, 2> LUMINANCE_PASSES = {12, 3};  // preferred, then the fallback
inline constexpr double WAVELENGTH_CENTRE_NM = 700.0;          // axis fraction 0 (disc centre)
inline constexpr double WAVELENGTH_EDGE_NM = 400.0;            // axis fraction 1 (disc rim)

// The exact key of a gamut: red, green, blue, white (x, y) in that order.
struct GamutKey {
  std::array<double, 8> xy;
  bool operator==(const GamutKey& o) const { return xy == o.xy; }
  Gamut gamut() const;
};
GamutKey _gamut_key(const Gamut& gamut);

// Linear RGB in the display's own primaries (largest channel 1) at edge
// positions: the shape of s plus a last axis of three.
Array edge_rgb(const Array& s);
Vec3 edge_rgb(double s);

// The hues all around the edge of one gamut, white level and model.
struct EdgeHues {
  std::vector<double> s;          // i / 4096, i = 0 .. 24575
  std::vector<double> unwrapped;  // hue of the edge colour at s, unwrapped, rising overall after the sign turn
  double sign;                    // -1.0 when the model's angle falls as s rises
  std::vector<double> ring_lum;   // luminance Y of the edge colour at s, cd/m2

  // The same tables turned to meet at magenta (24577 entries each, from
  // position -1 to 5), as the matching reads them: positions, their hue made
  // strictly rising, and their luminance.
  std::vector<double> grid;
  std::vector<double> hue;
  std::vector<double> lum_grid;
};

// Cached (16 entries) by gamut key, white level and model key; an unknown
// model raises std::out_of_range before anything is made.
std::shared_ptr<const EdgeHues> _edge_hues(const GamutKey& key, double white_nits, std::string_view model);

// How many luminance passes edge_position makes for a gamut: 12 where the
// 12-pass answer runs smoothly along the axis (its largest step over 20001
// wavelengths at most twice the 3-pass one's), else 3. Cached (64 entries).
int luminance_passes(const GamutKey& key, double white_nits, std::string_view model);

// The edge position of each wavelength (shape of wl_nm). An empty model means
// the model in use; no passes means luminance_passes decides; zero or fewer
// passes give zeros. `cmf` is handed to spectral_xyz.
Array edge_position(const Array& wl_nm, const Gamut& gamut = SRGB, double white_nits = 100.0,
                    std::string_view model = "", std::string_view cmf = "sprague",
                    std::optional<int> passes = std::nullopt);

// edge_position of the AXIS_SCAN wavelengths at evenly spaced axis fractions
// 0 .. 1 (both included), with luminance_passes' count: the scan a colour
// table starts from. The pass-count decision makes the same scan, so it is
// kept from there (a few entries) rather than made twice.
inline constexpr std::size_t AXIS_SCAN = 20001;
std::shared_ptr<const std::vector<double>> _axis_scan(const GamutKey& key, double white_nits, std::string_view model);

// The display colour of each wavelength: edge_rgb of its edge position.
Array spectral_rgb(const Array& wl_nm, const Gamut& gamut = SRGB, double white_nits = 100.0,
                   std::string_view model = "", std::string_view cmf = "sprague");

// 700 - 300 f nm, not clamped.
double axis_wavelength(double f);
Array axis_wavelength(const Array& f);

}  // namespace pellium
