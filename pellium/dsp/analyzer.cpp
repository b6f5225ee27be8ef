// The ring analyser object: construction, the ring count and stream entry
// points, the pending-change step and the tempo accessors.

#include "pellium/dsp/analyzer.h"

#include <cmath>
#include <stdexcept>

#include "pellium/base/numbers.h"

namespace pellium {

RingAnalyzer::RingAnalyzer(Clock clock)
    : band_pow(MAX_BANDS, 0.0),
      gamma(MAX_BANDS, 1.0),
      _tempo_log(std::make_shared<TempoLog>(TEMPO_LOG_MAX)),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {
  hist_min.fill(0.5f);
  hist_max.fill(0.5f);
  hist_tone.fill(0.0f);
  weight = std::make_shared<const std::vector<double>>(MAX_BANDS, 0.0);
  drive = std::make_shared<const RingArray>();
  pw_.assign(MAX_BANDS, 0.0);
  // No other thread knows the object yet, so `_dlock` is not needed.
  _design(44100.0, 10);
}

void RingAnalyzer::set_rings(double n) {
  // Compared before the conversion, as max/min of the dynamic language do:
  // NaN fails every comparison and so stays at MIN_RINGS.
  double v = static_cast<double>(MIN_RINGS);
  if (n > v) v = n;
  if (v > static_cast<double>(MAX_BANDS)) v = static_cast<double>(MAX_BANDS);
  want_nb.store(static_cast<int>(trunc_int(v)));
}

void RingAnalyzer::reset_stream(double rate) {
  if (!std::isfinite(rate) || !(rate > 0.0))
    throw std::invalid_argument("RingAnalyzer::reset_stream: the sample rate must be a positive number of Hz, got " +
                                repr(rate));
  std::lock_guard<std::mutex> held(_dlock);
  _pending_sr = rate;
  _apply_pending();
}

void RingAnalyzer::_apply_pending() {
  const std::optional<double> s = _pending_sr;
  if (s) {
    _pending_sr.reset();
    {
      std::lock_guard<std::mutex> g(lock);
      hist_min.fill(0.5f);
      hist_max.fill(0.5f);
      hist_tone.fill(0.0f);
      hist_head = 0;
    }
    col_acc = col_min = col_max = 0.0;
    samples_per_col = *s * 4.0 / HIST;
    _streaming = true;
    // The old tracker is dropped here, but a reader that holds it keeps it;
    // its rows stay in the record, which belongs to the analyser.
    std::shared_ptr<TempoTracker> tr;
    if (track_tempo.load()) tr = std::make_shared<TempoTracker>(*s, _tempo_log, clock_);
    std::atomic_store(&tempo_, std::move(tr));
    _design(*s, want_nb.load());
    return;
  }
  const int want = want_nb.load();
  if (want != nb.load()) _design(sr.load(), want);
}

std::shared_ptr<TempoTracker> RingAnalyzer::tempo() const { return std::atomic_load(&tempo_); }

double RingAnalyzer::bpm() const {
  const auto tr = tempo();
  return tr ? tr->bpm() : 120.0;
}

std::optional<TempoRow> RingAnalyzer::tempo_stats() const {
  const auto tr = tempo();
  if (!tr) return std::nullopt;
  return tr->stats();
}

void RingAnalyzer::tempo_relock() {
  if (const auto tr = tempo()) tr->relock();
}

std::vector<TempoRow> RingAnalyzer::take_tempo_log() {
  std::vector<TempoRow> rows;
  while (auto r = _tempo_log->pop()) rows.push_back(*r);
  return rows;
}

}  // namespace pellium
