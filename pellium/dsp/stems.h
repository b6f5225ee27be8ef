#pragma once
// Stem levels: for every ring, how much of its sound power is vocal right
// now, from two more ring analysers fed the vocal and the instrumental stem.
//
// The audio engine resets them with each stream, marks them available while
// its stem separator runs and feeds them while the picture wants them; the
// frame maker sets `wanted`, keeps the ring count in step with the main
// analyser and asks for the shares. Only the analysers' band powers are used:
// they keep no waveform history and run no tempo tracker.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pellium/base/clock.h"
#include "pellium/dsp/analyzer.h"

namespace pellium {

class StemLevels {
 public:
  // `clock` serves the analysers and the 0.5 s rule on `fed`.
  explicit StemLevels(Clock clock = monotonic_seconds);

  // On both analysers, vocal first.
  void reset_stream(double sr);
  void set_rings(double nb);
  // Frames of two interleaved columns: vocal, instrumental (an odd count of
  // values raises std::invalid_argument). Feeds each analyser its column on
  // the calling thread, then stamps `fed`.
  void feed(std::span<const float> stems);
  void feed(std::span<const double> stems);

  // Per ring of nb, the vocal share 0..1 of the power of the picked stems
  // ("vocal", "inst"); 0.5 for a ring without such power. None when nothing
  // was fed for more than 0.5 s, or while either analyser still runs another
  // ring count.
  std::optional<std::vector<double>> share(int nb, const std::vector<std::string>& picks);

  // [0] the vocal stem, [1] the instrumental stem.
  std::array<std::unique_ptr<RingAnalyzer>, 2> an;
  std::atomic<bool> wanted{false};     // written by the frame maker
  std::atomic<bool> available{false};  // written by the audio engine or an export
  std::atomic<double> fed{0.0};        // monotonic seconds of the last feed

 private:
  template <typename T>
  void feed_any(std::span<const T> stems);

  Clock clock_;
};

}  // namespace pellium
