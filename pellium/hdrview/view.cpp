// The HDR view's window: construction, Qt's events, starting the HDR path,
// failing over and shutting down.
#include "pellium/hdrview/view.h"

#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions_3_3_Core>
#include <QPlatformSurfaceEvent>
#include <QScreen>
#include <QSurfaceFormat>
#include <QWheelEvent>
#include <QWidget>

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "pellium/hdrview/level.h"
#include "pellium/render/shader.h"
#include "pellium/spectrum/gamut.h"

namespace pellium {
namespace {

// The view's own format: 3.3 core, everything else Qt's defaults, not the
// application's default format (whose alpha and swap interval are the 8-bit
// window's business).
QSurfaceFormat own_format() {
  QSurfaceFormat f;
  f.setVersion(3, 3);
  f.setProfile(QSurfaceFormat::CoreProfile);
  return f;
}

}  // namespace

std::pair<int, int> hdr_device_size(int w, int h, double dpr) {
  return {static_cast<int>(std::floor(w * dpr + 0.5)), static_cast<int>(std::floor(h * dpr + 0.5))};
}

std::string error_reason(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : mangled;
  std::free(plain);
  const std::size_t args = name.find('<');
  const std::size_t colons = name.rfind("::", args);
  if (colons != std::string::npos) name.erase(0, colons + 2);
  return name + ": " + e.what();
}

HdrRingView::HdrRingView(StepFn step_, double level_, Clock clock)
    : QWindow(static_cast<QWindow*>(nullptr)), _clock(clock ? std::move(clock) : Clock(monotonic_seconds)) {
  // No Direct3D surface exists on X11: the window is an OpenGL surface that
  // nothing draws into but the presenter, of the screen's own depth (no
  // alpha: the picture is opaque, and a window with alpha shows black
  // without a compositor).
  setSurfaceType(QSurface::OpenGLSurface);
  setFormat(own_format());
  step = std::move(step_);
  transparent = false;
  level = level_;
  _frames.last = _clock();
  _frames.fps_t = _frames.last;
  _ctx = std::make_unique<QOpenGLContext>();
  _ctx->setFormat(own_format());
  _surface = std::make_unique<QOffscreenSurface>();
  _surface->setFormat(own_format());
  _pace.setSingleShot(true);
  _pace.setTimerType(Qt::PreciseTimer);
  connect(&_pace, &QTimer::timeout, this, [this] { _frame(); });
  connect(this, &QWindow::screenChanged, this, [this](QScreen*) {
    try {
      _read_display(true);
    } catch (const std::exception& e) {
      unexpected("a screen change", &e);
    } catch (...) {
      unexpected("a screen change", nullptr);
    }
  });
  setMinimumSize(QSize(MIN_WIDTH, MIN_HEIGHT));
}

HdrRingView::~HdrRingView() { shutdown(); }

QWidget* HdrRingView::widget(QWidget* parent) {
  if (!_container) {
    _container = QWidget::createWindowContainer(this, parent);
    _container->setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    _container->setFocusPolicy(Qt::NoFocus);
  }
  return _container;
}

void HdrRingView::update() {
  if (started() && !_stopped && !_pace.isActive()) _pace.start(0);
}

void HdrRingView::stop_painting() {
  _stopped = true;
  _pace.stop();
  _due.reset();
}

bool HdrRingView::make_current() { return _ctx->makeCurrent(_surface.get()); }

void HdrRingView::doneCurrent() { _ctx->doneCurrent(); }

std::tuple<int, int, double> HdrRingView::_size() const {
  const double dpr = static_cast<double>(devicePixelRatio());
  const auto [w, h] = hdr_device_size(QWindow::width(), QWindow::height(), dpr);
  return {w, h, dpr};
}

void HdrRingView::exposeEvent(QExposeEvent*) {
  try {
    // A window without its native window (being taken down) has nothing to
    // present to.
    if (!isExposed() || _failed || _closed || _stopped || !handle()) return;
    if (!started()) _start();
    update();
  } catch (const std::exception& e) {
    unexpected("an expose", &e);
  } catch (...) {
    unexpected("an expose", nullptr);
  }
}

bool HdrRingView::event(QEvent* e) {
  try {
    if (e->type() == QEvent::PlatformSurface &&
        static_cast<QPlatformSurfaceEvent*>(e)->surfaceEventType() ==
            QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
      shutdown();
    return QWindow::event(e);
  } catch (const std::exception& ex) {
    unexpected("an event", &ex);
  } catch (...) {
    unexpected("an event", nullptr);
  }
  return true;
}

bool HdrRingView::_create_context() { return _ctx->create(); }

void HdrRingView::_start() {
  try {
    if (!_ctx->isValid() && !_create_context()) throw hdr::HdrError("an OpenGL 3.3 context could not be made");
    if (!_surface->isValid()) _surface->create();
    if (!make_current()) throw hdr::HdrError("the OpenGL context could not be made current");
    const auto [w, h, ratio] = _size();
    (void)ratio;
    _presenter = std::make_unique<hdr::HdrPresenter>(static_cast<display::HWND>(winId()), std::max(w, 1),
                                                     std::max(h, 1));
    _presenter->tearing = false;
    info = _presenter->info;
    if (!hdr_ready(info)) throw hdr::HdrError("the monitor does not report its primaries or peak luminance");
    _make_table_ahead();
    gl_ = std::make_unique<RingGL>();
    // The linear programs a first frame most likely draws with, compiled
    // while the colour table is being made rather than after it.
    const bool own = convert_matrix(gamut_of(*info), SRGB) == IDENTITY3;
    for (const bool pyramid : {false, true}) gl_->_program(RingVariant{true, false, false, pyramid, RingPart::disc, own});
    gl_->_program(RingVariant{true, false, false, false, RingPart::strip, own});
    QOpenGLFunctions_3_3_Core& gl = _gl33();
    _layer_prog = gl.glCreateProgram();
    const std::pair<std::string, GLenum> stages[] = {{VERT, GL_VERTEX_SHADER},
                                                     {_layer_fragment(), GL_FRAGMENT_SHADER}};
    for (const auto& [text, kind] : stages) {
      const GLuint shader = _compile(text, kind);
      gl.glAttachShader(_layer_prog, shader);
      gl.glDeleteShader(shader);
    }
    gl.glLinkProgram(_layer_prog);
    GLint linked = GL_FALSE;
    gl.glGetProgramiv(_layer_prog, GL_LINK_STATUS, &linked);
    if (!linked) throw hdr::HdrError("overlay shader: " + info_log(gl, _layer_prog, &QOpenGLFunctions_3_3_Core::glGetProgramiv,
                                                                  &QOpenGLFunctions_3_3_Core::glGetProgramInfoLog));
    _layer_tex_at = gl.glGetUniformLocation(_layer_prog, "layerTex");
    _layer_scale_at = gl.glGetUniformLocation(_layer_prog, "iScale");
    gl.glGenVertexArrays(1, &_vao);
    _frames.last = _clock();
  } catch (const hdr::HdrError& e) {
    _fail(e.what());
  } catch (const std::exception& e) {
    _fail(error_reason(e));
  } catch (...) {
    _fail("unknown error: the HDR view could not start");
  }
}

void HdrRingView::_fail(const std::string& reason) {
  if (_failed) return;
  _failed = true;
  _pace.stop();
  shutdown();
  emit failed(QString::fromStdString(reason));
}

void HdrRingView::shutdown() {
  if (_closed && !started()) return;
  _closed = true;
  _pace.stop();
  if (!_presenter && !gl_) return;
  try {
    make_current();
    _layer.reset();
    if (_presenter) _presenter->close();
  } catch (...) {
    // Shutting down goes on whatever fails; the members are cleared below.
  }
  _presenter.reset();
  gl_.reset();
  _fbo = 0;
  try {
    doneCurrent();
  } catch (...) {
  }
}

void HdrRingView::restart() {
  _closed = false;
  _failed = false;
}

void HdrRingView::unexpected(const std::string& where, const std::exception* e) {
  // An error that is no HdrError is a fault of the program, not of HDR: it
  // is logged (once, a failing view stops anyway) and the view fails over
  // instead of letting it reach the event loop.
  _fbo = 0;
  const std::string reason = e ? error_reason(*e) : std::string("unknown error");
  if (!warned_) {
    warned_ = true;
    qWarning("HDR view: unexpected error in %s: %s", where.c_str(), reason.c_str());
  }
  _fail(reason);
}

double HdrRingView::max_fps() const { return pace_rate(monitor_rate(this, BASE_FPS), rec_fps); }

void HdrRingView::mousePressEvent(QMouseEvent* e) {
  if (!run_mouse_handler(mouse.press, e, "HDR view")) QWindow::mousePressEvent(e);
}
void HdrRingView::mouseReleaseEvent(QMouseEvent* e) {
  if (!run_mouse_handler(mouse.release, e, "HDR view")) QWindow::mouseReleaseEvent(e);
}
void HdrRingView::mouseDoubleClickEvent(QMouseEvent* e) {
  if (!run_mouse_handler(mouse.double_click, e, "HDR view")) QWindow::mouseDoubleClickEvent(e);
}
void HdrRingView::mouseMoveEvent(QMouseEvent* e) {
  if (!run_mouse_handler(mouse.move, e, "HDR view")) QWindow::mouseMoveEvent(e);
}
void HdrRingView::wheelEvent(QWheelEvent* e) {
  if (!run_mouse_handler(mouse.wheel, e, "HDR view")) QWindow::wheelEvent(e);
}

}  // namespace pellium
