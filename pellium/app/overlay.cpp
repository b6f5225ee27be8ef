#include "pellium/app/overlay.h"

namespace pellium {

Qt::WindowFlags overlay_flags(bool takes_keys) {
  // Past the window manager: a managed window is put in a frame of the
  // manager's own, and that frame would catch the clicks the picture lets
  // through, the tray's among them.
  const Qt::WindowFlags f = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                            Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint;
  return takes_keys ? f : f | Qt::WindowDoesNotAcceptFocus;
}

OverlayWindow::OverlayWindow(StepFn step, bool takes_keys) : owned_(std::make_unique<RingView>(std::move(step))) {
  view = owned_.get();
  view->transparent = true;
  view->setFlags(overlay_flags(takes_keys));
}

OverlayWindow::~OverlayWindow() = default;

void OverlayWindow::deleteLater() {
  if (owned_) owned_.release()->deleteLater();
}

}  // namespace pellium
