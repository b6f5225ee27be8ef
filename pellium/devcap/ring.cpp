/*
 * Keeps the held frames as a window of n rows starting at row r, wrapping past the end of a fixed
 * buffer. Writing extends the window's tail and, on overflow, pushes its head forward; consuming
 * moves the head alone, and peeking moves neither. Each change to the window is made under the
 * lock, and the new count is stored last.
 */
#include "pellium/devcap/ring.h"

#include <algorithm>

#include "pellium/base/numbers.h"

namespace pellium {

namespace {

std::int64_t checked_capacity(double capacity) {
  const std::int64_t cap = trunc_int(capacity);
  if (cap < 1) throw std::invalid_argument("a ring holds at least one frame");
  return cap;
}

// A frame count asked of peek or consume: truncated toward zero, never below
// none and never above what is held.
std::int64_t held_count(double count, std::int64_t held) {
  return std::clamp<std::int64_t>(trunc_int(count), 0, held);
}

}  // namespace

Ring::Ring(double capacity)
    : cap(checked_capacity(capacity)), buf(static_cast<std::size_t>(cap), Frame{0.0f, 0.0f}) {}

std::int64_t Ring::dropped() const {
  std::lock_guard guard(lock);
  return _dropped;
}

void Ring::write(std::span<const Frame> x) { _store(x.data(), static_cast<std::int64_t>(x.size())); }

void Ring::_store(const Frame* x, std::int64_t L) {
  std::lock_guard guard(lock);
  std::int64_t held = n.load(std::memory_order_relaxed);
  if (L >= cap) {
    // The block alone fills the ring: everything held goes, and so does the
    // block's own surplus; what stays is the block's last cap frames.
    _dropped += held + L - cap;
    // With a capacity of 10 and 4 held, a block of 25 drops 19 frames: the 4 held and its own
    // first 15.
    x += L - cap;
    L = cap;
    r = 0;
    held = 0;
  }
  // With capacity 10, r 0, 8 held and 5 arriving, over is 3: r becomes 3 and 5 stay. Writing
  // starts at row 8, so two frames go to rows 8 and 9 and three wrap to rows 0 to 2.
  const std::int64_t over = held + L - cap;
  if (over > 0) {
    r = (r + over) % cap;
    held -= over;
    _dropped += over;
  }
  const std::int64_t w = (r + held) % cap;
  const std::int64_t k = std::min(L, cap - w);
  std::copy(x, x + k, buf.begin() + w);
  if (k < L) std::copy(x + k, x + L, buf.begin());
  n.store(held + L, std::memory_order_release);
}

StereoBlock Ring::peek(double count) const {
  StereoBlock out;
  peek(count, out);
  return out;
}

void Ring::peek(double count, StereoBlock& out) const {
  std::lock_guard guard(lock);
  const std::int64_t c = held_count(count, n.load(std::memory_order_relaxed));
  const std::int64_t k = std::min(c, cap - r);
  out.resize(static_cast<std::size_t>(c));
  std::copy(buf.begin() + r, buf.begin() + r + k, out.begin());
  if (k < c) std::copy(buf.begin(), buf.begin() + (c - k), out.begin() + k);
}

std::int64_t Ring::consume(double count) {
  std::lock_guard guard(lock);
  const std::int64_t held = n.load(std::memory_order_relaxed);
  const std::int64_t c = held_count(count, held);
  // Only the indexes move; the removed rows keep their old samples until a write covers them.
  r = (r + c) % cap;
  n.store(held - c, std::memory_order_release);
  return c;
}

StereoBlock Ring::read(double count) {
  StereoBlock out = peek(count);
  consume(static_cast<double>(out.size()));
  return out;
}

void Ring::clear() {
  std::lock_guard guard(lock);
  r = 0;
  n.store(0, std::memory_order_release);
}

}  // namespace pellium
