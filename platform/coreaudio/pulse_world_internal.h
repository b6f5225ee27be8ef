#pragma once
// What the pieces of the PulseAudio world share: the server with its loop
// thread, the captures and playbacks it feeds, and the audio client over them.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/coreaudio/mix_bus.h"
#include "platform/coreaudio/pulse_world.h"

namespace pellium::coreaudio {

class GraphCapture;  // pipewire_capture.h

constexpr std::uint64_t CONNECT_TIMEOUT_US = 2'000'000;

// libpulse calls back through C frames that no exception may unwind: every
// callback runs its body through this. What failed is handed to `failed`
// (E_OUTOFMEMORY or E_FAIL), which ends what the callback served with it
// and must not throw itself.
template <class Body, class Failed>
void guarded(Body&& body, Failed&& failed) noexcept {
  try {
    body();
  } catch (const std::bad_alloc&) {
    failed(E_OUTOFMEMORY);
  } catch (...) {
    failed(E_FAIL);
  }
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

struct Packet {
  std::vector<std::uint8_t> bytes;
  std::uint32_t frames;
  std::uint32_t flags;
  std::uint64_t position;
};

// ------------------------------------------------------------------ capture

// What a started audio client records: the monitor streams of the chosen
// sink inputs (process loopback), or one source (a device). Lives while the
// client is started; the server's loop thread feeds it.
struct Capture {
  struct Stream {
    // On PulseAudio every stream is on the server's one connection: a
    // connection per monitor stream ran into the server's client limit (no
    // other program could open sound). pipewire-pulse hands on the sound of
    // only some of one connection's monitor streams (two or three of five,
    // the others nothing at all), so there, where this path is the
    // fallback, a monitor stream comes with a connection of its own (ctx).
    pa_context* ctx = nullptr;
    pa_stream* s = nullptr;
    Capture* owner = nullptr;
    std::uint32_t key = 0;
    std::string device;                          // the source recorded
    std::uint32_t sink_input = PA_INVALID_INDEX;  // the one monitored, if any
    bool ready = false;  // the server made it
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
  // Sink inputs whose monitor stream failed: asked for again no sooner
  // than `at`, each failure in a row doubling the wait.
  struct Retry {
    double at = 0.0;
    double wait = 0.0;
  };
  std::map<std::uint32_t, Retry> retries;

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
  Server();
  ~Server();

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

  bool connect_locked();
  pa_context* new_context_locked();
  // A connection failed at `now` with libpulse's `error` (0: no server).
  void refused_locked(double now, int error = 0);

  // ------------------------------------------------------------- queries

  std::vector<EndpointFacts> endpoints_locked(EDataFlow flow);
  std::optional<EndpointFacts> endpoint_locked(const std::string& id);
  std::optional<std::string> default_id_locked(EDataFlow flow);
  std::vector<SinkInputFacts> sink_inputs_locked();

  // ------------------------------------------------------------ captures

  // Each process's parent, from one snapshot of the process list.
  using Parents = std::unordered_map<std::uint32_t, std::uint32_t>;
  static Parents parents();
  bool start_locked(Capture& c, const Parents& parent);
  void request_reconcile();
  // Asks for a reconcile at `at` (monotonic seconds) at the latest.
  void retry_at(double at);
  void stop_locked(Capture& c);
  // On a PipeWire server, program capture `c` started in PipeWire's graph
  // (pipewire_capture.cpp); null where the server is not PipeWire's, or its
  // graph cannot be reached or may not be linked (the log says why, once):
  // the monitor streams record it then.
  std::shared_ptr<GraphCapture> graph_capture(Capture& c, const Parents& parent);

  // ----------------------------------------------------------- playbacks

  HRESULT open_playback_locked(Playback& p);
  void close_playback_locked(Playback& p);
  HRESULT play_locked(Playback& p, bool on);
  static HRESULT padding(Playback& p, std::uint32_t* frames);
  HRESULT write(Playback& p, const std::uint8_t* data, std::size_t bytes);
  HRESULT set_rate(Playback& p, std::uint32_t rate);

 private:
  static constexpr pa_usec_t PERIOD_US = 10'000;

  template <class F>
  bool await_locked(F done);
  void pump_locked(Playback& p);
  void kick();
  static void on_kick(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* ud);
  static void wake(Playback& p);
  static void fail(Playback& p, HRESULT hr);
  static void on_write(pa_stream*, std::size_t, void* ud);
  static void on_period(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* ud);
  static void on_playback_state(pa_stream* s, void* ud);
  struct SinkLatency {
    Server* server;
    pa_usec_t configured;
  };
  static void on_timing(pa_stream*, int, void* ud) { pa_threaded_mainloop_signal(static_cast<Server*>(ud)->loop_, 0); }
  static void on_latency_update(pa_stream* s, void* ud);
  static void on_sink_latency(pa_context*, const pa_sink_info* i, int, void* ud);

  template <class T>
  struct Query {
    Server* server;
    std::vector<T>* out;
    std::map<std::uint32_t, std::string>* cards = nullptr;
    std::pair<std::string, std::string>* defaults = nullptr;
    std::map<std::uint32_t, std::uint32_t>* client_pid = nullptr;
  };

  void wait_locked(pa_operation* op);
  std::map<std::uint32_t, std::string> cards_locked();
  static std::string prop(const pa_proplist* p, const char* key);
  static void on_card(pa_context*, const pa_card_info* i, int eol, void* ud);
  static void on_sink(pa_context*, const pa_sink_info* i, int eol, void* ud);
  static void on_source(pa_context*, const pa_source_info* i, int eol, void* ud);
  static void on_server(pa_context*, const pa_server_info* i, void* ud);
  static void on_sink_input(pa_context*, const pa_sink_input_info* i, int eol, void* ud);
  static void on_client(pa_context*, const pa_client_info* i, int eol, void* ud);
  static void on_context_state(pa_context* c, void* ud);
  static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud);
  static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* ud);
  static void on_read(pa_stream* s, std::size_t, void* ud);
  static void on_stream_state(pa_stream* s, void* ud);
  void open_stream_locked(Capture& c, std::uint32_t key, const std::string& device, std::uint32_t sink_input);
  static void connect_stream_locked(Capture::Stream& st, pa_context* ctx);
  static void stream_gone_locked(Capture::Stream& st);
  void close_stream_locked(Capture::Stream& st);
  static void on_stream_context_state(pa_context* c, void* ud);
  void release_stream_locked(pa_stream* s, pa_context* own = nullptr);
  static void on_server_name(pa_context*, const pa_server_info* i, void* ud);
  void end_connection(pa_context* ctx);
  static void on_released_state(pa_stream* s, void* ud);
  void drop_released_locked();
  void reconcile_locked(std::uint64_t id, const Parents& parent);
  void watch();
  void drop_context_locked();
  std::string server_name_locked();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool timed_out_ = false;
  std::uint64_t next_id_ = 0;
  std::atomic<bool> graph_told_{false};  // the log said why PipeWire's graph is not used
  std::map<std::uint64_t, Capture*> captures_;  // under the loop's lock
  std::map<std::uint64_t, Playback*> playbacks_;  // under the loop's lock
  // Streams let go of while the server was still creating them, each with
  // its reference, until they are ready or failed; under the loop's lock.
  // While RELEASED_MAX of them wait, process captures open no new stream
  // (held_back_): each stream asked for and let go of costs the server as
  // much as one kept, and a server asked faster than it creates them falls
  // behind without end (PipeWire's did, by thousands of streams). The next
  // one that is done lets the captures catch up.
  static constexpr std::size_t RELEASED_MAX = 16;
  // A stream is unreferenced when it leaves this map, and only then, so
  // that it is let go of once whatever order and however often libpulse
  // calls back.
  std::map<pa_stream*, pa_context*> released_;  // each with its own connection, if any
  bool pipewire_ = false;  // the server says it runs on PipeWire
  // Monitor streams' own connections open (PipeWire), each ended through
  // end_connection; under the loop's lock.
  static constexpr std::size_t OWN_MOST = 16;
  std::size_t own_ = 0;
  bool held_back_ = false;
  // A connection the server refused (or that no server answered) is tried
  // again no sooner than retry_at_, each failure in a row doubling the
  // wait; the first failure of a row is written to the log.
  static constexpr double RETRY_FIRST = 0.1, RETRY_MOST = 3.2;
  double retry_at_ = 0.0, retry_wait_ = 0.0;
  bool retry_said_ = false;
  int kick_fd_ = -1;                   // an eventfd: client threads wake the loop thread through it
  pa_io_event* kick_event_ = nullptr;  // the loop's watch of it

  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool pending_ = false, quit_ = false;
  double retry_due_ = 0.0;  // when the watcher reconciles unasked (0 for never)
  std::thread watcher_;
};

using Server = PulseWorld::Server;

// ------------------------------------------------------------------ objects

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
                     const WAVEFORMATEX* f, const Guid*) override;
  HRESULT GetBufferSize(std::uint32_t* frames) override;
  HRESULT GetStreamLatency(std::int64_t* hns) override;
  HRESULT GetCurrentPadding(std::uint32_t* frames) override;
  HRESULT GetMixFormat(WAVEFORMATEX** format) override;
  HRESULT GetDevicePeriod(std::int64_t* default_hns, std::int64_t* minimum_hns) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT SetEventHandle(HANDLE event) override;
  HRESULT GetService(const IID& riid, void** ppv) override;

  HRESULT render_padding(std::uint32_t* frames, std::uint32_t* capacity);
  HRESULT render_write(const std::uint8_t* data, std::size_t bytes);
  std::uint32_t frame_bytes();
  HRESULT set_rate(float rate);

  template <class F>
  HRESULT with_packets(F f);

 private:
  void halt();
  void halt_locked();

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
  std::shared_ptr<GraphCapture> graph_;  // feeds capture_ where PipeWire's graph mixes it
  std::unique_ptr<Playback> playback_;
};

}  // namespace pellium::coreaudio
