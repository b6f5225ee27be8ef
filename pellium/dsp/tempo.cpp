/*
 * Turns blocks of samples into a followed tempo and a record of how steady it is. feed gathers
 * samples into hops and gets an onset value by comparing each spectrum with the one before; about
 * once a second _estimate reads those values twice. First _follow merges their autocorrelation
 * into the evidence and moves or replaces the followed period, then _record sets a separate raw
 * estimate against the result, so their order matters. Threads share the relock flag, the
 * published tempo, the newest row and the log; the other state has no guard.
 */
#include "pellium/dsp/tempo.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "pellium/base/numbers.h"
#include "pellium/dsp/axis.h"
#include "pellium/dsp/onset.h"

namespace pellium {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double MAG_GAIN = 100.0;
constexpr double PRIOR_CENTRE = 120.0;  // BPM
constexpr double PRIOR_WIDTH = 0.9;     // octaves
constexpr double GLIDE = 0.3;
constexpr double RECORD_REL = 0.08;     // a new tempo; agreement; least raw autocorrelation

double checked_rate(double sr) {
  if (!(sr > 0.0) || !std::isfinite(sr))
    throw std::invalid_argument("TempoTracker: the sample rate must be a positive number of Hz, got " + repr(sr));
  return sr;
}

// Distance from the centre is taken in octaves, so half and double the tempo weigh the same: at 60
// BPM z is -1 / 0.9 = -1.11 and the weight about 0.54, as it is at 240 BPM.
double prior_at(double fps, double period) {
  const double z = std::log2(60.0 * fps / period / PRIOR_CENTRE) / PRIOR_WIDTH;
  return std::exp(-0.5 * z * z);
}

// First index of the largest value.
std::size_t argmax(std::span<const double> v) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

}  // namespace

// ---- TempoLog

TempoLog::TempoLog(std::size_t capacity) : capacity_(capacity) {}

void TempoLog::push(const TempoRow& row) {
  std::lock_guard<std::mutex> g(lock_);
  // Without this, a capacity of zero would pass the size test below and call pop_front on an empty
  // deque, which is undefined.
  if (capacity_ == 0) return;
  if (rows_.size() >= capacity_) rows_.pop_front();
  rows_.push_back(row);
}

std::optional<TempoRow> TempoLog::pop() {
  std::lock_guard<std::mutex> g(lock_);
  if (rows_.empty()) return std::nullopt;
  TempoRow r = rows_.front();
  rows_.pop_front();
  return r;
}

std::size_t TempoLog::size() const {
  std::lock_guard<std::mutex> g(lock_);
  return rows_.size();
}

// ---- TempoTracker

TempoTracker::TempoTracker(double sr_, std::shared_ptr<TempoLog> log, Clock clock)
    : sr(checked_rate(sr_)),
      hop(static_cast<int>(std::max<std::int64_t>(1, round_half_even_int(sr_ / 100.0)))),
      fps(sr_ / hop),
      win(static_cast<std::size_t>(n)),
      buf(static_cast<std::size_t>(n), 0.0),
      short_len(static_cast<int>(trunc_int(TEMPO_WIN * fps))),
      max_len(static_cast<int>(trunc_int(TEMPO_WIN_LONG * fps))),
      _log(log ? std::move(log) : std::make_shared<TempoLog>(TEMPO_LOG_MAX)),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {
  for (int i = 0; i < n; ++i) win[static_cast<std::size_t>(i)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (n - 1));

  const double lo = fps * 60.0 / 200.0;
  const double hi = fps * 60.0 / 60.0;
  // At 48000 Hz fps is 100, so periods run from 30 hops (200 BPM) to 100 hops (60 BPM). The tiny
  // addition lets the 60 BPM end be counted when the range is a whole number of steps.
  const auto periods = static_cast<std::size_t>(std::ceil((hi + 1e-9 - lo) / TEMPO_LAG_STEP));
  lags.resize(periods);
  prior.resize(periods);
  for (std::size_t i = 0; i < periods; ++i) {
    lags[i] = lo + static_cast<double>(i) * TEMPO_LAG_STEP;
    prior[i] = prior_at(fps, lags[i]);
  }
  acf_len = static_cast<int>(trunc_int(TEMPO_COMB * hi)) + 20;

  spec_.resize(static_cast<std::size_t>(n / 2 + 1));
  frame_.resize(static_cast<std::size_t>(n));
  mag_.resize(spec_.size());
}

std::optional<TempoRow> TempoTracker::stats() const {
  std::lock_guard<std::mutex> g(stats_lock_);
  return _stats;
}

void TempoTracker::feed(std::span<const double> x) {
  std::size_t pos = 0;
  const auto hop_u = static_cast<std::size_t>(hop);
  while (pos < x.size()) {
    const std::size_t take = std::min(hop_u - static_cast<std::size_t>(fill), x.size() - pos);
    // Reached only when a hop is at least as long as the frame; a longer take would send the
    // shifting copy below outside buf.
    if (take >= buf.size()) {
      std::copy(x.begin() + static_cast<std::ptrdiff_t>(pos + take - buf.size()),
                x.begin() + static_cast<std::ptrdiff_t>(pos + take), buf.begin());
    } else {
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(take), buf.end(), buf.begin());
      std::copy(x.begin() + static_cast<std::ptrdiff_t>(pos), x.begin() + static_cast<std::ptrdiff_t>(pos + take),
                buf.end() - static_cast<std::ptrdiff_t>(take));
    }
    fill += static_cast<int>(take);
    pos += take;
    if (fill < hop) continue;
    fill = 0;

    for (std::size_t i = 0; i < buf.size(); ++i) frame_[i] = buf[i] * win[i];
    ffts_.of(n).forward(frame_, spec_);
    onset_magnitudes(spec_, MAG_GAIN, mag_);
    if (prev) {
      double rise = 0.0;
      for (std::size_t b = 0; b < mag_.size(); ++b) rise += std::max(mag_[b] - (*prev)[b], 0.0);
      onsets.push_back(rise);
      if (onsets.size() > static_cast<std::size_t>(max_len))
        onsets.erase(onsets.begin(), onsets.end() - max_len);
    }
    prev = mag_;
    since += 1;
    // Reading and clearing in one step means a request arriving meanwhile is kept for the next
    // hop. Clearing the onset values makes the new lock wait for over four seconds of fresh ones,
    // while bpm() keeps its last value.
    if (relock_.exchange(false, std::memory_order_relaxed)) {
      _unlock();
      onsets.clear();
    }
    // since keeps growing while the onset values are too few, so the first step runs as soon as
    // they suffice: at fps 100 on the 401st value, then every 100 hops.
    if (since >= fps && static_cast<double>(onsets.size()) > 4.0 * fps) {
      since = 0;
      _estimate();
    }
  }
}

std::optional<std::vector<double>> TempoTracker::_flux(std::span<const double> o) const {
  // At fps 100, k is 25 and half is 12, so value t is set against t-12 to t+12. Places beyond
  // either end count as zero, because the sum is still divided by k.
  const auto k = static_cast<std::ptrdiff_t>(std::max<std::int64_t>(1, trunc_int(fps * 0.25)));
  const auto len = static_cast<std::ptrdiff_t>(o.size());
  const std::ptrdiff_t half = k / 2;
  const double inv_k = 1.0 / static_cast<double>(k);
  std::vector<double> out(o.size());
  for (std::ptrdiff_t t = 0; t < len; ++t) {
    const std::ptrdiff_t a = std::max<std::ptrdiff_t>(0, t - half);
    const std::ptrdiff_t b = std::min<std::ptrdiff_t>(len, t - half + k);
    double s = 0.0;
    for (std::ptrdiff_t j = a; j < b; ++j) s += o[static_cast<std::size_t>(j)];
    const double slow = inv_k * s;
    out[static_cast<std::size_t>(t)] = std::max(o[static_cast<std::size_t>(t)] - slow, 0.0);
  }
  if (out.empty()) return std::nullopt;
  double m = 0.0;
  for (double v : out) m += v;
  m /= static_cast<double>(out.size());
  double ss = 0.0;
  for (double v : out) ss += (v - m) * (v - m);
  if (std::sqrt(ss / static_cast<double>(out.size())) < 1e-9) return std::nullopt;
  return out;
}

std::vector<double> TempoTracker::autocorr(std::span<const double> x) {
  const std::size_t len = x.size();
  // A power of two above 2 * len - 1 keeps the circular transform from folding far lags onto the
  // returned ones: for 1600 values, 3199 has 12 bits, which gives 4096.
  const int nfft = 1 << detail::bit_length(static_cast<unsigned>(2 * len - 1));
  RealFft& f = ffts_.of(nfft);
  auto freq = f.forward(x);
  for (auto& c : freq) c = {c.real() * c.real() + c.imag() * c.imag(), 0.0};
  auto r = f.inverse(freq);
  r.resize(len);
  return r;
}

std::optional<std::vector<double>> TempoTracker::_acf(std::span<const double> o) {
  auto flux = _flux(o);
  if (!flux) return std::nullopt;
  const std::size_t len = flux->size();
  const auto r = autocorr(*flux);
  if (!(r[0] > 0.0)) return std::nullopt;
  // Lag l sums only len - l products, so the loop scales it back up: for 1600 values, lag 400 is
  // multiplied by 1600 / 1200. Stopping at half the length keeps that factor below 2.
  const std::size_t m = std::min(static_cast<std::size_t>(acf_len), len / 2);
  std::vector<double> a(static_cast<std::size_t>(acf_len), NaN);
  const auto nd = static_cast<double>(len);
  for (std::size_t l = 0; l < m; ++l)
    a[l] = std::max(r[l] / r[0] * (nd / (nd - static_cast<double>(l))), 0.0);
  return a;
}

std::vector<double> TempoTracker::_comb(std::span<const double> e) const {
  std::size_t known = 0;
  for (double v : e)
    if (!std::isnan(v)) ++known;
  const double top = static_cast<double>(known) - 1.0;
  auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(std::floor(q));
    const double f = q - static_cast<double>(i);
    // A whole position must return here: when q equals top, e[i + 1] would lie past the last known
    // value.
    if (f == 0.0) return e[i];
    return e[i] + f * (e[i + 1] - e[i]);
  };
  std::vector<double> h(lags.size());
  for (std::size_t i = 0; i < lags.size(); ++i) {
    double total = 0.0;
    double terms = 0.0;
    for (int k = 1; k <= TEMPO_COMB; ++k) {
      const double q = k * lags[i];
      // Multiples past the known part are left out and the mean is taken over those used. With 200
      // known values, a period of 60 hops is scored at 60, 120 and 180 and loses nothing for the
      // missing fourth.
      if (q > top) break;
      total += at(q);
      terms += 1.0;
    }
    h[i] = total / std::max(terms, 1.0) * prior[i];
  }
  return h;
}

double TempoTracker::_peak(std::span<const double> h, std::size_t i) const {
  double l = lags[i];
  if (i > 0 && i + 1 < lags.size()) {
    const double a = h[i - 1], b = h[i], c = h[i + 1];
    // The vertex of the parabola lies 0.5 * (a - c) / den steps from i: scores 1, 2 and 1.5 give
    // den -1.5 and a shift of +0.17 steps. A den near zero means a flat top, and the period stays
    // unrefined.
    const double den = a - 2 * b + c;
    if (std::fabs(den) > 1e-12) l = l + TEMPO_LAG_STEP * 0.5 * (a - c) / den;
  }
  return l;
}

bool TempoTracker::_near(double p, double l) const { return std::fabs(p / l - 1.0) < TEMPO_NEAR; }

void TempoTracker::_follow(std::span<const double> o) {
  auto a = _acf(o);
  if (!a) return;
  _follow_acf(*a);
}

void TempoTracker::_follow_acf(std::span<const double> a) {
  // Gone test: is the followed tempo still in this second's own A?
  if (lag && fed > TEMPO_FREE) {
    const auto ha = _comb(a);
    double best_all = ha[argmax(ha)];
    bool any_near = false;
    double best_near = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < lags.size(); ++i) {
      if (_near(lags[i], *lag)) {
        any_near = true;
        best_near = std::max(best_near, ha[i]);
      }
    }
    if (any_near && best_near >= TEMPO_GONE * best_all)
      gone = 0;
    else
      gone += 1;
    // The step carries on after a drop: this second's values become the whole evidence, and a new
    // period is picked from them straight away.
    if (gone >= TEMPO_GONE_N) _unlock();
  }
  fed += 1;

  if (!evidence) {
    evidence.emplace(a.begin(), a.end());
  } else {
    // While fed is small this is a plain mean, since the second step has rate 1/2 and the third
    // 1/3. Once 1 / fed falls below 1 / TEMPO_EVIDENCE the rate stays there, and old seconds fade.
    const double rate = std::max(1.0 / TEMPO_EVIDENCE, 1.0 / fed);
    auto& e = *evidence;
    for (std::size_t l = 0; l < e.size(); ++l) {
      if (std::isnan(a[l])) continue;
      if (std::isnan(e[l]))
        e[l] = a[l];
      else
        e[l] = e[l] + rate * (a[l] - e[l]);
    }
  }

  const auto h = _comb(*evidence);
  const std::size_t best = argmax(h);
  if (!(h[best] > 0.0)) return;

  if (!lag) {
    lag = _peak(h, best);
  } else {
    std::optional<std::size_t> mine;
    for (std::size_t i = 0; i < lags.size(); ++i)
      if (_near(lags[i], *lag) && (!mine || h[i] > h[*mine])) mine = i;
    const std::size_t m = mine.value_or(best);
    // The rival is measured against the best score among periods near the followed one, and must
    // beat it by more than TEMPO_MARGIN. Any step in which it does not sets other back to 0, and
    // the followed period closes 0.3 of the gap to its own peak: from 50 hops with a peak at 51,
    // to 50.3.
    if (_near(lags[best], *lag) || h[best] <= (1.0 + TEMPO_MARGIN) * h[m]) {
      other = 0;
      lag = *lag + GLIDE * (_peak(h, m) - *lag);
    } else {
      other += 1;
      if (other >= TEMPO_HOLD || fed <= TEMPO_FREE) {
        lag = _peak(h, best);
        other = 0;
      }
    }
  }
  const double t = 60.0 * fps / *lag;
  if (std::isfinite(t) && t > 0.0) _bpm.store(t, std::memory_order_relaxed);
}

void TempoTracker::_unlock() {
  evidence.reset();
  fed = 0;
  lag.reset();
  other = 0;
  gone = 0;
}

void TempoTracker::_estimate() {
  const std::vector<double> o(onsets.begin(), onsets.end());
  // Must be read before _follow, which may store a new tempo; _record needs both to see a jump.
  const double was = bpm();
  _follow(o);
  _record(o, was);
}

std::optional<double> TempoTracker::_raw(std::span<const double> o) {
  auto flux = _flux(o);
  if (!flux) return std::nullopt;
  const auto len = static_cast<std::int64_t>(flux->size());
  const auto r = autocorr(*flux);
  if (!(r[0] > 0.0)) return std::nullopt;
  const std::int64_t lo = trunc_int(fps * 60.0 / 200.0);
  const std::int64_t hi = std::min(trunc_int(fps * 60.0 / 60.0), len - 2);
  if (hi < lo) return std::nullopt;
  std::vector<double> score(static_cast<std::size_t>(hi - lo + 1));
  for (std::int64_t l = lo; l <= hi; ++l) {
    const double rho = r[static_cast<std::size_t>(l)] / r[0];
    score[static_cast<std::size_t>(l - lo)] = rho * prior_at(fps, static_cast<double>(l));
  }
  const std::size_t i = argmax(score);
  double big_l = static_cast<double>(lo + static_cast<std::int64_t>(i));
  // Tests the plain correlation, not the score, so a weak rhythm is refused however close it lies
  // to the prior's centre.
  if (r[static_cast<std::size_t>(lo) + i] / r[0] < RECORD_REL) return std::nullopt;
  if (i > 0 && i + 1 < score.size()) {
    const double a = score[i - 1], b = score[i], c = score[i + 1];
    const double den = a - 2 * b + c;
    if (std::fabs(den) > 1e-12) big_l = big_l + 0.5 * (a - c) / den;
  }
  const double t = 60.0 * fps / big_l;
  if (!std::isfinite(t) || !(t > 0.0)) return std::nullopt;
  return t;
}

void TempoTracker::_record(std::span<const double> o, double was) {
  const double now_bpm = bpm();
  const bool took = std::fabs(now_bpm - was) / was >= RECORD_REL;
  const std::size_t from = o.size() > static_cast<std::size_t>(short_len) ? o.size() - static_cast<std::size_t>(short_len) : 0;
  const auto raw = _raw(o.subspan(from));
  if (!raw) return;

  const double mean0 = mean;
  const std::int64_t count0 = count;
  const double sigma = std::sqrt(std::max(var, 0.0));
  const double limit = TEMPO_K * std::max({sigma, TEMPO_SIGMA_MIN, TEMPO_SIGMA_REL * mean0});
  const bool outlier = count0 >= TEMPO_N_MIN && std::fabs(*raw - mean0) > limit;
  const bool agree = std::fabs(*raw - now_bpm) / now_bpm < RECORD_REL;
  // Counts outliers in a row that agree with the followed tempo; three of them, or a jump of 8
  // percent or more (120 to 130 BPM is 8.3), restart the distribution there. Without a jump, an
  // outlier that disagrees ends the run and leaves the mean alone.
  if (outlier && !took && agree)
    out_run += 1;
  else
    out_run = 0;

  if (took || out_run >= 3) {
    // The distribution was left behind by the tempo followed: start again there.
    mean = now_bpm;
    var = 0.0;
    count = 1;
    out_run = 0;
  } else if (!outlier && agree) {
    count += 1;
    // Early on this gives the exact mean and variance: after 120, a raw 122 makes count 2, a 0.5
    // and d 2, so the mean is 121 and the variance 0.5 * (0 + 0.5 * 4) = 1. Later the weight stays
    // at 1 / TEMPO_TAU.
    const double a = std::max(1.0 / TEMPO_TAU, 1.0 / static_cast<double>(count));
    const double d = *raw - mean;
    mean = mean + a * d;
    var = (1.0 - a) * (var + a * d * d);
  }

  const TempoRow row{clock_(),
                     round_to(now_bpm, 2),
                     round_to(*raw, 2),
                     round_to(mean0, 2),
                     round_to(sigma, 3),
                     count0,
                     round_to(static_cast<double>(o.size()) / fps, 1),
                     outlier ? 1 : 0};
  {
    std::lock_guard<std::mutex> g(stats_lock_);
    _stats = row;
  }
  // Comes after the block above so that the stats lock is already released when the log takes its
  // own.
  _log->push(row);
}

}  // namespace pellium
