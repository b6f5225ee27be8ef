#include "pellium/app/overlay.h"

namespace pellium {

Qt::WindowFlags overlay_flags() {
  // Past the window manager: a managed window is put in a frame of the
  // manager's own, and that frame would catch the clicks the picture lets
  // through, the tray's among them.
  return Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool | Qt::WindowTransparentForInput |
         Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint;
}

OverlayWindow::OverlayWindow(StepFn step) : owned_(std::make_unique<RingView>(std::move(step))) {
  view = owned_.get();
  view->transparent = true;
  view->setFlags(overlay_flags());
}

OverlayWindow::~OverlayWindow() = default;

void OverlayWindow::deleteLater() {
  if (owned_) owned_.release()->deleteLater();
}

}  // namespace pellium
