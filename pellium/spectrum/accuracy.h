#pragma once
// How well the ring colours survive the way to an HDR display, counted in the
// codes of an HDR10 signal: BT.2020 primaries, the PQ curve, `bits`-bit steps.
// Analysis only: the running program never calls these; they fill the colour
// table caches like any other caller, so run them where tables are made.

#include <cstdint>
#include <string_view>
#include <utility>

#include "pellium/spectrum/array.h"
#include "pellium/spectrum/gamut.h"
#include "pellium/spectrum/legs.h"

namespace pellium {

// The unrounded signal codes (PQ x (2^bits - 1)) per BT.2020 channel of
// colours in the display's own primaries, (1, 1, 1) being its white at
// white_nits; light below floor_nits (negative light too) counts as floor_nits.
Array _codes(const Array& rgb, const Gamut& gamut, double white_nits, int bits, double floor_nits);

// The largest error in codes over the axis and the three channels of a colour
// table read in 64-bit arithmetic against the exact edge colours, and the
// share of the samples more than half a code off. uniform = n (not 0)
// measures instead a plain table of n colours evenly spaced along the axis,
// read by straight lines; (samples - 1) must then be a multiple of (uniform -
// 1), else std::invalid_argument. Fewer than 2 samples, a uniform of 1 or a
// negative uniform raise std::invalid_argument.
std::pair<double, double> table_error_codes(const Gamut& gamut, double white_nits, int bits = 12,
                                            std::string_view model = "", int k = LEG_ENTRIES,
                                            double floor_nits = 0.0005, std::int64_t samples = 400001,
                                            int uniform = 0);

// How many different code triples the axis passes through from 700 to 400 nm
// with every wavelength's colour at full light (a code met again after others
// counts again); at least 1.
std::int64_t distinct_colours(const Gamut& gamut, double white_nits, int bits = 12, std::string_view model = "",
                              std::int64_t samples = 1048576);

}  // namespace pellium
