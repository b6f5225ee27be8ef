// The window system a session gets: X11 through XWayland on a Wayland
// session that has it, the toolkit's own choice everywhere else, and always
// the user's choice when there is one.
#include "platform/session/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellium {
namespace {

using session::Facts;
using Args = std::vector<std::string>;

TEST(Session, XWaylandIsChosenOnlyOnAWaylandSessionThatHasItAndOnlyUnlessTheUserChose) {
  struct Case {
    const char* name;
    Facts facts;
    Args args;
    bool xcb;
  };
  const Case cases[] = {
      {"Wayland session with XWayland", {"wayland", "wayland-0", ":0", ""}, {"Pellium"}, true},
      {"Wayland socket only, session type unset, XWayland", {"", "wayland-1", ":1", ""}, {"Pellium"}, true},
      {"session type wayland, no socket named, XWayland", {"wayland", "", ":0", ""}, {"Pellium"}, true},
      {"Wayland session without XWayland", {"wayland", "wayland-0", "", ""}, {"Pellium"}, false},
      {"user chose wayland", {"wayland", "wayland-0", ":0", "wayland"}, {"Pellium"}, false},
      {"user chose xcb", {"wayland", "wayland-0", ":0", "xcb"}, {"Pellium"}, false},
      {"user gave -platform", {"wayland", "wayland-0", ":0", ""}, {"Pellium", "-platform", "wayland"}, false},
      {"user gave -platform=", {"wayland", "wayland-0", ":0", ""}, {"Pellium", "-platform=wayland"}, false},
      {"X11 session", {"x11", "", ":0", ""}, {"Pellium"}, false},
      {"no session facts at all", {"", "", "", ""}, {"Pellium"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = session::platform_for(c.facts, c.args);
    EXPECT_EQ(p.has_value(), c.xcb);
    const Args out = session::with_platform(c.facts, c.args);
    if (c.xcb) {
      EXPECT_EQ(*p, "xcb");
      // After the program's name, falling back to Wayland where the X
      // display cannot be opened; the other arguments as they were.
      Args want{c.args[0], "-platform", "xcb;wayland"};
      want.insert(want.end(), c.args.begin() + 1, c.args.end());
      EXPECT_EQ(out, want);
    } else {
      EXPECT_EQ(out, c.args);
    }
  }
  const Facts xwayland{"wayland", "wayland-0", ":0", ""};
  EXPECT_EQ(session::with_platform(xwayland, {"Pellium", "--dev"}),
            (Args{"Pellium", "-platform", "xcb;wayland", "--dev"}));
  EXPECT_EQ(session::with_platform(xwayland, {}), Args{}) << "no program name: nothing to put it after";
}

}  // namespace
}  // namespace pellium
