#pragma once
// A media-controls world for tests. A test lists the sessions (application
// id, status, title and artist), names the current one, and makes loading,
// the manager request or a session's media properties fail or take longer
// than a deadline allows. It reads back how many times the manager was
// requested and on which thread, and can wait for the next request.
//
// Time is virtual: a call that "takes" longer than its deadline leaves fails
// at once with kind "TimeoutError", so time-outs are tested without waiting.
// A request takes a copy of the sessions: a change applies from the next
// request. Any thread may call any member.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/media/media.h"

namespace pellium::media {

struct ScriptedSession {
  std::string app_id;
  PlaybackStatus status = PlaybackStatus::playing;
  std::string title;
  std::string artist;
  // The media properties fail with this.
  std::optional<MediaError> failure;
  // Seconds each of the session's answers takes.
  double delay = 0.0;
};

class ScriptedWorld : public World {
 public:
  // The sessions in the manager's order and the index of the current one
  // (nullopt: none).
  void set_sessions(std::vector<ScriptedSession> sessions, std::optional<std::size_t> current = std::nullopt);
  // load() fails with this (nullopt: it succeeds).
  void set_load_failure(std::optional<MediaError> failure);
  // request_manager() fails with this (nullopt: it succeeds).
  void set_manager_failure(std::optional<MediaError> failure);
  // Seconds a manager request takes.
  void set_manager_delay(double seconds);

  int loads() const;
  int requests() const;
  // The name of the thread (current_thread_name) that made the last request.
  std::string request_thread() const;
  // Waits up to `timeout_s` real seconds until the manager was requested at
  // least `n` times; tells whether it was.
  bool wait_requests(int n, double timeout_s) const;

  void load() override;
  std::shared_ptr<SessionManager> request_manager(const Deadline& d) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<ScriptedSession> sessions_;
  std::optional<std::size_t> current_;
  std::optional<MediaError> load_failure_;
  std::optional<MediaError> manager_failure_;
  double manager_delay_ = 0.0;
  int loads_ = 0;
  int requests_ = 0;
  std::string request_thread_;
};

}  // namespace pellium::media
