/*
 * Turns environment variables into facts and, from those, into an adjusted argument list.
 * with_platform relies on platform_for for the decision, so its result must reach the toolkit
 * before the application object is built; native_wayland asks the running toolkit instead.
 */
#include "platform/session/session.h"

#include <QGuiApplication>

#include <cstdlib>

namespace pellium::session {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one become the same fact.
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

Facts facts_now() {
  return {env("XDG_SESSION_TYPE"), env("WAYLAND_DISPLAY"), env("DISPLAY"), env("QT_QPA_PLATFORM")};
}

bool wayland_session(const Facts& f) { return !f.wayland_display.empty() || f.session_type == "wayland"; }

std::optional<std::string> platform_for(const Facts& f, const std::vector<std::string>& args) {
  if (!f.chosen.empty()) return std::nullopt;
  // Starts at 1 because the program's name is not an option.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "-platform" || args[i] == "--platform" || args[i].rfind("-platform=", 0) == 0) return std::nullopt;
  if (!wayland_session(f) || f.x_display.empty()) return std::nullopt;
  return std::string("xcb");
}

std::vector<std::string> with_platform(const Facts& f, const std::vector<std::string>& args) {
  const std::optional<std::string> p = platform_for(f, args);
  if (!p || args.empty()) return args;
  std::vector<std::string> out;
  out.reserve(args.size() + 2);
  out.push_back(args[0]);
  out.push_back("-platform");
  // For example, {"app", "-v"} becomes {"app", "-platform", "xcb;wayland", "-v"}; the toolkit
  // tries the names in order.
  out.push_back(*p + ";wayland");
  out.insert(out.end(), args.begin() + 1, args.end());
  return out;
}

bool native_wayland() {
  if (QGuiApplication::instance() == nullptr) return false;
  return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

}  // namespace pellium::session
