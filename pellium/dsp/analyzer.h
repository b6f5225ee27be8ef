#pragma once
// The ring analyser: mono sound in, one band power per ring, and once per
// video frame one drive (0..1) per ring.
//
// Two threads use one analyser at once. The feeding thread calls feed: the
// block runs through a multirate bank of band filters (one band-pass per ring
// up to IIR_MAX rings, the resonator bank above), its smoothed band powers
// are published, and the block goes into a four-second waveform history and
// the tempo tracker. The drawing thread calls frame once per video frame and
// turns the published powers into drives: each ring lit to its band's share
// of the whole weighted sound, fading over a decay counted in beats.
//
// Locks. `_dlock` is held by feed for a whole block and by reset_stream for a
// whole stream reset; every filter design runs under it. `lock` is held only
// for short copies and stores of what both sides share (band powers, input
// power sums, drives, history, what a design publishes). Order: `_dlock`
// before `lock`, never the reverse. The drawing side only ever tries `_dlock`
// without waiting, so a frame never waits for the analysis.
//
// Single values read across threads without a lock are atomics (want_nb, nb,
// sr, last_audio, tone, waveform, track_tempo); the current tempo tracker is
// a shared pointer swapped atomically, so a reader that took it keeps a valid
// tracker across a stream reset. Arrays handed to the drawing side (drives,
// weights, own shares, weight multipliers) are immutable values behind shared
// pointers: a new design or frame stores new ones and never changes an array
// that someone may hold.
//
// The fields are open so that the frame maker, the stem levels, the meters
// and the tests can reach them; each says which lock or thread owns it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "pellium/base/clock.h"
#include "pellium/base/json.h"
#include "pellium/dsp/constants.h"
#include "pellium/dsp/eq.h"
#include "pellium/dsp/resonator.h"
#include "pellium/dsp/tempo.h"

namespace pellium {

// One second-order section: b0, b1, b2, a0, a1, a2 (a0 = 1).
using Section = std::array<double, 6>;
// Two sections in cascade, run in row order.
using SectionPair = std::array<Section, 2>;
// The carried state (two values, transposed direct form II) of each of two
// sections.
using SectionState = std::array<std::array<double, 2>, 2>;

// One 32-bit value per ring (drives, rise multipliers, stem shares).
using RingArray = std::array<float, MAX_BANDS>;
using RingFlags = std::array<bool, MAX_BANDS>;
// One 32-bit value per waveform history column.
using HistoryColumns = std::array<float, HIST>;

// What frame hands back: the drives and the ring count the frame used.
struct FrameDrives {
  std::shared_ptr<const RingArray> drive;
  int nb = 0;
};

// The waveform history, all four parts taken in one go: per column its
// lowest and highest sample (0.5 + 0.5 x sample, so 0.5 is silence) and the
// tone when it was written; columns from hist_head on, wrapping, run from
// oldest to newest.
struct HistorySnapshot {
  HistoryColumns hist_min;
  HistoryColumns hist_max;
  HistoryColumns hist_tone;
  int hist_head = 0;
};

// The developer meters' snapshot: band powers of the nb rings, the input
// power of the latest frame, the loudness weights times the weight line's
// multiplier, and the own shares (none up to IIR_MAX rings).
struct RingLevels {
  std::vector<double> p;
  double in_pow = 0.0;
  std::vector<double> weights;
  std::optional<std::vector<double>> own;
};

class RingAnalyzer {
 public:
  // Designed for 44100 Hz and 10 rings, with no stream yet: blocks are
  // dropped until the first reset_stream. `clock` gives the monotonic seconds
  // of the quiet rules (0.25 s, 0.5 s) and of the tempo rows.
  explicit RingAnalyzer(Clock clock = monotonic_seconds);
  RingAnalyzer(const RingAnalyzer&) = delete;
  RingAnalyzer& operator=(const RingAnalyzer&) = delete;

  // ---- Entry points.

  // Asks for a ring count: held to MIN_RINGS..MAX_BANDS before the whole part
  // is taken (NaN gives MIN_RINGS). It takes effect at the next block, stream
  // reset, or frame after 0.5 s without sound. No lock; any thread.
  void set_rings(double nb);
  // A newly opened stream of sr Hz (finite and positive, else
  // std::invalid_argument before anything changes): waits for the block in
  // progress, then clears the history, starts a new tempo tracker (when
  // track_tempo) and designs the filters anew. Any thread.
  void reset_stream(double sr);
  // Analyses one block of new mono samples on the calling thread. Samples
  // that are not finite count as silence; the caller's samples are never
  // changed. Errors reach the caller with both locks free.
  void feed(std::span<const float> mono);
  void feed(std::span<const double> mono);

  // The frame step on the drawing thread: the drives (MAX_BANDS entries,
  // zero from nb on) and the ring count used. dt: seconds since the last
  // frame (negative or NaN: nothing fades); decay_param and gate_param: the
  // sliders 0..1; bpm: the tempo (below 1, or NaN, counts as 1); rise: the
  // drives come back times the rise multipliers, held to 1.
  FrameDrives frame(double dt, double decay_param, double gate_param, double bpm, bool rise);
  RingLevels levels();
  std::vector<double> rise_levels() const;
  HistorySnapshot history();

  // The weight line, from the setting "weq": nullptr or a JSON null for none
  // (x1 everywhere), anything else made valid by eq_points. Drawing thread.
  void set_weight_curve(const Json* points);
  // The weight line's gain at the centre of each of nb rings, or nullptr when
  // there is no line or all its gains are exactly 1.0. The same array comes
  // back while the line and nb stay the same. Drawing thread.
  std::shared_ptr<const std::vector<double>> _weight_mul(int nb);

  // Tempo: 120.0, none, nothing and an empty list without a tracker.
  double bpm() const;
  std::optional<TempoRow> tempo_stats() const;
  void tempo_relock();
  // Every row of the tempo record not yet taken, oldest first.
  std::vector<TempoRow> take_tempo_log();
  // The current tracker (or nullptr); it stays valid while held.
  std::shared_ptr<TempoTracker> tempo() const;

  // ---- Steps; the caller holds `_dlock` (the constructor excepted).
  void _apply_pending();
  void _design(double sr, int nb);
  // One block: sanitise, filter, publish, history, tempo.
  void _feed(std::span<const float> mono);
  void _feed(std::span<const double> mono);
  // Adds the sanitised block x to the waveform history.
  void _history(std::span<const double> x);
  // The rise multipliers of the rings of p: the first p.size() entries of
  // gamma itself.
  std::span<const double> _rise(std::span<const double> p) const;

  // ---- Locks and requests.
  std::mutex lock;
  std::mutex _dlock;
  std::optional<double> _pending_sr;  // _dlock
  std::atomic<int> want_nb{10};

  // ---- The current design (written under `_dlock`; nb and sr are also read
  // by the drawing side without a lock).
  std::atomic<double> sr{0.0};
  std::atomic<int> nb{10};
  std::vector<SectionPair> sos;    // per IIR ring
  std::vector<SectionState> zi;    // per IIR ring
  std::vector<std::int64_t> stage;  // halvings before each IIR ring's filter
  std::vector<double> env_coef;     // smoothing weight of a new squared sample
  std::array<std::vector<std::int64_t>, 8> by_stage;
  SectionPair dec_sos{};                   // the halving low-pass
  std::array<SectionState, 7> dec_zi{};    // its state per halving step
  std::array<int, 7> dec_ph{};             // sample parity per halving step
  std::unique_ptr<_ResonatorBank> bank;    // above IIR_MAX rings

  // Per IIR ring, the smoothing weights a x d^j (d = 1 - a) for j = 0, 1, ...
  // up to the longest stage signal seen since the design. A block of n
  // samples weighs sample i by entry n - 1 - i, so one vector per ring serves
  // every block length; emptied by every design. Blocks are taken in pieces
  // of at most _WCACHE_MAX samples, which bounds it whatever lengths come.
  static constexpr std::size_t _WCACHE_MAX = 4096;
  std::vector<std::vector<double>> _wcache;  // _dlock

  // The weight line (drawing thread only).
  std::optional<EqPoints> _wpoints;
  struct WeightMul {
    std::optional<EqPoints> points;
    int nb = 0;
    std::shared_ptr<const std::vector<double>> mul;
  };
  WeightMul _wmul;

  // ---- Shared results (under `lock` unless said otherwise).
  std::shared_ptr<const std::vector<double>> weight;  // MAX_BANDS loudness weights
  std::shared_ptr<const std::vector<double>> own;     // MAX_BANDS own shares, or none
  std::vector<double> band_pow;                       // MAX_BANDS band powers
  double in_sq = 0.0;
  std::int64_t in_n = 0;
  double in_pow = 0.0;
  // Stored under `lock`; also read without it by frame's quiet test.
  std::atomic<double> last_audio{0.0};
  std::shared_ptr<const RingArray> drive;
  // Drawing thread only: the rings the latest frame lit anew.
  RingFlags fresh{};
  // Written by frame, read by the block analysis.
  std::atomic<double> tone{0.0};
  // The rise multipliers: all 1.0, and nothing changes them.
  const std::vector<double> gamma;

  // ---- Waveform history (under `lock`) and its open column (`_dlock`).
  HistoryColumns hist_min;
  HistoryColumns hist_max;
  HistoryColumns hist_tone;
  int hist_head = 0;
  bool _streaming = false;  // a stream reset has made the column fields
  double col_acc = 0.0;
  double col_min = 0.0;
  double col_max = 0.0;
  double samples_per_col = 0.0;
  std::atomic<bool> waveform{true};

  // ---- Tempo.
  std::atomic<bool> track_tempo{true};
  const std::shared_ptr<TempoLog> _tempo_log;

 private:
  template <typename T>
  void feed_any(std::span<const T> mono);
  template <typename T>
  void feed_block(std::span<const T> mono);
  void analyse();  // the sanitised block in x_

  Clock clock_;
  // Read and replaced only through std::atomic_load / std::atomic_store.
  std::shared_ptr<TempoTracker> tempo_;
  // Working arrays of the feeding side (`_dlock`).
  std::vector<double> x_, pw_, sig_, next_, lp_;
  std::vector<std::pair<double, double>> cols_;
  // Working arrays of frame (drawing thread): band powers, weighted powers
  // and shares of the frame's rings.
  std::vector<double> frame_p_, frame_w_, frame_v_;
};

}  // namespace pellium
