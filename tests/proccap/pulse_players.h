#pragma once
// What the tests against a real sound server share: players outside this
// program's tree, which server answers, what it holds, and a tone's level.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "pellium/proccap/loopback.h"
#include "tests/support/sound.h"

namespace pellium::proccap::pulse_testing {

constexpr int PLAYERS_RATE = 48000;

// A program started through an intermediate process that exits at once, so
// that it is not in this program's own tree (which the list leaves out).
struct Player {
  Player(Player&& o) noexcept : pid(o.pid) { o.pid = -1; }
  Player& operator=(Player&&) = delete;
  pid_t pid = -1;
  explicit Player(const std::string& file) : Player(std::vector<std::string>{"paplay", file}) {}
  explicit Player(const std::vector<std::string>& args) : pid(pellium::testing::start_detached(args)) {}
  // A shell line, run by sh: its processes are the shell's tree.
  static Player shell(const std::string& line) { return Player(std::vector<std::string>{"sh", "-c", line}); }
  void kill() {
    if (pid > 0) ::kill(pid, SIGKILL);
    pid = -1;
  }
  ~Player() { kill(); }
};

// The server is PipeWire's PulseAudio server.
inline bool on_pipewire() {
  std::string out;
  if (FILE* p = ::popen("pactl info 2>/dev/null", "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out.find("PipeWire") != std::string::npos;
}

// The server's streams of a kind: "source-outputs" (recording) or
// "sink-inputs" (playing).
inline int server_streams(const std::string& kind) {
  int n = 0;
  if (FILE* p = ::popen(("pactl list short " + kind + " 2>/dev/null").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
      if (buf[0] != '\n') ++n;
    ::pclose(p);
  }
  return n;
}

// The number of recording streams the server has open.
inline int source_outputs() { return server_streams("source-outputs"); }

// The level of a tone of `hz` in `n` samples from `x`, which hold whole
// cycles of it (and of every other tone played beside it).
inline double level_of(const float* x, std::size_t n, double hz) {
  double c = 0.0, s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 2 * M_PI * hz * double(i) / PLAYERS_RATE;
    c += x[i] * std::cos(w);
    s += x[i] * std::sin(w);
  }
  return 2.0 * std::hypot(c, s) / double(n);
}

// What a capture hands on, kept whole.
struct Heard {
  std::mutex mu;
  std::vector<float> samples;
  void add(const MonoBlock& b) {
    std::lock_guard lock(mu);
    samples.insert(samples.end(), b.begin(), b.end());
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return samples.size();
  }
  // The level of the tone of `hz` in the last `n` samples (0 before there are that many).
  double recent(double hz, std::size_t n) {
    std::lock_guard lock(mu);
    if (samples.size() < n) return 0.0;
    return level_of(samples.data() + samples.size() - n, n, hz);
  }
  // What came from sample `at` on.
  std::vector<float> from(std::size_t at) {
    std::lock_guard lock(mu);
    return std::vector<float>(samples.begin() + std::ptrdiff_t(std::min(at, samples.size())), samples.end());
  }
};

}  // namespace pellium::proccap::pulse_testing
