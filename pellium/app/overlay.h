#pragma once
// The floating picture: a second 8-bit view that covers the whole screen over
// the desktop, borderless, see-through where the picture is empty, always on
// top, never focused, left unframed by the window manager and passing every
// mouse click through to the windows beneath. The main window floats it
// only where a compositing manager runs. The OverlayWindow owns that view and forwards the window calls the
// main window makes to it. GUI thread only.

#include <QIcon>
#include <QRect>
#include <memory>

#include "pellium/render/ringview.h"

namespace pellium {

// Exactly the flags of the floating view; with `takes_keys` it may have the
// keyboard focus (where its keys reach the program no other way).
Qt::WindowFlags overlay_flags(bool takes_keys = false);

class OverlayWindow {
 public:
  explicit OverlayWindow(StepFn step, bool takes_keys = false);
  ~OverlayWindow();
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;

  void setWindowIcon(const QIcon& icon) { view->setIcon(icon); }
  void setGeometry(const QRect& r) { view->setGeometry(r); }
  void show() { view->show(); }
  void close() { view->close(); }
  // Hands the view to the event loop for deletion; the OverlayWindow then
  // lets go of it.
  void deleteLater();

  RingView* view;  // owned until deleteLater

 private:
  std::unique_ptr<RingView> owned_;
};

}  // namespace pellium
