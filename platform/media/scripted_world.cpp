/*
 * Answers the media interfaces from values a test has set, comparing scripted delays with the
 * deadline instead of sleeping. The setters and counters share one mutex with load() and
 * request_manager(). A request copies the scripted sessions into a new manager, whose objects then
 * answer without that lock.
 */
#include "platform/media/scripted_world.h"

#include <chrono>

#include "platform/thread/named_thread.h"

namespace pellium::media {
namespace {

// An answer that takes `delay` seconds: past the deadline, the step runs out.
void take(double delay, const Deadline& d) {
  d.check();
  // A delay equal to the time left also runs out: with 2 s left, 2.0 fails and 1.5 passes. A delay
  // that passes is not taken off the deadline, so several such answers can fit in one step.
  if (delay > 0.0 && delay >= d.left()) d.expire();
}

class ScriptedSessionObject : public Session {
 public:
  explicit ScriptedSessionObject(ScriptedSession s) : s_(std::move(s)) {}
  std::string source_app_user_model_id(const Deadline& d) override {
    take(s_.delay, d);
    return s_.app_id;
  }
  PlaybackStatus playback_status(const Deadline& d) override {
    take(s_.delay, d);
    return s_.status;
  }
  MediaProperties media_properties(const Deadline& d) override {
    take(s_.delay, d);
    // The delay is weighed first: a session with both a failure and too long a delay reports the
    // time-out.
    if (s_.failure) throw *s_.failure;
    return {s_.title, s_.artist};
  }

 private:
  ScriptedSession s_;
};

class ScriptedManager : public SessionManager {
 public:
  ScriptedManager(const std::vector<ScriptedSession>& sessions, std::optional<std::size_t> current) {
    for (const auto& s : sessions) sessions_.push_back(std::make_shared<ScriptedSessionObject>(s));
    // An index past the end leaves no current session, as 2 does with two sessions; a valid one
    // shares the listed object.
    if (current && *current < sessions_.size()) current_ = sessions_[*current];
  }
  std::vector<std::shared_ptr<Session>> sessions(const Deadline& d) override {
    d.check();
    return sessions_;
  }
  std::shared_ptr<Session> current_session(const Deadline& d) override {
    d.check();
    return current_;
  }

 private:
  std::vector<std::shared_ptr<Session>> sessions_;
  std::shared_ptr<Session> current_;
};

}  // namespace

void ScriptedWorld::set_sessions(std::vector<ScriptedSession> sessions, std::optional<std::size_t> current) {
  std::lock_guard lock(mu_);
  sessions_ = std::move(sessions);
  current_ = current;
}

void ScriptedWorld::set_load_failure(std::optional<MediaError> failure) {
  std::lock_guard lock(mu_);
  load_failure_ = std::move(failure);
}

void ScriptedWorld::set_manager_failure(std::optional<MediaError> failure) {
  std::lock_guard lock(mu_);
  manager_failure_ = std::move(failure);
}

void ScriptedWorld::set_manager_delay(double seconds) {
  std::lock_guard lock(mu_);
  manager_delay_ = seconds;
}

int ScriptedWorld::loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}

int ScriptedWorld::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string ScriptedWorld::request_thread() const {
  std::lock_guard lock(mu_);
  return request_thread_;
}

bool ScriptedWorld::wait_requests(int n, double timeout_s) const {
  std::unique_lock lock(mu_);
  // Requests already counted satisfy this at once; while waiting, mu_ is released so that
  // request_manager() can count.
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return requests_ >= n; });
}

void ScriptedWorld::load() {
  std::lock_guard lock(mu_);
  ++loads_;
  if (load_failure_) throw *load_failure_;
}

std::shared_ptr<SessionManager> ScriptedWorld::request_manager(const Deadline& d) {
  std::lock_guard lock(mu_);
  // Counted and announced before the delay and the failure, so a request that throws still wakes
  // wait_requests().
  ++requests_;
  request_thread_ = current_thread_name();
  changed_.notify_all();
  take(manager_delay_, d);
  if (manager_failure_) throw *manager_failure_;
  return std::make_shared<ScriptedManager>(sessions_, current_);
}

}  // namespace pellium::media
