#include "platform/coreaudio/pulse_world.h"

#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pellium/base/clock.h"
#include "platform/process/process.h"
#include "platform/thread/priority.h"

namespace pellium::coreaudio {

namespace {

// Endpoint ids: the kind prefix Windows gives outputs and inputs, then the
// server's name of the sink or source (stable across restarts).
constexpr char RENDER_PREFIX[] = "{0.0.0.00000000}.";
constexpr char CAPTURE_PREFIX[] = "{0.0.1.00000000}.";

// The build this layer stands for: it offers process loopback.
constexpr std::uint32_t LAYER_BUILD = 26100;

constexpr std::uint64_t CONNECT_TIMEOUT_US = 2'000'000;

HRESULT dup_text(const std::string& s, char** out) {
  char* p = static_cast<char*>(CoTaskMemAlloc(s.size() + 1));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, s.c_str(), s.size() + 1);
  *out = p;
  return S_OK;
}

struct EndpointFacts {
  std::string id;
  EDataFlow flow = eRender;
  std::string name;         // the sink or source name
  std::string description;  // friendly name
  std::string adapter;      // the card's description, "" without a card
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t monitor = PA_INVALID_INDEX;  // a sink's monitor source
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
};

struct SinkInputFacts {
  std::uint32_t index;
  std::uint32_t sink;    // PA_INVALID_INDEX while the stream is not linked to one yet
  std::uint32_t client;  // the owning client, PA_INVALID_INDEX for none
  std::uint32_t pid;     // 0 when neither the stream nor its client said
  bool corked;
};

// A process id as a property gives it: decimal digits only.
std::uint32_t pid_of(const char* text) {
  if (!text) return 0;
  std::string p = text;
  if (p.empty() || p.size() >= 10 || p.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<std::uint32_t>(std::stoul(p));
}

// Sums the streams of several sources frame by frame. Each source writes at
// its own cursor; frames go out once every source has written them, or once
// a source has fallen LAG behind the leader (it is then taken as silent).
class MixBus {
 public:
  explicit MixBus(std::uint32_t rate) : lag_(rate / 20) {}
  void add(std::uint32_t key) {
    std::int64_t at = end();
    for (const auto& [k, c] : cursor_) at = std::max(at, c);
    cursor_.emplace(key, at);
  }
  void remove(std::uint32_t key) { cursor_.erase(key); }
  bool empty() const { return cursor_.empty(); }
  // `frames` stereo frames from `key`; nullptr stands for silence.
  void write(std::uint32_t key, const float* data, std::size_t frames) {
    auto it = cursor_.find(key);
    if (it == cursor_.end()) return;
    std::int64_t at = it->second;
    std::size_t skip = 0;
    if (at < emitted_) {  // behind what went out already: those frames are late
      skip = static_cast<std::size_t>(std::min<std::int64_t>(emitted_ - at, std::int64_t(frames)));
      at += static_cast<std::int64_t>(skip);
    }
    std::size_t need = static_cast<std::size_t>(at - emitted_ + std::int64_t(frames - skip)) * 2;
    if (acc_.size() < need) acc_.resize(need, 0.0f);
    if (data) {
      float* dst = acc_.data() + (at - emitted_) * 2;
      const float* src = data + skip * 2;
      for (std::size_t i = 0; i < (frames - skip) * 2; ++i) dst[i] += src[i];
    }
    it->second = at + std::int64_t(frames - skip);
  }
  // Appends the frames that are complete to `out` (interleaved).
  void take(std::vector<float>& out) {
    std::int64_t ready = end();
    if (!cursor_.empty()) {
      std::int64_t lo = INT64_MAX, hi = INT64_MIN;
      for (const auto& [k, c] : cursor_) {
        lo = std::min(lo, c);
        hi = std::max(hi, c);
      }
      ready = std::max(lo, hi - lag_);
    }
    std::int64_t n = std::min(ready, end()) - emitted_;
    if (n <= 0) return;
    out.insert(out.end(), acc_.begin(), acc_.begin() + n * 2);
    acc_.erase(acc_.begin(), acc_.begin() + n * 2);
    emitted_ += n;
  }

 private:
  std::int64_t end() const { return emitted_ + static_cast<std::int64_t>(acc_.size() / 2); }
  std::int64_t lag_;
  std::int64_t emitted_ = 0;
  std::vector<float> acc_;
  std::map<std::uint32_t, std::int64_t> cursor_;
};

struct Packet {
  std::vector<std::uint8_t> bytes;
  std::uint32_t frames;
  std::uint32_t flags;
  std::uint64_t position;
};

}  // namespace

// ------------------------------------------------------------------ capture

// What a started audio client records: the monitor streams of the chosen
// sink inputs (process loopback), or one source (a device). Lives while the
// client is started; the server's loop thread feeds it.
struct Capture {
  struct Stream {
    pa_stream* s = nullptr;
    Capture* owner = nullptr;
    std::uint32_t key = 0;
    bool dead = false;
  };

  PulseWorld::Server* server = nullptr;
  std::uint64_t id = 0;
  bool process = true;
  std::uint32_t target = 0;
  bool exclude = false;
  std::string source;  // device capture: the source to record
  std::uint32_t rate = 48000;
  bool is_float = true;
  std::size_t max_frames = 9600;  // at most this much waits for the reader

  std::map<std::uint32_t, std::unique_ptr<Stream>> streams;  // by sink input (0 for a device)

  std::mutex mu;  // guards what follows, shared with the reader
  MixBus bus{48000};
  std::deque<Packet> packets;
  std::size_t queued_frames = 0;
  bool discontinuity = false;
  HRESULT failure = S_OK;
  HANDLE event = nullptr;
  std::uint64_t position = 0;
  std::vector<float> mixed;  // flush's scratch, kept so that its storage is reused

  // Hands the complete frames on as packets of at most 10 ms. True when the
  // reader is to be woken: the caller signals `event` once it has let go of
  // `mu`, so that the reader does not wake only to wait for it.
  bool flush_locked() {
    mixed.clear();
    bus.take(mixed);
    std::size_t frames = mixed.size() / 2, per = std::max<std::size_t>(rate / 100, 1);
    for (std::size_t at = 0; at < frames; at += per) {
      std::size_t n = std::min(per, frames - at);
      Packet p;
      p.frames = static_cast<std::uint32_t>(n);
      p.flags = discontinuity ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
      discontinuity = false;
      p.position = position;
      position += n;
      const float* src = mixed.data() + at * 2;
      if (is_float) {
        p.bytes.resize(n * 8);
        std::memcpy(p.bytes.data(), src, n * 8);
      } else {
        p.bytes.resize(n * 4);
        auto* dst = reinterpret_cast<std::int16_t*>(p.bytes.data());
        for (std::size_t i = 0; i < n * 2; ++i)
          dst[i] = static_cast<std::int16_t>(std::clamp(src[i] * 32768.0f, -32768.0f, 32767.0f));
      }
      packets.push_back(std::move(p));
      queued_frames += n;
    }
    // A reader that falls behind loses the oldest sound, as a shared buffer would.
    while (queued_frames > max_frames && packets.size() > 1) {
      queued_frames -= packets.front().frames;
      packets.pop_front();
      discontinuity = true;
    }
    return frames && event;
  }
};

// ----------------------------------------------------------------- playback

// What a render client plays: a playback stream on the sink, fed from the
// client's buffer. The buffer stands for Windows' one: the frames written
// and not yet played, split between what waits here and what the server
// already holds (at most its target length). The server asks for more as
// its sink plays; each request, and a timer once a period as a backstop,
// wakes the client's thread.
//
// The client's thread never takes the loop's lock while it plays: it reads
// the padding and writes and sets its rate through `mu` alone, and kicks the
// loop thread, which alone talks to the server. A real-time thread that
// took the loop's lock several times a period kept the loop thread (the one
// that carries every stream's sound) waiting for it, and each wait, on a
// busy machine, left the loop thread behind the sound the server had sent.
struct Playback {
  PulseWorld::Server* server = nullptr;
  std::uint64_t id = 0;
  pa_stream* s = nullptr;
  std::string sink;
  std::uint32_t rate = 48000;
  bool is_float = true;
  bool variable_rate = false;
  std::uint32_t frame_bytes = 8;
  std::uint32_t capacity = 0;       // frames: Windows' buffer size
  // The sink's own delay, read by the client's thread without the loop's
  // lock: the latency the server configured the sink for or, where it gives
  // none, the stream's measured one, kept up to date by the loop thread.
  std::atomic<std::int64_t> latency_hns{0};
  pa_time_event* timer = nullptr;
  std::vector<std::uint8_t> chunk;  // pump's scratch, kept so that its storage is reused; under the loop's lock

  std::mutex mu;  // guards what follows, shared with the client's thread
  std::deque<std::uint8_t> waiting;  // written, not yet handed to the server
  std::size_t held = 0;              // bytes the server holds, as the loop thread last saw
  std::uint32_t pending_rate = 0;    // a rate asked for and not yet sent, 0 for none
  HRESULT failure = S_OK;
  HANDLE event = nullptr;
  bool started = false;
};

// ------------------------------------------------------------------- server

class PulseWorld::Server {
 public:
  Server() {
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

  ~Server() {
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

  // Holds the loop's lock: every use of the context and its streams does.
  struct Locked {
    explicit Locked(Server& s) : s_(s) {
      if (s_.loop_) pa_threaded_mainloop_lock(s_.loop_);
    }
    ~Locked() {
      if (s_.loop_) pa_threaded_mainloop_unlock(s_.loop_);
    }
    Server& s_;
  };

  // True when a server answers, connecting first when needed.
  bool connect_locked() {
    if (!loop_) return false;
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return true;
    drop_context_locked();
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Orvane");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "Pellium.Ring");
    ctx_ = pa_context_new_with_proplist(api, "Orvane", props);
    pa_proplist_free(props);
    if (!ctx_) return false;
    pa_context_set_state_callback(ctx_, &Server::on_context_state, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      drop_context_locked();
      return false;
    }
    timed_out_ = false;
    pa_time_event* timer = pa_context_rttime_new(ctx_, pa_rtclock_now() + CONNECT_TIMEOUT_US, &Server::on_timeout, this);
    pa_context_state_t st;
    while ((st = pa_context_get_state(ctx_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(st) && !timed_out_)
      pa_threaded_mainloop_wait(loop_);
    if (timer) api->time_free(timer);
    if (st != PA_CONTEXT_READY) {
      drop_context_locked();
      return false;
    }
    pa_context_set_subscribe_callback(ctx_, &Server::on_event, this);
    if (auto* op = pa_context_subscribe(
            ctx_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK),
            nullptr, nullptr))
      pa_operation_unref(op);
    return true;
  }

  // ------------------------------------------------------------- queries

  std::vector<EndpointFacts> endpoints_locked(EDataFlow flow) {
    std::vector<EndpointFacts> out;
    if (!connect_locked()) return out;
    auto cards = cards_locked();
    Query<EndpointFacts> q{this, &out, &cards};
    if (flow == eRender)
      wait_locked(pa_context_get_sink_info_list(ctx_, &Server::on_sink, &q));
    else
      wait_locked(pa_context_get_source_info_list(ctx_, &Server::on_source, &q));
    return out;
  }

  std::optional<EndpointFacts> endpoint_locked(const std::string& id) {
    EDataFlow flow;
    if (id.rfind(RENDER_PREFIX, 0) == 0)
      flow = eRender;
    else if (id.rfind(CAPTURE_PREFIX, 0) == 0)
      flow = eCapture;
    else
      return std::nullopt;
    for (auto& e : endpoints_locked(flow))
      if (e.id == id) return e;
    return std::nullopt;
  }

  std::optional<std::string> default_id_locked(EDataFlow flow) {
    if (!connect_locked()) return std::nullopt;
    std::pair<std::string, std::string> names;
    Query<int> q{this, nullptr, nullptr, &names};
    wait_locked(pa_context_get_server_info(ctx_, &Server::on_server, &q));
    const std::string& name = flow == eRender ? names.first : names.second;
    if (name.empty()) return std::nullopt;
    std::string id = (flow == eRender ? RENDER_PREFIX : CAPTURE_PREFIX) + name;
    if (!endpoint_locked(id)) return std::nullopt;
    return id;
  }

  // The sink inputs that are linked to a sink. A stream whose program set
  // no process id on it (a native PipeWire program, or an ALSA or GStreamer
  // one through PipeWire) takes its client's.
  std::vector<SinkInputFacts> sink_inputs_locked() {
    std::vector<SinkInputFacts> out;
    if (!connect_locked()) return out;
    Query<SinkInputFacts> q{this, &out};
    wait_locked(pa_context_get_sink_input_info_list(ctx_, &Server::on_sink_input, &q));
    // PipeWire links a new stream to its sink a moment after announcing it.
    std::erase_if(out, [](const SinkInputFacts& f) { return f.sink == PA_INVALID_INDEX; });
    if (std::any_of(out.begin(), out.end(), [](const auto& f) { return f.pid == 0 && f.client != PA_INVALID_INDEX; })) {
      std::map<std::uint32_t, std::uint32_t> client_pid;
      Query<int> cq{this, nullptr};
      cq.client_pid = &client_pid;
      wait_locked(pa_context_get_client_info_list(ctx_, &Server::on_client, &cq));
      for (auto& f : out)
        if (f.pid == 0 && client_pid.count(f.client)) f.pid = client_pid[f.client];
    }
    return out;
  }

  // ------------------------------------------------------------ captures

  // Each process's parent, from one snapshot of the process list.
  using Parents = std::unordered_map<std::uint32_t, std::uint32_t>;
  static Parents parents() {
    Parents parent;
    if (auto snap = process::world()->snapshot())
      for (const auto& e : *snap) parent[e.pid] = e.parent;
    return parent;
  }

  // Starts recording for `c`, a process capture's programs told apart by
  // `parent`; false when no server answers.
  bool start_locked(Capture& c, const Parents& parent) {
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

  void request_reconcile() {
    std::lock_guard lock(watch_mu_);
    pending_ = true;
    watch_cv_.notify_all();
  }

  void stop_locked(Capture& c) {
    for (auto& [key, st] : c.streams) close_stream_locked(*st);
    c.streams.clear();
    captures_.erase(c.id);
  }

  // ----------------------------------------------------------- playbacks

  // Connects a corked playback stream for `p` and waits, a bounded time,
  // until it is ready and the sink's delay is known.
  HRESULT open_playback_locked(Playback& p) {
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

  void close_playback_locked(Playback& p) {
    if (p.timer) {
      pa_threaded_mainloop_get_api(loop_)->time_free(p.timer);
      p.timer = nullptr;
    }
    if (p.s) {
      pa_stream_set_write_callback(p.s, nullptr, nullptr);
      pa_stream_set_state_callback(p.s, nullptr, nullptr);
      pa_stream_set_latency_update_callback(p.s, nullptr, nullptr);
      auto st = pa_stream_get_state(p.s);
      if (st == PA_STREAM_READY || st == PA_STREAM_CREATING) pa_stream_disconnect(p.s);
      pa_stream_unref(p.s);
      p.s = nullptr;
    }
    playbacks_.erase(p.id);
  }

  // Uncorks (or corks) the stream; the period timer runs while it plays.
  HRESULT play_locked(Playback& p, bool on) {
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
  static HRESULT padding(Playback& p, std::uint32_t* frames) {
    std::lock_guard lock(p.mu);
    if (failed(p.failure)) return p.failure;
    *frames = static_cast<std::uint32_t>((p.waiting.size() + p.held) / p.frame_bytes);
    return S_OK;
  }

  HRESULT write(Playback& p, const std::uint8_t* data, std::size_t bytes) {
    {
      std::lock_guard lock(p.mu);
      if (failed(p.failure)) return p.failure;
      p.waiting.insert(p.waiting.end(), data, data + bytes);
    }
    kick();
    return S_OK;
  }

  // The server takes whole rates; it gets the last one asked for.
  HRESULT set_rate(Playback& p, std::uint32_t rate) {
    {
      std::lock_guard lock(p.mu);
      if (failed(p.failure)) return p.failure;
      p.pending_rate = rate;
    }
    kick();
    return S_OK;
  }

 private:
  static constexpr pa_usec_t PERIOD_US = 10'000;

  // Waits on the loop until `done`, for at most the connection time-out.
  template <class F>
  bool await_locked(F done) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timed_out_ = false;
    pa_time_event* timer = pa_context_rttime_new(ctx_, pa_rtclock_now() + CONNECT_TIMEOUT_US, &Server::on_timeout, this);
    while (!done() && !timed_out_) pa_threaded_mainloop_wait(loop_);
    if (timer) api->time_free(timer);
    return done();
  }

  // Hands the server as much of what waits as it asks for and the rate last
  // asked for, and tells the client's thread how much the server holds.
  void pump_locked(Playback& p) {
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

  // Wakes the loop thread to hand on what the client threads left; any
  // thread, without the loop's lock.
  void kick() {
    const std::uint64_t one = 1;
    if (kick_fd_ >= 0) (void)!::write(kick_fd_, &one, sizeof one);
  }
  static void on_kick(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* ud) {
    std::uint64_t n = 0;
    (void)!::read(fd, &n, sizeof n);
    for (auto& [id, p] : static_cast<Server*>(ud)->playbacks_) static_cast<Server*>(ud)->pump_locked(*p);
  }

  static void wake(Playback& p) {
    HANDLE ev = nullptr;
    {
      std::lock_guard lock(p.mu);
      if (p.started) ev = p.event;
    }
    if (ev) SetEvent(ev);
  }

  static void on_write(pa_stream*, std::size_t, void* ud) {
    auto& p = *static_cast<Playback*>(ud);
    p.server->pump_locked(p);
    wake(p);
  }
  static void on_period(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* ud) {
    auto& p = *static_cast<Playback*>(ud);
    p.server->pump_locked(p);
    wake(p);
    (void)api;
    pa_context_rttime_restart(p.server->ctx_, e, pa_rtclock_now() + PERIOD_US);
  }
  static void on_playback_state(pa_stream* s, void* ud) {
    auto& p = *static_cast<Playback*>(ud);
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      // The sink went away (the stream may not move to another one).
      std::lock_guard lock(p.mu);
      if (p.failure == S_OK) p.failure = AUDCLNT_E_DEVICE_INVALIDATED;
      if (p.event) SetEvent(p.event);
    }
    pa_threaded_mainloop_signal(p.server->loop_, 0);
  }
  struct SinkLatency {
    Server* server;
    pa_usec_t configured;
  };
  static void on_timing(pa_stream*, int, void* ud) { pa_threaded_mainloop_signal(static_cast<Server*>(ud)->loop_, 0); }
  // The sink's delay as the server measured it for this stream; where it
  // measured none (PipeWire's null sinks), the delay it configured the sink
  // for the stream instead.
  static void on_latency_update(pa_stream* s, void* ud) {
    if (const pa_timing_info* t = pa_stream_get_timing_info(s)) {
      const pa_usec_t usec = t->sink_usec != 0 ? t->sink_usec : t->configured_sink_usec;
      static_cast<Playback*>(ud)->latency_hns.store(static_cast<std::int64_t>(usec) * 10);
    }
  }
  static void on_sink_latency(pa_context*, const pa_sink_info* i, int, void* ud) {
    auto* q = static_cast<SinkLatency*>(ud);
    if (i) q->configured = i->configured_latency;
    pa_threaded_mainloop_signal(q->server->loop_, 0);
  }

  template <class T>
  struct Query {
    Server* server;
    std::vector<T>* out;
    std::map<std::uint32_t, std::string>* cards = nullptr;
    std::pair<std::string, std::string>* defaults = nullptr;
    std::map<std::uint32_t, std::uint32_t>* client_pid = nullptr;
  };

  void wait_locked(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  std::map<std::uint32_t, std::string> cards_locked() {
    std::map<std::uint32_t, std::string> cards;
    Query<int> q{this, nullptr, &cards};
    wait_locked(pa_context_get_card_info_list(ctx_, &Server::on_card, &q));
    return cards;
  }

  static std::string prop(const pa_proplist* p, const char* key) {
    const char* v = p ? pa_proplist_gets(p, key) : nullptr;
    return v ? v : "";
  }

  static void on_card(pa_context*, const pa_card_info* i, int eol, void* ud) {
    auto* q = static_cast<Query<int>*>(ud);
    if (eol || !i) return pa_threaded_mainloop_signal(q->server->loop_, 0);
    (*q->cards)[i->index] = prop(i->proplist, PA_PROP_DEVICE_DESCRIPTION);
  }
  static void on_sink(pa_context*, const pa_sink_info* i, int eol, void* ud) {
    auto* q = static_cast<Query<EndpointFacts>*>(ud);
    if (eol || !i) return pa_threaded_mainloop_signal(q->server->loop_, 0);
    EndpointFacts e;
    e.flow = eRender;
    e.name = i->name ? i->name : "";
    e.id = RENDER_PREFIX + e.name;
    e.description = i->description ? i->description : "";
    e.index = i->index;
    e.monitor = i->monitor_source;
    e.rate = i->sample_spec.rate;
    e.channels = i->sample_spec.channels;
    if (i->card != PA_INVALID_INDEX && q->cards->count(i->card)) e.adapter = (*q->cards)[i->card];
    q->out->push_back(std::move(e));
  }
  static void on_source(pa_context*, const pa_source_info* i, int eol, void* ud) {
    auto* q = static_cast<Query<EndpointFacts>*>(ud);
    if (eol || !i) return pa_threaded_mainloop_signal(q->server->loop_, 0);
    if (i->monitor_of_sink != PA_INVALID_INDEX) return;  // a monitor is an output's loopback, not an input
    EndpointFacts e;
    e.flow = eCapture;
    e.name = i->name ? i->name : "";
    e.id = CAPTURE_PREFIX + e.name;
    e.description = i->description ? i->description : "";
    e.index = i->index;
    e.rate = i->sample_spec.rate;
    e.channels = i->sample_spec.channels;
    if (i->card != PA_INVALID_INDEX && q->cards->count(i->card)) e.adapter = (*q->cards)[i->card];
    q->out->push_back(std::move(e));
  }
  static void on_server(pa_context*, const pa_server_info* i, void* ud) {
    auto* q = static_cast<Query<int>*>(ud);
    if (i) {
      q->defaults->first = i->default_sink_name ? i->default_sink_name : "";
      q->defaults->second = i->default_source_name ? i->default_source_name : "";
    }
    pa_threaded_mainloop_signal(q->server->loop_, 0);
  }
  static void on_sink_input(pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
    auto* q = static_cast<Query<SinkInputFacts>*>(ud);
    if (eol || !i) return pa_threaded_mainloop_signal(q->server->loop_, 0);
    std::uint32_t pid = pid_of(pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID));
    q->out->push_back({i->index, i->sink, i->client, pid, i->corked != 0});
  }
  static void on_client(pa_context*, const pa_client_info* i, int eol, void* ud) {
    auto* q = static_cast<Query<int>*>(ud);
    if (eol || !i) return pa_threaded_mainloop_signal(q->server->loop_, 0);
    // PipeWire's own record of the peer's process, where the program set none.
    std::uint32_t pid = pid_of(pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID));
    if (pid == 0) pid = pid_of(pa_proplist_gets(i->proplist, "pipewire.sec.pid"));
    if (pid != 0) (*q->client_pid)[i->index] = pid;
  }

  static void on_context_state(pa_context* c, void* ud) {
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
  static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
    auto* s = static_cast<Server*>(ud);
    s->timed_out_ = true;
    pa_threaded_mainloop_signal(s->loop_, 0);
  }
  // Sink inputs and sinks that come or go change what a process capture
  // records; a sink input that moves kills our monitor stream of it, which
  // asks for the same (on_stream_state). A sink input that changes may just
  // have been linked to its sink: PipeWire announces a new stream before it
  // has one and links it about 10 ms later. Other changes of sinks do not.
  static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* ud) {
    auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    bool input = (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT;
    if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE ||
        (input && kind == PA_SUBSCRIPTION_EVENT_CHANGE))
      static_cast<Server*>(ud)->request_reconcile();
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* st = static_cast<Capture::Stream*>(ud);
    Capture& c = *st->owner;
    bool wake = false;
    {
      std::lock_guard lock(c.mu);
      while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        std::size_t n = 0;
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
        c.bus.write(st->key, static_cast<const float*>(data), n / 8);  // a hole (no data) is silence
        pa_stream_drop(s);
      }
      wake = c.flush_locked();
    }
    if (wake) SetEvent(c.event);
  }
  static void on_stream_state(pa_stream* s, void* ud) {
    auto* st = static_cast<Capture::Stream*>(ud);
    auto state = pa_stream_get_state(s);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    Capture& c = *st->owner;
    st->dead = true;
    if (c.process) c.server->request_reconcile();
    std::lock_guard lock(c.mu);
    c.bus.remove(st->key);
    if (c.flush_locked()) SetEvent(c.event);
    // A device's one stream failing is the device going away.
    if (!c.process && c.failure == S_OK) {
      c.failure = AUDCLNT_E_DEVICE_INVALIDATED;
      if (c.event) SetEvent(c.event);
    }
  }

  void open_stream_locked(Capture& c, std::uint32_t key, const std::string& device, std::uint32_t sink_input) {
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, c.rate, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* s = pa_stream_new(ctx_, "Orvane capture", &ss, &map);
    if (!s) return;
    if (sink_input != PA_INVALID_INDEX) pa_stream_set_monitor_stream(s, sink_input);
    auto st = std::make_unique<Capture::Stream>();
    st->s = s;
    st->owner = &c;
    st->key = key;
    pa_stream_set_read_callback(s, &Server::on_read, st.get());
    pa_stream_set_state_callback(s, &Server::on_stream_state, st.get());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = std::max<std::uint32_t>(c.rate / 100, 1) * 8;  // 10 ms
    {
      std::lock_guard lock(c.mu);
      c.bus.add(key);
    }
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(s, device.c_str(), &attr, flags) < 0) st->dead = true;
    c.streams[key] = std::move(st);
  }

  void close_stream_locked(Capture::Stream& st) {
    pa_stream_set_read_callback(st.s, nullptr, nullptr);
    pa_stream_set_state_callback(st.s, nullptr, nullptr);
    if (pa_stream_get_state(st.s) == PA_STREAM_READY || pa_stream_get_state(st.s) == PA_STREAM_CREATING)
      pa_stream_disconnect(st.s);
    pa_stream_unref(st.s);
    std::lock_guard lock(st.owner->mu);
    st.owner->bus.remove(st.key);
  }

  // Brings the monitor streams of process capture `id` in line with the
  // sink inputs that belong (include) or do not belong (exclude) to the
  // tree. The queries let go of the loop's lock while they wait, and the
  // capture may be stopped meanwhile: it is looked up again after them.
  void reconcile_locked(std::uint64_t id, const Parents& parent) {
    auto find = [&]() -> Capture* {
      auto it = captures_.find(id);
      return it == captures_.end() ? nullptr : it->second;
    };
    Capture* found = find();
    if (!found) return;
    for (auto it = found->streams.begin(); it != found->streams.end();) {
      if (it->second->dead) {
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
        if (!c.streams.count(si.index) && monitors.count(si.sink))
          open_stream_locked(c, si.index, std::to_string(monitors[si.sink]), si.index);
      }
    }
    for (auto it = c.streams.begin(); it != c.streams.end();) {
      if (!wanted.count(it->first)) {
        close_stream_locked(*it->second);
        it = c.streams.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Reconciles the process captures whenever sink inputs come, go or move.
  void watch() {
    for (;;) {
      {
        std::unique_lock lock(watch_mu_);
        watch_cv_.wait(lock, [&] { return pending_ || quit_; });
        if (quit_) return;
        pending_ = false;
      }
      // Read before the loop's lock is taken: the loop thread carries the
      // sound of every stream and must not wait for the process list.
      const Parents parent = parents();
      Locked l(*this);
      std::vector<std::uint64_t> ids;
      for (const auto& [id, c] : captures_)
        if (c->process) ids.push_back(id);
      for (std::uint64_t id : ids) reconcile_locked(id, parent);
    }
  }

  void drop_context_locked() {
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
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool timed_out_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Capture*> captures_;  // under the loop's lock
  std::map<std::uint64_t, Playback*> playbacks_;  // under the loop's lock
  int kick_fd_ = -1;                   // an eventfd: client threads wake the loop thread through it
  pa_io_event* kick_event_ = nullptr;  // the loop's watch of it

  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool pending_ = false, quit_ = false;
  std::thread watcher_;
};

using Server = PulseWorld::Server;

// ------------------------------------------------------------------ objects

namespace {

class PulseClient;
class PulseRenderClient;
class PulseClockAdjustment;

class PulseCaptureClient : public ComImpl<IAudioCaptureClient> {
 public:
  explicit PulseCaptureClient(std::shared_ptr<PulseClient> client) : client_(std::move(client)) {}
  HRESULT GetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags, std::uint64_t* device_position,
                    std::uint64_t* qpc_position) override;
  HRESULT ReleaseBuffer(std::uint32_t frames) override;
  HRESULT GetNextPacketSize(std::uint32_t* frames) override;

 private:
  std::shared_ptr<PulseClient> client_;
  bool holding_ = false;
  Packet held_;
};

class PulseClient : public ComImpl<IAudioClient> {
 public:
  // A process-loopback client.
  PulseClient(std::shared_ptr<Server> server, std::uint32_t target, bool exclude)
      : server_(std::move(server)), process_(true), target_(target), exclude_(exclude) {}
  // A device client.
  PulseClient(std::shared_ptr<Server> server, EndpointFacts endpoint)
      : server_(std::move(server)), process_(false), endpoint_(std::move(endpoint)) {}
  ~PulseClient() override { halt(); }

  HRESULT Initialize(std::uint32_t share_mode, std::uint32_t flags, std::int64_t buffer_hns, std::int64_t,
                     const WAVEFORMATEX* f, const Guid*) override {
    std::lock_guard lock(mu_);
    if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (!f) return E_POINTER;
    if (share_mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    bool is_float = f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT && f->wBitsPerSample == 32;
    bool is_pcm16 = f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16;
    if ((!is_float && !is_pcm16) || f->nChannels != 2 || f->nSamplesPerSec == 0 ||
        f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8 || f->nAvgBytesPerSec != f->nSamplesPerSec * f->nBlockAlign)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    bool loopback = flags & AUDCLNT_STREAMFLAGS_LOOPBACK;
    if (process_ && !loopback) return E_INVALIDARG;
    if (!process_) {
      if (loopback && endpoint_.flow != eRender) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      if (!(flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) && f->nSamplesPerSec != endpoint_.rate)
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    const auto buffer_frames =
        static_cast<std::uint32_t>(std::max<std::int64_t>(buffer_hns, 100000) * f->nSamplesPerSec / 10'000'000);
    if (!process_ && !loopback && endpoint_.flow == eRender) {
      // Playing out: a playback stream on the sink, at the stream's own
      // rate (the server converts to the sink's), variable when the
      // program will adjust the clock.
      auto p = std::make_unique<Playback>();
      p->sink = endpoint_.name;
      p->rate = f->nSamplesPerSec;
      p->is_float = is_float;
      p->variable_rate = flags & AUDCLNT_STREAMFLAGS_RATEADJUST;
      p->frame_bytes = f->nBlockAlign;
      p->capacity = buffer_frames;
      Server::Locked l(*server_);
      if (HRESULT hr = server_->open_playback_locked(*p); failed(hr)) return hr;
      playback_ = std::move(p);
    }
    initialized_ = true;
    flags_ = flags;
    rate_ = f->nSamplesPerSec;
    float_ = is_float;
    buffer_frames_ = buffer_frames;
    return S_OK;
  }
  HRESULT GetBufferSize(std::uint32_t* frames) override {
    std::lock_guard lock(mu_);
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    *frames = buffer_frames_;
    return S_OK;
  }
  HRESULT GetStreamLatency(std::int64_t* hns) override {
    std::lock_guard lock(mu_);
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    *hns = playback_ ? playback_->latency_hns.load() : 0;
    return S_OK;
  }
  HRESULT GetCurrentPadding(std::uint32_t* frames) override {
    std::lock_guard lock(mu_);
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    *frames = 0;
    if (playback_) return Server::padding(*playback_, frames);
    if (!capture_) return S_OK;
    std::lock_guard l2(capture_->mu);
    if (failed(capture_->failure)) return capture_->failure;
    *frames = static_cast<std::uint32_t>(capture_->queued_frames);
    return S_OK;
  }
  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    if (!format) return E_POINTER;
    *format = nullptr;
    if (process_) return E_NOTIMPL;  // the process-loopback device has no mix format
    return new_float_mix_format(endpoint_.rate, endpoint_.channels, format);
  }
  HRESULT GetDevicePeriod(std::int64_t* default_hns, std::int64_t* minimum_hns) override {
    if (default_hns) *default_hns = 100000;
    if (minimum_hns) *minimum_hns = 30000;
    return S_OK;
  }
  HRESULT Start() override {
    std::lock_guard lock(mu_);
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    if ((flags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && !event_) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    if (playback_) {
      {
        std::lock_guard l2(playback_->mu);
        if (playback_->started) return AUDCLNT_E_NOT_STOPPED;
        playback_->event = event_;
      }
      Server::Locked l(*server_);
      return server_->play_locked(*playback_, true);
    }
    if (capture_) return AUDCLNT_E_NOT_STOPPED;
    auto c = std::make_unique<Capture>();
    c->process = process_;
    c->target = target_;
    c->exclude = exclude_;
    c->source = endpoint_.flow == eRender ? std::to_string(endpoint_.monitor) : endpoint_.name;
    c->rate = rate_;
    c->is_float = float_;
    c->bus = MixBus(rate_);
    c->max_frames = std::max<std::size_t>(buffer_frames_, rate_ / 5);
    c->event = event_;
    const Server::Parents parent = process_ ? Server::parents() : Server::Parents{};
    Server::Locked l(*server_);
    if (!server_->start_locked(*c, parent)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    capture_ = std::move(c);
    return S_OK;
  }
  HRESULT Stop() override {
    std::lock_guard lock(mu_);
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    if (playback_) {
      {
        std::lock_guard l2(playback_->mu);
        if (!playback_->started) return S_FALSE;
      }
      Server::Locked l(*server_);
      return server_->play_locked(*playback_, false);
    }
    if (!capture_) return S_FALSE;
    halt_locked();
    return S_OK;
  }
  HRESULT SetEventHandle(HANDLE event) override {
    std::lock_guard lock(mu_);
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    if (!(flags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK)) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    if (!event) return E_INVALIDARG;
    event_ = event;
    return S_OK;
  }
  HRESULT GetService(const IID& riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    std::lock_guard lock(mu_);
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    auto self = std::static_pointer_cast<PulseClient>(shared_from_this());
    if (riid == IID_IAudioCaptureClient && !playback_) {
      *ppv = hand_out<IAudioCaptureClient>(std::make_shared<PulseCaptureClient>(std::move(self)));
      return S_OK;
    }
    if (riid == IID_IAudioRenderClient && playback_) {
      *ppv = hand_out<IAudioRenderClient>(std::make_shared<PulseRenderClient>(std::move(self)));
      return S_OK;
    }
    if (riid == IID_IAudioClockAdjustment && playback_ && playback_->variable_rate) {
      *ppv = hand_out<IAudioClockAdjustment>(std::make_shared<PulseClockAdjustment>(std::move(self)));
      return S_OK;
    }
    return E_NOINTERFACE;
  }

  // The render side, for the render and clock-adjustment services.
  HRESULT render_padding(std::uint32_t* frames, std::uint32_t* capacity) {
    std::lock_guard lock(mu_);
    if (!playback_) return AUDCLNT_E_NOT_INITIALIZED;
    *capacity = playback_->capacity;
    return Server::padding(*playback_, frames);
  }
  HRESULT render_write(const std::uint8_t* data, std::size_t bytes) {
    std::lock_guard lock(mu_);
    if (!playback_) return AUDCLNT_E_NOT_INITIALIZED;
    return server_->write(*playback_, data, bytes);
  }
  std::uint32_t frame_bytes() {
    std::lock_guard lock(mu_);
    return playback_ ? playback_->frame_bytes : 8;
  }
  HRESULT set_rate(float rate) {
    std::lock_guard lock(mu_);
    if (!playback_) return AUDCLNT_E_NOT_INITIALIZED;
    if (!(rate >= 1.0f && rate <= float(PA_RATE_MAX))) return E_INVALIDARG;
    return server_->set_rate(*playback_, static_cast<std::uint32_t>(std::lround(rate)));
  }

  // The reader's side: the next packet, under the capture's lock.
  template <class F>
  HRESULT with_packets(F f) {
    std::lock_guard lock(mu_);
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    if (!capture_) return f(nullptr);
    std::lock_guard l2(capture_->mu);
    if (failed(capture_->failure)) return capture_->failure;
    return f(capture_.get());
  }

 private:
  void halt() {
    std::lock_guard lock(mu_);
    halt_locked();
  }
  void halt_locked() {
    if (playback_) {
      Server::Locked l(*server_);
      server_->close_playback_locked(*playback_);
      playback_.reset();
    }
    if (!capture_) return;
    {
      Server::Locked l(*server_);
      server_->stop_locked(*capture_);
    }
    capture_.reset();
  }

  std::shared_ptr<Server> server_;
  const bool process_;
  std::uint32_t target_ = 0;
  bool exclude_ = false;
  EndpointFacts endpoint_;

  std::mutex mu_;
  bool initialized_ = false;
  std::uint32_t flags_ = 0, rate_ = 48000, buffer_frames_ = 0;
  bool float_ = true;
  HANDLE event_ = nullptr;
  std::unique_ptr<Capture> capture_;
  std::unique_ptr<Playback> playback_;
};

class PulseRenderClient : public ComImpl<IAudioRenderClient> {
 public:
  explicit PulseRenderClient(std::shared_ptr<PulseClient> client) : client_(std::move(client)) {}
  HRESULT GetBuffer(std::uint32_t frames, std::uint8_t** data) override {
    if (!data) return E_POINTER;
    *data = nullptr;
    if (holding_) return AUDCLNT_E_OUT_OF_ORDER;
    std::uint32_t padding = 0, capacity = 0;
    if (HRESULT hr = client_->render_padding(&padding, &capacity); failed(hr)) return hr;
    if (frames > capacity - std::min(padding, capacity)) return AUDCLNT_E_BUFFER_TOO_LARGE;
    bytes_.assign(std::size_t(frames) * client_->frame_bytes() + 1, 0);
    holding_ = true;
    held_ = frames;
    *data = bytes_.data();
    return S_OK;
  }
  HRESULT ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) override {
    if (!holding_) return AUDCLNT_E_OUT_OF_ORDER;
    if (frames > held_) return AUDCLNT_E_INVALID_SIZE;
    holding_ = false;
    std::size_t n = std::size_t(frames) * client_->frame_bytes();
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT) std::fill(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n), 0);
    return n ? client_->render_write(bytes_.data(), n) : S_OK;
  }

 private:
  std::shared_ptr<PulseClient> client_;
  bool holding_ = false;
  std::uint32_t held_ = 0;
  std::vector<std::uint8_t> bytes_;
};

class PulseClockAdjustment : public ComImpl<IAudioClockAdjustment> {
 public:
  explicit PulseClockAdjustment(std::shared_ptr<PulseClient> client) : client_(std::move(client)) {}
  // The server's rates are whole numbers: 48004.8 plays as 48005.
  HRESULT SetSampleRate(float rate) override { return client_->set_rate(rate); }

 private:
  std::shared_ptr<PulseClient> client_;
};

HRESULT PulseCaptureClient::GetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                                      std::uint64_t* device_position, std::uint64_t* qpc_position) {
  if (!data || !frames || !flags) return E_POINTER;
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (holding_) return AUDCLNT_E_OUT_OF_ORDER;
  HRESULT hr = client_->with_packets([&](Capture* c) -> HRESULT {
    if (!c || c->packets.empty()) return AUDCLNT_S_BUFFER_EMPTY;
    held_ = std::move(c->packets.front());
    c->packets.pop_front();
    c->queued_frames -= held_.frames;
    return S_OK;
  });
  if (hr != S_OK) return hr;
  holding_ = true;
  *data = held_.bytes.data();
  *frames = held_.frames;
  *flags = held_.flags;
  if (device_position) *device_position = held_.position;
  if (qpc_position) *qpc_position = static_cast<std::uint64_t>(monotonic_seconds() * 1e7);
  return S_OK;
}

HRESULT PulseCaptureClient::ReleaseBuffer(std::uint32_t frames) {
  if (!holding_) return AUDCLNT_E_OUT_OF_ORDER;
  if (frames != 0 && frames != held_.frames) return AUDCLNT_E_INVALID_SIZE;
  holding_ = false;
  held_.bytes.clear();
  return S_OK;
}

HRESULT PulseCaptureClient::GetNextPacketSize(std::uint32_t* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  return client_->with_packets([&](Capture* c) -> HRESULT {
    if (c && !c->packets.empty()) *frames = c->packets.front().frames;
    return S_OK;
  });
}

class PulsePropertyStore : public ComImpl<IPropertyStore> {
 public:
  explicit PulsePropertyStore(EndpointFacts e) : e_(std::move(e)) {}
  HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    *value = PROPVARIANT{};
    const std::string* text = nullptr;
    if (key.fmtid == PKEY_Device_FriendlyName.fmtid && key.pid == PKEY_Device_FriendlyName.pid) text = &e_.description;
    if (key.fmtid == PKEY_DeviceInterface_FriendlyName.fmtid && key.pid == PKEY_DeviceInterface_FriendlyName.pid)
      text = &e_.adapter;
    if (!text || text->empty()) return S_OK;  // unset: VT_EMPTY
    value->vt = VT_LPWSTR;
    return dup_text(*text, &value->pszVal);
  }

 private:
  EndpointFacts e_;
};

class PulseSession : public ComImpl<IAudioSessionControl2> {
 public:
  explicit PulseSession(SinkInputFacts f) : f_(f) {}
  HRESULT GetState(AudioSessionState* state) override {
    *state = f_.corked ? AudioSessionStateInactive : AudioSessionStateActive;
    return S_OK;
  }
  HRESULT GetProcessId(std::uint32_t* pid) override {
    *pid = f_.pid;
    return S_OK;
  }

 private:
  SinkInputFacts f_;
};

class PulseSessionEnumerator : public ComImpl<IAudioSessionEnumerator> {
 public:
  explicit PulseSessionEnumerator(std::vector<SinkInputFacts> s) : s_(std::move(s)) {}
  HRESULT GetCount(int* count) override {
    *count = static_cast<int>(s_.size());
    return S_OK;
  }
  HRESULT GetSession(int index, IAudioSessionControl** session) override {
    if (!session) return E_POINTER;
    *session = nullptr;
    if (index < 0 || std::size_t(index) >= s_.size()) return E_INVALIDARG;
    *session = hand_out<IAudioSessionControl2>(std::make_shared<PulseSession>(s_[index]));
    return S_OK;
  }

 private:
  std::vector<SinkInputFacts> s_;
};

class PulseSessionManager : public ComImpl<IAudioSessionManager2> {
 public:
  PulseSessionManager(std::shared_ptr<Server> server, std::uint32_t sink) : server_(std::move(server)), sink_(sink) {}
  HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
    if (!sessions) return E_POINTER;
    std::vector<SinkInputFacts> mine;
    {
      Server::Locked l(*server_);
      if (!server_->connect_locked()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
      for (const auto& si : server_->sink_inputs_locked())
        if (si.sink == sink_) mine.push_back(si);
    }
    *sessions = hand_out<IAudioSessionEnumerator>(std::make_shared<PulseSessionEnumerator>(std::move(mine)));
    return S_OK;
  }

 private:
  std::shared_ptr<Server> server_;
  std::uint32_t sink_;
};

class PulseDevice : public ComImpl<IMMDevice, IMMEndpoint> {
 public:
  PulseDevice(std::shared_ptr<Server> server, EndpointFacts e) : server_(std::move(server)), e_(std::move(e)) {}
  HRESULT Activate(const IID& riid, std::uint32_t, PROPVARIANT*, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IAudioSessionManager2 && e_.flow == eRender) {
      *ppv = hand_out<IAudioSessionManager2>(std::make_shared<PulseSessionManager>(server_, e_.index));
      return S_OK;
    }
    if (riid == IID_IAudioClient) {
      *ppv = hand_out<IAudioClient>(std::make_shared<PulseClient>(server_, e_));
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT OpenPropertyStore(std::uint32_t, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    *store = hand_out<IPropertyStore>(std::make_shared<PulsePropertyStore>(e_));
    return S_OK;
  }
  HRESULT GetId(char** id) override {
    if (!id) return E_POINTER;
    return dup_text(e_.id, id);
  }
  HRESULT GetState(std::uint32_t* state) override {
    Server::Locked l(*server_);
    *state = server_->endpoint_locked(e_.id) ? DEVICE_STATE_ACTIVE : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }
  HRESULT GetDataFlow(EDataFlow* flow) override {
    *flow = e_.flow;
    return S_OK;
  }

 private:
  std::shared_ptr<Server> server_;
  EndpointFacts e_;
};

class PulseCollection : public ComImpl<IMMDeviceCollection> {
 public:
  PulseCollection(std::shared_ptr<Server> server, std::vector<EndpointFacts> e)
      : server_(std::move(server)), e_(std::move(e)) {}
  HRESULT GetCount(std::uint32_t* count) override {
    *count = static_cast<std::uint32_t>(e_.size());
    return S_OK;
  }
  HRESULT Item(std::uint32_t index, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (index >= e_.size()) return E_INVALIDARG;
    *device = hand_out<IMMDevice>(std::make_shared<PulseDevice>(server_, e_[index]));
    return S_OK;
  }

 private:
  std::shared_ptr<Server> server_;
  std::vector<EndpointFacts> e_;
};

class PulseEnumerator : public ComImpl<IMMDeviceEnumerator> {
 public:
  explicit PulseEnumerator(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  HRESULT EnumAudioEndpoints(EDataFlow flow, std::uint32_t mask, IMMDeviceCollection** devices) override {
    if (!devices) return E_POINTER;
    std::vector<EndpointFacts> list;
    if (mask & DEVICE_STATE_ACTIVE) {
      Server::Locked l(*server_);
      if (flow == eRender || flow == eAll) list = server_->endpoints_locked(eRender);
      if (flow == eCapture || flow == eAll) {
        auto in = server_->endpoints_locked(eCapture);
        list.insert(list.end(), in.begin(), in.end());
      }
    }
    *devices = hand_out<IMMDeviceCollection>(std::make_shared<PulseCollection>(server_, std::move(list)));
    return S_OK;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    Server::Locked l(*server_);
    if (!server_->connect_locked()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    auto id = server_->default_id_locked(flow);
    auto e = id ? server_->endpoint_locked(*id) : std::nullopt;
    if (!e) return E_NOTFOUND;
    *device = hand_out<IMMDevice>(std::make_shared<PulseDevice>(server_, *e));
    return S_OK;
  }
  HRESULT GetDevice(const char* id, IMMDevice** device) override {
    if (!device || !id) return E_POINTER;
    *device = nullptr;
    Server::Locked l(*server_);
    if (!server_->connect_locked()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    auto e = server_->endpoint_locked(id);
    if (!e) return E_NOTFOUND;
    *device = hand_out<IMMDevice>(std::make_shared<PulseDevice>(server_, *e));
    return S_OK;
  }

 private:
  std::shared_ptr<Server> server_;
};

class PulseOperation : public ComImpl<IActivateAudioInterfaceAsyncOperation> {
 public:
  PulseOperation(HRESULT result, std::shared_ptr<ComObject> made) : result_(result), made_(std::move(made)) {}
  HRESULT GetActivateResult(HRESULT* result, IUnknown** activated) override {
    if (!result || !activated) return E_POINTER;
    std::lock_guard lock(mu_);
    *result = result_;
    *activated = made_ ? hand_out_unknown(made_) : nullptr;
    made_.reset();
    return S_OK;
  }

 private:
  std::mutex mu_;
  HRESULT result_;
  std::shared_ptr<ComObject> made_;
};

}  // namespace

// -------------------------------------------------------------------- world

PulseWorld::PulseWorld() : server_(std::make_shared<Server>()) {}
PulseWorld::~PulseWorld() = default;

HANDLE PulseWorld::create_event(bool manual_reset, bool initial_state) {
  return new_steady_event(manual_reset, initial_state);
}

double PulseWorld::now() { return monotonic_seconds(); }

HRESULT PulseWorld::create_instance(const CLSID& clsid, const IID& iid, void** ppv) {
  if (!(clsid == CLSID_MMDeviceEnumerator)) return REGDB_E_CLASSNOTREG;
  if (!IMMDeviceEnumerator::is(iid)) return E_NOINTERFACE;
  *ppv = hand_out<IMMDeviceEnumerator>(std::make_shared<PulseEnumerator>(server_));
  return S_OK;
}

void PulseWorld::load_mmdevapi() {
  Server::Locked l(*server_);
  if (!server_->connect_locked())
    throw std::runtime_error(NO_SERVER);
}

HRESULT PulseWorld::activate_audio_interface_async(const char* path, const IID& riid, PROPVARIANT* params,
                                                   IActivateAudioInterfaceCompletionHandler* handler,
                                                   IActivateAudioInterfaceAsyncOperation** operation) {
  ComPtr<IUnknown> held;
  if (failed(handler->QueryInterface(IID_IAgileObject, held.put_void()))) return E_ILLEGAL_METHOD_CALL;
  AUDIOCLIENT_ACTIVATION_PARAMS ap{};
  bool valid = std::string(path) == VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK && riid == IID_IAudioClient && params &&
               params->vt == VT_BLOB && params->blob.cbSize == sizeof ap && params->blob.pBlobData;
  if (valid) {
    std::memcpy(&ap, params->blob.pBlobData, sizeof ap);
    valid = ap.ActivationType == AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK &&
            (ap.ProcessLoopbackParams.ProcessLoopbackMode == PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE ||
             ap.ProcessLoopbackParams.ProcessLoopbackMode == PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE);
  }
  if (!valid) return E_INVALIDARG;
  HRESULT result = S_OK;
  std::shared_ptr<ComObject> client;
  {
    Server::Locked l(*server_);
    if (!server_->connect_locked()) result = AUDCLNT_E_SERVICE_NOT_RUNNING;
  }
  if (succeeded(result))
    client = std::make_shared<PulseClient>(
        server_, ap.ProcessLoopbackParams.TargetProcessId,
        ap.ProcessLoopbackParams.ProcessLoopbackMode == PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE);
  auto op = std::make_shared<PulseOperation>(result, std::move(client));
  *operation = hand_out<IActivateAudioInterfaceAsyncOperation>(op);
  // Nothing is slow here: the activation completes before the call returns.
  handler->ActivateCompleted(op.get());
  return S_OK;
}

std::uint32_t PulseWorld::windows_build() { return LAYER_BUILD; }

std::optional<std::string> PulseWorld::plain_words(HRESULT hr) {
  if (hr == AUDCLNT_E_SERVICE_NOT_RUNNING) return std::string(NO_SERVER);
  return std::nullopt;
}

bool PulseWorld::avrt_available() { return true; }

AvrtHandle PulseWorld::av_set_mm_thread_characteristics(const char* task, std::uint32_t* task_index) {
  // Every audio class the program asks for is the one it uses, "Pro Audio".
  (void)task;
  if (task_index) *task_index = 0;
  return raise_audio_priority().release();  // nullptr: the thread stays as it was
}

bool PulseWorld::av_revert_mm_thread_characteristics(AvrtHandle handle) {
  if (!handle) return false;
  restore_priority(std::unique_ptr<SavedPriority>(static_cast<SavedPriority*>(handle)));
  return true;
}

}  // namespace pellium::coreaudio
