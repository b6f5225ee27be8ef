#pragma once
// The HDR level and whether a monitor can show HDR: how bright a full ring's
// white is on an HDR monitor for a position of the "HDR level" slider, the
// gamut a monitor's facts describe, the facts of the monitor under a window,
// and the readiness test every HDR decision shares.
// Pure functions (display_of asks the display layer afresh), any thread.

#include <optional>

#include "pellium/base/json.h"
#include "pellium/hdr/display_info.h"
#include "pellium/spectrum/gamut.h"

namespace pellium {

inline constexpr double LEVEL_MIN_NITS = 40.0;       // the least level, cd/m2
inline constexpr double SDR_WHITE_FALLBACK = 200.0;  // white when the monitor gives none

// The luminance in cd/m2 of a full ring's white at slider position `pos`
// (0..1, not clamped) on the monitor described by `info` (a display-facts
// record whose "sdr_white_nits" and "max_luminance" may be missing, empty or
// 0): white x 4^(pos - 0.5), held between LEVEL_MIN_NITS and the monitor's
// peak (its white when it gives no peak), the peak itself never below
// LEVEL_MIN_NITS.
double level_nits(double pos, const Json& info);
double level_nits(double pos, const hdr::DisplayInfo& info);

// The desktop's SDR white of a monitor in cd/m2: SDR_WHITE_FALLBACK when
// its facts give none or 0.
double sdr_white_of(const hdr::DisplayInfo& info);

// The monitor's primaries and white as a gamut record.
Gamut gamut_of(const hdr::DisplayInfo& info);

// The facts of the monitor that shows most of the window `hwnd` (or the
// nearest one); no value on any failure. Never throws.
std::optional<hdr::DisplayInfo> display_of(display::HWND hwnd) noexcept;

// Whether a monitor can show the HDR picture: facts given, HDR switched on,
// a peak above 0 and primaries that make a display. Never throws.
bool hdr_ready(const std::optional<hdr::DisplayInfo>& info) noexcept;

// Whether the HDR view may be used in this run: unless ORVANE_NO_HDR is
// set to anything.
bool hdr_view_available();

}  // namespace pellium
