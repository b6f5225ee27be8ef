#pragma once
// The media-controls layer: the list of media sessions that players publish,
// in the shape the song-title poller expects of a system media session
// manager. A session has an application id, a playback status and media
// properties (title, artist); the manager lists the sessions in a fixed order
// and names the current one.
//
// Every call that asks a player takes a Deadline: a bounded step (a read of
// the poller, a self-check) gives each of its calls the time it has left, and
// a step that runs out fails with a MediaError of kind "TimeoutError".
//
// The objects are used by one thread at a time (the poller thread, or the
// caller of a self-check); they hold no state that another thread reads.
//
// Worlds: DbusWorld (dbus_world.h) reads MPRIS players on the session bus;
// ScriptedWorld (scripted_world.h) is a world a test fills.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellium::media {

// A session's playback status, with the values of the system's enumeration.
enum class PlaybackStatus : int { closed = 0, opened = 1, changing = 2, stopped = 3, playing = 4, paused = 5 };

// The kind of the failure of a step that ran out of time.
inline constexpr const char* TIMEOUT_KIND = "TimeoutError";

// A failure of the media controls: its kind (a D-Bus error name such as
// "org.freedesktop.DBus.Error.ServiceUnknown", or TIMEOUT_KIND) and the
// plain-language message.
class MediaError : public std::runtime_error {
 public:
  MediaError(std::string kind, const std::string& message);
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The end of a bounded step on the monotonic clock.
class Deadline {
 public:
  // Ends `seconds` from now; seconds must be a finite number ≥ 0.
  explicit Deadline(double seconds);
  double limit() const { return limit_; }
  // Seconds left, 0 once the deadline has passed.
  double left() const;
  bool expired() const { return left() <= 0.0; }
  // Throws the step's MediaError of kind TIMEOUT_KIND.
  [[noreturn]] void expire() const;
  // Throws as expire() does once the deadline has passed.
  void check() const;

 private:
  double limit_;
  double end_;
};

struct MediaProperties {
  std::string title;   // empty when the player gives none
  std::string artist;  // empty when the player gives none
};

class Session {
 public:
  virtual ~Session() = default;
  // The id of the application that publishes the session; may be empty.
  virtual std::string source_app_user_model_id(const Deadline& d) = 0;
  virtual PlaybackStatus playback_status(const Deadline& d) = 0;
  virtual MediaProperties media_properties(const Deadline& d) = 0;
};

// The sessions as they were when the manager was requested.
class SessionManager {
 public:
  virtual ~SessionManager() = default;
  // Every session, in the manager's order.
  virtual std::vector<std::shared_ptr<Session>> sessions(const Deadline& d) = 0;
  // The current session, or nullptr when there is none.
  virtual std::shared_ptr<Session> current_session(const Deadline& d) = 0;
};

class World {
 public:
  virtual ~World() = default;
  // Reaches the media controls; throws MediaError when they cannot be
  // reached (no session bus). Called once, before anything else.
  virtual void load() = 0;
  // Requests the session manager; throws MediaError.
  virtual std::shared_ptr<SessionManager> request_manager(const Deadline& d) = 0;
};

}  // namespace pellium::media
