#pragma once
// The ring axis table: which axis fraction u lies at each radius of the disc.
//
// The default layout (default_radius) gives every part of the axis a radial
// room; a size gain along the axis stretches or squeezes it. The table holds
// 256 axis fractions, entry i at radius i/255; entry 0 is exactly 0, entry 255
// exactly 1 and no entry is below the one before it, whatever the gains.

#include <array>
#include <span>
#include <vector>

namespace pellium {

using AxisTable = std::array<float, 256>;

// Size gain at axis fraction um: straight lines through (0.15, bass),
// (0.5, mid) and (0.85, treble), level beyond the two outer points.
double _three_point_gain(double um, double bass, double mid, double treble);
std::vector<double> _three_point_gain(std::span<const double> um, double bass, double mid, double treble);

// The table for one size gain per cell centre of _AXIS_CELLS (exactly 1000,
// else std::invalid_argument). Only relative gains matter; a gain below 0.02
// (zero, negative or not a number) counts as 0.02.
AxisTable _axis_of_gain(std::span<const double> gn);

// The table for three size factors of the bass, mid and treble ranges.
AxisTable axis_of_radius(double bass, double mid, double treble);

}  // namespace pellium
