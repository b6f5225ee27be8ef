// The band filter bank of the ring analyser: one band-pass per ring (two
// identical second-order sections) up to IIR_MAX rings, each running at the
// lowest halved rate its band allows, the resonator bank above; the halving
// low-pass; the loudness weights; and the weight line's per-ring multiplier.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "pellium/dsp/analyzer.h"
#include "pellium/dsp/axis.h"
#include "pellium/dsp/loudness.h"

namespace pellium {

namespace {

// The fourth-order Butterworth low-pass at 0.17 of the rate it runs at, as
// two sections (1.0824 and 2.6132 are twice their quality factors). It is
// relative to its own rate, so every design uses the same one.
SectionPair halving_lowpass() {
  const double w = 1.0681415;
  const double cw = std::cos(w), sw = std::sin(w);
  auto section = [&](double q2) {
    const double al = sw / q2;
    const double b0 = 0.5 * (1.0 - cw) / (1.0 + al);
    return Section{b0, 2.0 * b0, b0, 1.0, -2.0 * cw / (1.0 + al), (1.0 - al) / (1.0 + al)};
  };
  return {section(1.0824), section(2.6132)};
}

}  // namespace

void RingAnalyzer::_design(double rate_in, int n) {
  _wcache.clear();
  sr.store(rate_in);
  nb.store(n);
  const double nbf = static_cast<double>(n);
  const double rmid_top = 0.5 * (default_radius((nbf - 1.0) / nbf) + 1.0);

  std::vector<SectionPair> new_sos;
  std::vector<SectionState> new_zi;
  auto w = std::make_shared<std::vector<double>>(MAX_BANDS, 0.0);
  std::shared_ptr<std::vector<double>> own_new;
  bank.reset();
  int n_iir = n;
  if (n > IIR_MAX) {
    bank = std::make_unique<_ResonatorBank>(rate_in, n);
    std::copy(bank->weight.begin(), bank->weight.end(), w->begin());
    own_new = std::make_shared<std::vector<double>>(MAX_BANDS, 0.0);
    std::copy(bank->own.begin(), bank->own.end(), own_new->begin());
    n_iir = 0;
  }
  const auto count = static_cast<std::size_t>(n_iir);
  std::vector<std::int64_t> new_stage(count, 0);
  std::vector<double> new_coef(count, 0.0);
  new_sos.reserve(count);
  new_zi.reserve(count);

  for (int k = 0; k < n_iir; ++k) {
    const auto ku = static_cast<std::size_t>(k);
    const double kf = static_cast<double>(k);
    double fl = axis_freq(kf / nbf);
    double fh = axis_freq((kf + 1.0) / nbf);
    const double fc = axis_freq((kf + 0.5) / nbf);

    // Halve while the band still fits below 0.2268 of the halved rate.
    double rate = rate_in, room = 0.2268 * rate_in / fh;
    int stg = 0;
    for (int pass = 0; pass < 7; ++pass) {
      if (room >= 2.0) {
        room *= 0.5;
        rate *= 0.5;
        ++stg;
      }
    }
    new_stage[ku] = stg;

    // A band reaching past 0.45 of its rate is cut there; when its centre
    // lies above too, it keeps half its width in octaves below that edge.
    const double squeeze = std::sqrt(fl / fh);
    if (fh > 0.45 * rate) fh = 0.45 * rate;
    if (fl > squeeze * fh) fl = squeeze * fh;

    // Pre-warped band-pass, widened (0.6423 rather than 0.6436) so that the
    // cascade of two lies 3 dB down at the band edges.
    const double tl = std::tan(std::numbers::pi * fl / rate);
    const double th = std::tan(std::numbers::pi * fh / rate);
    const double bw = (th - tl) / 0.6423;
    const double w2 = tl * th;
    const double a0 = 1.0 + bw + w2;
    const double b0 = bw / a0;
    const Section row{b0, 0.0, -b0, 1.0, 2.0 * (w2 - 1.0) / a0, (1.0 - bw + w2) / a0};
    new_sos.push_back({row, row});
    new_zi.push_back(SectionState{});

    const double tau = std::min(std::max(2.0 / fc, 0.008), 0.25);
    new_coef[ku] = 1.0 - std::exp(-1.0 / (tau * rate));

    // B weighting at the centre of the disc blending into A weighting at
    // the rim, by the ring's place in the default layout.
    const double ta =
        k == 0 ? 0.0 : 0.5 * (default_radius(kf / nbf) + default_radius((kf + 1.0) / nbf)) / rmid_top;
    (*w)[ku] = loudness_weight(fc, ta);
  }

  sos = std::move(new_sos);
  zi = std::move(new_zi);
  stage = std::move(new_stage);
  env_coef = std::move(new_coef);
  for (auto& list : by_stage) list.clear();
  for (std::size_t k = 0; k < stage.size(); ++k) by_stage[static_cast<std::size_t>(stage[k])].push_back(static_cast<std::int64_t>(k));
  _wcache.assign(count, {});

  dec_sos = halving_lowpass();
  dec_zi = {};
  dec_ph = {};

  auto pow0 = std::vector<double>(MAX_BANDS, 0.0);
  auto drive0 = std::make_shared<const RingArray>();
  std::lock_guard<std::mutex> g(lock);
  weight = std::move(w);
  own = std::move(own_new);
  band_pow = std::move(pow0);
  drive = std::move(drive0);
}

void RingAnalyzer::set_weight_curve(const Json* points) {
  if (points == nullptr || points->is_null())
    _wpoints.reset();
  else
    _wpoints = eq_points(*points);
}

std::shared_ptr<const std::vector<double>> RingAnalyzer::_weight_mul(int n) {
  const std::optional<EqPoints> pts = _wpoints;
  if (!pts || std::all_of(pts->begin(), pts->end(), [](const EqPoint& p) { return p.gain == 1.0; })) return nullptr;
  if (_wmul.points != pts || _wmul.nb != n) {
    _wmul = WeightMul{pts, n, std::make_shared<const std::vector<double>>(weight_curve(pts, n))};
  }
  return _wmul.mul;
}

}  // namespace pellium
