#pragma once
// The HDR view: a window that shows the ring picture in high dynamic range.
// It draws the same frames with the same RingGL as the 8-bit view, but into
// the floating-point scRGB picture of an HdrPresenter (1.0 = 80 cd/m2,
// BT.709 primaries), with its own OpenGL context on an offscreen surface and
// its own frame pacing. The caption and the developer panel are painted into
// an 8-bit layer and laid over the picture at the desktop's SDR white. Any
// failure shuts the view down and is reported once through `failed`, after
// which the owner falls back to the 8-bit view.
//
// Nothing is made on the graphics side before the window is first exposed.
// Everything runs on the GUI thread: Qt's events, the pacing timer, the
// screen-change handler and every call of the owner and the recorder; only
// the colour table of the monitor found at the start is made on a thread of
// its own (make_table_ahead, from the owner's facts or the presenter's)
// while the rest starts, and handed over when the first frame needs it.

#include <QImage>
#include <QTimer>
#include <QWindow>

#include <array>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pellium/base/clock.h"
#include "pellium/hdr/presenter.h"
#include "pellium/render/output.h"
#include "pellium/render/pacing.h"
#include "pellium/render/ringgl.h"
#include "pellium/render/view.h"

class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLFramebufferObject;

namespace pellium {

// The layer's fragment shader: the painter's premultiplied sRGB texel at the
// fragment's own pixel, decoded to linear light at `iScale`.
extern const char* const _LAYER_FRAG;

// Puts back the GL switches a painter or other drawing may leave on: the
// scissor, depth and stencil tests and face culling off, every colour
// channel written, additive blend equation, no pixel-unpack buffer. Touches
// nothing else. Needs a current context.
void _plain_state();

// The picture size of a window: logical size x ratio + 0.5, rounded down
// (halves go up, as the native window's size does).
std::pair<int, int> hdr_device_size(int w, int h, double dpr);

// The present's sync interval: wait for the refresh (1) while the view paces
// at no more than the screen's raw rate (60 without a screen) plus half a
// hertz, else present at once (0).
int sync_interval(double max_fps, std::optional<double> screen_hz);

// "<type>: <message>" for an error that is no HdrError, the type's name
// without its namespaces ("runtime_error").
std::string error_reason(const std::exception& e);

// scRGB light read back: rows x cols pixels of red, green, blue, top row first.
struct Light {
  int rows = 0, cols = 0;
  std::vector<float> rgb;
};

// The 8-bit sRGB bytes of scRGB light at `scale` (a full ring's white):
// clipped to 0..1 after the scale, encoded, rounded half to even, in 32-bit
// floats as the light is.
std::uint8_t light_byte(float light, float scale);

// The rectangle of a w x h layer (device pixels, rows bottom first) that a
// pass clears and lays over the picture, for a view of view_w x view_h
// device-independent pixels at ratio dpr: the whole layer while the
// developer panel shows (it may paint anywhere), else the caption's band
// along the top.
struct LayerArea {
  int x = 0, y = 0, w = 0, h = 0;
  bool whole = true;
};
LayerArea layer_area(int w, int h, double dpr, double view_w, double view_h, bool panel);

class HdrRingView : public QWindow, public View {
  Q_OBJECT

 public:
  static constexpr double BASE_FPS = 120.0;  // without a usable screen rate
  static constexpr int MIN_WIDTH = 320;      // least size, device-independent pixels
  static constexpr int MIN_HEIGHT = 180;

  // `clock` gives every time the view reads (pacing, time steps, the once-a-
  // second monitor re-read).
  explicit HdrRingView(StepFn step, double level = 0.5, Clock clock = monotonic_seconds);
  ~HdrRingView() override;

  // ---- View
  RingGL* gl() const override { return gl_.get(); }
  bool hdr() const override { return true; }
  double max_fps() const override;
  QWidget* widget(QWidget* parent = nullptr) override;
  QWindow* window() override { return this; }
  double devicePixelRatioF() const override { return static_cast<double>(devicePixelRatio()); }
  void update() override;
  int width() const override { return QWindow::width(); }
  int height() const override { return QWindow::height(); }
  void makeCurrent() override { (void)make_current(); }
  void doneCurrent() override;
  GLuint defaultFramebufferObject() const override { return _fbo; }
  // The frame loop ends for good: no paced frame and no expose starts one.
  // What the view holds on the graphics side stays until shutdown.
  void stop_painting() override;
  // The last presented frame in 8-bit sRGB at the window's ratio; a null
  // image before the first frame or without a presenter.
  QImage grabFramebuffer();

  // ---- HDR view
  // Makes the view's context current on its offscreen surface.
  virtual bool make_current();
  // The level of a full ring's white and the monitor's peak in cd/m2; no
  // value before the monitor's facts are known.
  std::optional<std::pair<double, double>> nits() const;
  // The last presented frame as scRGB light; no value without a presenter
  // or when the context cannot be made current.
  std::optional<Light> grab_light();
  // Gives everything on the graphics side back; any number of times.
  void shutdown();
  // Clears the failed and closed marks, nothing else: the next expose
  // starts the view again.
  void restart();

  double level = 0.5;  // the "hdr_level" slider position
  std::optional<hdr::DisplayInfo> info;
  std::shared_ptr<const Output> output;

  // ---- Frame loop and its parts, open for the tests
  std::tuple<int, int, double> _size() const;
  void _start();
  void _fail(const std::string& reason);
  void _frame();
  void _schedule();
  void _read_display(bool force = false);
  std::shared_ptr<const Output> _output();
  // Starts making, on a thread of its own, the colour table _output will
  // first need on `monitor`: the owner calls it with the facts it read
  // before the view starts, so that the table is being made while the rest
  // of the window is built. Nothing when that table is being made already
  // or kept, or the monitor cannot show HDR; one being made for another
  // monitor is waited for first.
  void make_table_ahead(const hdr::DisplayInfo& monitor);
  // The same for the monitor now known.
  void _make_table_ahead();
  void _draw_layer(int w, int h, double dpr);
  bool started() const { return _presenter != nullptr; }

  using ColourKey = std::tuple<std::array<double, 8>, double, std::string>;
  using OutKey = std::tuple<std::array<double, 8>, double, double, std::string>;

  Clock _clock;
  std::unique_ptr<hdr::HdrPresenter> _presenter;
  QWidget* _container = nullptr;
  bool _failed = false;
  bool _closed = false;
  bool _stopped = false;  // stop_painting was called; restart does not undo it
  std::deque<std::pair<ColourKey, std::shared_ptr<const Output>>> _tables;  // oldest first, at most 6
  std::optional<double> _due;
  std::optional<OutKey> _out_key;
  // The table being made ahead and its key; _output takes it (waiting for
  // it if need be) when its key is the one asked for.
  std::optional<ColourKey> _ahead_key;
  std::future<std::shared_ptr<const Output>> _ahead;
  std::unique_ptr<QOpenGLFramebufferObject> _layer;
  GLuint _layer_prog = 0;
  GLint _layer_tex_at = -1;    // the layer program's uniforms, found once it is linked
  GLint _layer_scale_at = -1;
  GLuint _vao = 0;
  GLuint _fbo = 0;
  FrameClock _frames;  // the last frame and the rate window
  double _info_t = 0.0;
  std::unique_ptr<QOpenGLContext> _ctx;
  std::unique_ptr<QOffscreenSurface> _surface;
  QTimer _pace;

  static constexpr std::size_t TABLES_KEPT = 6;

 signals:
  // Why HDR cannot be shown or stopped; at most once until restart.
  void failed(const QString& reason);

 protected:
  bool event(QEvent* e) override;
  void exposeEvent(QExposeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;

  // Seams of the start (tests replace them): making the context, and the
  // layer's fragment shader text.
  virtual bool _create_context();
  virtual std::string _layer_fragment() const { return _LAYER_FRAG; }

 private:
  void frame_steps(int w, int h, double dpr, double dt);
  void unexpected(const std::string& where, const std::exception* e);

  std::unique_ptr<RingGL> gl_;
  bool warned_ = false;  // an unexpected error has been logged
};

}  // namespace pellium
