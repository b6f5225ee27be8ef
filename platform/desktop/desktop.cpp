/*
 * Tells whether the desktop is composited, either by asking the X server or from values set under
 * a mutex. see_through() turns a thrown failure from either into false.
 */
#include "platform/desktop/desktop.h"

#include <X11/Xlib.h>

#include <string>

namespace pellium::desktop {

bool X11Desktop::composited() {
  Display* d = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
  if (d == nullptr) throw DesktopError("no X display");
  // Closes the connection on every way out, including an exception while the name is built.
  struct Close {
    Display* d;
    ~Close() { XCloseDisplay(d); }
  } close{d};
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  // On screen 0 the name is _NET_WM_CM_S0. False lets the server create a missing atom, so it is
  // the owner that decides.
  const Atom selection = XInternAtom(d, name.c_str(), False);
  return selection != None && XGetSelectionOwner(d, selection) != None;
}

bool ScriptedDesktop::composited() {
  std::lock_guard lock(mu_);
  // Counted before the failure test, so a question that throws counts too.
  ++questions_;
  if (failing_) throw DesktopError("the window system cannot be asked");
  return composited_;
}

void ScriptedDesktop::set_composited(bool on) {
  std::lock_guard lock(mu_);
  composited_ = on;
}

void ScriptedDesktop::set_failing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

int ScriptedDesktop::questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}

bool see_through(DesktopWorld& world) {
  try {
    return world.composited();
  } catch (...) {
    return false;
  }
}

}  // namespace pellium::desktop
