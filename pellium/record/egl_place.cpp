// The live recording's EGL drawing place.
#include "pellium/record/egl_place.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLVersionFunctionsFactory>

#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "pellium/render/ringgl.h"

namespace pellium::record {

namespace {

bool has_word(const char* list, const char* word) {
  if (!list) return false;
  const std::size_t n = std::strlen(word);
  for (const char* p = list; (p = std::strstr(p, word)) != nullptr; p += n)
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}

std::string egl_failure(const std::string& what) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(eglGetError()));
  return what + " (EGL error " + code + ")";
}

// The EGL context, made on the GUI thread; current only on the drawing
// thread, between open and close.
class EglContext {
 public:
  EglContext() {
    if (!has_word(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_MESA_platform_surfaceless"))
      throw std::runtime_error("EGL offers no display without a window system");
    // The display is the process's one surfaceless display: EGL hands every
    // caller the same. It is left initialised when the context goes, since
    // ending it would end it for every other user in the process.
    display_ = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY) throw std::runtime_error(egl_failure("no EGL display without a window system"));
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display_, &major, &minor))
      throw std::runtime_error(egl_failure("the EGL display cannot be started"));
    const char* ext = eglQueryString(display_, EGL_EXTENSIONS);
    if (!has_word(ext, "EGL_KHR_surfaceless_context"))
      throw std::runtime_error("the EGL display cannot draw without a surface");
    // The API is the calling thread's choice for every display: the GUI
    // thread's own is given back once the context is made.
    const EGLenum api = eglQueryAPI();
    if (!eglBindAPI(EGL_OPENGL_API)) throw std::runtime_error(egl_failure("the EGL display offers no OpenGL"));
    struct GiveBack {
      EGLenum api;
      ~GiveBack() { eglBindAPI(api); }
    } give_back{api};
    EGLConfig config = EGL_NO_CONFIG_KHR;
    if (!has_word(ext, "EGL_KHR_no_config_context")) {
      const EGLint want[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
      EGLint found = 0;
      if (!eglChooseConfig(display_, want, &config, 1, &found) || found < 1)
        throw std::runtime_error(egl_failure("the EGL display has no OpenGL configuration"));
    }
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION,
                            3,
                            EGL_CONTEXT_MINOR_VERSION,
                            3,
                            EGL_CONTEXT_OPENGL_PROFILE_MASK,
                            EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                            EGL_NONE};
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, attrs);
    if (context_ == EGL_NO_CONTEXT)
      throw std::runtime_error(egl_failure("no OpenGL 3.3 core context can be made on the EGL display"));
  }
  ~EglContext() { eglDestroyContext(display_, context_); }
  EglContext(const EglContext&) = delete;
  EglContext& operator=(const EglContext&) = delete;

  void make_current() {
    if (!eglBindAPI(EGL_OPENGL_API) || !eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
      throw std::runtime_error(egl_failure("the recording's EGL context cannot be made current"));
  }
  void done_current() noexcept { eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
};

class EglPlace : public DrawPlace {
 public:
  explicit EglPlace(QOpenGLContext* share) {
    if (!share) throw std::runtime_error("no OpenGL context is current");
    format_ = share->format();
    egl_ = std::make_unique<EglContext>();
    // Made here, on the GUI thread, as the window system requires.
    surface_ = std::make_unique<QOffscreenSurface>();
    surface_->setFormat(format_);
    surface_->create();
  }
  // The drawing thread has ended and closed everything by now.
  ~EglPlace() override { surface_.reset(); }

  void open() override {
    try {
      open_parts();
    } catch (...) {
      close();
      throw;
    }
  }

  void open_parts() {
    // Qt gives OpenGL functions only through a context of its own: one is
    // made current once to fill the table, and kept (it owns the table)
    // but never drawn with. Its entries are the window system's
    // dispatching ones, which reach the EGL context once that is current.
    if (!surface_->isValid()) throw std::runtime_error("no offscreen surface could be made for the recording");
    table_owner_ = std::make_unique<QOpenGLContext>();
    table_owner_->setFormat(format_);
    if (!table_owner_->create() || !table_owner_->makeCurrent(surface_.get()))
      throw std::runtime_error("no OpenGL context could be made for the recording");
    QOpenGLFunctions_3_3_Core* fn = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(table_owner_.get());
    table_owner_->doneCurrent();
    if (!fn) throw std::runtime_error("the OpenGL context offers no OpenGL 3.3 core profile");
    egl_->make_current();
    current_ = true;
    scope_.emplace(*fn, egl_.get());
    if (!fn->glGetString(GL_VERSION)) throw std::runtime_error("the recording's EGL context does not answer");
    gl_ = std::make_unique<RingGL>();
  }

  void close() noexcept override {
    try {
      // The ring drawing gives its objects back while its context is current.
      gl_.reset();
    } catch (...) {
    }
    scope_.reset();
    if (current_) egl_->done_current();
    current_ = false;
    egl_.reset();
    table_owner_.reset();
  }

  RingGL* gl() override { return gl_.get(); }

 private:
  QSurfaceFormat format_;
  std::unique_ptr<EglContext> egl_;
  std::unique_ptr<QOffscreenSurface> surface_;
  std::unique_ptr<QOpenGLContext> table_owner_;  // the drawing thread's
  bool current_ = false;                          // the drawing thread's
  std::optional<GlScope> scope_;                  // the drawing thread's
  std::unique_ptr<RingGL> gl_;                    // the drawing thread's
};

}  // namespace

std::unique_ptr<DrawPlace> egl_place(QOpenGLContext* share) { return std::make_unique<EglPlace>(share); }

}  // namespace pellium::record
