// The PulseAudio world's capture streams: a device's source, or the monitor streams of programs.

#include "platform/coreaudio/pulse_world_internal.h"

#include <iterator>
#include <set>

#include "pellium/base/clock.h"

#include "platform/process/process.h"


namespace pellium::coreaudio {

PulseWorld::Server::Parents PulseWorld::Server::parents() {
  Parents parent;
  if (auto snap = process::world()->snapshot())
    for (const auto& e : *snap) parent[e.pid] = e.parent;
  return parent;
}

// Starts recording for `c`, a process capture's programs told apart by
// `parent`; false when no server answers.
bool PulseWorld::Server::start_locked(Capture& c, const Parents& parent) {
  if (!connect_locked()) return false;
  c.server = this;
  c.id = ++next_id_;
  captures_[c.id] = &c;
  if (c.process)
    reconcile_locked(c.id, parent);
  else
    open_stream_locked(c, 0, c.source, PA_INVALID_INDEX);
  return true;
}

void PulseWorld::Server::stop_locked(Capture& c) {
  for (auto& [key, st] : c.streams) close_stream_locked(*st);
  c.streams.clear();
  captures_.erase(c.id);
}

namespace {

// A capture whose callback failed ends with that failure: the reader gets
// it at its next call. Under the capture's lock.
void fail_locked(Capture& c, HRESULT hr) {
  if (c.failure == S_OK) c.failure = hr;
}

}  // namespace

void PulseWorld::Server::on_read(pa_stream* s, std::size_t, void* ud) {
  auto* st = static_cast<Capture::Stream*>(ud);
  Capture& c = *st->owner;
  bool wake = false;
  std::lock_guard lock(c.mu);
  guarded(
      [&] {
        while (pa_stream_readable_size(s) > 0) {
          const void* data = nullptr;
          std::size_t n = 0;
          if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
          if (c.failure == S_OK) c.bus.write(st->key, static_cast<const float*>(data), n / 8);  // a hole (no data) is silence
          pa_stream_drop(s);
        }
        wake = c.flush_locked();
      },
      [&](HRESULT hr) {
        fail_locked(c, hr);
        wake = c.event != nullptr;
      });
  if (wake) SetEvent(c.event);
}

void PulseWorld::Server::on_stream_state(pa_stream* s, void* ud) {
  auto state = pa_stream_get_state(s);
  if (state == PA_STREAM_READY) static_cast<Capture::Stream*>(ud)->ready = true;
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
  stream_gone_locked(*static_cast<Capture::Stream*>(ud));
}

// A stream that failed, or whose connection did: its programs are looked at
// again, and the mix waits for it no more.
void PulseWorld::Server::stream_gone_locked(Capture::Stream& st) {
  Capture& c = *st.owner;
  st.dead = true;
  std::lock_guard lock(c.mu);
  guarded(
      [&] {
        if (c.process) c.server->request_reconcile();
        c.bus.remove(st.key);
        if (c.flush_locked()) SetEvent(c.event);
        // A device's one stream failing is the device going away.
        if (!c.process) fail_locked(c, AUDCLNT_E_DEVICE_INVALIDATED);
      },
      [&](HRESULT hr) { fail_locked(c, hr); });
  if (failed(c.failure) && c.event) SetEvent(c.event);
}

void PulseWorld::Server::open_stream_locked(Capture& c, std::uint32_t key, const std::string& device,
                                            std::uint32_t sink_input) {
  auto made = std::make_unique<Capture::Stream>();
  Capture::Stream& st = *made;
  st.owner = &c;
  st.key = key;
  st.device = device;
  st.sink_input = sink_input;
  {
    std::lock_guard lock(c.mu);
    c.bus.add(key);  // a source that never writes holds nothing back
  }
  c.streams[key] = std::move(made);
  // Past OWN_MOST connections of its own the server's carries the rest, as
  // well as it can: the server's client limit leaves room for other
  // programs.
  if (sink_input == PA_INVALID_INDEX || !pipewire_ || own_ >= OWN_MOST) {
    connect_stream_locked(st, ctx_);
    return;
  }
  st.ctx = new_context_locked();
  if (!st.ctx) {
    st.dead = true;
    return;
  }
  ++own_;
  pa_context_set_state_callback(st.ctx, &Server::on_stream_context_state, &st);
  if (pa_context_connect(st.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) st.dead = true;
}

// A monitor stream's own connection: the stream is asked for once it is up.
void PulseWorld::Server::on_stream_context_state(pa_context* ctx, void* ud) {
  auto& st = *static_cast<Capture::Stream*>(ud);
  const auto state = pa_context_get_state(ctx);
  if (state == PA_CONTEXT_READY && !st.s)
    guarded([&] { connect_stream_locked(st, ctx); }, [&](HRESULT) { st.dead = true; });
  else if (!PA_CONTEXT_IS_GOOD(state) && !st.dead)
    stream_gone_locked(st);
}

// Asks `ctx`'s server for `st`'s recording stream.
void PulseWorld::Server::connect_stream_locked(Capture::Stream& st, pa_context* ctx) {
  const Capture& c = *st.owner;
  pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, c.rate, 2};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_stream* s = pa_stream_new(ctx, "Orvane capture", &ss, &map);
  if (!s) {
    st.dead = true;
    return;
  }
  st.s = s;
  if (st.sink_input != PA_INVALID_INDEX) pa_stream_set_monitor_stream(s, st.sink_input);
  pa_stream_set_read_callback(s, &Server::on_read, &st);
  pa_stream_set_state_callback(s, &Server::on_stream_state, &st);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = std::max<std::uint32_t>(c.rate / 100, 1) * 8;  // 10 ms
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(s, st.device.c_str(), &attr, flags) < 0) st.dead = true;
}

void PulseWorld::Server::close_stream_locked(Capture::Stream& st) {
  if (st.s) {
    pa_stream_set_read_callback(st.s, nullptr, nullptr);
    pa_stream_set_state_callback(st.s, nullptr, nullptr);
  }
  if (st.ctx) pa_context_set_state_callback(st.ctx, nullptr, nullptr);
  release_stream_locked(st.s, st.ctx);
  st.s = nullptr;
  st.ctx = nullptr;
  std::lock_guard lock(st.owner->mu);
  st.owner->bus.remove(st.key);
}

// Ends a monitor stream's own connection, which takes what is left of the
// stream on the server with it. Its callbacks are off.
void PulseWorld::Server::end_connection(pa_context* ctx) {
  if (!ctx) return;
  pa_context_disconnect(ctx);
  pa_context_unref(ctx);
  if (own_ > 0) --own_;
}

// Lets go of a stream, and of `own`, the connection it came with (null for
// the server's), so that the server keeps nothing of it. libpulse refuses
// to disconnect a stream that is still being created (on PipeWire that
// takes about 25 ms from the connect): such a stream is kept, with
// on_released_state alone, and disconnected once it is ready or let go of
// once it failed; its connection ends then too, so that the streams the
// server is still creating stay counted and bounded. The caller has taken
// its own callbacks off.
void PulseWorld::Server::release_stream_locked(pa_stream* s, pa_context* own) {
  if (!s) {
    end_connection(own);
    return;
  }
  const auto state = pa_stream_get_state(s);
  if (state == PA_STREAM_CREATING) {
    try {
      released_.emplace(s, own);
      pa_stream_set_state_callback(s, &Server::on_released_state, this);
      return;
    } catch (const std::bad_alloc&) {
      // Not kept: the server keeps the stream until the connection ends.
    }
  }
  if (state == PA_STREAM_READY) pa_stream_disconnect(s);
  pa_stream_unref(s);
  end_connection(own);
}

// libpulse cannot take this callback off a stream that failed, and calls
// it again when the stream's state moves on: ending the stream's own
// connection here makes the failed stream terminated, and calls back at
// once. Only the call that finds the stream still kept lets go of it, and
// it is no longer kept by then. libpulse holds the stream while it calls
// back.
void PulseWorld::Server::on_released_state(pa_stream* s, void* ud) {
  auto* server = static_cast<Server*>(ud);
  const auto state = pa_stream_get_state(s);
  if (state == PA_STREAM_CREATING) return;
  auto it = server->released_.find(s);
  if (it == server->released_.end()) return;
  pa_context* own = it->second;
  server->released_.erase(it);
  pa_stream_set_state_callback(s, nullptr, nullptr);
  if (state == PA_STREAM_READY) pa_stream_disconnect(s);
  pa_stream_unref(s);
  server->end_connection(own);
  if (server->held_back_) {
    server->held_back_ = false;
    guarded([&] { server->request_reconcile(); }, [](HRESULT) {});
  }
}

// The connection ends: the streams still being created go with it. The map
// is emptied first, so that the calls back the ending brings find nothing.
void PulseWorld::Server::drop_released_locked() {
  std::map<pa_stream*, pa_context*> kept;
  kept.swap(released_);
  for (auto [s, own] : kept) {
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_unref(s);
    end_connection(own);
  }
  held_back_ = false;
}

// Brings the monitor streams of process capture `id` in line with the
// sink inputs that belong (include) or do not belong (exclude) to the
// tree. The queries let go of the loop's lock while they wait, and the
// capture may be stopped meanwhile: it is looked up again after them.
void PulseWorld::Server::reconcile_locked(std::uint64_t id, const Parents& parent) {
  auto find = [&]() -> Capture* {
    auto it = captures_.find(id);
    return it == captures_.end() ? nullptr : it->second;
  };
  Capture* found = find();
  if (!found || !ctx_ || pa_context_get_state(ctx_) != PA_CONTEXT_READY) return;
  const double now = monotonic_seconds();
  for (auto it = found->streams.begin(); it != found->streams.end();) {
    if (it->second->dead) {
      // A stream the server never made (refused, or its program went
      // away meanwhile) is asked for again after a growing wait; one that
      // played and ended (its program moved to another output) at once.
      if (!it->second->ready) {
        Capture::Retry& r = found->retries[it->first];
        r.wait = r.wait == 0.0 ? RETRY_FIRST : std::min(r.wait * 2, RETRY_MOST);
        r.at = now + r.wait;
      }
      close_stream_locked(*it->second);
      it = found->streams.erase(it);
    } else {
      ++it;
    }
  }
  auto inputs = sink_inputs_locked();
  std::map<std::uint32_t, std::uint32_t> monitors;  // sink index -> its monitor source
  for (const auto& e : endpoints_locked(eRender)) monitors[e.index] = e.monitor;
  found = find();
  if (!found) return;
  Capture& c = *found;
  auto in_tree = [&](std::uint32_t pid) {
    std::set<std::uint32_t> seen;
    while (pid != 0 && seen.insert(pid).second) {
      if (pid == c.target) return true;
      auto p = parent.find(pid);
      if (p != parent.end()) {
        pid = p->second;
        continue;
      }
      // Younger than the snapshot (it began while the snapshot was read):
      // asked about alone.
      auto fact = process::world()->parent(pid);
      if (fact.access != process::Access::ok) break;
      pid = fact.value;
    }
    return false;
  };
  std::set<std::uint32_t> wanted;
  for (const auto& si : inputs) {
    bool inside = si.pid != 0 && in_tree(si.pid);
      if (c.exclude ? !inside : inside) {
      wanted.insert(si.index);
      if (c.streams.count(si.index) || !monitors.count(si.sink)) continue;
      if (released_.size() >= RELEASED_MAX) {
        held_back_ = true;
        continue;
      }
      if (auto r = c.retries.find(si.index); r != c.retries.end() && r->second.at > now) {
        retry_at(r->second.at);
        continue;
      }
      open_stream_locked(c, si.index, std::to_string(monitors[si.sink]), si.index);
    }
  }
  for (auto it = c.retries.begin(); it != c.retries.end();)
    it = wanted.count(it->first) ? std::next(it) : c.retries.erase(it);
  for (auto it = c.streams.begin(); it != c.streams.end();) {
    if (!wanted.count(it->first)) {
      close_stream_locked(*it->second);
      it = c.streams.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace pellium::coreaudio
