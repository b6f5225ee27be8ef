#pragma once
// The ring shader: the whole ring picture (the disc of rings and the
// waveform strip under it) drawn by one fragment shader over the places
// where the picture can be, the disc's bounding polygon (or the annulus of
// it that the frame lights) and the strip's rectangle.
//
// Everything the shader needs arrives as uniforms and float textures, all
// read with texelFetch (units 0 drive, 1 axis table, 2 waveform history,
// 5 colour table, 6 the strip's colour per history column; 3 and 4 are
// left to the frame capture). It writes
// premultiplied colour, sRGB-encoded for an 8-bit target or linear light
// times iScale for a floating-point scRGB target, and is meant to be blended
// with ONE, ONE_MINUS_SRC_ALPHA over a cleared target; every pixel outside
// the places it is drawn over would get nothing from it.
//
// A software rasteriser runs every branch of a shader for every pixel, so
// the program is compiled once per RingVariant: each leaves out the code
// whose result cannot matter for the frames it draws, and gives bit for bit
// the disc the whole shader would (the 8-bit disc within a code: it
// encodes by a polynomial, not pow).
//
// Used on the thread that holds the drawing context; the texts are constants.

#include <compare>
#include <string>

namespace pellium {

// The full-screen triangle (-1, -1), (3, -1), (-1, 3) made from gl_VertexID
// alone: drawn with 3 vertices from a vertex array without buffers. Used by
// the HDR view's own full-screen pass.
extern const char* const VERT;

// Which part of the picture a ring program draws, and over which place.
enum class RingPart {
  disc,   // the disc alone, over an annulus of two polygons of REGION_SIDES sides
  strip,  // the waveform strip alone, over its rectangle
  both,   // the strip over the disc, over the rectangle bounding both (when
          // the two places would overlap, on tiny pictures)
};

// The sides of the polygons drawn round the disc; 6 x REGION_SIDES vertices.
inline constexpr int REGION_SIDES = 32;
// Vertices of one draw of a part's place.
constexpr int region_vertices(RingPart part) { return part == RingPart::disc ? 6 * REGION_SIDES : 6; }

// What one ring program is compiled for.
struct RingVariant {
  bool linear = false;   // linear scRGB light, else the 8-bit sRGB picture
  bool kernel = false;   // some ring's light takes the rise kernel's shape
  bool thin = false;     // with the kernel: every ring at most two pixels wide shows its mean light
  bool pyramid = false;  // rings narrower than a pixel somewhere: the maxima pyramid is read
  RingPart part = RingPart::disc;
  // The picture's primaries are the display's: iToOut is the identity and
  // left out (multiplying by it changes no bit).
  bool own_primaries = true;
  auto operator<=>(const RingVariant&) const = default;
};

// The vertex shader of a ring program: the place of its part, made from
// gl_VertexID and the layout's uniforms (iResolution, iUnit, iOffset,
// iStripHalf, and for the disc alone iAnnulus). Holds the switch PART_DISC /
// PART_STRIP, defined before compiling (see ring_defines).
extern const char* const REGION_VERT;

// The ring picture. Holds two placeholders that are replaced, every
// occurrence, before compiling: MAX_RINGS by the most rings as a float literal
// ("1024.0") and LEG_N by the entries per colour-table leg ("8192"); and the
// switches LINEAR, KERNEL, THIN, PYRAMID, PART_DISC, PART_STRIP and
// OWN_PRIMARIES (0 or 1),
// defined before compiling.
extern const char* const FRAG;

// The #define lines of a variant's switches, one per line.
std::string ring_defines(const RingVariant& v);

}  // namespace pellium
