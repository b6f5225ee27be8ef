#pragma once
// The axis colour table: the colour of every place on the sound's axis for a
// display, white level and hue model, worked out once.
//
// Along the axis the edge position runs through the legs of the gamut's edge;
// within a leg one primary is full and one off, so the colour is a straight
// line in the display's RGB. The table is split at the axis fractions where
// the colour turns a corner, and each leg holds its edge positions at evenly
// spaced places of its own stretch of the axis, so reading by straight lines
// between entries never cuts a corner. The ring shader reads the same table
// the same way on the graphics card.

#include <memory>
#include <string_view>

#include "pellium/spectrum/array.h"
#include "pellium/spectrum/gamut.h"

namespace pellium {

inline constexpr int LEGS = 6;            // legs of the gamut edge in a table
inline constexpr int LEG_ENTRIES = 8192;  // entries per leg of every picture's table

// The colour table of one gamut, white level, hue model and entry count k.
// bounds: LEGS + 1 axis fractions, 0.0 first, 1.0 last, never falling; leg i
// covers bounds[i] .. bounds[i + 1]. table: shape (LEGS, k), 32-bit floats,
// row i the edge positions from i - 1 to i at k evenly spaced places of leg
// i's stretch, never falling along a row. Both arrays are shared by every
// holder and cannot be written.
struct ColourTable {
  std::shared_ptr<const Array> bounds;
  std::shared_ptr<const FloatArray> table;
};

// The colour table of a display, cached (32 entries) by gamut key, white
// level, model (an empty name is the model in use) and k: equal arguments give
// the very same arrays. The gamut is checked first on every call
// (check_gamut's error); a white level that is not a positive number, a k
// below 2 or colours that do not run from red to blue along the axis raise
// std::invalid_argument; nothing is cached for a failed build.
ColourTable axis_legs(const Gamut& gamut = SRGB, double white_nits = 100.0, std::string_view model = "",
                      int k = LEG_ENTRIES);

// The edge position at axis fractions f (held to 0 .. 1), read from a table as
// the shader reads it; k is the table's row length. A NaN fraction raises
// std::invalid_argument.
Array legs_position(const Array& bounds, const FloatArray& table, const Array& f);
double legs_position(const Array& bounds, const FloatArray& table, double f);

// edge_rgb of legs_position: linear RGB in the display's primaries, the largest
// channel 1; shape of f plus a last axis of three.
Array legs_rgb(const Array& bounds, const FloatArray& table, const Array& f);
Vec3 legs_rgb(const Array& bounds, const FloatArray& table, double f);

}  // namespace pellium
