#pragma once
// The loudness weight the ring analysers put on a band's power.

namespace pellium {

// The power weight of a band centred on fc Hz: B weighting (+0.17 dB) where
// ta is 0, blending into A weighting (+2.0 dB) where ta is 1. ta is the
// band's place across the disc, from its centre to its rim.
double loudness_weight(double fc, double ta);

}  // namespace pellium
