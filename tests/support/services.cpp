/*
 * Decides whether a service can be used by connecting to its Unix socket and closing the
 * connection again, without speaking the service's protocol. The three checks read the address
 * from the environment, reduce it to a socket path and pass that to one shared probe. A failed
 * check records a fatal failure and returns only from the check itself, so the calling test has to
 * look for that failure before it goes on.
 */
#include "tests/support/services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pellium::testing {
namespace {

const char* env(const char* name) {
  // A variable that is set but empty counts as unset, so callers test for null alone.
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

std::string hint() {
  return env("PELLIUM_TEST_SERVICES") ? std::string()
                                      : std::string(" (run the tests with scripts/test, which starts it)");
}

// True when a Unix socket at `path` accepts a connection.
bool socket_answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path completely is refused too, which leaves room for the terminating
  // zero that the zeroed struct supplies.
  if (path.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return false;
  }
  path.copy(addr.sun_path, path.size());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

void require_display() {
  const char* d = env("DISPLAY");
  if (!d) FAIL() << "this test needs an X display: DISPLAY is not set" << hint();
  std::string s(d);
  // Keeps the display number alone: ":1.0" and "host:1.0" both give "1", so the socket tried is
  // /tmp/.X11-unix/X1.
  auto colon = s.find(':');
  std::string num = colon == std::string::npos ? s : s.substr(colon + 1);
  num = num.substr(0, num.find('.'));
  if (!socket_answers("/tmp/.X11-unix/X" + num))
    FAIL() << "this test needs an X display: " << s << " does not answer" << hint();
}

void require_pulse() {
  const char* server = env("PULSE_SERVER");
  std::string path;
  // A PULSE_SERVER that does not begin with "unix:" is passed over, and the default socket under
  // XDG_RUNTIME_DIR is tried instead.
  if (server && std::string(server).rfind("unix:", 0) == 0) {
    path = std::string(server).substr(5);
  } else if (const char* rt = env("XDG_RUNTIME_DIR")) {
    path = std::string(rt) + "/pulse/native";
  }
  if (path.empty() || !socket_answers(path))
    FAIL() << "this test needs a PulseAudio server: none answers"
           << (path.empty() ? std::string() : " at " + path) << hint();
}

void require_session_bus() {
  const char* addr = env("DBUS_SESSION_BUS_ADDRESS");
  if (!addr) FAIL() << "this test needs a D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set" << hint();
  std::string a(addr);
  // Text after a comma is dropped: "unix:path=/run/bus,guid=1" gives "/run/bus". An address
  // without "unix:path=" is accepted for being set and is not probed.
  auto at = a.find("unix:path=");
  if (at != std::string::npos) {
    std::string path = a.substr(at + 10);
    path = path.substr(0, path.find(','));
    if (!socket_answers(path)) FAIL() << "this test needs a D-Bus session bus: " << a << " does not answer" << hint();
  }
}

}  // namespace pellium::testing
