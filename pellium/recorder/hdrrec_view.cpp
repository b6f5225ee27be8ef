// HdrSpec::from_view: the facts of the monitor an HDR view draws on.
#include "pellium/hdrview/level.h"
#include "pellium/hdrview/view.h"
#include "pellium/recorder/hdrrec.h"

namespace pellium::hdrrec {

std::optional<HdrSpec> HdrSpec::from_view(const View& view) {
  const auto* hv = dynamic_cast<const HdrRingView*>(&view);
  if (!hv || !hv->hdr() || !hv->started() || !hv->info) return std::nullopt;
  const hdr::DisplayInfo& info = *hv->info;
  const double level = pellium::level_nits(hv->level, info);
  const std::optional<double> white =
      info.sdr_white_nits && *info.sdr_white_nits > 0 ? info.sdr_white_nits : std::optional<double>(REF_WHITE_NITS);
  // A monitor that says its black is 0 gets the lowest black the metadata
  // can say (the constructor holds it there), not the standard master's.
  const std::string source = info.monitor_name && !info.monitor_name->empty() ? *info.monitor_name : "monitor";
  try {
    return HdrSpec(gamut_of(info), level, info.max_luminance, white, info.min_luminance, source);
  } catch (...) {
    // Primaries that make no gamut: the recording takes the standard master.
    return std::nullopt;
  }
}

}  // namespace pellium::hdrrec
