#pragma once
// Which window system the program talks to in this desktop session. On a
// Wayland session that also offers an X server through XWayland, the
// program asks the toolkit for its X11 platform ("xcb"): the floating
// picture, always on top, the keyboard state and the screens' RandR facts
// all need X11, and a native Wayland window can have none of them. Where
// only native Wayland is possible those features are refused. A platform
// the user chose (QT_QPA_PLATFORM, or "-platform" among the arguments) is
// always kept. Pure rules over the environment's facts, and the reading of
// those facts; called on the start-up thread before the toolkit starts and
// on the GUI thread after.

#include <optional>
#include <string>
#include <vector>

namespace pellium::session {

// What the environment says about the session.
struct Facts {
  std::string session_type;    // XDG_SESSION_TYPE ("wayland", "x11", ...)
  std::string wayland_display; // WAYLAND_DISPLAY
  std::string x_display;       // DISPLAY: an X server (XWayland on a Wayland session)
  std::string chosen;          // QT_QPA_PLATFORM
};

// The facts of this process's environment.
Facts facts_now();

// True when the session is a Wayland one: WAYLAND_DISPLAY is set, or the
// session type says "wayland".
bool wayland_session(const Facts& f);

// The platform to ask the toolkit for: "xcb" on a Wayland session with an X
// display, unless the user chose one; none otherwise (the toolkit's own
// choice stands).
std::optional<std::string> platform_for(const Facts& f, const std::vector<std::string>& args);

// The arguments with the toolkit's "-platform" option put after the
// program's name when platform_for asks for one; unchanged otherwise. The
// X11 platform falls back to Wayland when the X display cannot be opened.
std::vector<std::string> with_platform(const Facts& f, const std::vector<std::string>& args);

// Whether the toolkit runs on native Wayland (its platform is a Wayland
// one); false before the toolkit has started.
bool native_wayland();

}  // namespace pellium::session
