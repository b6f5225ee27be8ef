#pragma once
// Keeping the ring between two device clocks near a fixed level.
//
// Two clocks never run at exactly the same speed (typically 10 to 200 parts
// per million apart), so the ring between a capture and a play-through would
// slowly fill (a growing delay) or run dry (gaps). DriftControl turns the
// ring's level into a speed factor to play at; Stretcher applies such a
// factor in software, for an output that cannot be told a sample rate. Both
// are used by one playback thread alone and hold no lock.

#include <cstdint>
#include <optional>
#include <span>

#include "pellium/devcap/frame.h"

namespace pellium {

// Largest speed correction either way (±0.5 %, inaudible for monitoring).
inline constexpr double MAX_ADJUST = 0.005;

// A proportional-integral controller from the ring level to a speed factor:
// above 1.0 plays faster (takes more source frames per second, lowering the
// ring), below 1.0 slower; always within 1 ± MAX_ADJUST.
class DriftControl {
 public:
  static constexpr double KP = 0.2;      // proportional gain, per second of level error
  static constexpr double KI = 0.04;     // integral gain
  static constexpr double SMOOTH = 0.5;  // time constant of the level average, s

  // `rate`: source frames per second (above 0); `target`: the level wanted,
  // in frames. Raises std::invalid_argument otherwise.
  DriftControl(double rate, double target);

  // Forgets the average, the integral and the last factor.
  void reset();

  // The speed factor for a period that leaves `level` frames in the ring,
  // `dt` seconds after the previous period; also stored in `ratio`. A
  // negative or non-finite argument raises std::invalid_argument.
  double update(double level, double dt);

  double rate;
  double target;
  // Smoothed level in frames; empty until the next update, which starts the
  // average at the level it is given. A caller that has just thrown buffered
  // sound away empties it, keeping what the integral has learned.
  std::optional<double> avg;
  double integ = 0.0;  // integral of the level error, s·s, within ±MAX_ADJUST / KI
  double ratio = 1.0;  // the last factor returned
};

// What Stretcher::run makes: the output frames and how many input frames
// the caller now removes from its buffer.
struct Stretched {
  StereoBlock block;
  std::int64_t used;
};

// Linear-interpolation resampler that reads `ratio` input frames per output
// frame and carries the fractional read position from one block to the next.
class Stretcher {
 public:
  // Where the next run's first output frame lies, in input frames from the
  // first frame of the block it receives; 0 <= pos < 1 after every run.
  // Setting it to 0.0 restarts the interpolation at the next block's start.
  double pos = 0.0;

  // Input frames that run reads to make `n` output frames at `ratio`: the
  // frame under the last output frame and the one after it.
  std::int64_t need(std::int64_t n, double ratio) const;

  // `n` output frames from `x` (oldest first, at least 2 frames; need(n,
  // ratio) of them for a true result, else the last pair is reused). `used`
  // is normally one less than need: the last frame read is read again as
  // the first frame of the next block. Raises std::invalid_argument for
  // fewer than 2 input frames, a negative `n`, a `ratio` that is not above
  // 0 or a `pos` that is negative or not finite.
  Stretched run(std::span<const Frame> x, std::int64_t n, double ratio);
  // The same into `out` (replacing what it held, which must not be `x`),
  // so that a caller running once a period reuses one block's storage;
  // returns `used`.
  std::int64_t run(std::span<const Frame> x, std::int64_t n, double ratio, StereoBlock& out);
};

}  // namespace pellium
