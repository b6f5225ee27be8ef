// A minute of play-through on a real sound server, as a user listens to it:
// a tone played into the first null sink is captured from its loopback and
// played through to the second, whose loopback is captured in turn. Counts
// what a listener hears as a gap, and where each one came from:
// - underruns (the ring ran dry: the capture did not deliver in time),
//   late wakes (the output's buffer ran dry: the play-through thread woke
//   late) and resyncs (sound dropped because too much piled up), and the
//   share of the minute's frames that were played;
// - gaps on the output: 10 ms of the second sink's sound in which the tone
//   is missing (below a third of its level), and the same on the input, the
//   first sink's sound as captured: a gap there (the player or the server
//   fell behind) is passed on, and is none of the play-through's making;
// - pauses of the capture: more than 25 ms between two captured blocks
//   (10 ms each: one block 15 ms late, as much as the ring keeps), the
//   longest of them, and how many underruns followed such a pause within
//   100 ms (the rest came with the capture on time).
// Needs the two null sinks of scripts/lib/with-services; run once on each
// server:
//   dbus-run-session -- bash scripts/lib/with-services build/bench_devcap_soak
//   PELLIUM_SOUND_SERVER=pipewire dbus-run-session -- bash scripts/lib/with-services build/bench_devcap_soak
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "pellium/devcap/capture.h"
#include "pellium/devcap/passthrough.h"
#include "platform/coreaudio/world.h"

namespace {

using pellium::StereoBlock;
using pellium::devcap::DeviceCapture;
using pellium::devcap::Passthrough;

constexpr double TONE_HZ = 1500.0;
constexpr double TONE_AMPLITUDE = 0.1;
constexpr int FILE_RATE = 48000;
constexpr double SOAK_SECONDS = 60.0;
const std::string SINK_A = "{0.0.0.00000000}.pellium_null_a";
const std::string SINK_B = "{0.0.0.00000000}.pellium_null_b";

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A stereo 16-bit WAV file of the tone, long enough for the soak; removed with the object.
struct ToneFile {
  std::string path;
  ToneFile() {
    char tmpl[] = "/tmp/pellium-soak-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return;
    ::close(fd);
    path = tmpl;
    SF_INFO info{};
    info.samplerate = FILE_RATE;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return;
    const auto frames = static_cast<std::size_t>(FILE_RATE * (SOAK_SECONDS + 15.0));
    std::vector<float> data(frames * 2);
    for (std::size_t i = 0; i < frames; ++i)
      data[2 * i] = data[2 * i + 1] =
          static_cast<float>(TONE_AMPLITUDE * std::sin(2 * std::numbers::pi * TONE_HZ * double(i) / FILE_RATE));
    sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
  }
  ~ToneFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// paplay of the file into the first sink, for as long as the object lives.
struct Player {
  pid_t pid = -1;
  explicit Player(const std::string& file) {
    pid = ::fork();
    if (pid == 0) {
      ::execlp("paplay", "paplay", "--device=pellium_null_a", file.c_str(), static_cast<char*>(nullptr));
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

// A sink's sound, 10 ms at a time: how many stretches lack the tone.
struct Listened {
  std::mutex mu;
  std::vector<float> pending;  // left channel not yet judged
  int window = 480;
  std::atomic<bool> on{false};  // while the soak runs
  std::int64_t windows = 0, gaps = 0;
  void add(const StereoBlock& b) {
    std::lock_guard lock(mu);
    for (const auto& f : b) pending.push_back(f[0]);
    while (pending.size() >= std::size_t(window)) {
      double sum = 0.0;
      for (int i = 0; i < window; ++i) sum += double(pending[std::size_t(i)]) * pending[std::size_t(i)];
      pending.erase(pending.begin(), pending.begin() + window);
      const bool tone = std::sqrt(sum / window) > TONE_AMPLITUDE / std::numbers::sqrt2 / 3.0;
      if (!on) continue;
      ++windows;
      if (!tone) ++gaps;
    }
  }
};

void BM_PlayThroughSoak(benchmark::State& state) {
  pellium::coreaudio::set_world(nullptr);
  ToneFile tone;
  for (auto _ : state) {
    Listened out, in;
    DeviceCapture hear_b(SINK_B, [&](StereoBlock b) { out.add(b); });
    DeviceCapture hear_a(SINK_A);
    try {
      hear_b.start();
      hear_a.start();
    } catch (const std::exception& e) {
      state.SkipWithError((std::string("no capture of the null sinks: ") + e.what()).c_str());
      return;
    }
    out.window = hear_b.rate().value_or(48000) / 100;
    in.window = hear_a.rate().value_or(48000) / 100;
    Passthrough pass(SINK_B, hear_a.rate().value_or(48000));
    pass.start();

    std::mutex pauses_mu;
    std::vector<double> pause_ends;  // when each capture pause of more than 25 ms ended
    std::atomic<double> last_block{0.0}, longest{0.0};  // written on the capture thread
    std::atomic<bool> measuring{false};
    hear_a.set_on_block([&](StereoBlock b) {
      const double now = now_s();
      if (measuring && last_block > 0.0) {
        const double pause = now - last_block;
        if (pause > longest) longest = pause;
        if (pause > 0.025) {
          std::lock_guard lock(pauses_mu);
          pause_ends.push_back(now);
        }
      }
      last_block = now;
      pass.push(b);
      in.add(b);
    });
    Player player(tone.path);

    // Once the play-through plays, a minute of it; underruns noted as they come.
    // The tone reaches the second sink about a second after the player starts
    // (PulseAudio holds a new stream's copy until paplay's buffer is full).
    while (pass.frames_played() < 2 * pass.rate() && pass.running())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::int64_t under0 = pass.underruns(), late0 = pass.late(), resync0 = pass.resyncs();
    const std::int64_t played0 = pass.frames_played();
    measuring = true;
    out.on = true;
    in.on = true;
    std::vector<double> underrun_times;
    std::int64_t seen = under0;
    const double start = now_s();
    while (now_s() - start < SOAK_SECONDS && pass.running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (std::int64_t u = pass.underruns(); seen < u; ++seen) underrun_times.push_back(now_s());
    }
    measuring = false;
    out.on = false;
    in.on = false;
    const double elapsed = now_s() - start;
    state.SetIterationTime(elapsed);

    std::int64_t after_pause = 0;
    {
      std::lock_guard lock(pauses_mu);
      for (double t : underrun_times)
        if (std::any_of(pause_ends.begin(), pause_ends.end(), [&](double p) { return p <= t && t - p < 0.100; }))
          ++after_pause;
      state.counters["capture_pauses"] = static_cast<double>(pause_ends.size());
    }
    state.counters["seconds"] = elapsed;
    state.counters["underruns"] = static_cast<double>(pass.underruns() - under0);
    state.counters["underruns_after_pause"] = static_cast<double>(after_pause);
    state.counters["late"] = static_cast<double>(pass.late() - late0);
    state.counters["resyncs"] = static_cast<double>(pass.resyncs() - resync0);
    // What share of the minute reached the output: a late wake loses what
    // the output's buffer could not hold.
    state.counters["played_share"] =
        static_cast<double>(pass.frames_played() - played0) / (elapsed * static_cast<double>(pass.rate()));
    state.counters["longest_pause_ms"] = 1000.0 * longest.load();
    {
      std::lock_guard lock(out.mu);
      state.counters["output_gaps"] = static_cast<double>(out.gaps);
      state.counters["output_windows"] = static_cast<double>(out.windows);
    }
    {
      std::lock_guard lock(in.mu);
      state.counters["input_gaps"] = static_cast<double>(in.gaps);
    }
    state.counters["delay_ms"] = pass.latency_ms().value_or(-1.0);
    if (!pass.running()) state.SkipWithError(("the play-through ended: " + pass.error().value_or("")).c_str());
    hear_a.set_on_block(nullptr);
    pass.stop();
    hear_a.stop();
    hear_b.stop();
  }
  pellium::coreaudio::set_world(nullptr);
}
BENCHMARK(BM_PlayThroughSoak)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
