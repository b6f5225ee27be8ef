#pragma once
// Colour matrices from the chromaticities a monitor reports: a display's
// linear RGB to CIE 1931 XYZ, and a monitor's own linear RGB to scRGB
// linear. Purely colorimetric (no white adaptation). A chromaticity with
// y = 0 raises std::domain_error, primaries that make a singular matrix
// raise the solver's std::invalid_argument; neither is an HdrError. Pure
// functions: any thread.

#include "pellium/hdr/display_info.h"
#include "pellium/spectrum/mat3.h"

namespace pellium::hdr {

// The RGB-to-XYZ matrix of three primaries and a white, white Y = 1.
Mat3 rgb_to_xyz(const Xy& red_xy, const Xy& green_xy, const Xy& blue_xy, const Xy& white_xy);

// scRGB = native_to_scrgb(info) x the monitor's own linear RGB.
Mat3 native_to_scrgb(const DisplayInfo& info);

}  // namespace pellium::hdr
