#pragma once
// The resonator bank: the band filters of every ring when there are more than
// IIR_MAX rings.
//
// Each ring's filter is two identical one-pole complex resonators in cascade,
// centred on the ring's band (the complex-baseband form of a band-pass). The
// rings are spread over up to eight stages; stage s runs at the stream rate
// over 2^s, on the block halved s times by the analyser's halving filters.
// The state of a cascade after H samples is a fixed linear function of the
// state before and of the H samples, so a stage advances all its rings over
// every whole block of a call with one matrix product and a short vector
// update per block. Samples that do not fill a whole block wait in the stage's
// carry, so how the stream is cut into calls changes nothing (to rounding).
//
// Each ring keeps its smoothed band power in the caller's power array at the
// ring's index. A bank has no lock: it is built and run under the analyser's
// design lock, by one thread at a time.

#include <array>
#include <complex>
#include <optional>
#include <span>
#include <vector>

namespace pellium {

// One stage: rings lo..hi-1, advanced by blocks of `hop` samples at the
// stage's rate.
struct ResonatorStage {
  int lo = 0;
  int hi = 0;
  int hop = 1;                         // H, at least 1
  std::vector<std::complex<double>> p;  // poles
  std::vector<double> q;               // 1 - |pole|: the input gain
  // The H x 4n block matrix, row-major: row t holds what sample t of a block
  // adds to (Re y1, Im y1, Re y2, Im y2) of the n rings at the block's end.
  // Empty until the stage's first whole block. run reads the y1 half: the y2
  // half is that times q (H - t).
  std::vector<double> mat;
  std::vector<std::complex<double>> p_hop;  // p^H
  std::vector<std::complex<double>> mix;    // q H p^H: what y1 adds to y2 over a block
  std::vector<double> keep;                 // the power's decay over one block
  std::vector<std::complex<double>> y1;     // first resonator's output
  std::vector<std::complex<double>> y2;     // second resonator's output
  std::vector<double> carry;                // samples short of a whole block

  int rings() const { return hi - lo; }
};

class _ResonatorBank {
 public:
  static constexpr int STAGES = 8;

  // sr: the stream's sample rate (stage 0), nb: the ring count
  // (IIR_MAX < nb <= MAX_BANDS in the analyser; any count of at least 1
  // builds).
  _ResonatorBank(double sr, int nb);

  // Per ring: its band width over its filter's (below 1 only where the filter
  // was widened to MIN_BW).
  std::vector<double> own;
  // Per ring: the loudness weight on its band power (B weighting at the
  // centre blending into A weighting at the rim).
  std::vector<double> weight;
  std::array<std::optional<ResonatorStage>, STAGES> stages;
  int last_stage = 0;

  // The default ring layout's radius by linear interpolation through (0, 0),
  // (0.1, 0.2), (0.4, 0.65), (1, 1), ends held.
  static std::vector<double> radius(std::span<const double> u);
  // The block matrix of a stage.
  static std::vector<double> _matrix(const ResonatorStage& st);

  // Feeds stage s its new samples (at rate sr / 2^s) and updates pw (indexed
  // by ring, MAX_BANDS entries) at the stage's rings, once per whole block.
  // An absent stage or an empty sig does nothing.
  void run(int s, std::span<const double> sig, std::span<double> pw);

 private:
  // Working arrays of run, kept to spare allocations per call.
  std::vector<double> x_, c_, lanes_;
};

}  // namespace pellium
