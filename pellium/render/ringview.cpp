#include "pellium/render/ringview.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QPlatformSurfaceEvent>
#include <QPainter>
#include <QWheelEvent>
#include <QWidget>

#include <exception>
#include <stdexcept>

#include "pellium/base/numbers.h"
#include "pellium/render/caption.h"

namespace pellium {

std::pair<int, int> device_size(int w, int h, double dpr) {
  return {static_cast<int>(round_half_even_int(w * dpr)), static_cast<int>(round_half_even_int(h * dpr))};
}

RingView::RingView(StepFn step_, QWindow* /*parent*/, Clock clock)
    : QOpenGLWindow(QOpenGLWindow::NoPartialUpdate), _clock(clock ? std::move(clock) : Clock(monotonic_seconds)) {
  step = std::move(step_);
  const double now = _clock();
  _frames.last = now;
  _frames.fps_t = now;
  // The paced frame starts from the timer itself, on time (see pacing.h).
  prepare_pace_timer(_pace, this, [this] { _paced_frame(); });
  connect(this, &QOpenGLWindow::frameSwapped, this, [this] { _next_frame(); });
  _watch.setInterval(WATCH_MS);
  connect(&_watch, &QTimer::timeout, this, [this] { _watch_loop(); });
  _watch.start();
  setMinimumSize(QSize(MIN_WIDTH, MIN_HEIGHT));
}

RingView::~RingView() {
  // The ring program's objects go back while their context is current.
  if (gl_ && context()) {
    QOpenGLWindow::makeCurrent();
    gl_.reset();
    QOpenGLWindow::doneCurrent();
  }
}

void RingView::stop_painting() {
  _stopped = true;
  _pace.stop();
  _watch.stop();
  _due.reset();
}

bool RingView::_orphaned() const {
  const QWindow* host = parent();
  return handle() != nullptr && host != nullptr && host->handle() != nullptr && host->winId() != _host;
}

void RingView::_rehost() {
  const bool shown = isVisible();
  destroy();
  if (shown) show();
}

void RingView::_paced_frame() {
  if (_orphaned()) {
    _rehost();  // its first Expose paints and starts the loop again
    return;
  }
  paint_now(*this);
}

void RingView::_watch_loop() {
  if (_stopped) return;
  try {
    if (_orphaned()) {
      _rehost();
    } else if (!_pace.isActive() && isExposed() &&
               (!_due || _clock() - *_due > WATCH_MS / 1000.0)) {
      // The loop rests although the window shows: no frame is on its way.
      _due.reset();
      _pace.start(0);
    }
  } catch (const std::exception& e) {
    report(e.what());
  }
}

bool RingView::event(QEvent* e) {
  try {
    switch (e->type()) {
      case QEvent::Expose:
      case QEvent::Paint:
      case QEvent::UpdateRequest:
      case QEvent::Resize:
        if (_stopped || !handle()) return true;
        break;
      case QEvent::PlatformSurface:
        if (static_cast<QPlatformSurfaceEvent*>(e)->surfaceEventType() ==
            QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed) {
          // The native window goes: a paced frame must not start after it.
          _pace.stop();
          _due.reset();
        } else {
          // Made: inside the parent's native window of this moment.
          const QWindow* host = parent();
          _host = host != nullptr && host->handle() != nullptr ? host->winId() : 0;
        }
        break;
      default:
        break;
    }
    return QOpenGLWindow::event(e);
  } catch (const std::exception& ex) {
    report(ex.what());
  } catch (...) {
    report("unknown failure");
  }
  return true;
}

double RingView::max_fps() const { return pace_rate(monitor_rate(this, BASE_FPS), rec_fps); }

QWidget* RingView::widget(QWidget* parent) {
  if (!_container) {
    _container = QWidget::createWindowContainer(this, parent);
    _container->setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    _container->setFocusPolicy(Qt::NoFocus);
  }
  return _container;
}

void RingView::_next_frame() {
  if (_stopped) return;
  try {
    const double period = 1.0 / max_fps();
    pace_after_swap(_pace, _due, _clock(), period);
  } catch (const std::exception& e) {
    report(e.what());
    QOpenGLWindow::update();
  }
}

void RingView::initializeGL() {
  try {
    gl_ = std::make_unique<RingGL>();
    _gl_error.clear();
  } catch (const std::exception& e) {
    _gl_error = e.what();
    report("the ring program could not be made: " + _gl_error);
  } catch (...) {
    _gl_error = "unknown failure";
    report("the ring program could not be made");
  }
}

void RingView::paintGL() {
  // A paint that reaches here with no native window or no current context
  // has nothing to draw into.
  if (_stopped || !handle() || !context() || QOpenGLContext::currentContext() != context()) return;
  try {
    frame();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown failure");
  }
}

void RingView::frame() {
  const FrameTick t = frame_tick(_frames, _clock());
  if (t.fps) fps = *t.fps;
  if (!step) throw std::logic_error("the view has no frame callback");
  const FrameValues f = step(t.dt);

  const double dpr = devicePixelRatioF();
  const auto [w, h] = device_size(width(), height(), dpr);
  if (!gl_) throw std::runtime_error("the ring picture cannot be drawn: " + _gl_error);
  gl_->draw(f, w, h, transparent);

  // One painter for the caption and the overlay: each painter on the window
  // sets up its paint engine and the GL state anew.
  const bool captioned = !caption.title.isEmpty() || !caption.song.isEmpty();
  const bool overlay = dev && dev->visible;
  if (captioned || overlay) {
    QPainter p(this);
    if (captioned) draw_caption(p, width(), height(), caption.title, caption.song);
    if (overlay) dev->paint(p, width(), height(), dpr);
    p.end();
  }
  if (after_frame) after_frame(*this, f);
  last_report_.clear();
}

void RingView::report(const std::string& what) {
  // A failing frame repeats at the frame rate: say it once until it changes
  // or a frame succeeds.
  if (what == last_report_) return;
  last_report_ = what;
  qWarning("Ring view: %s", what.c_str());
}

void RingView::mousePressEvent(QMouseEvent* e) {
  if (!run_mouse_handler(mouse.press, e, "Ring view")) QOpenGLWindow::mousePressEvent(e);
}
void RingView::mouseReleaseEvent(QMouseEvent* e) {
  if (!run_mouse_handler(mouse.release, e, "Ring view")) QOpenGLWindow::mouseReleaseEvent(e);
}
void RingView::mouseDoubleClickEvent(QMouseEvent* e) {
  if (!run_mouse_handler(mouse.double_click, e, "Ring view")) QOpenGLWindow::mouseDoubleClickEvent(e);
}
void RingView::mouseMoveEvent(QMouseEvent* e) {
  if (!run_mouse_handler(mouse.move, e, "Ring view")) QOpenGLWindow::mouseMoveEvent(e);
}
void RingView::keyPressEvent(QKeyEvent* e) {
  if (!on_key) {
    QOpenGLWindow::keyPressEvent(e);
    return;
  }
  try {
    on_key(e);
  } catch (const std::exception& ex) {
    qWarning("Ring view: a key handler failed: %s", ex.what());
  } catch (...) {
    qWarning("Ring view: a key handler failed");
  }
}

void RingView::wheelEvent(QWheelEvent* e) {
  if (!run_mouse_handler(mouse.wheel, e, "Ring view")) QOpenGLWindow::wheelEvent(e);
}

}  // namespace pellium
