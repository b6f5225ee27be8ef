#pragma once
// The eye that looks at the ball (the sphere or the orb): the range of its
// pitch, its home pitch and the geometry constants the home pitch comes from.
// The setting "sphere_pitch" starts at and resets to PITCH_HOME, is held
// within [PITCH_MIN, PITCH_MAX] while the view is dragged, and reaches the
// frame values as "pitch". The ring picture itself does not read them.

#include <cmath>
#include <numbers>

namespace pellium::sphere {

inline constexpr double PITCH_MIN = -9.0;  // least pitch of the eye, degrees
inline constexpr double PITCH_MAX = 60.0;  // greatest pitch of the eye, degrees
inline constexpr double GAP = 0.07;
inline constexpr double EYE_DIST = 6.0;  // the eye's distance
inline constexpr int PROF_N = 4096;

// Home pitch of the eye in degrees, -6.4114005255436455. Saved settings hold
// this exact value as their default, so it is computed the one way that gives
// it: the arcsine, then times 180 / pi.
inline const double PITCH_HOME = -(std::asin((1.0 + GAP - 0.4) / EYE_DIST) * (180.0 / std::numbers::pi));

}  // namespace pellium::sphere
