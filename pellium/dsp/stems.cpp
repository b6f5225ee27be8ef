/*
 * Splits two-column frames into one signal per ring analyser and turns the analysers' band powers
 * into a per-ring ratio. Feeding ends by stamping the time on the shared clock. A share request
 * checks that stamp first, then copies each analyser's powers under its lock and computes on the
 * copies.
 */
#include "pellium/dsp/stems.h"

#include <algorithm>
#include <stdexcept>

namespace pellium {

StemLevels::StemLevels(Clock clock) : clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {
  for (auto& a : an) {
    a = std::make_unique<RingAnalyzer>(clock_);
    a->waveform.store(false);
    a->track_tempo.store(false);
  }
}

void StemLevels::reset_stream(double sr) {
  for (auto& a : an) a->reset_stream(sr);
}

void StemLevels::set_rings(double nb) {
  for (auto& a : an) a->set_rings(nb);
}

void StemLevels::feed(std::span<const float> stems) { feed_any(stems); }
void StemLevels::feed(std::span<const double> stems) { feed_any(stems); }

template <typename T>
void StemLevels::feed_any(std::span<const T> stems) {
  if (stems.size() % 2 != 0)
    throw std::invalid_argument("StemLevels::feed: the stems must come as frames of two values, got " +
                                std::to_string(stems.size()) + " values");
  const std::size_t frames = stems.size() / 2;
  std::vector<T> column(frames);
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t i = 0; i < frames; ++i) column[i] = stems[2 * i + c];
    an[c]->feed(std::span<const T>(column));
  }
  // Stamped last, once both analysers have taken their column; an empty span also renews it.
  fed.store(clock_());
}

std::optional<std::vector<double>> StemLevels::share(int nb, const std::vector<std::string>& picks) {
  if (clock_() - fed.load() > 0.5) return std::nullopt;
  if (nb < 0) return std::nullopt;
  const auto n = static_cast<std::size_t>(nb);
  std::array<std::vector<double>, 2> pow;
  for (std::size_t c = 0; c < 2; ++c) {
    RingAnalyzer& a = *an[c];
    std::lock_guard<std::mutex> g(a.lock);
    // Tested under the same lock as the copy below; one analyser out of step voids the whole
    // answer.
    if (a.nb.load() != nb) return std::nullopt;
    pow[c].assign(a.band_pow.begin(), a.band_pow.begin() + static_cast<std::ptrdiff_t>(n));
  }
  auto picked = [&](const char* name) { return std::find(picks.begin(), picks.end(), name) != picks.end(); };
  if (!picked("vocal")) pow[0].assign(n, 0.0);
  if (!picked("inst")) pow[1].assign(n, 0.0);
  std::vector<double> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Powers 3 and 1 with both stems picked give 0.75; with only "vocal" picked the total is 3 and
    // the share 1.
    const double total = pow[0][k] + pow[1][k];
    out[k] = total > 1e-20 ? pow[0][k] / std::max(total, 1e-20) : 0.5;
  }
  return out;
}

}  // namespace pellium
