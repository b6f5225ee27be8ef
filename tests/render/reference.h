#pragma once
// The ring picture as one whole-shader pass over the full-screen triangle,
// kept for the tests as the reference that RingGL.draw, which draws only
// where the picture is with programs made for each frame, must match pixel
// for pixel.

#include "pellium/render/ringgl.h"

namespace pellium::testing {

// The whole ring shader, every branch decided per pixel by its uniforms
// (placeholders as in FRAG, no switches).
extern const char* const REFERENCE_FRAG;

// The reference program in the current context, made once per RingGL.
class ReferenceDraw {
 public:
  ReferenceDraw();
  ~ReferenceDraw();
  ReferenceDraw(const ReferenceDraw&) = delete;
  ReferenceDraw& operator=(const ReferenceDraw&) = delete;

  // Draws frame f with `ring`'s textures as RingGL.draw did with one
  // full-screen pass: the same uploads, clear and blending, then the whole
  // shader over every pixel.
  void draw(RingGL& ring, const FrameValues& f, int w, int h, bool transparent = false,
            const Output* out = nullptr);

  GLuint prog = 0;
  UniformLocations loc;

 private:
  GLuint vao_ = 0;
  GLuint shaders_[2] = {};
};

}  // namespace pellium::testing
