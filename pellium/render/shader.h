#pragma once
// The ring shader: the whole ring picture (the disc of rings and the
// waveform strip under it) in one pass of one fragment shader over one
// full-screen triangle.
//
// Everything the shader needs arrives as uniforms and four float textures,
// all read with texelFetch (units 0 drive, 1 axis table, 2 waveform history,
// 5 colour table). It writes premultiplied colour, sRGB-encoded for an 8-bit
// target or linear light times iScale for a floating-point scRGB target, and
// is meant to be blended with ONE, ONE_MINUS_SRC_ALPHA over a cleared target.

namespace pellium {

// The full-screen triangle (-1, -1), (3, -1), (-1, 3) made from gl_VertexID
// alone: drawn with 3 vertices from a vertex array without buffers. Shared
// with the HDR view's own full-screen pass.
extern const char* const VERT;

// The ring picture. Holds two placeholders that are replaced, every
// occurrence, before compiling: MAX_RINGS by the most rings as a float literal
// ("1024.0") and LEG_N by the entries per colour-table leg ("8192").
extern const char* const FRAG;

}  // namespace pellium
