#pragma once
// The media controls on Linux: MPRIS players on the D-Bus session bus, read
// with Qt DBus.
//
// Every bus name "org.mpris.MediaPlayer2.<suffix>" is one session; the
// manager lists them in bus-name order. A session's application id is the
// suffix, a blank and the player's "DesktopEntry" (empty when the player does
// not give one), so that both the name a player registers and its desktop
// file can be matched. "Playing", "Paused" and "Stopped" are the statuses of
// those names, anything else is closed. The media properties are the
// metadata's "xesam:title" and its "xesam:artist" entries joined by ", ".
// The current session is the first playing player in bus-name order; none
// plays: there is none.
//
// The world holds one private connection to the bus, made by load() and
// closed with the world. Its calls block the calling thread, each for at
// most the time its deadline leaves; a call that runs out fails with kind
// "TimeoutError", any other failure with the D-Bus error's name and message.
// Use it from one thread at a time.

#include <optional>
#include <string>

#include "platform/media/media.h"

namespace pellium::media {

// The MPRIS names the world reads: a player's bus names begin with
// MPRIS_PREFIX, and its object MPRIS_PATH has the two interfaces' properties.
inline constexpr const char* MPRIS_PREFIX = "org.mpris.MediaPlayer2.";
inline constexpr const char* MPRIS_PATH = "/org/mpris/MediaPlayer2";
inline constexpr const char* MPRIS_ROOT_IFACE = "org.mpris.MediaPlayer2";
inline constexpr const char* MPRIS_PLAYER_IFACE = "org.mpris.MediaPlayer2.Player";
inline constexpr const char* PROPERTIES_IFACE = "org.freedesktop.DBus.Properties";

// The session bus address the world connects to: `env_address` when it is
// set and not empty, else "unix:path=<runtime_dir>/bus" when that socket
// exists, else nullopt (no session bus; nothing is started to make one).
std::optional<std::string> session_bus_address(const char* env_address, const char* runtime_dir);

class DbusWorld : public World {
 public:
  // The bus at `address`; without one, the session bus found from
  // DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR when load() runs.
  explicit DbusWorld(std::optional<std::string> address = std::nullopt);
  ~DbusWorld() override;
  DbusWorld(const DbusWorld&) = delete;
  DbusWorld& operator=(const DbusWorld&) = delete;

  void load() override;
  std::shared_ptr<SessionManager> request_manager(const Deadline& d) override;

 private:
  std::optional<std::string> address_;
  std::string connection_name_;  // empty until load() connected
};

}  // namespace pellium::media
