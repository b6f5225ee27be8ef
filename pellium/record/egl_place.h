#pragma once
// The live recording's drawing place outside Qt: an OpenGL 3.3 core context
// on an EGL display of its own without a window system (Mesa's surfaceless
// platform), drawing only into framebuffer objects. A software renderer
// gives such a display a rasteriser of its own, so the recording's draws run
// beside the view's instead of taking turns with them on the window
// system's connection. It shares no objects with the view's context: it
// keeps a ring drawing of its own, fed with each frame's values.
//
// Threads: made on the GUI thread (the EGL display and context, and the
// offscreen surface its function table is resolved with); opened, used and
// closed on the drawing thread (draw_thread.h), where the context is current
// under a GlScope (ringgl.h) for as long as the place is open.

#include <memory>

#include "pellium/record/draw_thread.h"

class QOpenGLContext;

namespace pellium::record {

// A place whose context has `share`'s format. Raises std::runtime_error
// saying why when no such context can be made (no EGL, no surfaceless
// platform, no OpenGL 3.3 core there); the caller then draws the recording
// where the view draws.
std::unique_ptr<DrawPlace> egl_place(QOpenGLContext* share);

}  // namespace pellium::record
