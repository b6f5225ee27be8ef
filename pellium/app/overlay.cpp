#include "pellium/app/overlay.h"

namespace pellium {

Qt::WindowFlags overlay_flags(bool takes_keys) {
  const Qt::WindowFlags f =
      Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool | Qt::WindowTransparentForInput;
  // Where it takes the keys, the window manager (on a Wayland session, the
  // compositor's own) must be able to give it the focus, so it is managed.
  if (takes_keys) return f;
  // Otherwise past the window manager: an X11 manager puts a managed window
  // in a frame of its own, and that frame would catch the clicks the
  // picture lets through, the tray's among them.
  return f | Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint;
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
