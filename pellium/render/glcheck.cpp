/*
 * Turns a pending OpenGL error flag into an exception naming the call; each check reads one flag,
 * none means success.
 */
#include "pellium/render/glcheck.h"

#include <QOpenGLFunctions_3_3_Core>

#include <cstdio>
#include <stdexcept>

namespace pellium {

void gl_check(QOpenGLFunctions_3_3_Core& gl, const char* call) {
  const GLenum e = gl.glGetError();
  if (e == GL_NO_ERROR) return;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s failed with GL error 0x%04x", call, e);
  throw std::runtime_error(buf);
}

}  // namespace pellium
