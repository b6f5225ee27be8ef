// End to end against the private PulseAudio server of scripts/test, with its
// two null sinks: the sinks are listed as outputs (the default first), a tone
// played into the first is heard by a capture of its loopback, a
// play-through of that capture to the second sink delivers the same tone
// there (heard by a capture of the second sink's loopback), an output that
// plays knows its own delay, a play-through reports the delay its output
// plays with, and a sink that goes away ends its streams with "device
// removed".
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <pulse/pulseaudio.h>
#include <spa/param/audio/format-utils.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pellium/devcap/capture.h"
#include "pellium/devcap/endpoints.h"
#include "pellium/devcap/passthrough.h"
#include "pellium/proccap/loopback.h"
#include "platform/coreaudio/pulse_world.h"
#include "platform/coreaudio/world.h"
#include "platform/process/process.h"
#include "platform/thread/priority.h"
#include "tests/support/services.h"
#include "tests/support/sound.h"

namespace pellium::devcap {
namespace {

using pellium::testing::eventually;
using pellium::testing::ToneFile;

// Other test programs play their own tones meanwhile (1000 Hz, at 0.5),
// and one of them hears every program's sound at once and looks for the
// loudest frequency: this tone is quiet and at a frequency of its own, and
// is looked for by its amplitude at that frequency alone.
constexpr double TONE_HZ = 1500.0;
constexpr double TONE_AMPLITUDE = 0.1;
constexpr int FILE_RATE = 48000;

const std::string SINK_A = "{0.0.0.00000000}.pellium_null_a";
const std::string SINK_B = "{0.0.0.00000000}.pellium_null_b";

// paplay of a file into one sink, for as long as the object lives.
struct Player {
  pid_t pid = -1;
  Player(const std::string& file, const std::string& sink) {
    const std::string device = "--device=" + sink;
    pid = ::fork();
    if (pid == 0) {
      ::execlp("paplay", "paplay", device.c_str(), file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Player() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// What a capture heard: its left channel, at the capture's rate (each sink
// has its own: PulseAudio may run the two at different rates).
struct Heard {
  std::mutex mu;
  std::vector<float> left;
  int rate = 48000;
  void add(const StereoBlock& b) {
    std::lock_guard lock(mu);
    for (const auto& f : b) left.push_back(f[0]);
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return left.size();
  }
  // The last `n` samples.
  std::vector<float> tail(std::size_t n) {
    std::lock_guard lock(mu);
    return std::vector<float>(left.end() - std::ptrdiff_t(n), left.end());
  }
};

// The amplitude of the sine at `hz` in a window (Goertzel, Hann window).
double amplitude_at(const std::vector<float>& x, double hz, int rate) {
  const double w = 2 * M_PI * hz / rate;
  double s1 = 0, s2 = 0;
  const std::size_t n = x.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i] * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1)));
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return 4.0 * std::sqrt(std::max(power, 0.0)) / double(n);  // the window passes half
}

// The tone's amplitude. A play-through plays up to MAX_ADJUST faster or
// slower while it pulls its ring back to the target level (for seconds after
// a burst of sound on a busy machine), so the tone it delivers lies anywhere
// within that band around its frequency: the strongest frequency there.
double tone_level(const std::vector<float>& x, int rate) {
  double best = 0.0;
  for (double hz = TONE_HZ * (1.0 - MAX_ADJUST); hz <= TONE_HZ * (1.0 + MAX_ADJUST); hz += 0.25)
    best = std::max(best, amplitude_at(x, hz, rate));
  return best;
}

// The tone is there at its amplitude, and stands out from the frequencies
// beside it (no noise, no other sound spread over it).
bool has_tone(const std::vector<float>& x, int rate) {
  const double a = tone_level(x, rate);
  const double beside = std::max(amplitude_at(x, TONE_HZ - 60, rate), amplitude_at(x, TONE_HZ + 60, rate));
  return std::abs(a - TONE_AMPLITUDE) < 0.3 * TONE_AMPLITUDE && beside < 0.05 * a;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// What a play-through test runs: a capture of the second sink (what it
// hears goes to on_b), a capture of the first and a play-through of it to
// the second, all started; `pass` is empty when the first capture gave no
// rate.
struct PlayThroughRig {
  Heard on_b;
  DeviceCapture hear_b{SINK_B, [this](StereoBlock blk) { on_b.add(blk); }};
  DeviceCapture hear_a{SINK_A};
  std::unique_ptr<Passthrough> pass;
  PlayThroughRig() {
    hear_b.start();
    on_b.rate = hear_b.rate().value_or(on_b.rate);
    hear_a.start();
    if (!hear_a.rate()) return;
    pass = std::make_unique<Passthrough>(SINK_B, *hear_a.rate());
    pass->start();
  }
};

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// When each click (a sample above 0.25) that a sink played was played, as
// a listener to the sink notes them block by block.
class ClickLog {
 public:
  virtual ~ClickLog() = default;
  std::vector<double> played() {
    std::lock_guard lock(mu_);
    return played_;
  }
  bool ok = false;

 protected:
  // On the listener's thread: `n` stereo frames, the first of them played
  // at `first`. Nothing here allocates but the list of clicks, a few
  // entries long.
  void note(const float* frames, std::size_t n, double first) {
    for (std::size_t i = 0; i < n; ++i) {
      const bool loud = frames[2 * i] > 0.25f;
      if (loud && !in_click_) {
        std::lock_guard lock(mu_);
        try {
          played_.push_back(first + double(i) / RATE);
        } catch (...) {
        }
      }
      in_click_ = loud;
    }
  }
  static constexpr int RATE = 48000;

 private:
  bool in_click_ = false;  // on the listener's thread
  std::mutex mu_;
  std::vector<double> played_;
};

// Listens to a sink's monitor through libpulse alone: the time at which the
// first frame of each block read was recorded is the time of reading less
// the stream's latency, which takes in the monitor's own delay and what
// waits in the stream's buffer.
class ClickTimes : public ClickLog {
 public:
  explicit ClickTimes(const std::string& monitor) {
    if (!pulse_.ready) return;
    pellium::testing::PulseConnection::Locked l(pulse_);
    const pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, RATE, 2};
    s_ = pa_stream_new(pulse_.context, "click times", &ss, nullptr);
    pa_stream_set_read_callback(s_, &ClickTimes::on_read, this);
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &ss));  // as the play-through asks: the graph keeps its quantum
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                       PA_STREAM_AUTO_TIMING_UPDATE);
    ok = pa_stream_connect_record(s_, monitor.c_str(), &attr, flags) >= 0 && pulse_.await_ready(s_);
  }
  ~ClickTimes() override {
    if (!pulse_.loop) return;
    pellium::testing::PulseConnection::Locked l(pulse_);
    pellium::testing::PulseConnection::drop(s_);
  }
  ClickTimes(const ClickTimes&) = delete;
  ClickTimes& operator=(const ClickTimes&) = delete;

 private:
  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<ClickTimes*>(ud);
    const double now = steady_now();
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      pa_usec_t usec = 0;
      int negative = 0;
      if (data && pa_stream_get_latency(s, &usec, &negative) >= 0)
        self->note(static_cast<const float*>(data), n / 8, now - (negative ? -1.0 : 1.0) * double(usec) / 1e6);
      pa_stream_drop(s);
    }
  }

  pellium::testing::PulseConnection pulse_{"pellium-test-click-times"};
  pa_stream* s_ = nullptr;
};

// The same on PipeWire, whose pulse layer times a monitor's blocks only by
// rough estimates: a timing reply is seconds old and the client's smoothing
// of it starts somewhere else in each new stream (the stream's latency read
// from 0 to 22 ms over one machine's streams). PipeWire's own graph times
// every block exactly: a capture of the sink, a stream of the graph, gets
// in each cycle the block the sink played in the cycle before, the cycle's
// start in `now` and the capture's own delay in `delay`. So the first of
// the block's `n` frames was played n frames, and that delay, before the
// cycle's start. (A click a native playback writes in one cycle, due to
// play at that cycle's start, is the first frame of the capture's block in
// the next.)
class GraphClickTimes : public ClickLog {
 public:
  explicit GraphClickTimes(const char* sink) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("click-times", nullptr);
    if (!loop_ || pw_thread_loop_start(loop_) < 0) return;
    {
      Locked l(loop_);
      // Real-time, as a sound program's graph thread is: a cycle it misses
      // is a block lost.
      context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                                pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
      if (!context_ || !(core_ = pw_context_connect(context_, nullptr, 0))) return;
      // The same quantum the play-through asks for, so that listening
      // does not change the graph's.
      pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_TARGET_OBJECT, sink, PW_KEY_STREAM_CAPTURE_SINK, "true",
                                               PW_KEY_NODE_LATENCY, "480/48000", PW_KEY_NODE_DONT_RECONNECT, "true",
                                               nullptr);
      stream_ = pw_stream_new(core_, "click times", props);
      if (!stream_) return;
      pw_stream_add_listener(stream_, &listener_, &EVENTS, this);
      std::uint8_t buffer[512];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
      spa_audio_info_raw info{};
      info.format = SPA_AUDIO_FORMAT_F32;
      info.rate = RATE;
      info.channels = 2;
      const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
      const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                      PW_STREAM_FLAG_RT_PROCESS);
      if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) return;
    }
    ok = eventually(
        [&] {
          Locked l(loop_);
          return pw_stream_get_state(stream_, nullptr) == PW_STREAM_STATE_STREAMING;
        },
        std::chrono::milliseconds(5000));
  }
  ~GraphClickTimes() override {
    if (!loop_) return;
    {
      Locked l(loop_);
      if (stream_) pw_stream_destroy(stream_);
      if (core_) pw_core_disconnect(core_);
      if (context_) pw_context_destroy(context_);
    }
    pw_thread_loop_stop(loop_);
    pw_thread_loop_destroy(loop_);
  }
  GraphClickTimes(const GraphClickTimes&) = delete;
  GraphClickTimes& operator=(const GraphClickTimes&) = delete;

 private:
  struct Locked {
    explicit Locked(pw_thread_loop* l) : loop(l) { pw_thread_loop_lock(loop); }
    ~Locked() { pw_thread_loop_unlock(loop); }
    pw_thread_loop* loop;
  };

  // On the graph's real-time thread.
  static void on_process(void* ud) {
    auto* self = static_cast<GraphClickTimes*>(ud);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
    if (!b) return;
    const spa_data& d = b->buffer->datas[0];
    pw_time t{};
    if (d.data && d.chunk && pw_stream_get_time_n(self->stream_, &t, sizeof t) == 0 && t.rate.denom > 0) {
      const auto* f = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + d.chunk->offset);
      const std::size_t n = std::min(d.chunk->size, d.maxsize - d.chunk->offset) / (2 * sizeof(float));
      self->note(f, n, double(t.now) / 1e9 - double(t.delay) * t.rate.num / t.rate.denom - double(n) / RATE);
    }
    pw_stream_queue_buffer(self->stream_, b);
  }
  static constexpr pw_stream_events EVENTS = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = &GraphClickTimes::on_process;
    return e;
  }();

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;  // set before it connects
  spa_hook listener_{};
};

// Whether the sound server is PipeWire's pulse layer.
bool on_pipewire() {
  pellium::testing::PulseConnection pulse("pellium-test-server-name");
  if (!pulse.ready) return false;
  struct Answer {
    pa_threaded_mainloop* loop;
    std::string name;
  } answer{pulse.loop, {}};
  pellium::testing::PulseConnection::Locked l(pulse);
  pulse.await(pa_context_get_server_info(
      pulse.context,
      [](pa_context*, const pa_server_info* i, void* ud) {
        auto* a = static_cast<Answer*>(ud);
        if (i && i->server_name) a->name = i->server_name;
        pa_threaded_mainloop_signal(a->loop, 0);
      },
      &answer));
  return answer.name.find("PipeWire") != std::string::npos;
}

class Pulse : public ::testing::Test {
 protected:
  void SetUp() override { coreaudio::set_world(nullptr); }
};

TEST_F(Pulse, TheNullSinksAreTheOutputsAndTheFirstIsTheDefault) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  auto outputs = list_devices();
  ASSERT_GE(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].id, SINK_A);
  EXPECT_TRUE(outputs[0].default_);
  EXPECT_EQ(outputs[0].name, "Pellium-Null-A");
  auto b = std::find_if(outputs.begin(), outputs.end(), [](const auto& e) { return e.id == SINK_B; });
  ASSERT_NE(b, outputs.end());
  EXPECT_EQ(b->name, "Pellium-Null-B");
  EXPECT_EQ(default_output(), SINK_A);
  EXPECT_EQ(device_name(SINK_B), "Pellium-Null-B");
  EXPECT_TRUE(looks_virtual(*b));  // the program's own name marks a virtual device
  EXPECT_TRUE(device_present(SINK_A));
  EXPECT_FALSE(device_present(SINK_A + ".gone"));
  EXPECT_FALSE(same_device(SINK_A, SINK_B));
  // A sink's monitor is its loopback, never an input of its own.
  for (const auto& in : list_devices(ECAPTURE)) {
    EXPECT_TRUE(is_capture_id(in.id)) << in.id;
    EXPECT_EQ(in.id.find(".monitor"), std::string::npos) << in.id;
  }
}

TEST_F(Pulse, AToneIntoOneSinkIsHeardThereAndPlayedThroughToTheOther) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  PlayThroughRig rig;
  ASSERT_TRUE(rig.pass) << "no rate from the capture of the first sink";
  auto& [on_b, hear_b, hear_a, played] = rig;
  Passthrough& pass = *played;
  const int rate = pass.rate();
  Heard on_a;
  EXPECT_EQ(hear_b.loopback(), true);
  EXPECT_EQ(pass.mode(), "clock");
  hear_a.set_on_block([&](StereoBlock blk) {
    pass.push(blk);
    on_a.add(blk);
  });

  ToneFile tone(TONE_HZ, TONE_AMPLITUDE, FILE_RATE);
  Player player(tone.path, "pellium_null_a");
  const std::size_t window = 8192;
  // A second of sound on both, after the tone has begun.
  on_a.rate = rate;
  auto heard = [&](Heard& h) { return h.size() > std::size_t(h.rate) && has_tone(h.tail(window), h.rate); };
  auto level = [&](Heard& h) { return h.size() > window ? tone_level(h.tail(window), h.rate) : 0.0; };
  auto peak = [&](Heard& h) {
    float m = 0.0f;
    if (h.size() > window)
      for (float v : h.tail(window)) m = std::max(m, std::fabs(v));
    return m;
  };
  EXPECT_TRUE(eventually([&] { return heard(on_a) && heard(on_b); }, std::chrono::milliseconds(8000)))
      << "heard " << on_a.size() << " and " << on_b.size() << " samples; the tone at " << level(on_a) << " and "
      << level(on_b) << ", peaks " << peak(on_a) << " and " << peak(on_b) << "; play-through at " << pass.rate()
      << " Hz to a " << pass.device_rate().value_or(0) << " Hz output in " << pass.mode().value_or("no")
      << " mode, factor " << pass.ratio() << ", delay " << pass.latency_ms().value_or(-1.0) << " ms: "
      << pass.frames_played() << " frames played, " << pass.underruns() << " underruns, " << pass.late() << " late, "
      << pass.resyncs() << " resyncs, ring " << pass.ring().level() << ", " << pass.error().value_or("");
  EXPECT_TRUE(pass.running()) << pass.error().value_or("");
  ASSERT_TRUE(pass.latency_ms());
  EXPECT_GT(*pass.latency_ms(), 0.0);
  EXPECT_LT(*pass.latency_ms(), 500.0);
  pass.stop();
  hear_a.stop();
  hear_b.stop();
  EXPECT_FALSE(pass.error());
  EXPECT_FALSE(hear_a.error());
}

// What a play-through always does, however busy the machine: it starts,
// carries the tone to its output, reports a delay it plays with, and when
// the capture stops feeding it for half a second (the ring runs dry) it
// counts an underrun, keeps running and carries the sound again with the
// same small delay, not the gap's worth more. How often a busy machine makes
// it run dry by itself is the soak benchmark's to measure
// (bench/devcap_soak.cpp), not a test's: dropouts there come from the
// capture or the wake-ups falling behind, whatever the play-through does.
TEST_F(Pulse, PlayThroughCarriesTheSoundAndComesBackAfterAnUnderrun) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  PlayThroughRig rig;
  ASSERT_TRUE(rig.pass) << "no rate from the capture of the first sink";
  auto& [on_b, hear_b, hear_a, played] = rig;
  Passthrough& pass = *played;
  std::atomic<bool> withheld{false};
  hear_a.set_on_block([&](StereoBlock blk) {
    if (!withheld) pass.push(blk);
  });
  auto facts = [&] {
    return std::to_string(pass.frames_played()) + " frames played, " + std::to_string(pass.underruns()) +
           " underruns, " + std::to_string(pass.late()) + " late, " + std::to_string(pass.resyncs()) +
           " resyncs, ring " + std::to_string(pass.ring().level()) + ", delay " +
           std::to_string(pass.latency_ms().value_or(-1.0)) + " ms, " + pass.error().value_or("no error");
  };
  // The last 8192 samples of the second sink hold the tone, all of them
  // heard after `since` samples.
  auto tone_after = [&](std::size_t since) {
    const std::size_t n = on_b.size();
    return n >= since + 8192 && has_tone(on_b.tail(8192), on_b.rate);
  };
  const std::chrono::seconds limit(15);

  ToneFile tone(TONE_HZ, TONE_AMPLITUDE, FILE_RATE);
  Player player(tone.path, "pellium_null_a");
  ASSERT_TRUE(eventually([&] { return pass.frames_played() > 0; }, limit)) << "never played: " << facts();
  ASSERT_TRUE(eventually([&] { return tone_after(0) && pass.latency_ms(); }, limit))
      << "the tone never reached the output at "
      << tone_level(on_b.tail(std::min<std::size_t>(on_b.size(), 8192)), on_b.rate) << ": " << facts();
  const double delay = *pass.latency_ms();
  EXPECT_GT(delay, 0.0) << facts();
  EXPECT_LT(delay, 500.0) << facts();

  // Half a second without a block: the ring runs dry. The underrun is
  // counted then, or was before (a play-through filling up again after one
  // counts no second one), so by the end of the gap there was one.
  withheld = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(eventually([&] { return pass.underruns() > 0; }, limit))
      << "half a second without sound counted no underrun: " << facts();
  withheld = false;

  // Fed again, it fills up and plays on from where the capture now is.
  const std::size_t resumed = on_b.size();
  const std::int64_t frames = pass.frames_played();
  EXPECT_TRUE(eventually([&] { return tone_after(resumed); }, limit))
      << "the tone did not come back after the underrun: " << facts();
  EXPECT_TRUE(pass.running()) << facts();
  EXPECT_GT(pass.frames_played(), frames) << facts();
  ASSERT_TRUE(pass.latency_ms());
  EXPECT_GT(*pass.latency_ms(), 0.0) << facts();
  EXPECT_LT(*pass.latency_ms(), std::min(500.0, delay + 150.0))
      << "the gap stays out of the delay (" << delay << " ms before): " << facts();
  pass.stop();
  hear_a.stop();
  hear_b.stop();
  EXPECT_FALSE(pass.error());
  EXPECT_FALSE(hear_a.error());
}

// An output that plays knows its own delay: PipeWire gives every sink a
// latency of 0 and measures the stream's only once it plays, so a reading
// taken before the start alone would leave the device's delay out.
TEST_F(Pulse, APlayingOutputReportsItsOwnDelay) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  using namespace coreaudio;
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    ComPtr<IMMDeviceEnumerator> e;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                               e.put_void()),
              S_OK);
    ComPtr<IMMDevice> d;
    ASSERT_EQ(e->GetDevice(SINK_B.c_str(), d.put()), S_OK);
    ComPtr<IAudioClient> c;
    ASSERT_EQ(d->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, c.put_void()), S_OK);
    const WAVEFORMATEX f{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 48000 * 8, 8, 32, 0};
    const std::uint32_t flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 700000, 0, &f, nullptr), S_OK);
    HANDLE ev = CreateEventW(nullptr, false, false, nullptr);
    ComPtr<IAudioRenderClient> r;
    ASSERT_EQ(c->SetEventHandle(ev), S_OK);
    ASSERT_EQ(c->GetService(IID_IAudioRenderClient, r.put_void()), S_OK);
    std::uint32_t size = 0;
    ASSERT_EQ(c->GetBufferSize(&size), S_OK);
    ASSERT_EQ(c->Start(), S_OK);
    // Silence, 30 ms ahead, for up to five seconds until the delay is known.
    std::int64_t hns = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (hns <= 0 && std::chrono::steady_clock::now() < until) {
      (void)WaitForSingleObject(ev, 200);
      std::uint32_t padding = 0;
      ASSERT_EQ(c->GetCurrentPadding(&padding), S_OK);
      const std::uint32_t room = std::min<std::uint32_t>(size, 1440) - std::min<std::uint32_t>(padding, 1440);
      std::uint8_t* data = nullptr;
      if (room > 0 && r->GetBuffer(room, &data) == S_OK) {
        std::memset(data, 0, room * 8u);
        ASSERT_EQ(r->ReleaseBuffer(room, 0), S_OK);
      }
      ASSERT_EQ(c->GetStreamLatency(&hns), S_OK);
    }
    EXPECT_GT(hns, 0) << "no delay of its own after five seconds of playing";
    EXPECT_LT(hns, 5'000'000) << "half a second";
    EXPECT_EQ(c->Stop(), S_OK);
    CloseHandle(ev);
  }
  CoUninitialize();
}

// The delay a play-through reports is the one its output plays with: clicks
// pushed into it, as a capture pushes its blocks (10 ms every 10 ms), are
// played on the output that much later. The time of playing is read by a
// listener to the output: on PipeWire a capture in its graph, timed by the
// graph's cycles, exact to the frame; on PulseAudio the output's monitor
// with that stream's own latency taken out, which libpulse estimates and
// smooths (a stream's first click may read far off). Where a new stream
// falls in the sink's cycle moves its delay by a few ms, and a late wake
// deepens the output's buffer: the report must follow. So on PipeWire each
// new stream's reported delay must be right within 5 ms, and on either
// server their average over three new streams.
TEST_F(Pulse, APlayThroughReportsTheDelayItsOutputPlaysWith) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  constexpr int RATE = 48000, BLOCK = 480, CLICKS = 8, STREAMS = 3;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::string table;
  double error_sum = 0.0;
  const bool graph = on_pipewire();
  for (int stream = 0; stream < STREAMS; ++stream) {
    std::unique_ptr<ClickLog> listener;
    if (graph)
      listener = std::make_unique<GraphClickTimes>("pellium_null_b");
    else
      listener = std::make_unique<ClickTimes>("pellium_null_b.monitor");
    ClickLog& output = *listener;
    ASSERT_TRUE(output.ok) << "the output's monitor could not be read";
    Passthrough pass(SINK_B, RATE);
    std::vector<double> pushed, reported;  // per click: the time its frame was pushed, the delay reported then
    std::atomic<bool> feeding{true};
    std::thread capture([&] {
      // Raised as a capture's own thread is: a feeder starved on a busy
      // machine makes the play-through run dry and drop the clicks it
      // should time.
      auto saved = raise_audio_priority();
      const StereoBlock quiet(BLOCK, Frame{0.0f, 0.0f});
      StereoBlock click = quiet;
      for (int i = 0; i < 24; ++i) click[std::size_t(i)] = Frame{0.5f, 0.5f};
      auto at = std::chrono::steady_clock::now();
      for (int block = 0; feeding; ++block) {
        at += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(at);
        // After three seconds, once the delay and the monitor's timing have
        // settled, a click every 300 ms.
        const bool clicking = block >= 300 && block % 30 == 0 && int(pushed.size()) < CLICKS;
        pass.push(clicking ? click : quiet);
        // The block's last frame enters the ring now; its first is a block older.
        if (clicking) {
          pushed.push_back(steady_now() - double(BLOCK - 1) / RATE);
          reported.push_back(pass.latency_ms().value_or(-1.0));
        }
      }
      restore_priority(std::move(saved));
    });
    pass.start();
    (void)eventually([&] { return int(output.played().size()) >= CLICKS; }, std::chrono::seconds(8));
    feeding = false;
    capture.join();
    pass.stop();
    // Each click pushed with the one played within 250 ms after it (they
    // are 300 ms apart). On a busy machine the play-through may drop a few
    // (its ring cut back after a stall): how often is the soak benchmark's
    // to measure; the delay is judged on the clicks played.
    const std::vector<double> played = output.played();
    std::vector<double> measured, errors;  // per click played: its delay, and the reported one's error
    table += "\n stream " + std::to_string(stream + 1) + ":";
    for (std::size_t i = 0; i < pushed.size(); ++i) {
      auto heard = std::find_if(played.begin(), played.end(),
                                [&](double t) { return t >= pushed[i] && t < pushed[i] + 0.25; });
      if (heard == played.end()) {
        table += " lost";
        continue;
      }
      measured.push_back(1000.0 * (*heard - pushed[i]));
      errors.push_back(reported[i] - measured.back());
      table += " " + std::to_string(measured.back()) + "/" + std::to_string(reported[i]);
    }
    ASSERT_GE(int(measured.size()), CLICKS / 2)
        << "clicks pushed, played: " << pushed.size() << ", " << played.size() << "; " << pass.late() << " late, "
        << pass.resyncs() << " resyncs, " << pass.underruns() << " underruns; measured/reported ms:" << table;
    // The typical click's error: a click whose ring was cut back between
    // its push and its playing came sooner than the delay told at its push.
    const double error = median(errors);
    if (graph) {
      EXPECT_NEAR(error, 0.0, 5.0) << "stream " << stream + 1 << ", measured/reported ms per click:" << table;
    }
    error_sum += error;
  }
  EXPECT_NEAR(error_sum / STREAMS, 0.0, 5.0) << "measured/reported ms per click:" << table;
  std::printf("play-through delay, measured/reported ms per click:%s\n", table.c_str());
}

// Without a sound server, and when it stops under running streams, all
// three kinds of stream say so in the same plain words.
TEST(PulseServer, EveryStreamSaysSoWhenNoSoundServerAnswers) {
  const std::string words = coreaudio::PulseWorld::NO_SERVER;
  process::set_world(nullptr);
  auto start_fails = [&](auto& stream, const char* what) {
    try {
      stream.start();
      ADD_FAILURE() << what << " started without a server";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), words) << what;
    }
  };
  {
    pellium::testing::PrivatePulse server;
    ASSERT_FALSE(server.socket.empty()) << "the private PulseAudio server did not start";
    server.kill();
    coreaudio::set_world(std::make_shared<coreaudio::PulseWorld>());
    DeviceCapture capture("{0.0.0.00000000}.pellium_scratch");
    Passthrough pass("{0.0.0.00000000}.pellium_scratch", 48000);
    proccap::ProcessLoopback others(static_cast<std::uint32_t>(::getpid()), true);
    start_fails(capture, "device capture");
    start_fails(pass, "play-through");
    start_fails(others, "process capture");
    start_fails(others, "process capture, asked again");
  }
  {
    pellium::testing::PrivatePulse server;
    ASSERT_FALSE(server.socket.empty()) << "the private PulseAudio server did not start";
    coreaudio::set_world(std::make_shared<coreaudio::PulseWorld>());
    DeviceCapture capture("{0.0.0.00000000}.pellium_scratch");
    Passthrough pass("{0.0.0.00000000}.pellium_scratch", 48000);
    proccap::ProcessLoopback others(static_cast<std::uint32_t>(::getpid()), true);
    capture.start();
    pass.start();
    others.start();
    server.kill();
    EXPECT_TRUE(eventually([&] { return !capture.running() && !pass.running() && !others.running(); },
                           std::chrono::milliseconds(3000)));
    EXPECT_EQ(capture.error(), words);
    EXPECT_EQ(pass.error(), words);
    EXPECT_EQ(others.error(), words);
  }
  coreaudio::set_world(nullptr);
}

TEST_F(Pulse, ASinkThatGoesAwayEndsItsStreamsWithDeviceRemoved) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  const std::string name = "pellium_null_gone_" + std::to_string(::getpid());
  const std::string module =
      run("pactl load-module module-null-sink sink_name=" + name + " sink_properties=device.description=Gone");
  ASSERT_FALSE(module.empty());
  const std::string id = "{0.0.0.00000000}." + name;
  ASSERT_TRUE(eventually([&] { return device_present(id); }));
  DeviceCapture hear(id);
  Passthrough pass(id, 48000);
  hear.start();
  pass.start();
  run("pactl unload-module " + module);
  EXPECT_TRUE(eventually([&] { return !hear.running() && !pass.running(); }, std::chrono::milliseconds(3000)));
  EXPECT_EQ(hear.error(), "device removed");
  EXPECT_EQ(pass.error(), "device removed");
  EXPECT_FALSE(device_present(id));
  try {
    hear.start();
    ADD_FAILURE() << "started on a sink that is gone";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "not connected");
  }
}

}  // namespace
}  // namespace pellium::devcap
