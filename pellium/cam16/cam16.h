#pragma once
// Mixing coloured lights as a viewer sees the mix, in CAM16-UCS.
//
// Every light's place in the uniform colour space (J', a', b') is weighted by
// how much light it gives; the weighted mean place is the mix's, given the
// lights' summed luminance and, when the display cannot show it, brought to
// the display's edge towards the grey of that luminance. Colours are linear
// light in BT.709 primaries with the D65 white, 1 = the display white; parts
// may be negative or above 1.
//
// The same sums exist as GLSL text (GLSL) for shaders that mix lights. The
// viewing conditions are fixed here and independent of the CAM16 hue model of
// the ring colours. Everything is computed once at start; the functions keep
// no state and may run on any thread.

#include <optional>
#include <string>

#include "pellium/spectrum/array.h"
#include "pellium/spectrum/mat3.h"

namespace pellium::cam16 {

// Viewing conditions.
extern const double L_A;          // adapting luminance, 64 / pi / 5 cd/m2
extern const double Y_B;          // background, 20
extern const double SURROUND_F;   // average surround
extern const double SURROUND_C;
extern const double SURROUND_NC;

extern const Mat3 RGB_TO_XYZ;  // BT.709 D65, entries rounded to 10 decimals, x 100 (white Y = 100)
extern const Mat3 XYZ_TO_RGB;
extern const Mat3 CONES;       // CAM16's M16
extern const Mat3 CONES_INV;

extern const double _k;
extern const double F_L;
extern const double N;
extern const double Z;
extern const double N_BB;
extern const double CHROMA_K;
extern const double _d;      // degree of adaptation D (about 0.83)
extern const Vec3 _white;    // XYZ of the display white
extern const Vec3 D_C;       // adaptation gains per cone
extern const double A_W;     // achromatic response of the white
extern const Vec3 LUMA;      // luminance of linear RGB, 1 = the white

// Cone compression, with 0 giving 0.1 and negative responses mirrored about it.
double _squash(double x);
// The achromatic response of compressed cone responses.
double _achromatic(const Vec3& ra);

// Linear BT.709 colours to CAM16-UCS places (last axis of three), and back.
Array to_ucs(const Array& rgb);
Vec3 to_ucs(const Vec3& rgb);
Array from_ucs(const Array& jab);
Vec3 from_ucs(const Vec3& jab);

// The colour of lights `colours` (n, 3) taken together in the amounts
// `weights` (..., n), as linear BT.709 (..., 3). to_display is the matrix from
// BT.709 to the display's primaries (none for a BT.709 display): the edge the
// mix is held to. Arrays of the wrong shape raise std::invalid_argument.
Array mix(const Array& colours, const Array& weights, std::optional<Mat3> to_display = std::nullopt);

// GLSL text of numbers ("%.9g"): "vec3(a, b, c)", and "mat3(...)" column by
// column so that the GLSL matrix equals m.
std::string _vec3(const Vec3& v);
std::string _mat3(const Mat3& m);

// The GLSL fragment with camSquash, camToUcs, camFromUcs, camAdd and camMix;
// no version line, no entry point.
extern const std::string GLSL;

}  // namespace pellium::cam16
