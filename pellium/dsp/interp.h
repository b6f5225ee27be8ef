#pragma once
// Linear interpolation in a table of rising abscissae, with the end values
// held outside it (numpy's interp).

#include <span>

namespace pellium {

// The value at x of the broken line through (xp[i], fp[i]). xp must rise (not
// necessarily strictly: on a run of equal abscissae the last one's value
// counts) and both tables have the same length of at least 1; x below xp[0]
// gives fp[0], above the last abscissa the last value. The span is found by
// binary search.
double interp(double x, std::span<const double> xp, std::span<const double> fp);

}  // namespace pellium
