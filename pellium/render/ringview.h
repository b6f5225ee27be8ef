#pragma once
// The 8-bit window in which the ring picture is shown: an OpenGL window (not
// a widget) that paces its own frames to the screen's refresh rate, asks its
// owner for every frame's values, draws them with its RingGL, paints the
// caption and the developer overlay over them and hands the frame to the
// after-frame hook. The main window puts it into a layout through widget();
// the floating overlay shows the window itself.
//
// Inside the main window the view's native window is a child of the main
// window's native one. Qt makes the main window's native window anew when
// its flags change (always on top), and the child may be left in a window
// that no longer exists; the view then makes its own native window anew
// inside the current one. Its paced loop is kept alive by a slow watch that
// starts it again whenever it rests while the window shows, so that no
// single missed Expose freezes the picture.
//
// It relies on the application's default surface format (OpenGL 3.3 core,
// 8-bit alpha, swap interval 1). GUI thread only.

#include <QOpenGLWindow>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pellium/base/clock.h"
#include "pellium/render/pacing.h"
#include "pellium/render/ringgl.h"
#include "pellium/render/view.h"

namespace pellium {

// A window of w x h device-independent pixels at ratio dpr in device pixels,
// each product rounded half to even.
std::pair<int, int> device_size(int w, int h, double dpr);

class RingView : public QOpenGLWindow, public View {
  Q_OBJECT

 public:
  static constexpr double BASE_FPS = 120.0;  // rate without a believable screen rate
  static constexpr int MIN_WIDTH = 320;      // least size, device-independent pixels
  static constexpr int MIN_HEIGHT = 180;
  static constexpr int WATCH_MS = 250;       // how often a resting loop is looked at

  // `parent` is accepted and not used: the view never has a parent window.
  // `clock` gives the pacing and the frames' time steps their seconds.
  explicit RingView(StepFn step, QWindow* parent = nullptr, Clock clock = monotonic_seconds);
  ~RingView() override;

  RingGL* gl() const override { return gl_.get(); }
  double max_fps() const override;
  QWidget* widget(QWidget* parent = nullptr) override;
  QWindow* window() override { return this; }
  double devicePixelRatioF() const override { return static_cast<double>(devicePixelRatio()); }
  void update() override { QOpenGLWindow::update(); }
  int width() const override { return QOpenGLWindow::width(); }
  int height() const override { return QOpenGLWindow::height(); }
  void makeCurrent() override { QOpenGLWindow::makeCurrent(); }
  void doneCurrent() override { QOpenGLWindow::doneCurrent(); }
  GLuint defaultFramebufferObject() const override { return QOpenGLWindow::defaultFramebufferObject(); }
  void stop_painting() override;

  // Where key presses on the view go while it has the keyboard focus (the
  // floating picture's way back); unset, the window's own handling.
  std::function<void(QKeyEvent*)> on_key;

  // Runs after every swapped frame: schedules the next one.
  void _next_frame();

  Clock _clock;
  FrameClock _frames;           // previous frame and the rate window
  std::optional<double> _due;   // when the next frame is due, after the first swap
  QTimer _pace;                 // single-shot, precise; starts the frame itself
  QTimer _watch;                // slow, repeating: starts a resting loop again
  WId _host = 0;                // the parent's native window our own was made in
  QWidget* _container = nullptr;
  std::string _gl_error;        // why the ring program could not be made
  bool _stopped = false;        // stop_painting was called: nothing is painted any more

 protected:
  // Drops every paint (expose, paint, update request, resize) while
  // painting is stopped or the window has no native window: an OpenGL
  // window painted then has no context to draw with, and Qt's own paint
  // path fails on it.
  bool event(QEvent* e) override;
  void initializeGL() override;
  void paintGL() override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void frame();
  void report(const std::string& what);
  // Whether the view's native window was made inside a native window of its
  // parent that has since been replaced.
  bool _orphaned() const;
  // Makes the native window anew inside the parent's current one.
  void _rehost();
  // The pacing timer's and the watch's work: a frame, or first a new home.
  void _paced_frame();
  void _watch_loop();

  std::unique_ptr<RingGL> gl_;
  std::string last_report_;
};

}  // namespace pellium
