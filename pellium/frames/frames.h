#pragma once
// The frame maker: the one place where the ring analyser's state and the
// user's settings become the per-frame values that every picture is drawn
// from (the window, a live recording, an export).
//
// Per call it keeps the ring axis table in step with the size settings,
// tells the analyser whether to keep its waveform history and which weight
// line to use, settles how the rise multipliers are applied, runs the
// analyser's frame step, latches each ring's vocal share when it lights,
// advances its clock and its orbit angle, and takes a snapshot of the
// history. It runs on the drawing thread only and takes no lock of its own.

#include <array>
#include <memory>
#include <optional>

#include "pellium/base/json.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/dsp/axis_table.h"
#include "pellium/dsp/stems.h"
#include "pellium/settings/settings.h"

namespace pellium {

inline constexpr double ORBIT_DEG_PER_S = 6.0;  // degrees the eye orbits by itself per second

// The waveform history as rows (lowest, highest, tone), indexed by column.
using HistoryRows = std::array<std::array<float, 3>, HIST>;

// The per-frame values. Arrays are shared and never changed once made, with
// one exception: `share` is the frame maker's own array, which later calls
// change in place. Copying a FrameValues copies no array.
struct FrameValues {
  std::shared_ptr<const RingArray> drive;  // ring drives 0..1, zero from `rings` on
  std::shared_ptr<const RingArray> gamma;  // rise multipliers for the renderer
  double kernel = 0.0;                     // width of the rise kernel, 0 for none
  std::shared_ptr<const AxisTable> axis;   // radius -> axis fraction
  std::shared_ptr<const HistoryRows> hist;
  double head = 0.0;  // the history's oldest (next) column
  double rings = 0.0;
  double alpha = 0.0;
  double scale = 0.0;
  std::array<double, 2> offset{};
  double backdrop = 0.0;
  double wave = 0.0;
  double blend = 1.0;  // the hue shift across ring boundaries; on unless a frame says otherwise
  std::array<double, 2> stem_blend{};
  std::shared_ptr<const RingArray> share;  // each ring's latched vocal share
  double shape = 0.0;
  double fit = 0.0;
  double invert = 0.0;
  double sphere = 0.0;
  double orb = 0.0;
  double relief = 0.0;
  double reflect = 0.0;
  double smoke = 0.0;
  double room = 0.0;
  double yaw = 0.0;    // degrees
  double pitch = 0.0;  // degrees
  double sharp = 0.0;
  double time = 0.0;  // seconds run so far
};

class FrameMaker {
 public:
  // Keeps both by reference: they must outlive the frame maker. Reads
  // nothing yet.
  FrameMaker(RingAnalyzer& analyzer, const Settings& settings);

  // One frame, dt seconds after the previous one. A setting that must be
  // present and is not raises MissingSetting; errors of the analyser, the
  // stem levels and the axis table pass through.
  FrameValues operator()(double dt);

  // The tempo the frames use: the analyser's when "tempo_auto" (default on),
  // else the setting "bpm" (default 120).
  double bpm() const;
  // The orbit angle so far, which starts again from 0.
  double take_orbit();

  RingAnalyzer& an;
  const Settings& s;
  // The size settings the current axis table was made from: a tag ("eq" or
  // "sliders") and the values.
  std::optional<Json> _axis_key;
  std::shared_ptr<const AxisTable> axis;
  // True while the light above a full ring must reach the renderer.
  bool hdr = false;
  std::shared_ptr<StemLevels> levels;
  std::shared_ptr<RingArray> _share;
  double _clock = 0.0;
  double _orbit = 0.0;  // degrees
};

}  // namespace pellium
