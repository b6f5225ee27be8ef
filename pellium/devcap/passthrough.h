#pragma once
// Play-through: the stereo sound a device capture delivers, played on
// another output with a small, steady delay between the two device clocks.
//
// The captured blocks go into a one-second ring (push, on the capture
// thread); the play-through's own thread "devcap-passthrough" takes them out
// once per output period and writes them to the output, opened shared-mode
// and event-driven at the rate of the pushed sound (the system converts to
// the output's own rate). It keeps:
//  - the ring near a target of buffer_ms (15 ms) of sound;
//  - the output's buffer ahead_ms (30 ms, at least two device periods)
//    deep, one period deeper after each late wake once two seconds have
//    played (up to max_ahead_ms, 60 ms), one period shallower again after
//    each 20 s without one;
//  - the drift between the clocks corrected by a speed factor from the
//    ring level, applied by the output's clock adjustment ("clock" mode) or
//    by interpolation in software ("software" mode);
//  - the ring cut back when it holds far more than the target (a resync).
// It counts underruns, late wakes and resyncs and reports the delay it
// adds as latency_ms. The statistics are written by its thread only and
// readable on any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "pellium/devcap/drift.h"
#include "pellium/devcap/frame.h"
#include "pellium/devcap/ring.h"
#include "pellium/devcap/stream.h"

namespace pellium::devcap {

class Passthrough {
 public:
  static constexpr const char* name = "passthrough";
  // Seconds of played sound during which a late wake does not deepen the
  // output's buffer; seconds without a late wake after which it is made one
  // period shallower.
  static constexpr double WARMUP = 2.0;
  static constexpr double CALM = 20.0;
  // Seconds between readings of the output's own delay while it plays: a
  // server may measure it only once the stream runs (PipeWire does),
  // and it changes when the server retimes its device.
  static constexpr double LATENCY_EVERY = 1.0;

  // `rate`: frames per second of the pushed sound (truncated); `mode`:
  // "clock", "software", or none to try both in that order (any other text
  // plays as "software" does).
  Passthrough(std::string endpoint_id, double rate, double buffer_ms = 15.0, double ahead_ms = 30.0,
              double max_ahead_ms = 60.0, std::optional<std::string> mode = std::nullopt);
  // Stops the stream.
  ~Passthrough();
  Passthrough(const Passthrough&) = delete;
  Passthrough& operator=(const Passthrough&) = delete;

  const std::string& endpoint_id() const;
  bool running() const;
  std::optional<std::string> error() const;
  void start();
  void stop();

  // On the capture thread: one captured block into the ring. Never waits
  // for the output; before start() or after the end the ring fills and
  // drops its oldest frames.
  void push(std::span<const Frame> stereo);

  // Fixed at construction.
  int rate() const;
  double buffer_ms() const;
  double ahead_ms() const;
  double max_ahead_ms() const;
  std::optional<std::string> want_mode() const;
  std::int64_t target() const;  // ring level wanted, frames: at least 64
  const Ring& ring() const;

  // Statistics.
  std::optional<std::string> mode() const;  // "clock" or "software" (or the mode asked for) once open
  std::optional<int> device_rate() const;   // the output's own mix rate
  std::optional<std::int64_t> buffer_frames() const;
  std::optional<double> period_ms() const;
  std::optional<std::int64_t> ahead_frames() const;
  std::optional<double> latency_ms() const;  // none until the first write
  std::int64_t underruns() const;
  std::int64_t late() const;
  std::int64_t resyncs() const;
  double ratio() const;  // speed factor of the last block written
  std::int64_t frames_played() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Counts the play-throughs playing: the first to start saves the process's
// thread-switch interval and sets 1 ms, the last to end puts it back.
// `delta` is +1 or -1.
void _switch_fast(int delta);

}  // namespace pellium::devcap
