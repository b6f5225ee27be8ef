#pragma once
// The onset spectrum's magnitudes: log1p(gain |X|) of every bin of a
// spectrum, in one loop without calls that the compiler turns into vector
// code (onset.cpp is built without errno for sqrt and with the vectoriser's
// full cost model). |X| is the square root of the sum of squares and log1p
// is worked out in the loop; each is within about an ulp of hypot and the C
// library's log1p.
//
// Pure functions, safe on any thread.

#include <complex>
#include <span>

namespace pellium {

// log1p(x) for x at least 0 (and finite): within two ulps of std::log1p.
double log1p_nonneg(double x);

// out[b] = log1p(gain * |bins[b]|) for every bin; out must be as long as
// bins (else std::invalid_argument); gain at least 0.
void onset_magnitudes(std::span<const std::complex<double>> bins, double gain, std::span<double> out);

}  // namespace pellium
