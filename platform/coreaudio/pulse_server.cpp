// The PulseAudio world's connection to the server, its loop thread and the watcher of sink inputs.

#include "platform/coreaudio/pulse_world_internal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "pellium/base/clock.h"


namespace pellium::coreaudio {

PulseWorld::Server::Server() {
  loop_ = pa_threaded_mainloop_new();
  kick_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop_) {
    pa_threaded_mainloop_set_name(loop_, "pellium-pulse");
    // Watched from the start: the loop does not run yet, so no lock is needed.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    if (kick_fd_ >= 0) kick_event_ = api->io_new(api, kick_fd_, PA_IO_EVENT_INPUT, &Server::on_kick, this);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      if (kick_event_) api->io_free(kick_event_);
      kick_event_ = nullptr;
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }
  watcher_ = std::thread([this] { watch(); });
}

PulseWorld::Server::~Server() {
  {
    std::lock_guard lock(watch_mu_);
    quit_ = true;
    watch_cv_.notify_all();
  }
  watcher_.join();
  if (loop_) {
    {
      Locked l(*this);
      drop_context_locked();
      if (kick_event_) pa_threaded_mainloop_get_api(loop_)->io_free(kick_event_);
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  if (kick_fd_ >= 0) ::close(kick_fd_);
}

// A connection to the server in this program's name, not connected yet; null when none can be made.
pa_context* PulseWorld::Server::new_context_locked() {
  pa_proplist* props = pa_proplist_new();
  if (!props) return nullptr;
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Orvane");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "Pellium.Ring");
  pa_context* ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Orvane", props);
  pa_proplist_free(props);
  return ctx;
}

// True when a server answers, connecting first when needed.
bool PulseWorld::Server::connect_locked() {
  if (!loop_) return false;
  if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return true;
  // Refused lately (the server's client limit, or no server): asked again
  // only once the wait is over, never in a tight loop.
  const double now = monotonic_seconds();
  if (now < retry_at_) return false;
  drop_context_locked();
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  ctx_ = new_context_locked();
  if (!ctx_) return false;
  pa_context_set_state_callback(ctx_, &Server::on_context_state, this);
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const int error = pa_context_errno(ctx_);
    drop_context_locked();
    refused_locked(now, error);
    return false;
  }
  timed_out_ = false;
  pa_time_event* timer = pa_context_rttime_new(ctx_, pa_rtclock_now() + CONNECT_TIMEOUT_US, &Server::on_timeout, this);
  pa_context_state_t st;
  while ((st = pa_context_get_state(ctx_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(st) && !timed_out_)
    pa_threaded_mainloop_wait(loop_);
  if (timer) api->time_free(timer);
  if (st != PA_CONTEXT_READY) {
    const int error = pa_context_errno(ctx_);
    drop_context_locked();
    refused_locked(now, error);
    return false;
  }
  retry_wait_ = retry_at_ = 0.0;
  retry_said_ = false;
  pipewire_ = false;
  wait_locked(pa_context_get_server_info(ctx_, &Server::on_server_name, this));
  pa_context_set_subscribe_callback(ctx_, &Server::on_event, this);
  if (auto* op = pa_context_subscribe(
          ctx_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK),
          nullptr, nullptr))
    pa_operation_unref(op);
  return true;
}

void PulseWorld::Server::refused_locked(double now, int error) {
  retry_wait_ = retry_wait_ == 0.0 ? RETRY_FIRST : std::min(retry_wait_ * 2, RETRY_MOST);
  retry_at_ = now + retry_wait_;
  if (retry_said_) return;
  retry_said_ = true;
  std::fprintf(stderr, "Orvane: the sound server did not take a connection (%s); trying again, less often each time\n",
               error ? pa_strerror(error) : "no server");
}

void PulseWorld::Server::on_server_name(pa_context*, const pa_server_info* i, void* ud) {
  auto* s = static_cast<Server*>(ud);
  if (i && i->server_name) s->pipewire_ = std::string(i->server_name).find("PipeWire") != std::string::npos;
  pa_threaded_mainloop_signal(s->loop_, 0);
}

void PulseWorld::Server::retry_at(double at) {
  std::lock_guard lock(watch_mu_);
  if (retry_due_ == 0.0 || at < retry_due_) retry_due_ = at;
  watch_cv_.notify_all();
}

void PulseWorld::Server::request_reconcile() {
  std::lock_guard lock(watch_mu_);
  pending_ = true;
  watch_cv_.notify_all();
}

// Wakes the loop thread to hand on what the client threads left; any
// thread, without the loop's lock.
void PulseWorld::Server::kick() {
  const std::uint64_t one = 1;
  if (kick_fd_ >= 0) (void)!::write(kick_fd_, &one, sizeof one);
}

void PulseWorld::Server::on_kick(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* ud) {
  std::uint64_t n = 0;
  (void)!::read(fd, &n, sizeof n);
  for (auto& [id, p] : static_cast<Server*>(ud)->playbacks_)
    guarded([&] { static_cast<Server*>(ud)->pump_locked(*p); }, [&](HRESULT hr) { fail(*p, hr); });
}

void PulseWorld::Server::wait_locked(pa_operation* op) {
  if (!op) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(op);
}

void PulseWorld::Server::on_context_state(pa_context* c, void* ud) {
  auto* s = static_cast<Server*>(ud);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
    // The server went away: every capture and playback learns it at its next call.
    for (auto& [id, cap] : s->captures_) {
      std::lock_guard lock(cap->mu);
      cap->failure = AUDCLNT_E_SERVICE_NOT_RUNNING;
      if (cap->event) SetEvent(cap->event);
    }
    for (auto& [id, p] : s->playbacks_) {
      std::lock_guard lock(p->mu);
      p->failure = AUDCLNT_E_SERVICE_NOT_RUNNING;
      if (p->event) SetEvent(p->event);
    }
  }
  pa_threaded_mainloop_signal(s->loop_, 0);
}

void PulseWorld::Server::on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
  auto* s = static_cast<Server*>(ud);
  s->timed_out_ = true;
  pa_threaded_mainloop_signal(s->loop_, 0);
}

// Sink inputs and sinks that come or go change what a process capture
// records; a sink input that moves kills our monitor stream of it, which
// asks for the same (on_stream_state). A sink input that changes may just
// have been linked to its sink: PipeWire announces a new stream before it
// has one and links it about 10 ms later. Other changes of sinks do not.
void PulseWorld::Server::on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* ud) {
  auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  bool input = (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT;
  if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE ||
      (input && kind == PA_SUBSCRIPTION_EVENT_CHANGE))
    // Without the watcher's lock nothing is reconciled until the next event.
    guarded([&] { static_cast<Server*>(ud)->request_reconcile(); }, [](HRESULT) {});
}

// Reconciles the process captures whenever sink inputs come, go or move.
void PulseWorld::Server::watch() {
  for (;;) {
    {
      std::unique_lock lock(watch_mu_);
      for (;;) {
        if (pending_ || quit_) break;
        if (retry_due_ == 0.0) {
          watch_cv_.wait(lock);
          continue;
        }
        const double left = retry_due_ - monotonic_seconds();
        if (left <= 0.0) break;
        watch_cv_.wait_for(lock, std::chrono::duration<double>(left));
      }
      if (quit_) return;
      pending_ = false;
      retry_due_ = 0.0;
    }
    // Read before the loop's lock is taken: the loop thread carries the
    // sound of every stream and must not wait for the process list.
    const Parents parent = parents();
    Locked l(*this);
    std::vector<std::uint64_t> ids;
    for (const auto& [id, c] : captures_)
      if (c->process) ids.push_back(id);
    for (std::uint64_t id : ids)
      guarded([&] { reconcile_locked(id, parent); },
              [&](HRESULT hr) {
                // The capture cannot follow its programs any more: it ends.
                auto it = captures_.find(id);
                if (it == captures_.end()) return;
                std::lock_guard lock(it->second->mu);
                if (it->second->failure == S_OK) it->second->failure = hr;
                if (it->second->event) SetEvent(it->second->event);
              });
  }
}

void PulseWorld::Server::drop_context_locked() {
  for (auto& [id, c] : captures_) {
    for (auto& [key, st] : c->streams) close_stream_locked(*st);
    c->streams.clear();
  }
  for (auto it = playbacks_.begin(); it != playbacks_.end();) {
    Playback& p = *(it++)->second;  // closing removes the entry
    {
      std::lock_guard lock(p.mu);
      if (p.failure == S_OK) p.failure = AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    close_playback_locked(p);
  }
  drop_released_locked();
  if (!ctx_) return;
  pa_context_set_state_callback(ctx_, nullptr, nullptr);
  pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
  pa_context_disconnect(ctx_);
  pa_context_unref(ctx_);
  ctx_ = nullptr;
}

}  // namespace pellium::coreaudio
