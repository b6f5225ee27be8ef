#pragma once
// Helpers for tests that play real sound through the test's sound server.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace pellium::testing {

// Waits in short steps, at most `limit`, until `done` holds; tells whether it
// did.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The amplitude of the sine at `hz` in a window of samples at `rate`
// (Goertzel over a Hann window).
double sine_amplitude(const std::vector<float>& x, double hz, int rate);

// Starts argv through an intermediate process that exits at once, so that
// the program is not in this one's tree; its pid, or -1.
int start_detached(const std::vector<std::string>& argv);

// paplay of a file (or any command line, run without a shell), started
// through a process that ends at once, so that the player is no child of
// this program (whose own tree program lists and captures leave out);
// killed with the object.
class DetachedPlayer {
 public:
  explicit DetachedPlayer(const std::string& file) : DetachedPlayer(std::vector<std::string>{"paplay", file}) {}
  explicit DetachedPlayer(const std::vector<std::string>& argv);
  ~DetachedPlayer();
  DetachedPlayer(const DetachedPlayer&) = delete;
  DetachedPlayer& operator=(const DetachedPlayer&) = delete;
  int pid = -1;
};

// A stereo 16-bit WAV file of a sine, 20 seconds unless told, removed with
// the object.
class ToneFile {
 public:
  ToneFile(double hz, double amplitude, int rate, double seconds = 20.0);
  ~ToneFile();
  ToneFile(const ToneFile&) = delete;
  ToneFile& operator=(const ToneFile&) = delete;
  const std::string path;
};

// A PulseAudio server of the test's own, with one null sink, that the test
// may kill under its streams; PULSE_SERVER points at it while the object
// lives (and back at the test run's server afterwards). `socket` is empty
// when it did not start.
class PrivatePulse {
 public:
  PrivatePulse();
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;
  void kill();  // at once (SIGKILL), and waits for it to end
  std::string socket;

 private:
  std::string dir_, saved_;
  bool had_ = false;
  int pid_ = -1;
};

// A connection of the test's own to the sound server, through libpulse
// with a loop thread of its own: for a test that plays or listens as
// another program would. `ready` is false when no server answered. The
// test's streams on it are dropped before it goes.
class PulseConnection {
 public:
  explicit PulseConnection(const char* name);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Holds the loop's lock while it lives.
  class Locked {
   public:
    explicit Locked(PulseConnection& c) : loop_(c.loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };
  // Under the lock: connects the state callback of `s` and waits until it
  // is ready (true) or failed.
  bool await_ready(pa_stream* s);
  // Under the lock: waits until `op` is done, and lets go of it.
  void await(pa_operation* op);
  // Under the lock: takes the callbacks of `s` off, disconnects it and lets go of it.
  static void drop(pa_stream* s);

  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool ready = false;
};

// A tone that this test program plays itself, through a libpulse stream of
// its own on the default sink (50 ms of buffer, as a player keeps), and
// pauses (corks) and resumes at will: a player's pause button; it quits with
// the object. `ok` is false when the stream did not start.
class PausingTone {
 public:
  PausingTone(double hz, float amplitude, int rate = 48000);
  ~PausingTone();
  PausingTone(const PausingTone&) = delete;
  PausingTone& operator=(const PausingTone&) = delete;
  // Pauses (true) or resumes (false), once the server has done it.
  void pause(bool on);
  bool ok = false;

 private:
  static void on_write(pa_stream* s, std::size_t bytes, void* ud);
  const double step_;
  const float amplitude_;
  double phase_ = 0.0;
  PulseConnection pulse_{"pellium-test-pausing-player"};
  pa_stream* s_ = nullptr;
};

}  // namespace pellium::testing
