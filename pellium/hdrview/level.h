#pragma once
// The HDR level: how bright a full ring's white is on an HDR monitor for a
// position of the "HDR level" slider. The HDR view itself is not part of this
// build yet; the side panel's read-out already uses the level formula.
// Pure functions, any thread.

#include "pellium/base/json.h"

namespace pellium {

inline constexpr double LEVEL_MIN_NITS = 40.0;       // the least level, cd/m2
inline constexpr double SDR_WHITE_FALLBACK = 200.0;  // white when the monitor gives none

// The luminance in cd/m2 of a full ring's white at slider position `pos`
// (0..1) on the monitor described by `info` (a display-facts record whose
// "sdr_white_nits" and "max_luminance" may be missing or 0): white x
// 4^(pos - 0.5), held between LEVEL_MIN_NITS and the monitor's peak (its
// white when it gives no peak), the peak itself never below LEVEL_MIN_NITS.
double level_nits(double pos, const Json& info);

// Whether the HDR view may be used in this run. It is not built yet, so it
// counts as failing to initialise and is never available.
bool hdr_view_available();

}  // namespace pellium
