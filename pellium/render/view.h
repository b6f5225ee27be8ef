#pragma once
// What a ring view offers its owner (the main window), the floating overlay
// and the live recorder, whichever kind it is: the 8-bit RingView or the HDR
// view. The owner hands the view a per-frame callback; the view paces its own
// frames, draws each frame's values, paints the caption and the developer
// overlay over them and hands the drawn frame to the after-frame hook.
//
// Everything here is used on the GUI thread only.

#include <QString>
#include <QtGlobal>
#include <QtGui/qopengl.h>

#include <exception>
#include <functional>
#include <memory>

#include "pellium/frames/frames.h"

class QMouseEvent;
class QPainter;
class QWheelEvent;
class QWidget;
class QWindow;

namespace pellium {

class RingGL;
class View;

// The part of the developer overlay that a view calls: painted over every
// frame while `visible` (which the owner switches). paint draws with the
// active painter p over a view of w x h device-independent pixels at device
// pixel ratio dpr, saving and restoring the painter's state and leaving it
// active.
class DevOverlayHook {
 public:
  virtual ~DevOverlayHook() = default;
  virtual void paint(QPainter& p, double w, double h, double dpr) = 0;
  bool visible = true;
};

// The text along the top of every frame.
struct Caption {
  QString title;
  QString song;
};

// The owner's per-frame callback: seconds since the previous frame (at most
// 0.25) in, that frame's values out.
using StepFn = std::function<FrameValues(double dt)>;
// Called after every drawn frame with the view and the frame's values, the
// view's GL context still current.
using AfterFrameFn = std::function<void(View& view, const FrameValues& f)>;

// Handlers the owner may install for the view's mouse events; an event
// without one is handled as the window would.
struct MouseHandlers {
  std::function<void(QMouseEvent*)> press;
  std::function<void(QMouseEvent*)> release;
  std::function<void(QMouseEvent*)> double_click;
  std::function<void(QMouseEvent*)> move;
  std::function<void(QWheelEvent*)> wheel;
};

// Runs an installed mouse handler and says whether one was installed; what
// it throws is reported (with `who`, the view's name) and goes no further,
// since nothing may leave a Qt virtual.
template <class Event>
bool run_mouse_handler(const std::function<void(Event*)>& handler, Event* e, const char* who) {
  if (!handler) return false;
  try {
    handler(e);
  } catch (const std::exception& ex) {
    qWarning("%s: a mouse handler failed: %s", who, ex.what());
  } catch (...) {
    qWarning("%s: a mouse handler failed", who);
  }
  return true;
}

class View {
 public:
  virtual ~View() = default;

  StepFn step;
  AfterFrameFn after_frame;  // the live recorder's hook while it records
  bool transparent = false;  // keep the picture's alpha (the desktop overlay)
  Caption caption;
  std::shared_ptr<DevOverlayHook> dev;  // developer mode only
  double fps = 0.0;      // measured frames per second
  double rec_fps = 0.0;  // rate of a running recording, 0 when none runs
  MouseHandlers mouse;

  // The view's GL program and textures; null until its context exists.
  virtual RingGL* gl() const = 0;
  // Whether the view shows HDR; the 8-bit view does not.
  virtual bool hdr() const { return false; }
  // The rate the view paces to, read afresh every time.
  virtual double max_fps() const = 0;
  // The view wrapped for a widget layout: made on the first call, the same
  // container on every later call whatever `parent` it is given.
  virtual QWidget* widget(QWidget* parent = nullptr) = 0;
  // The window the view is (flags, geometry, showing, closing).
  virtual QWindow* window() = 0;
  virtual double devicePixelRatioF() const = 0;
  virtual void update() = 0;  // asks for a frame
  virtual int width() const = 0;   // device-independent pixels
  virtual int height() const = 0;
  virtual void makeCurrent() = 0;
  virtual void doneCurrent() = 0;
  virtual GLuint defaultFramebufferObject() const = 0;
  // Stops painting for good: no more paced frames, and paints asked for
  // already are dropped. Called before the view's window goes at the exit,
  // while the window system may still send it paints.
  virtual void stop_painting() {}
};

}  // namespace pellium
