/*
 * Turns a step's time limit into a fixed end on the monotonic clock, so calls that share one
 * Deadline draw on the same remaining time, and running out becomes a MediaError that quotes the
 * original limit.
 */
#include "platform/media/media.h"

#include <cmath>

#include "pellium/base/clock.h"
#include "pellium/base/numbers.h"

namespace pellium::media {

MediaError::MediaError(std::string kind, const std::string& message)
    : std::runtime_error(message), kind_(std::move(kind)) {}

Deadline::Deadline(double seconds) : limit_(seconds), end_(monotonic_seconds() + seconds) {
  // NaN compares false with 0.0, so only the isfinite test refuses it.
  if (!std::isfinite(seconds) || seconds < 0.0)
    throw std::invalid_argument("a deadline needs a finite number of seconds >= 0");
}

double Deadline::left() const {
  double l = end_ - monotonic_seconds();
  return l > 0.0 ? l : 0.0;
}

void Deadline::expire() const {
  throw MediaError(TIMEOUT_KIND, "the media controls gave no answer within " + format_general(limit_, 6) + " s");
}

void Deadline::check() const {
  if (expired()) expire();
}

}  // namespace pellium::media
