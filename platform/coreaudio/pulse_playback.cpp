// The PulseAudio world's playback streams, fed from render clients' buffers (play-through).

#include "platform/coreaudio/pulse_world_internal.h"



namespace pellium::coreaudio {

// Connects a corked playback stream for `p` and waits, a bounded time,
// until it is ready and the sink's delay is known.
HRESULT PulseWorld::Server::open_playback_locked(Playback& p) {
  if (!connect_locked()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  pa_sample_spec ss{p.is_float ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE, p.rate, 2};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
  p.s = pa_stream_new_with_proplist(ctx_, "Orvane play-through", &ss, &map, props);
  pa_proplist_free(props);
  if (!p.s) return E_FAIL;
  p.server = this;
  p.id = ++next_id_;
  playbacks_[p.id] = &p;
  pa_stream_set_write_callback(p.s, &Server::on_write, &p);
  pa_stream_set_state_callback(p.s, &Server::on_playback_state, &p);
  const std::uint32_t period = std::max<std::uint32_t>(p.rate / 100, 1) * p.frame_bytes;  // 10 ms
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = 2 * period;
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = period;
  attr.fragsize = static_cast<std::uint32_t>(-1);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                              PA_STREAM_AUTO_TIMING_UPDATE |
                                              (p.variable_rate ? PA_STREAM_VARIABLE_RATE : 0));
  if (pa_stream_connect_playback(p.s, p.sink.c_str(), &attr, flags, nullptr, nullptr) < 0) {
    close_playback_locked(p);
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  if (!await_locked([&] { return pa_stream_get_state(p.s) != PA_STREAM_CREATING; }) ||
      pa_stream_get_state(p.s) != PA_STREAM_READY) {
    close_playback_locked(p);
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  // The delay the sink adds beyond the stream's own buffer: the latency the
  // server configured it for, with this stream's request in it. (A sink's
  // running estimate says little: a null sink's is its idle timer.)
  SinkLatency q{this, 0};
  wait_locked(pa_context_get_sink_info_by_name(ctx_, p.sink.c_str(), &Server::on_sink_latency, &q));
  if (q.configured != 0) {
    p.latency_hns.store(static_cast<std::int64_t>(q.configured) * 10);
    return S_OK;
  }
  // PipeWire gives every sink a latency of 0: the stream's own timing
  // holds the device's delay there, measured only once the stream plays,
  // so each timing update brings the newest.
  wait_locked(pa_stream_update_timing_info(p.s, &Server::on_timing, this));
  pa_stream_set_latency_update_callback(p.s, &Server::on_latency_update, &p);
  on_latency_update(p.s, &p);
  return S_OK;
}

void PulseWorld::Server::close_playback_locked(Playback& p) {
  if (p.timer) {
    pa_threaded_mainloop_get_api(loop_)->time_free(p.timer);
    p.timer = nullptr;
  }
  if (p.s) {
    pa_stream_set_write_callback(p.s, nullptr, nullptr);
    pa_stream_set_state_callback(p.s, nullptr, nullptr);
    pa_stream_set_latency_update_callback(p.s, nullptr, nullptr);
    release_stream_locked(p.s);
    p.s = nullptr;
  }
  playbacks_.erase(p.id);
}

// Uncorks (or corks) the stream; the period timer runs while it plays.
HRESULT PulseWorld::Server::play_locked(Playback& p, bool on) {
  {
    std::lock_guard lock(p.mu);
    if (failed(p.failure)) return p.failure;
    p.started = on;
  }
  if (!p.s) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (auto* op = pa_stream_cork(p.s, on ? 0 : 1, nullptr, nullptr)) pa_operation_unref(op);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  if (on && !p.timer) p.timer = pa_context_rttime_new(ctx_, pa_rtclock_now() + PERIOD_US, &Server::on_period, &p);
  if (!on && p.timer) {
    api->time_free(p.timer);
    p.timer = nullptr;
  }
  if (on) pump_locked(p);
  return S_OK;
}

// The client's thread, without the loop's lock. Frames written and not
// yet played: those waiting here and those the server holds.
HRESULT PulseWorld::Server::padding(Playback& p, std::uint32_t* frames) {
  std::lock_guard lock(p.mu);
  if (failed(p.failure)) return p.failure;
  *frames = static_cast<std::uint32_t>((p.waiting.size() + p.held) / p.frame_bytes);
  return S_OK;
}

HRESULT PulseWorld::Server::write(Playback& p, const std::uint8_t* data, std::size_t bytes) {
  {
    std::lock_guard lock(p.mu);
    if (failed(p.failure)) return p.failure;
    p.waiting.insert(p.waiting.end(), data, data + bytes);
  }
  kick();
  return S_OK;
}

// The server takes whole rates; it gets the last one asked for.
HRESULT PulseWorld::Server::set_rate(Playback& p, std::uint32_t rate) {
  {
    std::lock_guard lock(p.mu);
    if (failed(p.failure)) return p.failure;
    p.pending_rate = rate;
  }
  kick();
  return S_OK;
}

// Waits on the loop until `done`, for at most the connection time-out.
template <class F>
bool PulseWorld::Server::await_locked(F done) {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timed_out_ = false;
  pa_time_event* timer = pa_context_rttime_new(ctx_, pa_rtclock_now() + CONNECT_TIMEOUT_US, &Server::on_timeout, this);
  while (!done() && !timed_out_) pa_threaded_mainloop_wait(loop_);
  if (timer) api->time_free(timer);
  return done();
}

// Hands the server as much of what waits as it asks for and the rate last
// asked for, and tells the client's thread how much the server holds.
void PulseWorld::Server::pump_locked(Playback& p) {
  if (!p.s || pa_stream_get_state(p.s) != PA_STREAM_READY) return;
  std::size_t room = pa_stream_writable_size(p.s);
  if (room == static_cast<std::size_t>(-1)) return;
  std::uint32_t rate = 0;
  {
    std::lock_guard lock(p.mu);
    std::swap(rate, p.pending_rate);
    std::size_t n = std::min(room, p.waiting.size());
    n -= n % p.frame_bytes;
    p.chunk.assign(p.waiting.begin(), p.waiting.begin() + static_cast<std::ptrdiff_t>(n));
    p.waiting.erase(p.waiting.begin(), p.waiting.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (rate != 0)
    if (auto* op = pa_stream_update_sample_rate(p.s, rate, nullptr, nullptr)) pa_operation_unref(op);
  if (!p.chunk.empty()) pa_stream_write(p.s, p.chunk.data(), p.chunk.size(), nullptr, 0, PA_SEEK_RELATIVE);
  std::size_t held = 0;
  if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(p.s)) {
    std::size_t writable = pa_stream_writable_size(p.s);
    if (writable != static_cast<std::size_t>(-1) && writable < a->tlength) held = a->tlength - writable;
  }
  std::lock_guard lock(p.mu);
  p.held = held;
}

void PulseWorld::Server::wake(Playback& p) {
  HANDLE ev = nullptr;
  {
    std::lock_guard lock(p.mu);
    if (p.started) ev = p.event;
  }
  if (ev) SetEvent(ev);
}

// A playback whose callback failed ends with that failure; its thread is
// woken to learn it.
void PulseWorld::Server::fail(Playback& p, HRESULT hr) {
  HANDLE ev = nullptr;
  {
    std::lock_guard lock(p.mu);
    if (p.failure == S_OK) p.failure = hr;
    ev = p.event;
  }
  if (ev) SetEvent(ev);
}

void PulseWorld::Server::on_write(pa_stream*, std::size_t, void* ud) {
  auto& p = *static_cast<Playback*>(ud);
  guarded(
      [&] {
        p.server->pump_locked(p);
        wake(p);
      },
      [&](HRESULT hr) { fail(p, hr); });
}

void PulseWorld::Server::on_period(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* ud) {
  auto& p = *static_cast<Playback*>(ud);
  guarded(
      [&] {
        p.server->pump_locked(p);
        wake(p);
      },
      [&](HRESULT hr) { fail(p, hr); });
  pa_context_rttime_restart(p.server->ctx_, e, pa_rtclock_now() + PERIOD_US);
}

void PulseWorld::Server::on_playback_state(pa_stream* s, void* ud) {
  auto& p = *static_cast<Playback*>(ud);
  auto state = pa_stream_get_state(s);
  // The sink went away (the stream may not move to another one).
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) fail(p, AUDCLNT_E_DEVICE_INVALIDATED);
  pa_threaded_mainloop_signal(p.server->loop_, 0);
}

// The sink's delay for this stream on PipeWire: the device's own delay as
// the server measured it, and the part of the quantum the sink has taken
// from the stream that is still to be played, which is in neither that delay
// nor the stream's buffer. The sink takes a quantum (the latency the server
// configured the stream for) at once and plays it over the next one: half of
// it, on the average. Without it the delay reads about 8 ms short of what the
// output plays.
void PulseWorld::Server::on_latency_update(pa_stream* s, void* ud) {
  if (const pa_timing_info* t = pa_stream_get_timing_info(s)) {
    const pa_usec_t usec = t->sink_usec + t->configured_sink_usec / 2;
    static_cast<Playback*>(ud)->latency_hns.store(static_cast<std::int64_t>(usec) * 10);
  }
}

void PulseWorld::Server::on_sink_latency(pa_context*, const pa_sink_info* i, int, void* ud) {
  auto* q = static_cast<SinkLatency*>(ud);
  if (i) q->configured = i->configured_latency;
  pa_threaded_mainloop_signal(q->server->loop_, 0);
}

}  // namespace pellium::coreaudio
