// What "All apps" makes of several programs playing at once: the capture
// mixes one monitor stream per program, and PipeWire hands each on in lumps
// of its own. Counts, per scene:
// - pace: the mix's samples against the time the capture took (1 is real
//   time; the slope of the count against each block's arrival, fitted over
//   8 s after the first second);
// - for each steady player's tone: the longest stretch it is missing (2 ms
//   windows below a third of its level, back to back), and the share of
//   20 ms windows in which it is missing (the worst tone's figures), and
//   how many tones are there in most windows.
// - processor time: this program's, and the sound servers' (PipeWire and
//   its PulseAudio server, or PulseAudio), in ms a second while the capture
//   runs.
// Scenes: two steady players; two steady players and one that pauses and
// resumes at random; five steady players; eight; thirty-two; and eight
// beside one program's capture (of the first player alone). The pausing
// player is a stream of this program's own (pausing is a cork), so the
// capture leaves out a sleeper instead of this program.
// On PipeWire its graph mixes the capture; with PIPEWIRE_REMOTE naming a
// socket that is not there, the capture falls back to the monitor streams
// (the figures of that path on PipeWire).
// Without a server, the mix alone fed two sources of exactly 10 s each in
// the delivery schedules PipeWire shows (seconds of mix out, and the most
// the mix lagged what was played after the first second: the latency the
// mix adds, with the lumps).
// Needs the null sinks of scripts/lib/with-services; run once on each server:
//   dbus-run-session -- bash scripts/lib/with-services build/bench_proccap_mix
//   PELLIUM_SOUND_SERVER=pipewire dbus-run-session -- bash scripts/lib/with-services build/bench_proccap_mix
#include <benchmark/benchmark.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pellium/base/clock.h"
#include "pellium/proccap/loopback.h"
#include "platform/coreaudio/mix_bus.h"

namespace {

constexpr int RATE = 48000;
constexpr double LEVEL = 0.11;  // each tone's; nine of them stay below full scale
constexpr double PAUSING_HZ = 500.0;
// Whole cycles of every tone in each 2 ms window, so that each is measured
// alone whatever else plays: the first eight, then the other multiples of
// 500 Hz up to 16.5 kHz.
constexpr double STEADY_HZ[] = {1500.0, 2500.0, 3500.0, 4500.0, 5500.0, 6500.0, 7500.0, 8500.0};
constexpr int MOST_TONES = 32;
double steady_hz(int i) {
  if (i < 8) return STEADY_HZ[i];
  if (i < 24) return 1000.0 * (i - 7);  // 1 to 16 kHz
  return 9500.0 + 1000.0 * (i - 24);    // 9.5 to 16.5 kHz
}
// Each tone's level in a scene of `tones`: together below full scale.
double level_for(int tones) { return std::min(LEVEL, 0.9 / (tones + 1)); }

// This program's processor time, in seconds.
double own_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The process at the other end of the unix socket at `path`, -1 for none.
pid_t socket_peer(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return -1;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  pid_t pid = -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
    pid = cred.pid;
  ::close(fd);
  return pid;
}

// The sound servers this run talks to: the PulseAudio server (or
// pipewire-pulse) and PipeWire itself, found by their sockets (other
// servers may run on this machine).
std::vector<pid_t> server_pids() {
  std::vector<pid_t> pids;
  const char* pulse = std::getenv("PULSE_SERVER");
  if (pulse && std::strncmp(pulse, "unix:", 5) == 0) pids.push_back(socket_peer(pulse + 5));
  if (const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR")) pids.push_back(socket_peer(std::string(dir) + "/pipewire-0"));
  std::erase(pids, -1);
  return pids;
}

// The processor time of `pids`, in seconds.
double cpu_seconds(const std::vector<pid_t>& pids) {
  const double tick = double(::sysconf(_SC_CLK_TCK));
  double total = 0.0;
  for (pid_t pid : pids) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) continue;
    char buf[1024] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // After the name (which ends at the last ')'): utime is the 12th field, stime the 13th.
    const char* at = std::strrchr(buf, ')');
    unsigned long long ut = 0, st = 0;
    if (at && std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
      total += double(ut + st) / tick;
  }
  return total;
}

struct ToneFile {
  std::string path;
  ToneFile(double hz, double level) {
    char tmpl[] = "/tmp/pellium-mix-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return;
    ::close(fd);
    path = tmpl;
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return;
    const std::size_t frames = RATE * 30;
    std::vector<float> data(frames * 2);
    for (std::size_t i = 0; i < frames; ++i)
      data[2 * i] = data[2 * i + 1] =
          static_cast<float>(level * std::sin(2 * std::numbers::pi * hz * double(i) / RATE));
    sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
  }
  ~ToneFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// A program of its own, for as long as the object lives.
struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> args) {
    pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A tone played through a stream of this program's own, paused (corked) and
// resumed at random: 0.3 to 1.5 s of play, 0.2 to 1 s of pause.
class PausingPlayer {
 public:
  PausingPlayer() {
    loop_ = pa_threaded_mainloop_new();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "pellium-bench-pausing-player");
    pa_context_set_state_callback(
        ctx_, [](pa_context*, void* ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0); },
        loop_);
    pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    while (pa_context_get_state(ctx_) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)))
      pa_threaded_mainloop_wait(loop_);
    if (pa_context_get_state(ctx_) == PA_CONTEXT_READY) {
      const pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, RATE, 2};
      s_ = pa_stream_new(ctx_, "pausing tone", &ss, nullptr);
      pa_stream_set_write_callback(s_, &PausingPlayer::on_write, this);
      pa_buffer_attr attr;
      attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50'000, &ss));
      pa_stream_connect_playback(s_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
    }
    pa_threaded_mainloop_unlock(loop_);
    pauser_ = std::thread([this] {
      std::mt19937 random(7);
      std::uniform_real_distribution<double> play(0.3, 1.5), rest(0.2, 1.0);
      bool paused = false;
      while (true) {
        const double wait = paused ? rest(random) : play(random);
        {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, std::chrono::duration<double>(wait), [this] { return done_; })) return;
        }
        paused = !paused;
        pa_threaded_mainloop_lock(loop_);
        if (s_) pa_operation_unref(pa_stream_cork(s_, paused ? 1 : 0, nullptr, nullptr));
        pa_threaded_mainloop_unlock(loop_);
      }
    });
  }
  ~PausingPlayer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    pauser_.join();
    pa_threaded_mainloop_lock(loop_);
    if (s_) {
      pa_stream_disconnect(s_);
      pa_stream_unref(s_);
    }
    pa_context_disconnect(ctx_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_context_unref(ctx_);
    pa_threaded_mainloop_free(loop_);
  }
  PausingPlayer(const PausingPlayer&) = delete;
  PausingPlayer& operator=(const PausingPlayer&) = delete;

 private:
  static void on_write(pa_stream* s, std::size_t bytes, void* ud) {
    auto* self = static_cast<PausingPlayer*>(ud);
    while (bytes >= 8) {
      void* buf = nullptr;
      std::size_t n = bytes;
      if (pa_stream_begin_write(s, &buf, &n) < 0 || !buf || n < 8) return;
      auto* f = static_cast<float*>(buf);
      const std::size_t frames = std::min(n, bytes) / 8;
      for (std::size_t i = 0; i < frames; ++i) {
        f[2 * i] = f[2 * i + 1] = static_cast<float>(LEVEL * std::sin(self->phase_));
        self->phase_ = std::fmod(self->phase_ + 2 * std::numbers::pi * PAUSING_HZ / RATE, 2 * std::numbers::pi);
      }
      if (pa_stream_write(s, buf, frames * 8, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      bytes -= frames * 8;
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* s_ = nullptr;
  double phase_ = 0.0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread pauser_;
};

double level_of(const float* x, std::size_t n, double hz) {
  double c = 0.0, s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 2 * std::numbers::pi * hz * double(i) / RATE;
    c += x[i] * std::cos(w);
    s += x[i] * std::sin(w);
  }
  return 2.0 * std::hypot(c, s) / double(n);
}

// The longest hole of the tone in ms, and the share of 20 ms windows with one.
std::pair<double, double> holes(const std::vector<float>& x, double hz, double level) {
  constexpr std::size_t WINDOW = RATE / 500;
  int run = 0, longest = 0;
  std::size_t windows = 0, missing = 0;
  bool in_window = false;
  for (std::size_t at = 0, i = 0; at + WINDOW <= x.size(); at += WINDOW, ++i) {
    const bool gone = level_of(x.data() + at, WINDOW, hz) < level / 3;
    run = gone ? run + 1 : 0;
    longest = std::max(longest, run);
    in_window = in_window || gone;
    if (i % 10 == 9) {
      ++windows;
      missing += in_window ? 1 : 0;
      in_window = false;
    }
  }
  return {longest * 2.0, windows ? double(missing) / double(windows) : 0.0};
}

// `one_program`: the capture is of the first player alone, not "All apps".
void scene(benchmark::State& state, int steady, bool pausing, bool one_program = false) {
  const double level = level_for(steady + (pausing ? 1 : 0));
  std::vector<std::unique_ptr<ToneFile>> files;
  std::vector<std::unique_ptr<Child>> players;
  for (int i = 0; i < steady; ++i) {
    files.push_back(std::make_unique<ToneFile>(steady_hz(i), level));
    players.push_back(std::make_unique<Child>(std::vector<std::string>{"paplay", files.back()->path}));
  }
  Child sleeper(std::vector<std::string>{"sleep", "600"});
  std::unique_ptr<PausingPlayer> pauser;
  if (pausing) pauser = std::make_unique<PausingPlayer>();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // paplay's own buffer fills first
  for (auto _ : state) {
    std::mutex mu;
    std::vector<float> samples;
    std::vector<std::pair<double, std::size_t>> counts;
    pellium::proccap::ProcessLoopback all(
        static_cast<std::uint32_t>(one_program ? players.front()->pid : sleeper.pid), !one_program,
        [&](pellium::proccap::MonoBlock b) {
          const double now = pellium::monotonic_seconds();
          std::lock_guard lock(mu);
          samples.insert(samples.end(), b.begin(), b.end());
          counts.emplace_back(now, samples.size());
        },
        RATE);
    all.start();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::size_t from = 0;
    {
      std::lock_guard lock(mu);
      from = counts.size();
    }
    const std::vector<pid_t> servers = server_pids();
    const double cpu_from = own_cpu_seconds(), servers_from = cpu_seconds(servers);
    const double t_from = pellium::monotonic_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const double took = pellium::monotonic_seconds() - t_from;
    state.counters["cpu_ms_per_s"] = (own_cpu_seconds() - cpu_from) * 1000.0 / took;
    state.counters["servers_cpu_ms_per_s"] = (cpu_seconds(servers) - servers_from) * 1000.0 / took;
    all.stop();
    std::lock_guard lock(mu);
    if (counts.size() < from + 2) {
      state.SkipWithError("the capture delivered nothing");
      return;
    }
    const std::size_t n = counts.size() - from;
    double mt = 0.0, mc = 0.0, tt = 0.0, tc = 0.0;
    for (std::size_t i = from; i < counts.size(); ++i) {
      mt += counts[i].first / double(n);
      mc += double(counts[i].second) / double(n);
    }
    for (std::size_t i = from; i < counts.size(); ++i) {
      tt += (counts[i].first - mt) * (counts[i].first - mt);
      tc += (counts[i].first - mt) * (double(counts[i].second) - mc);
    }
    state.counters["pace"] = tc / tt / RATE;
    const std::vector<float> heard(samples.begin() + std::ptrdiff_t(counts[from].second), samples.end());
    double longest = 0.0, share = 0.0;
    int heard_at_all = 0;
    for (int i = 0; i < (one_program ? 1 : steady); ++i) {
      const auto [l, s] = holes(heard, steady_hz(i), level);
      longest = std::max(longest, l);
      share = std::max(share, s);
      heard_at_all += s < 0.5 ? 1 : 0;
    }
    state.counters["tones_heard"] = heard_at_all;
    state.counters["longest_hole_ms"] = longest;
    state.counters["windows_missing"] = share;
  }
}

void BM_AllAppsTwoSteady(benchmark::State& state) { scene(state, 2, false); }
void BM_AllAppsTwoSteadyOnePausing(benchmark::State& state) { scene(state, 2, true); }
void BM_AllAppsFiveSteady(benchmark::State& state) { scene(state, 5, false); }
void BM_AllAppsEightSteady(benchmark::State& state) { scene(state, 8, false); }
void BM_AllAppsThirtyTwoSteady(benchmark::State& state) { scene(state, MOST_TONES, false); }
void BM_OneProgramBesideEightSteady(benchmark::State& state) { scene(state, 8, false, true); }
BENCHMARK(BM_AllAppsTwoSteady)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AllAppsTwoSteadyOnePausing)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AllAppsFiveSteady)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AllAppsEightSteady)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AllAppsThirtyTwoSteady)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_OneProgramBesideEightSteady)->Iterations(1)->Unit(benchmark::kSecond);

// The mix alone: two sources of exactly 10 s, blocks of `block_ms`, the
// second's lumps `offset_ms` after the first's, each lump `lump_ms` (0: none)
// long, each block late by up to `jitter_ms` at random.
void BM_MixTwoTenSecondSources(benchmark::State& state) {
  const int block_ms = int(state.range(0)), lump_ms = int(state.range(1)), lump2_ms = int(state.range(2)),
            offset_ms = int(state.range(3)), jitter_ms = int(state.range(4));
  double seconds_out = 0.0, most_lag = 0.0;
  for (auto _ : state) {
    double now = 0.0;
    pellium::coreaudio::MixBus bus(RATE, [&] { return now; });
    bus.add(1);
    bus.add(2);
    std::vector<std::pair<double, std::uint32_t>> arrivals;
    std::mt19937 random(1);
    std::uniform_real_distribution<double> jitter(0.0, jitter_ms / 1000.0);
    for (std::uint32_t key = 1; key <= 2; ++key) {
      const double lump = (key == 1 ? lump_ms : lump2_ms) / 1000.0, offset = key == 1 ? 0.0 : offset_ms / 1000.0;
      double last = 0.0;
      for (int b = 1; b * block_ms <= 10000; ++b) {
        const double played = b * block_ms / 1000.0;
        double at = lump > 0 ? offset + std::ceil((played - offset) / lump - 1e-9) * lump : played;
        at = std::max(last, at + jitter(random));
        last = at;
        arrivals.emplace_back(at, key);
      }
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<float> block(std::size_t(block_ms) * RATE / 1000 * 2, 0.1f), out;
    most_lag = 0.0;
    for (const auto& [at, key] : arrivals) {
      now = at;
      bus.write(key, block.data(), block.size() / 2);
      bus.take(out);
      // How far what went out lags what was played, after the first second.
      if (at >= 1.0 && at <= 10.0) most_lag = std::max(most_lag, at - double(out.size() / 2) / RATE);
    }
    seconds_out = double(out.size() / 2) / RATE;
  }
  state.counters["seconds_out"] = seconds_out;
  state.counters["most_lag_ms"] = most_lag * 1000.0;
}
// block, lump of the first, lump of the second, offset, jitter (ms)
BENCHMARK(BM_MixTwoTenSecondSources)
    ->ArgNames({"block", "lump", "lump2", "offset", "jitter"})
    ->Args({10, 0, 0, 0, 0})
    ->Args({10, 100, 100, 50, 0})
    ->Args({10, 100, 100, 60, 0})
    ->Args({10, 100, 70, 20, 0})
    ->Args({10, 43, 100, 0, 0})
    ->Args({20, 0, 0, 0, 30})
    ->Unit(benchmark::kMillisecond);

}  // namespace
