#include "pellium/app/overlay.h"

namespace pellium {

Qt::WindowFlags overlay_flags() {
  return Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool | Qt::WindowTransparentForInput |
         Qt::WindowDoesNotAcceptFocus;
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
