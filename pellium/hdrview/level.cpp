#include "pellium/hdrview/level.h"

#include <algorithm>
#include <cmath>

namespace pellium {

namespace {
// A positive finite number under key, or 0 when missing or unusable.
double positive(const Json& info, const char* key) {
  const Json* v = info.find(key);
  if (v == nullptr || !v->is_number()) return 0.0;
  const double x = v->as_double();
  return std::isfinite(x) && x > 0.0 ? x : 0.0;
}
}  // namespace

double level_nits(double pos, const Json& info) {
  double white = positive(info, "sdr_white_nits");
  if (white == 0.0) white = SDR_WHITE_FALLBACK;
  double peak = positive(info, "max_luminance");
  if (peak == 0.0) peak = white;
  peak = std::max(peak, LEVEL_MIN_NITS);
  const double nits = white * std::pow(4.0, pos - 0.5);
  return std::min(peak, std::max(LEVEL_MIN_NITS, nits));
}

bool hdr_view_available() { return false; }

}  // namespace pellium
