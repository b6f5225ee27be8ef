#pragma once
// The first-in, first-out store of stereo frames between two device clocks.
//
// One writer thread (a capture) appends blocks; one reader thread (a
// play-through) looks at the oldest frames and removes them once played. The
// capacity is fixed at construction. A write that would hold more than the
// capacity discards the oldest frames first, so the ring always keeps the
// newest sound and the delay through it never grows beyond the capacity.
// Sample values are stored and copied out unchanged.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ranges>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "pellium/devcap/frame.h"

namespace pellium {

class Ring {
 public:
  // `capacity` frames, truncated toward zero; below 1 (or not finite) raises
  // std::invalid_argument.
  explicit Ring(double capacity);

  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  const std::int64_t cap;  // capacity in frames

  // Frames held. Takes no lock: the count is atomic, so a read made during a
  // write or consume on another thread sees the value before or after it.
  std::int64_t level() const { return n.load(std::memory_order_acquire); }

  // Frames discarded by overflow since construction (a diagnostic).
  std::int64_t dropped() const;

  // Appends a stereo block, discarding the oldest frames on overflow.
  void write(std::span<const Frame> x);

  // Appends a block of `channels` interleaved samples per frame, of any
  // numeric type, converted to 32-bit floats by value (no scaling). One
  // channel is written to both sides; channels beyond the second are
  // ignored. Raises std::invalid_argument for zero channels or a sample
  // count that is not a whole number of frames.
  template <std::ranges::contiguous_range R>
    requires std::is_arithmetic_v<std::ranges::range_value_t<R>>
  void write(const R& samples, std::size_t channels);

  // A copy of the oldest min(count, level) frames, oldest first, left in the
  // ring. `count` is truncated toward zero; a negative count asks for none.
  StereoBlock peek(double count) const;
  // The same copy into `out` (replacing what it held), so that a reader
  // calling once a period reuses one block's storage.
  void peek(double count, StereoBlock& out) const;

  // Removes the oldest min(count, level) frames and returns how many.
  std::int64_t consume(double count);

  // peek, then consume of what the peek returned (two holds of the lock).
  StereoBlock read(double count);

  // Empties the ring; the dropped count stays.
  void clear();

 private:
  void _store(const Frame* x, std::int64_t L);

  std::vector<Frame> buf;         // cap rows; rows outside the held window are stale
  std::int64_t r = 0;             // row of the oldest frame held
  std::atomic<std::int64_t> n{0}; // frames held, written only under `lock`
  std::int64_t _dropped = 0;
  mutable std::mutex lock;        // guards buf, r, n and _dropped
};

template <std::ranges::contiguous_range R>
  requires std::is_arithmetic_v<std::ranges::range_value_t<R>>
void Ring::write(const R& samples, std::size_t channels) {
  // Shaped before the lock is taken, so the writer holds it only for the
  // index arithmetic and the copies.
  if (channels == 0) throw std::invalid_argument("a block needs at least one channel");
  const std::size_t count = std::ranges::size(samples);
  if (count % channels != 0)
    throw std::invalid_argument("the samples of a block must make whole frames");
  const auto* p = std::ranges::data(samples);
  StereoBlock shaped(count / channels);
  const std::size_t right = channels == 1 ? 0 : 1;
  for (std::size_t i = 0; i < shaped.size(); ++i) {
    const auto* row = p + i * channels;
    shaped[i] = {static_cast<float>(row[0]), static_cast<float>(row[right])};
  }
  _store(shaped.data(), static_cast<std::int64_t>(shaped.size()));
}

}  // namespace pellium
