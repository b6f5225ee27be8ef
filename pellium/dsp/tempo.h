#pragma once
// The tempo tracker and its record.
//
// A TempoTracker turns one stream's mono sound into a held tempo in BPM. A
// hundred times a second it measures the spectral flux of the last 2048
// samples (one onset value per hop); once a second it autocorrelates the last
// 16 s of onset values, adds that to a slowly forgetting per-period evidence,
// scores every period from 60 to 200 BPM by the evidence at its first four
// multiples times a prior centred on 120 BPM, and follows one period: a near
// period is the same tempo and the followed one glides to it, a far one is
// taken only after winning clearly for TEMPO_HOLD steps running (at once in
// the first TEMPO_FREE steps of a lock). A followed tempo missing from each
// second's own autocorrelation for TEMPO_GONE_N seconds drops the lock.
//
// Each once-a-second step ends with a record step: the tempo the last 8 s show
// by themselves (the raw estimate) is set against the running distribution of
// raw estimates and written as one TempoRow to the record log. The record
// never changes the tempo followed.
//
// Threads: feed (and everything it runs) belongs to the one thread that feeds
// the sound. bpm(), relock() and stats() may be called from any thread; the
// log may be drained from any thread while the tracker appends to it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "pellium/base/clock.h"
#include "pellium/dsp/constants.h"
#include "pellium/dsp/fft.h"

namespace pellium {

// One row of the tempo record; the fields are TEMPO_COLS in order.
struct TempoRow {
  double t = 0.0;        // monotonic clock seconds when the row was made, unrounded
  double bpm = 0.0;      // tempo followed after the step, 2 decimals
  double raw = 0.0;      // raw estimate of the last 8 s, 2 decimals
  double mean = 0.0;     // distribution's mean before this estimate, 2 decimals
  double sigma = 0.0;    // distribution's standard deviation before it, 3 decimals
  std::int64_t n = 0;    // distribution's count before it
  double window = 0.0;   // seconds of onset values the step read, 1 decimal
  int outlier = 0;       // 1 when the raw estimate was an outlier
  friend bool operator==(const TempoRow&, const TempoRow&) = default;
};

// A bounded first-in first-out queue of rows that one thread appends to and
// another drains; appending to a full log drops its oldest row in the same
// step. Each operation holds a small lock only for the push or pop itself.
class TempoLog {
 public:
  explicit TempoLog(std::size_t capacity = TEMPO_LOG_MAX);
  void push(const TempoRow& row);
  // The oldest row, removed; none when the log is empty.
  std::optional<TempoRow> pop();
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::deque<TempoRow> rows_;
};

class TempoTracker {
 public:
  // sr: the stream's sample rate in Hz (positive and finite, else
  // std::invalid_argument). log: where the rows go; without one the tracker
  // keeps its own of TEMPO_LOG_MAX rows. clock: the time of each row.
  explicit TempoTracker(double sr, std::shared_ptr<TempoLog> log = nullptr, Clock clock = monotonic_seconds);

  // One block of mono samples (already free of NaN and infinities), of any
  // length. Hops follow the count of samples, so how the sound is cut into
  // blocks changes nothing.
  void feed(std::span<const double> x);

  // The tempo followed, BPM; 120 until a tempo is found.
  double bpm() const { return _bpm.load(std::memory_order_relaxed); }
  // Asks for a new lock; carried out by the feeding thread at its next hop.
  void relock() { relock_.store(true, std::memory_order_relaxed); }
  // Whether a re-lock was asked for and the feeding thread has not yet
  // carried it out.
  bool relock_asked() const { return relock_.load(std::memory_order_relaxed); }
  // The newest row, or none before the first.
  std::optional<TempoRow> stats() const;
  const std::shared_ptr<TempoLog>& log() const { return _log; }

  // ---- State. It belongs to the feeding thread; it is open so that tests
  // can read it and set up single steps.
  double sr;
  int n = 2048;           // frame length
  int hop;                // samples per onset value
  double fps;             // onset values per second
  std::vector<double> win;  // symmetric Hann window
  std::vector<double> buf;  // the last n samples, oldest first
  int fill = 0;           // samples since the last completed hop
  std::optional<std::vector<double>> prev;  // log magnitudes of the last hop
  std::vector<double> onsets;               // oldest first, at most max_len
  int short_len;          // onset values the raw estimate reads
  int max_len;            // onset values kept
  int since = 0;          // hops since the last once-a-second step
  // The tempo followed: written by the feeding thread at most once a second,
  // read by any thread through bpm(). Atomic so no reader sees a torn value.
  std::atomic<double> _bpm{120.0};
  // Record: the running distribution of raw estimates.
  double mean = 0.0;
  double var = 0.0;
  std::int64_t count = 0;
  int out_run = 0;        // agreeing outliers running
  std::vector<double> lags;   // periods tried, hops, rising
  std::vector<double> prior;  // bell on 120 BPM per period
  int acf_len;                // autocorrelation lags kept
  // The lock.
  std::optional<std::vector<double>> evidence;  // NaN where no lag was shown yet
  int fed = 0;
  std::optional<double> lag;  // followed period, hops
  int other = 0;              // steps running another tempo has won
  int gone = 0;               // seconds running the followed tempo was missing

  // ---- Steps, run by feed; open for tests.
  // The onsets' fast part (above their centred moving mean), or none when
  // flat.
  std::optional<std::vector<double>> _flux(std::span<const double> o) const;
  // One second's autocorrelation A (acf_len values, NaN beyond half the
  // length of o), or none.
  std::optional<std::vector<double>> _acf(std::span<const double> o);
  // The score of every period from an array whose NaNs form its tail.
  std::vector<double> _comb(std::span<const double> e) const;
  // Period i refined by a parabola through its neighbours' scores.
  double _peak(std::span<const double> h, std::size_t i) const;
  // Following: the acf of o, then _follow_acf.
  void _follow(std::span<const double> o);
  // Following for one second's A: gone test, evidence, choice of period.
  void _follow_acf(std::span<const double> a);
  void _unlock();
  // The once-a-second step.
  void _estimate();
  // The record step with the step's onsets and the tempo before it.
  void _record(std::span<const double> o, double was);
  // The tempo of the onsets alone, BPM, or none.
  std::optional<double> _raw(std::span<const double> o);
  // Whether period p is the same tempo as period l (within TEMPO_NEAR).
  bool _near(double p, double l) const;

 private:
  // Linear autocorrelation of x at lags 0..N-1 through a zero-extended FFT.
  std::vector<double> autocorr(std::span<const double> x);

  // Set by relock() on any thread; tested and cleared in one step by the
  // feeding thread at each completed hop.
  std::atomic<bool> relock_{false};
  mutable std::mutex stats_lock_;
  std::optional<TempoRow> _stats;
  std::shared_ptr<TempoLog> _log;
  Clock clock_;
  RealFfts ffts_;
  std::vector<std::complex<double>> spec_;
  std::vector<double> frame_;
  std::vector<double> mag_;
};

}  // namespace pellium
