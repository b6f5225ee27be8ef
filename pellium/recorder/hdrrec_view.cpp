// HdrSpec::from_view: the facts of the monitor an HDR view draws on.
#include "pellium/hdrview/level.h"
#include "pellium/hdrview/view.h"
#include "pellium/recorder/hdrrec.h"

namespace pellium::hdrrec {

std::optional<HdrSpec> HdrSpec::from_view(const View& view) {
  const auto* hv = dynamic_cast<const HdrRingView*>(&view);
  if (!hv || !hv->hdr() || !hv->started() || !hv->info) return std::nullopt;
  const hdr::DisplayInfo& info = *hv->info;
  const std::optional<double> white =
      info.sdr_white_nits && *info.sdr_white_nits > 0 ? info.sdr_white_nits : std::optional<double>(REF_WHITE_NITS);
  const double black = info.min_luminance > 0 ? info.min_luminance : 0.005;
  const std::string source = info.monitor_name && !info.monitor_name->empty() ? *info.monitor_name : "monitor";
  return HdrSpec(gamut_of(info), pellium::level_nits(hv->level, info), info.max_luminance, white, black, source);
}

}  // namespace pellium::hdrrec
