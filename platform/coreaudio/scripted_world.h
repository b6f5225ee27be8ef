#pragma once
// A world for tests. A test adds endpoints and audio sessions, scripts the
// packets that capture clients deliver and how each process-loopback
// activation completes (during the call, on a system thread before the call
// returns, later, or never), and makes any call fail with a code of its
// choosing. It reads back what the program did: a log of calls, the
// activation parameters, the clients' settings, the objects still held when
// each thread left its apartment, and uses of objects on threads that do
// not own them.
//
// Objects the world hands out refer to it: the world must outlive them (a
// test keeps it for its whole length).
//
// Time is virtual. It stands still until the test lets it run
// (run_for): then the clock jumps from one deadline to the next, and each
// jump happens only once every thread of the world waits (a thread that
// joined an apartment, or one inside a wait). A quiet check of half a
// second or an activation time-out of five seconds is tested without
// sleeping, and in a fixed order of events.
//
// Devices keep their own clocks on the virtual one: a render device takes
// one period of frames every period of its clock and signals its client, a
// fed source makes a packet every period, each running `ppm` parts per
// million off the virtual clock. So minutes of play-through between two
// clocks run in seconds, and always the same way.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/coreaudio/world.h"

namespace pellium::coreaudio {

class ScriptedWorld : public World, public std::enable_shared_from_this<ScriptedWorld> {
 public:
  ScriptedWorld();
  ~ScriptedWorld() override;

  // ------------------------------------------------------------- time
  // Lets virtual time run `seconds` on; returns once the clock has got
  // there and every thread of the world waits again. Throws
  // std::runtime_error when the threads do not settle within a few real
  // seconds (a thread stuck outside the world).
  void run_for(double seconds);
  // Waits until every thread of the world waits (no time passes).
  void settle();
  // Waits until `n` threads besides the world's own are inside a wait: for
  // a thread the test started itself, which the world cannot know of
  // before it joins.
  void await_waiters(std::size_t n);

  // ----------------------------------------------------------- faults
  // The (skip + 1)-th next call of `call` ("IAudioClient::Initialize",
  // "CoInitializeEx", "CreateEventW", "ActivateAudioInterfaceAsync", ...)
  // fails with `hr`.
  void fail(const std::string& call, HRESULT hr, int skip = 0);
  // Every call of `call` fails with `hr` from now on.
  void fail_always(const std::string& call, HRESULT hr);
  // The next call of `call` first waits `seconds` of virtual time: a
  // device that is slow to answer, or does not answer at all.
  void stall(const std::string& call, double seconds);

  // ------------------------------------------------------------- logs
  // Every call made, in order ("IAudioCaptureClient::ReleaseBuffer(480)"),
  // with the test's own notes among them.
  std::vector<std::string> calls() const;
  void note(const std::string& text);
  void clear_calls();
  // Long simulations turn the log off (it is on at first).
  void log_calls(bool on);
  struct ApartmentEnd {
    std::string thread;  // the full name of the thread
    std::size_t live;    // objects it still held
  };
  std::vector<ApartmentEnd> apartment_ends() const;
  // Objects called or released on a thread that does not own them.
  std::vector<std::string> violations() const;
  // Events made and not yet closed.
  std::size_t open_events() const;

  // ----------------------------------------------------------- system
  void set_build(std::uint32_t build);
  // Makes loading Mmdevapi fail with `reason` ("" lets it load).
  void set_mmdevapi_missing(const std::string& reason);
  // Offers the scheduler's thread classes ("Pro Audio"); without them (at
  // first) threads stay at normal priority. Threads registered now:
  void set_avrt(bool available);
  std::size_t pro_audio_threads() const;

  // -------------------------------------------------------- endpoints
  using PropertyValue = std::variant<std::monostate, std::string, std::uint32_t>;
  struct Endpoint {
    std::string id;
    EDataFlow flow = eRender;
    std::uint32_t state = DEVICE_STATE_ACTIVE;
    PropertyValue name{};     // PKEY_Device_FriendlyName
    PropertyValue adapter{};  // PKEY_DeviceInterface_FriendlyName
    std::uint32_t mix_rate = 48000;
    std::uint16_t mix_channels = 2;
    std::int64_t period_hns = 100000;  // default device period (10 ms)
    // The device's clock against the virtual clock, in parts per million: a
    // render device takes its frames, a fed source makes them, this much
    // faster (slower when negative).
    double ppm = 0.0;
    std::int64_t latency_hns = 0;     // what GetStreamLatency answers
    std::uint32_t buffer_frames = 0;  // a render buffer of this size; 0: the duration asked for
  };
  // Endpoints keep the order in which they were added.
  void add_endpoint(Endpoint e);
  void set_endpoint_state(const std::string& id, std::uint32_t state);
  // What GetStreamLatency answers from now on for the endpoint's clients.
  void set_endpoint_latency(const std::string& id, std::int64_t hns);
  void set_default(EDataFlow flow, std::optional<std::string> id);

  // An audio session of `pid` on an endpoint.
  void add_session(const std::string& endpoint_id, std::uint32_t pid,
                   AudioSessionState state = AudioSessionStateActive);
  void remove_sessions(std::uint32_t pid);

  // ----------------------------------------------------- activations
  struct Activation {
    enum When { during_call, before_return, later, never };
    When when = during_call;
    double delay = 0;                      // seconds, for `later`
    HRESULT call_result = S_OK;            // what ActivateAudioInterfaceAsync returns
    bool keeps_handler_on_failure = false; // a failed call still holds the handler
    HRESULT result = S_OK;                 // the activation's own result
    bool null_interface = false;           // success without an interface
    bool not_a_client = false;             // an interface that is no IAudioClient
  };
  // How the next activation goes (first in, first used); without one, an
  // activation completes during the call with a fresh client.
  void script_activation(Activation a);
  struct ActivationRecord {
    std::string path;
    IID iid;
    std::uint16_t vt;
    std::uint32_t blob_size;
    std::int32_t type;
    std::uint32_t pid;
    std::int32_t mode;
  };
  std::vector<ActivationRecord> activations() const;

  // ----------------------------------------------------- capture data
  struct Packet {
    std::uint32_t frames = 0;
    std::vector<float> floats;         // interleaved left, right
    std::vector<std::int16_t> pcm16;   // interleaved left, right (used when not empty)
    std::uint32_t flags = 0;           // AUDCLNT_BUFFERFLAGS_*
    bool null_data = false;            // GetBuffer gives a null data pointer
    std::optional<std::uint32_t> announced;  // what GetNextPacketSize says, when not `frames`
    std::optional<std::uint64_t> qpc;        // 100-ns units; the clock's time otherwise

    static Packet stereo(std::vector<float> lr);
    static Packet pcm(std::vector<std::int16_t> lr);
    static Packet silent(std::uint32_t frames);  // flagged silent; its data is garbage
    static Packet null(std::uint32_t frames);    // null data, no flag
    static Packet empty();                       // announced, but 0 frames
  };
  // The source a process-loopback client of `pid` reads.
  static std::string loopback_source(std::uint32_t pid, bool exclude);
  // Queues packets on a source (a loopback source or an endpoint id), ready
  // `delay` seconds from now; a started client of the source is signalled
  // when they are ready.
  void push(const std::string& source, std::vector<Packet> packets, double delay = 0);
  std::size_t queued(const std::string& source) const;

  // A source that makes sound by itself (an input, or an output that plays
  // something, for its loopback): while a client of it is started, one
  // packet of a device period every period of the endpoint's clock, the
  // frames from `sample` (numbered from 0 at each start of the feed).
  using Frame = std::array<float, 2>;
  using Sample = std::function<Frame(std::uint64_t frame)>;
  void feed(const std::string& endpoint_id, Sample sample);

  struct ClientRecord {
    std::string source;
    bool initialized = false, started = false;
    std::uint32_t share_mode = 0, flags = 0;
    std::int64_t buffer_hns = 0, period_hns = 0;
    WAVEFORMATEX format{};
    bool alive = true;  // the program still holds it
    // A render client: frames queued by ReleaseBuffer, frames the device
    // took, frames it wanted but found missing once something had been
    // queued (a glitch heard), and each rate set by clock adjustment.
    bool render = false;
    std::uint64_t written = 0, played = 0, starved = 0;
    std::vector<float> sample_rates;
  };
  // Every audio client made, in order.
  std::vector<ClientRecord> clients() const;
  // What the render device of client `index` played, interleaved: its
  // first frames, up to the number kept (96000 unless told).
  std::vector<float> played_samples(std::size_t index) const;
  void keep_played(std::size_t frames);

  // ------------------------------------------------------------ World
  HANDLE create_event(bool manual_reset, bool initial_state) override;
  double now() override;
  HRESULT apartment_join() override;
  void apartment_left(std::size_t live) override;
  HRESULT create_instance(const CLSID& clsid, const IID& iid, void** ppv) override;
  void load_mmdevapi() override;
  HRESULT activate_audio_interface_async(const char* path, const IID& riid, PROPVARIANT* params,
                                         IActivateAudioInterfaceCompletionHandler* handler,
                                         IActivateAudioInterfaceAsyncOperation** operation) override;
  std::uint32_t windows_build() override;
  bool avrt_available() override;
  AvrtHandle av_set_mm_thread_characteristics(const char* task, std::uint32_t* task_index) override;
  bool av_revert_mm_thread_characteristics(AvrtHandle handle) override;

  // ---------------------------------------------------------- internal
  // (used by the world's own objects)
  class Event;
  class Object;
  struct ClientState;
  struct EndpointState {
    Endpoint desc;
    struct Session {
      std::uint32_t pid;
      AudioSessionState state;
    };
    std::vector<Session> sessions;
  };
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  // Logs the call, checks the calling thread, and gives an injected failure or S_OK.
  HRESULT enter_locked(const ComObject* obj, const std::string& call, const std::string& args = {});
  void thread_check_locked(const ComObject* obj, const std::string& call);
  EndpointState* endpoint_locked(const std::string& id);
  const std::vector<EndpointState>& endpoints_locked() const { return endpoints_; }
  std::optional<std::string> default_locked(EDataFlow flow) const;
  std::int64_t now_us_locked() const { return now_us_; }
  std::shared_ptr<ClientState> new_client_locked(std::string source, std::string endpoint_id);
  // The first ready packet of a source, or nullptr.
  Packet* ready_packet_locked(const std::string& source);
  void pop_packet_locked(const std::string& source);
  void discard_locked(const std::string& source);
  // Signals the started clients whose source got a packet ready in (from, to].
  void signal_ready_locked(std::int64_t from, std::int64_t to);
  void changed_locked();  // something a waiting thread or the clock may depend on changed
  void log_locked(std::string text);
  // Starts or stops the feeds as clients of their sources start or stop.
  void update_feeds_locked();
  std::size_t keep_played_locked() const { return keep_played_; }

 private:
  struct Waiter {
    Event* event;
    std::int64_t deadline;
  };
  struct Job {
    std::int64_t due;
    std::function<void()> run;
  };
  struct Fault {
    std::string call;
    int skip;
    HRESULT hr;
    bool always;
  };  struct Stall {
    std::string call;
    std::int64_t us;
  };
  struct FeedState {
    Sample sample;
    bool running = false;
    std::int64_t start_us = 0;
    std::uint64_t packets = 0;  // made since the start
    std::int64_t next_due = 0;
  };
  friend class Event;

  std::uint32_t wait_locked(std::unique_lock<std::mutex>& lk, Event* ev, std::int64_t deadline_us);
  bool all_parked_locked() const;
  std::optional<std::int64_t> next_time_locked() const;
  void advance_locked();
  // Runs the device clocks up to `to`: the packets fed sources make, the
  // periods of render devices.
  void run_devices_locked(std::int64_t to);
  std::int64_t feed_due_locked(const std::string& id, const FeedState& f, std::uint64_t k);
  bool quiet_locked() const;
  void wait_quiet(std::unique_lock<std::mutex>& lk);
  std::uint64_t post_job_locked(std::int64_t due, std::function<void()> run);
  void system_thread();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t now_us_ = 1'000'000'000;  // 1000 s
  std::int64_t horizon_us_ = 1'000'000'000;
  std::set<std::thread::id> members_;  // threads in an apartment, and the system thread
  std::map<std::thread::id, Waiter> waiters_;
  std::vector<Fault> faults_;
  std::vector<Stall> stalls_;
  std::vector<std::string> calls_;
  bool log_ = true;
  bool avrt_ = false;
  std::size_t pro_audio_ = 0;
  std::uintptr_t avrt_handles_ = 0;
  std::size_t keep_played_ = 96000;
  std::map<std::string, FeedState> feeds_;
  Event* stall_event_ = nullptr;  // never signalled: stalled calls wait out their time on it
  std::vector<ApartmentEnd> ends_;
  std::vector<std::string> violations_;
  std::size_t open_events_ = 0;
  std::uint32_t build_ = 22631;
  std::string mmdevapi_missing_;
  std::vector<EndpointState> endpoints_;
  std::optional<std::string> default_render_, default_capture_;
  std::deque<Activation> activation_scripts_;
  std::vector<ActivationRecord> activation_records_;
  struct Queued {
    std::int64_t due;
    Packet packet;
  };
  std::map<std::string, std::deque<Queued>> sources_;
  std::vector<std::shared_ptr<ClientState>> clients_;
  std::vector<ComPtr<IUnknown>> kept_;  // handlers the system never gives back
  std::deque<Job> jobs_;  // by due time, then by posting order
  std::uint64_t jobs_posted_ = 0, jobs_done_ = 0;
  Event* system_event_ = nullptr;
  bool stopping_ = false;
  std::thread system_;
};

}  // namespace pellium::coreaudio
