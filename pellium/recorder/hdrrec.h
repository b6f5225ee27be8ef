#pragma once
// The facts an HDR10 recording is made with: the picture's gamut, its
// levels in cd/m2, the PQ curve both ways, the BT.709-to-BT.2020 matrix of
// the capture's conversion pass, and the two HDR10 static metadata texts
// FFmpeg's encoders take. These records are made and read on the GUI thread; one
// does not change after construction except for the cache of output(),
// which is filled on first use.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellium/render/output.h"
#include "pellium/spectrum/gamut.h"
#include "pellium/spectrum/mat3.h"

namespace pellium {
class View;
}

namespace pellium::hdrrec {

// The standard mastering display: P3 primaries with the D65 white.
inline constexpr Gamut P3_D65{{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}, {0.3127, 0.329}};
inline constexpr double REF_WHITE_NITS = 203.0;
inline constexpr double PQ_MAX_NITS = 10000.0;
// Linear BT.709 (scRGB) light to linear BT.2020 light, both D65.
extern const Mat3 TO_BT2020;

class HdrSpec {
 public:
  // Raises check_gamut's std::invalid_argument; numbers out of range are
  // held to their bounds, never refused.
  HdrSpec(const Gamut& gamut, double level_nits, double peak_nits, std::optional<double> white_nits = std::nullopt,
          std::optional<double> min_nits = 0.005, std::string source = {});
  // A master for a P3 D65 display of peak_nits with a black of 0.005 cd/m2.
  static HdrSpec standard(double level_nits = REF_WHITE_NITS, double peak_nits = 1000.0);
  // The facts of what an HDR view shows now (its monitor's gamut, the ring
  // level it draws with, the monitor's peak, SDR white and black, the
  // monitor's name); none for any other view, an HDR view that does not
  // show (not started, or its monitor not known yet), or facts that do not
  // hold together (primaries that span no gamut). A monitor black of 0 gives the
  // lowest black the metadata holds, 0.0001 cd/m2. GUI thread.
  static std::optional<HdrSpec> from_view(const View& view);

  Gamut gamut;
  double peak_nits;
  double level_nits;
  double white_nits;
  double min_nits;
  std::string source;

  // The output the ring is drawn with for these facts, made once.
  std::shared_ptr<const Output> output() const;
  // SMPTE ST 2086 text: G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min) in FFmpeg's
  // and x265's codes (x, y in 1/50000, luminances in 1/10000 cd/m2).
  std::string mastering_display() const;
  // The same facts in SVT-AV1's decimal form (coordinates, cd/m2).
  std::string mastering_display_decimal() const;
  int max_cll() const;
  // "MaxCLL,0": the average light of a live recording is unknown.
  std::string content_light() const;
  std::string text() const;

 private:
  mutable std::shared_ptr<const Output> output_;
};

// SMPTE ST 2084: luminance in cd/m2 to signal, and back.
double pq_encode(double nits);
double pq_decode(double signal);
std::vector<double> pq_encode(const std::vector<double>& nits);
std::vector<double> pq_decode(const std::vector<double>& signal);

}  // namespace pellium::hdrrec
