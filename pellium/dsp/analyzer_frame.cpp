// The per-frame step of the ring analyser, on the drawing thread: band
// powers become ring drives, each ring lit to its band's share of the whole
// weighted sound and fading over a decay counted in beats of the tempo.

#include <algorithm>
#include <cmath>
#include <limits>

#include "pellium/dsp/analyzer.h"

namespace pellium {

FrameDrives RingAnalyzer::frame(double dt, double decay_param, double gate_param, double bpm_now, bool rise) {
  // A ring count asked for while no sound arrives: applied here once half a
  // second has passed without a block, but only if the analysis is not busy.
  if (want_nb.load() != nb.load() && clock_() - last_audio.load() > 0.5) {
    std::unique_lock<std::mutex> held(_dlock, std::try_to_lock);
    if (held.owns_lock()) _apply_pending();
  }

  const int n = nb.load();
  const auto nu = static_cast<std::size_t>(n);
  std::vector<double>& p = frame_p_;
  std::vector<double>& w = frame_w_;
  std::vector<double>& v = frame_v_;
  p.resize(nu);
  w.resize(nu);
  std::shared_ptr<const std::vector<double>> own_now, weight_now;
  std::shared_ptr<const RingArray> drive_now;
  double in_pow_now = 0.0;
  {
    std::lock_guard<std::mutex> g(lock);
    if (in_n > 0) {
      in_pow = in_sq / static_cast<double>(in_n);
      in_sq = 0.0;
      in_n = 0;
    }
    // A source that went quiet: its last powers count as nothing.
    if (clock_() - last_audio.load() > 0.25) std::fill(band_pow.begin(), band_pow.end(), 0.0);
    std::copy_n(band_pow.begin(), nu, p.begin());
    weight_now = weight;
    own_now = own;
    drive_now = drive;
    in_pow_now = in_pow;
  }
  for (std::size_t k = 0; k < nu; ++k) w[k] = p[k] * (*weight_now)[k];

  if (const auto mul = _weight_mul(n))
    for (std::size_t k = 0; k < nu; ++k) w[k] *= (*mul)[k];

  // The decay: a ring that nothing lights again falls to 1 % within
  // damp_seconds, whatever the frame rate.
  const double decay_beats = 0.25 * std::pow(16.0, decay_param);
  const double beat_bpm = bpm_now >= 1.0 ? bpm_now : 1.0;
  const double damp_seconds = decay_beats * 60.0 / beat_bpm;
  const double keep = std::pow(0.01, (dt > 0.0 ? dt : 0.0) / damp_seconds);

  const double gate_pow = std::pow(10.0, (40.0 * gate_param - 70.0) / 10.0);
  double total = 0.0, w_max = 0.0;
  for (std::size_t k = 0; k < nu; ++k) {
    total += own_now ? w[k] * (*own_now)[k] : w[k];
    if (k == 0 || w[k] > w_max) w_max = w[k];
  }
  const double gate_on = (total + 1e-12 > gate_pow && in_pow_now > 0.5 * gate_pow) ? 1.0 : 0.0;

  // Shares: proportional at 10 rings, squared from IIR_MAX rings on, so that
  // fine rings do not all glow at once.
  const double share_exp = 1.0 + (static_cast<double>(std::min(n, IIR_MAX)) - 10.0) / 110.0;
  v.assign(nu, 0.0);
  double v_sum = 0.0;
  const double w_floor = std::max(w_max, 1e-12);
  // The two exponents of most counts are done without pow, which would
  // otherwise be most of a frame's time at 1024 rings (x^1 and x^2 are
  // exact either way).
  auto share_of = [share_exp](double r) {
    if (share_exp == 2.0) return r * r;
    if (share_exp == 1.0) return r;
    return std::pow(r, share_exp);
  };
  for (std::size_t k = 0; k < nu; ++k) {
    if (w[k] > 0.0) v[k] = share_of(w[k] / w_floor);
    v_sum += v[k];
  }
  v_sum = std::max(v_sum, 1e-12);

  fresh.fill(false);
  auto next = std::make_shared<RingArray>();
  const double nb10 = static_cast<double>(n) / 10.0;
  for (std::size_t k = 0; k < nu; ++k) {
    const double tgt = std::min(nb10 * v[k] / v_sum, 1.0) * gate_on;
    const double decayed = static_cast<double>((*drive_now)[k]) * keep;
    (*next)[k] = static_cast<float>(std::max(decayed, tgt));
    fresh[k] = tgt > 0.0 && tgt >= decayed;
  }
  constexpr float FMAX = std::numeric_limits<float>::max();
  for (float& d : *next) {
    if (std::isnan(d))
      d = 0.0f;
    else if (std::isinf(d))
      d = d > 0.0f ? FMAX : -FMAX;
  }
  std::shared_ptr<const RingArray> stored = next;
  {
    std::lock_guard<std::mutex> g(lock);
    drive = stored;
  }
  const auto g = _rise(p);

  // The leading ring, for the tone the history keeps beside each column.
  // Above IIR_MAX rings several may be full; then the largest share leads.
  std::size_t top = 0;
  for (std::size_t k = 1; k < nu; ++k)
    if ((*next)[k] > (*next)[top]) top = k;
  if (own_now && nu > 0 && (*next)[top] >= 1.0f) {
    double best = -2.0;
    for (std::size_t k = 0; k < nu; ++k) {
      const double vk = (*next)[k] >= 1.0f ? v[k] : -1.0;
      if (vk > best) {
        best = vk;
        top = k;
      }
    }
  }
  tone.store(nu > 0 && static_cast<double>((*next)[top]) >= 0.02 ? (static_cast<double>(top) + 0.5) / n : 0.0);

  if (rise) {
    auto out = std::make_shared<RingArray>();
    for (std::size_t k = 0; k < nu; ++k) (*out)[k] = static_cast<float>(std::min(static_cast<double>((*next)[k]) * g[k], 1.0));
    return {std::move(out), n};
  }
  return {std::move(stored), n};
}

std::span<const double> RingAnalyzer::_rise(std::span<const double> p) const {
  return std::span<const double>(gamma).first(std::min(p.size(), gamma.size()));
}

RingLevels RingAnalyzer::levels() {
  RingLevels out;
  int n = 0;
  {
    std::lock_guard<std::mutex> g(lock);
    n = nb.load();
    const auto nu = static_cast<std::size_t>(n);
    out.p.assign(band_pow.begin(), band_pow.begin() + static_cast<std::ptrdiff_t>(nu));
    out.weights.assign(weight->begin(), weight->begin() + static_cast<std::ptrdiff_t>(nu));
    out.in_pow = in_pow;
    if (own) out.own.emplace(own->begin(), own->begin() + static_cast<std::ptrdiff_t>(nu));
  }
  if (const auto mul = _weight_mul(n))
    for (std::size_t k = 0; k < out.weights.size(); ++k) out.weights[k] *= (*mul)[k];
  return out;
}

std::vector<double> RingAnalyzer::rise_levels() const {
  const auto n = static_cast<std::size_t>(nb.load());
  return std::vector<double>(gamma.begin(), gamma.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace pellium
