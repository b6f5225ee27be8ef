#pragma once
// Constants of the sound analysis, fixed when the program starts.

#include <array>
#include <cmath>
#include <string_view>

namespace pellium {

inline constexpr int MAX_BANDS = 1024;  // most rings; length of every per-ring array
inline constexpr int MIN_RINGS = 10;    // fewest rings; first stop of the Rings control
inline constexpr int IIR_MAX = 120;     // most rings that get one band filter each
// Width in Hz of the lowest ring at IIR_MAX rings; no resonator is narrower.
inline const double MIN_BW = 40.0 * (std::pow(500.0, 1.0 / IIR_MAX) - 1.0);
inline constexpr int HIST = 512;  // columns of the four-second waveform history

// Centres of 1000 equal cells of the axis.
inline constexpr std::array<double, 1000> _AXIS_CELLS = [] {
  std::array<double, 1000> a{};
  for (int i = 0; i < 1000; ++i) a[static_cast<std::size_t>(i)] = (i + 0.5) / 1000;
  return a;
}();

// Base size factors of the bass, mid and treble ranges.
inline constexpr std::array<double, 3> SIZE_BASE = {1.0, 1.100073561924394, 1.2001377452604345};

inline constexpr double EQ_MIN = 0.25;  // lowest equaliser gain
inline constexpr double EQ_MAX = 4.0;   // highest equaliser gain
inline constexpr double EQ_GAP = 0.01;  // least spacing of two points on the axis

struct EqRange {
  std::string_view name;
  double lo;
  double hi;
};
inline constexpr std::array<EqRange, 3> EQ_RANGES = {{
    {"Bass", 0.0, 0.325}, {"Mid", 0.325, 0.675}, {"Treble", 0.675, 1.0}}};
inline constexpr int EQ_PER_RANGE = 4;
inline constexpr int EQ_POINTS = EQ_PER_RANGE * 3;
inline constexpr std::array<double, EQ_POINTS> EQ_HOME = {
    0.05, 0.15, 0.22, 0.29, 0.36, 0.43, 0.5, 0.6, 0.7, 0.78, 0.85, 0.94};
inline constexpr std::array<int, 3> EQ_MAIN = {1, 6, 10};  // main point of each range
inline constexpr std::array<double, 2> _eq_limits = {EQ_MIN, EQ_MAX};

inline constexpr double GAMMA_MAX = 4.0;    // highest rise multiplier the meters show
inline constexpr double GAMMA_SIGMA = 0.2;  // width of the rise kernel

inline constexpr int TEMPO_LOG_MAX = 7200;  // most rows of the tempo record kept
inline constexpr std::array<std::string_view, 8> TEMPO_COLS = {
    "t", "bpm", "raw", "mean", "sigma", "n", "window", "outlier"};

// Tempo tracker.
inline constexpr double TEMPO_WIN = 8.0;
inline constexpr double TEMPO_WIN_LONG = 16.0;
inline constexpr double TEMPO_EVIDENCE = 30.0;
inline constexpr int TEMPO_COMB = 4;
inline constexpr double TEMPO_LAG_STEP = 0.25;
inline constexpr double TEMPO_NEAR = 0.06;
inline constexpr double TEMPO_MARGIN = 0.15;
inline constexpr int TEMPO_HOLD = 5;
inline constexpr int TEMPO_FREE = 8;
inline constexpr double TEMPO_GONE = 0.5;
inline constexpr int TEMPO_GONE_N = 6;

// Tempo record.
inline constexpr double TEMPO_TAU = 60.0;
inline constexpr int TEMPO_N_MIN = 10;
inline constexpr double TEMPO_K = 3.0;
inline constexpr double TEMPO_SIGMA_MIN = 1.0;
inline constexpr double TEMPO_SIGMA_REL = 0.01;

}  // namespace pellium
