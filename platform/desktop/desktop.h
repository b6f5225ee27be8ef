#pragma once
// What the desktop's window system says about drawing windows: whether a
// compositing manager draws the screen, so that a see-through window shows
// the windows beneath it (the question DwmIsCompositionEnabled answers on
// the other platform). Without one a window's empty pixels are simply
// black. The X11 world asks the X server whether the selection
// _NET_WM_CM_S<screen> has an owner, which is how a compositing manager
// announces itself; the scripted one answers what a test set. One world is
// used from one thread at a time (the GUI thread).

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace pellium::desktop {

// The window system cannot be asked.
class DesktopError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DesktopWorld {
 public:
  virtual ~DesktopWorld() = default;
  // Whether a compositing manager draws the default screen now;
  // DesktopError when the window system cannot be asked.
  virtual bool composited() = 0;
};

// The X server named `display` ($DISPLAY when empty), on a connection of
// its own for each question, so that a compositing manager started or ended
// meanwhile is seen. Without a display every question fails.
class X11Desktop : public DesktopWorld {
 public:
  explicit X11Desktop(std::string display = {}) : display_(std::move(display)) {}
  bool composited() override;

 private:
  std::string display_;
};

// Answers a test sets; any thread may change it.
class ScriptedDesktop : public DesktopWorld {
 public:
  explicit ScriptedDesktop(bool composited = true) : composited_(composited) {}
  bool composited() override;
  void set_composited(bool on);
  void set_failing(bool failing);
  int questions() const;

 private:
  mutable std::mutex mu_;
  bool composited_;
  bool failing_ = false;
  int questions_ = 0;
};

// Whether see-through windows show what lies beneath: composited(), and
// false when the window system cannot be asked.
bool see_through(DesktopWorld& world);

}  // namespace pellium::desktop
