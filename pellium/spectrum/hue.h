#pragma once
// Hue models: five ways of turning absolute CIE XYZ (Y in cd/m2, the
// display's white at white_nits) into a hue angle in degrees, 0 to below 360,
// and the user's choice between the two the panel offers.
//
// Only the hue is computed in every model. Each function takes an array whose
// last axis holds X, Y, Z (any leading shape) and returns one angle per
// colour; a single triple gives a single angle.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "pellium/spectrum/array.h"
#include "pellium/spectrum/mat3.h"

namespace pellium {

// Published model matrices (column-vector form).
extern const Mat3 _CAM16_CONES;  // CAM16's M16 (CAT16)
extern const Mat3 _JZ_LMS;       // Jzazbz: X'Y'Z' to LMS
extern const Mat3 _XYZ_TO_2020;  // inverse of rgb_to_xyz_matrix(BT2020)
extern const Mat3 _ICTCP_LMS;    // BT.2100 linear RGB to LMS (integers / 4096)
extern const Mat3 _OK_M1;        // Oklab XYZ to LMS
extern const Mat3 _OK_M2;        // Oklab L'M'S' to Lab

// sign(x) |x|^p: odd, 0 at 0.
double _power(double x, double p);

// The angle of (a, b) in degrees, reduced into [0, 360) by a floored
// remainder (a tiny negative angle comes out as exactly 360).
double _hue_angle(double a, double b);

// CAM16 hue h. adapting_nits is L_A (a fifth of white_nits when absent),
// surround is F (1.0 average, 0.9 dim, 0.8 dark). The white is always D65.
Array hue_cam16(const Array& xyz, double white_nits, std::optional<double> adapting_nits = std::nullopt,
                double surround = 1.0);
// Jzazbz hue; white_nits is accepted for a common call form and not used.
Array hue_jzazbz(const Array& xyz, std::optional<double> white_nits = std::nullopt);
// Hue in ICtCp of BT.2100 with PQ, measured from the Cp axis towards Ct.
Array hue_ictcp(const Array& xyz, std::optional<double> white_nits = std::nullopt);
// Oklab hue; independent of a common scale of XYZ.
Array hue_oklab(const Array& xyz, std::optional<double> white_nits = std::nullopt);
// The direction from the D65 white in the xy chromaticity diagram: the
// dominant wavelength's line, not a perceived hue.
Array hue_dominant(const Array& xyz, std::optional<double> white_nits = std::nullopt);

double hue_cam16(const Vec3& xyz, double white_nits, std::optional<double> adapting_nits = std::nullopt,
                 double surround = 1.0);
double hue_jzazbz(const Vec3& xyz, std::optional<double> white_nits = std::nullopt);
double hue_ictcp(const Vec3& xyz, std::optional<double> white_nits = std::nullopt);
double hue_oklab(const Vec3& xyz, std::optional<double> white_nits = std::nullopt);
double hue_dominant(const Vec3& xyz, std::optional<double> white_nits = std::nullopt);

// Every model called alike: f(xyz, white_nits).
using HueFunction = Array (*)(const Array& xyz, double white_nits);

struct HueModel {
  std::string_view key;
  HueFunction fn;
};
// In order: "cam16", "jzazbz", "ictcp", "oklab", "dominant".
extern const std::array<HueModel, 5> HUE_MODELS;

// The function of a model key; an unknown key raises std::out_of_range.
HueFunction hue_function(std::string_view model);

struct ModelChoice {
  std::string_view key;
  std::string_view label;
};
// The models the user may choose, key and label, in the panel's order.
inline constexpr std::array<ModelChoice, 2> MODELS = {{{"ictcp", "ICtCp"}, {"jzazbz", "Jzazbz"}}};

// The key of the hue model in use ("ictcp" at start). Read it at the time of
// each use: the main window may change it between two tables.
std::string MODEL();

// Makes `name` the model in use when it is a key of MODELS; other names
// change nothing. Returns the model in use after the call.
std::string set_model(std::string_view name);

// `model`, or the model in use for an empty name.
std::string resolve_model(std::string_view model);

}  // namespace pellium
