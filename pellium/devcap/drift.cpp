#include "pellium/devcap/drift.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "pellium/base/numbers.h"

namespace pellium {

namespace {

// The integral stops growing while the smoothed error is this large (s): a
// big error is the proportional term's to pull back, and letting the
// integral wind up on it would overshoot for minutes afterwards.
constexpr double INTEG_WINDOW = 0.004;

std::int64_t floor_int(double x) { return trunc_int(std::floor(x)); }

}  // namespace

DriftControl::DriftControl(double rate_, double target_) : rate(rate_), target(target_) {
  if (!(std::isfinite(rate) && rate > 0.0))
    throw std::invalid_argument("the source rate must be a positive number of frames per second");
  if (!std::isfinite(target)) throw std::invalid_argument("the target level must be a finite number of frames");
}

void DriftControl::reset() {
  avg.reset();
  integ = 0.0;
  ratio = 1.0;
}

double DriftControl::update(double level, double dt) {
  if (!(std::isfinite(level) && level >= 0.0))
    throw std::invalid_argument("the ring level must be a finite number of frames, 0 or more");
  if (!(std::isfinite(dt) && dt >= 0.0))
    throw std::invalid_argument("the time since the previous period must be finite and 0 or more");
  // The level jumps by a whole capture packet (about 10 ms) each time one
  // arrives, so the controller follows its average.
  if (!avg) avg = level;
  const double a = std::min(1.0, dt / SMOOTH);
  avg = *avg + a * (level - *avg);
  const double err = (*avg - target) / rate;  // seconds; positive when too much is waiting
  if (std::abs(err) < INTEG_WINDOW)
    integ = std::clamp(integ + err * dt, -MAX_ADJUST / KI, MAX_ADJUST / KI);
  ratio = std::clamp(1.0 + KP * err + KI * integ, 1.0 - MAX_ADJUST, 1.0 + MAX_ADJUST);
  return ratio;
}

std::int64_t Stretcher::need(std::int64_t n, double ratio) const {
  return floor_int(pos + static_cast<double>(n - 1) * ratio) + 2;
}

Stretched Stretcher::run(std::span<const Frame> x, std::int64_t n, double ratio) {
  Stretched s;
  s.used = run(x, n, ratio, s.block);
  return s;
}

std::int64_t Stretcher::run(std::span<const Frame> x, std::int64_t n, double ratio, StereoBlock& out) {
  if (x.size() < 2) throw std::invalid_argument("stretching needs at least two input frames");
  if (n < 0) throw std::invalid_argument("the output frame count must be 0 or more");
  if (!(std::isfinite(ratio) && ratio > 0.0))
    throw std::invalid_argument("the speed factor must be a positive finite number");
  if (!(std::isfinite(pos) && pos >= 0.0))
    throw std::invalid_argument("the read position must be finite and 0 or more");

  // Positions restart from each block's first frame, so they never grow over
  // a long run and the doubles keep their precision.
  const double end = pos + static_cast<double>(n) * ratio;
  if (!(end < 0x1p52)) throw std::invalid_argument("too many frames to stretch at once");
  // Every position lies in [0, end], where truncation is the floor and
  // exact; the index is held to the last pair of the block (the weight
  // stays), so a short block is never read past its end.
  const std::int64_t last = static_cast<std::int64_t>(x.size()) - 2;
  out.resize(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) {
    const double t = pos + ratio * static_cast<double>(j);
    const std::int64_t whole = static_cast<std::int64_t>(t);
    const float f = static_cast<float>(t - static_cast<double>(whole));
    const float g = 1.0f - f;
    const std::size_t i = static_cast<std::size_t>(std::min(whole, last));
    const Frame& a = x[i];
    const Frame& b = x[i + 1];
    out[static_cast<std::size_t>(j)] = {a[0] * g + b[0] * f, a[1] * g + b[1] * f};
  }
  const std::int64_t used = static_cast<std::int64_t>(end);
  pos = end - static_cast<double>(used);
  return used;
}

}  // namespace pellium
