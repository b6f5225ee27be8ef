// The block analysis of the ring analyser, on the thread that feeds sound:
// the multirate band filters, the smoothed band powers, the input power sums
// and the waveform history.

#include <algorithm>
#include <cmath>
#include <limits>

#include "pellium/dsp/analyzer.h"

namespace pellium {

namespace {

constexpr double DMAX = std::numeric_limits<double>::max();

// A sample that is not finite counts as silence. (Taken as the largest
// double, an infinity would overflow every filter it reaches and leave the
// rings dark or saturated for a minute or more.)
inline double sample_or_silence(double v) { return std::isfinite(v) ? v : 0.0; }

// NaN as 0, infinities as the largest finite value of their sign.
inline double finite_or_held(double v) {
  if (std::isnan(v)) return 0.0;
  if (std::isinf(v)) return v > 0.0 ? DMAX : -DMAX;
  return v;
}

// The coefficients of one section, a0 being 1.
struct Coefs {
  double b0, b1, b2, a1, a2;
  explicit Coefs(const Section& r) : b0(r[0]), b1(r[1]), b2(r[2]), a1(r[4]), a2(r[5]) {}
};

// One sample through a section in transposed direct form II, state (z1, z2).
inline double step(const Coefs& c, double in, double& z1, double& z2) {
  const double out = c.b0 * in + z1;
  z1 = c.b1 * in - c.a1 * out + z2;
  z2 = c.b2 * in - c.a2 * out;
  return out;
}

// Runs the two sections over x, carrying z, into out (x.size() values).
void run_sections(const SectionPair& s, SectionState& z, std::span<const double> x, std::span<double> out) {
  const Coefs c1(s[0]), c2(s[1]);
  double p1 = z[0][0], p2 = z[0][1], q1 = z[1][0], q2 = z[1][1];
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = step(c2, step(c1, x[i], p1, p2), q1, q2);
  z = {{{p1, p2}, {q1, q2}}};
}

// Runs G rings' sections over the same x, each carrying its state, and
// gives in acc[r] the sum of w[r][n - 1 - i] y[i]^2 over ring r's outputs y:
// w[r][j] weighs the sample j places before the end. The rings go side by
// side so that their independent recursions overlap in the processor; each
// ring's arithmetic is the same as on its own.
template <int G>
void run_rings(const SectionPair* const* s, SectionState* const* z, std::span<const double> x,
               const double* const* w, double* acc) {
  double b0[G], b1[G], b2[G], a1[G], a2[G], c0[G], c1[G], c2[G], e1[G], e2[G];
  double p1[G], p2[G], q1[G], q2[G], sum[G];
  for (int r = 0; r < G; ++r) {
    const Section &u = (*s[r])[0], &v = (*s[r])[1];
    b0[r] = u[0], b1[r] = u[1], b2[r] = u[2], a1[r] = u[4], a2[r] = u[5];
    c0[r] = v[0], c1[r] = v[1], c2[r] = v[2], e1[r] = v[4], e2[r] = v[5];
    p1[r] = (*z[r])[0][0], p2[r] = (*z[r])[0][1], q1[r] = (*z[r])[1][0], q2[r] = (*z[r])[1][1];
    sum[r] = 0.0;
  }
  const std::size_t n = x.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double in = x[i];
    for (int r = 0; r < G; ++r) {
      const double o1 = b0[r] * in + p1[r];
      p1[r] = b1[r] * in - a1[r] * o1 + p2[r];
      p2[r] = b2[r] * in - a2[r] * o1;
      const double y = c0[r] * o1 + q1[r];
      q1[r] = c1[r] * o1 - e1[r] * y + q2[r];
      q2[r] = c2[r] * o1 - e2[r] * y;
      sum[r] += w[r][n - 1 - i] * (y * y);
    }
  }
  for (int r = 0; r < G; ++r) {
    *z[r] = {{{p1[r], p2[r]}, {q1[r], q2[r]}}};
    acc[r] = sum[r];
  }
}

}  // namespace

void RingAnalyzer::feed(std::span<const float> mono) { feed_any(mono); }
void RingAnalyzer::feed(std::span<const double> mono) { feed_any(mono); }
void RingAnalyzer::_feed(std::span<const float> mono) { feed_block(mono); }
void RingAnalyzer::_feed(std::span<const double> mono) { feed_block(mono); }

template <typename T>
void RingAnalyzer::feed_any(std::span<const T> mono) {
  std::lock_guard<std::mutex> held(_dlock);
  _apply_pending();
  if (!_streaming) return;
  feed_block(mono);
}

template <typename T>
void RingAnalyzer::feed_block(std::span<const T> mono) {
  x_.resize(mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) x_[i] = sample_or_silence(static_cast<double>(mono[i]));
  if (x_.empty()) return;
  analyse();
}

void RingAnalyzer::analyse() {
  const std::span<const double> x(x_);
  {
    std::lock_guard<std::mutex> g(lock);
    pw_.assign(band_pow.begin(), band_pow.end());
  }
  std::vector<double>& pw = pw_;

  // sig_ holds the current stage's signal; next_ receives the halved one.
  sig_.assign(x.begin(), x.end());
  for (int st = 0; st < 8; ++st) {
    const std::span<const double> sig(sig_);
    if (bank) {
      bank->run(st, sig, pw);
      if (st >= bank->last_stage) break;
    }
    if (!sig.empty()) {
      const auto& rings = by_stage[static_cast<std::size_t>(st)];
      // Long signals go in pieces, so the weight vectors stay bounded; the
      // one-pole smoother gives the same power either way.
      for (std::size_t pos = 0; pos < sig.size(); pos += _WCACHE_MAX) {
        const auto piece = sig.subspan(pos, std::min(_WCACHE_MAX, sig.size() - pos));
        const double len = static_cast<double>(piece.size());
        for (std::size_t first = 0; first < rings.size(); first += 4) {
          const int g = static_cast<int>(std::min<std::size_t>(4, rings.size() - first));
          const SectionPair* s4[4];
          SectionState* z4[4];
          const double* w4[4];
          double acc[4];
          for (int r = 0; r < g; ++r) {
            const auto k = static_cast<std::size_t>(rings[first + static_cast<std::size_t>(r)]);
            auto& w = _wcache[k];
            if (w.size() < piece.size()) {
              const double a = env_coef[k], d = 1.0 - a;
              std::size_t j = w.size();
              w.resize(piece.size());
              for (; j < w.size(); ++j) w[j] = j == 0 ? a : w[j - 1] * d;
            }
            s4[r] = &sos[k];
            z4[r] = &zi[k];
            w4[r] = w.data();
          }
          switch (g) {
            case 4: run_rings<4>(s4, z4, piece, w4, acc); break;
            case 3: run_rings<3>(s4, z4, piece, w4, acc); break;
            case 2: run_rings<2>(s4, z4, piece, w4, acc); break;
            default: run_rings<1>(s4, z4, piece, w4, acc); break;
          }
          for (int r = 0; r < g; ++r) {
            const auto k = static_cast<std::size_t>(rings[first + static_cast<std::size_t>(r)]);
            pw[k] = std::pow(1.0 - env_coef[k], len) * pw[k] + acc[r];
          }
        }
      }
      if (st < 7) {
        lp_.resize(sig.size());
        run_sections(dec_sos, dec_zi[static_cast<std::size_t>(st)], sig, lp_);
        int& ph = dec_ph[static_cast<std::size_t>(st)];
        next_.clear();
        for (std::size_t i = static_cast<std::size_t>(1 - ph); i < lp_.size(); i += 2) next_.push_back(lp_[i]);
        ph = static_cast<int>((static_cast<std::size_t>(ph) + lp_.size()) % 2);
        std::swap(sig_, next_);
      }
    }
  }

  for (double& p : pw) {
    p = finite_or_held(p);
    if (p < 1e-20) p = 0.0;
  }
  // Filters ringing out in silence would otherwise run on subnormals.
  for (auto& z : zi)
    for (auto& sec : z)
      for (double& v : sec)
        if (std::abs(v) < 1e-30) v = 0.0;

  double sq = 0.0;
  for (const double v : x) sq += v * v;
  {
    std::lock_guard<std::mutex> g(lock);
    band_pow.swap(pw_);
    in_sq += sq;
    in_n += static_cast<std::int64_t>(x.size());
    last_audio.store(clock_());
  }
  if (waveform.load()) _history(x);
  if (const auto tr = tempo()) tr->feed(x);
}

void RingAnalyzer::_history(std::span<const double> x) {
  const double c = samples_per_col;
  double acc = col_acc, lo = col_min, hi = col_max;
  const double tn = tone.load();
  cols_.clear();
  std::size_t pos = 0;
  const std::size_t n = x.size();
  while (pos < n) {
    double need_f = std::ceil(c - acc);
    if (need_f < 1.0) need_f = 1.0;
    const auto need = static_cast<std::size_t>(need_f);
    const std::size_t end = n - pos >= need ? pos + need : n;
    const auto [mn, mx] = std::minmax_element(x.begin() + static_cast<std::ptrdiff_t>(pos),
                                              x.begin() + static_cast<std::ptrdiff_t>(end));
    lo = std::min(lo, *mn);
    hi = std::max(hi, *mx);
    if (end - pos == need) {
      cols_.emplace_back(lo, hi);
      acc = acc + static_cast<double>(need) - c;
      lo = hi = x[end - 1];
    } else {
      acc += static_cast<double>(end - pos);
    }
    pos = end;
  }
  col_acc = acc;
  col_min = lo;
  col_max = hi;
  if (cols_.empty()) return;
  auto held = [](double v) { return static_cast<float>(0.5 + 0.5 * std::min(std::max(v, -1.0), 1.0)); };
  std::lock_guard<std::mutex> g(lock);
  int h = hist_head;
  for (const auto& [clo, chi] : cols_) {
    const auto hu = static_cast<std::size_t>(h);
    hist_min[hu] = held(clo);
    hist_max[hu] = held(chi);
    hist_tone[hu] = static_cast<float>(tn);
    h = (h + 1) % HIST;
  }
  hist_head = h;
}

HistorySnapshot RingAnalyzer::history() {
  std::lock_guard<std::mutex> g(lock);
  return HistorySnapshot{hist_min, hist_max, hist_tone, hist_head};
}

}  // namespace pellium
