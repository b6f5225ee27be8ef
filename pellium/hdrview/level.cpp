/*
 * Reduces a monitor's facts to the white, level and gamut the HDR view draws with. Both level_nits
 * overloads pass white and peak through positive, which makes unusable values 0, and level_from
 * replaces each 0, so both kinds of record follow one rule.
 */
#include "pellium/hdrview/level.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pellium {

namespace {
// A positive finite number under key, or 0 when missing or unusable.
double positive(const Json& info, const char* key) {
  const Json* v = info.find(key);
  if (v == nullptr || !v->is_number()) return 0.0;
  const double x = v->as_double();
  return std::isfinite(x) && x > 0.0 ? x : 0.0;
}

double positive(double x) { return std::isfinite(x) && x > 0.0 ? x : 0.0; }

// The level rule over the white and the peak as the facts give them (0: none).
double level_from(double pos, double white, double peak) {
  if (white == 0.0) white = SDR_WHITE_FALLBACK;
  if (peak == 0.0) peak = white;
  // Raised before the clamp so the upper bound cannot fall below the lower one.
  peak = std::max(peak, LEVEL_MIN_NITS);
  // With white 200 and peak 300, pos 0 gives 100, pos 0.5 gives 200, and pos 1 gives 400, cut to
  // 300.
  const double nits = white * std::pow(4.0, pos - 0.5);
  return std::min(peak, std::max(LEVEL_MIN_NITS, nits));
}
}  // namespace

double level_nits(double pos, const Json& info) {
  return level_from(pos, positive(info, "sdr_white_nits"), positive(info, "max_luminance"));
}

double level_nits(double pos, const hdr::DisplayInfo& info) {
  return level_from(pos, positive(info.sdr_white_nits.value_or(0.0)), positive(info.max_luminance));
}

double sdr_white_of(const hdr::DisplayInfo& info) {
  const double white = positive(info.sdr_white_nits.value_or(0.0));
  return white == 0.0 ? SDR_WHITE_FALLBACK : white;
}

Gamut gamut_of(const hdr::DisplayInfo& info) { return Gamut{info.red_xy, info.green_xy, info.blue_xy, info.white_xy}; }

std::optional<hdr::DisplayInfo> display_of(display::HWND hwnd) noexcept {
  try {
    const auto monitor = hdr::monitor_from_window(hwnd);
    if (!monitor) return std::nullopt;
    return hdr::display_info(*monitor);
  } catch (...) {
    return std::nullopt;
  }
}

bool hdr_ready(const std::optional<hdr::DisplayInfo>& info) noexcept {
  try {
    if (!info || !info->hdr_enabled) return false;
    // Negated so that a NaN peak is refused too.
    if (!(info->max_luminance > 0.0)) return false;
    // A throw from here ends in the catch and counts as not ready.
    check_gamut(gamut_of(*info));
    return true;
  } catch (...) {
    return false;
  }
}

bool hdr_view_available() {
  const char* off = std::getenv("ORVANE_NO_HDR");
  // The value is not parsed: "0" also turns the view off, while an empty one counts as unset.
  return off == nullptr || *off == '\0';
}

}  // namespace pellium
