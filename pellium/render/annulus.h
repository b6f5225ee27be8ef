#pragma once
// The lit annulus: the ring of the disc outside which a frame's rings give
// so little light that the ring shader would write black there, worked out
// on the processor from the drive texture's rows, so that the disc's pass is
// drawn over this annulus alone and every pixel left out keeps the cleared
// black bit for bit.
//
// A pixel's light is at most the largest of the values it reads (the two
// rings about its place on the axis, their mean light, and where more than
// one ring falls on a pixel the pyramid's cells of its two windows), and its
// colour is that light times a colour of at most `colour_max` in any
// channel; a pixel whose every read value is below `least` (least_light)
// writes black. The annulus reaches a pixel and a half beyond every place
// where some read value is at least `least`.
//
// Pure functions of their arguments; used on the drawing thread.

#include <optional>
#include <utility>

#include "pellium/dsp/axis_table.h"
#include "pellium/render/drive.h"

namespace pellium {

// Radii in pixels from the disc's centre: the pass covers every pixel whose
// centre lies between them.
struct Annulus {
  double inner = 0.0;
  double outer = 0.0;
  bool empty() const { return !(outer > inner); }
  friend bool operator==(const Annulus&, const Annulus&) = default;
};

// The least light that a picture can show as other than black: below it a
// pixel's every channel, times its alpha, stays under a quarter of an 8-bit
// code, or for the linear picture (light times `scale`) under a quarter of
// the smallest half float. colour_max: the largest channel of any colour the
// picture's matrix makes from the colour table (1 without a matrix); alpha:
// the frame's opacity or dimming.
float least_light(bool linear, double colour_max, double alpha, double scale);

// What the shader reads for a frame.
struct AnnulusInput {
  const DriveRows* rows = nullptr;
  const AxisTable* axis = nullptr;
  int n = 2;             // rings the shader reads (2..MAX_BANDS)
  double peak = 1.0;     // the most light a ring may have
  double span = 0.0;     // most rings on one pixel anywhere along the radius, as the shader reads n
  bool pyramid = false;  // the program reads the pyramid
  bool invert = false;   // the sound's axis runs from the rim in
  double unit = 1.0;     // pixels per layout unit
};

// The first and last ring whose light (at the whole rise multiplier or its
// mean light) or whose pyramid cell that a pixel may read holds at least
// `least`; none when no ring is lit.
std::optional<std::pair<int, int>> lit_rings(const AnnulusInput& in, float least);

// The annulus a frame's disc pass must cover; empty when no ring is lit.
// Never reaches beyond the disc's own polygon (242 units and a pixel).
Annulus lit_annulus(const AnnulusInput& in, float least);

}  // namespace pellium
