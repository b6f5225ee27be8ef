#pragma once
// The check after an OpenGL call: the driver reports a failed call only
// through its error state, so each drawing path reads that state after its
// calls and turns an error into a failure that names the call. Used on the
// thread whose context is current.

class QOpenGLFunctions_3_3_Core;

namespace pellium {

// Raises std::runtime_error "<call> failed with GL error 0x<code>" when the
// GL error state holds an error (reading it clears it).
void gl_check(QOpenGLFunctions_3_3_Core& gl, const char* call);

}  // namespace pellium
