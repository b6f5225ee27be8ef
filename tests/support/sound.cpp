/*
 * Makes, plays and measures test tones, and runs the processes and PulseAudio connections they
 * need. A tone comes either from a WAV file handed to a detached player or from a stream whose
 * write callback computes samples on libpulse's loop thread. Test code and that thread share the
 * connection under the loop's lock; waiting gives the lock up, and callbacks signal the loop to
 * wake the waiter. Constructors do not throw on a failed start but leave a flag, pid or path for
 * the test to check, and destructors undo what was set up.
 */
#include "tests/support/sound.h"

#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <numbers>
#include <vector>

namespace pellium::testing {
namespace {

std::string temp_path() {
  char tmpl[] = "/tmp/pellium-tone-XXXXXX";
  // mkstemp creates the file and so reserves the name; only the name is needed, as the sound
  // library opens the file again by path.
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  return tmpl;
}

}  // namespace

ToneFile::ToneFile(double hz, double amplitude, int rate, double seconds) : path(temp_path()) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return;
  // Two floats per frame, left and right: 0.5 seconds at 48000 is 24000 frames and 48000 floats.
  // The same sample goes to both channels.
  std::vector<float> frames(static_cast<std::size_t>(rate * seconds) * 2);
  for (std::size_t i = 0; i < frames.size() / 2; ++i)
    frames[2 * i] = frames[2 * i + 1] =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  sf_writef_float(f, frames.data(), static_cast<sf_count_t>(frames.size() / 2));
  sf_close(f);
}

ToneFile::~ToneFile() { ::unlink(path.c_str()); }

// Runs a two-term recurrence tuned to `hz`, then takes the squared magnitude from its last two
// states. A sine of amplitude A yields a magnitude of about A x n / 4: half of A lies at the
// positive frequency, and the window halves it again. With n = 48000 and A = 0.5 that is 6000, and
// 4 x 6000 / 48000 gives 0.5 back. Needs at least two samples, because the window divides by n -
// 1.
double sine_amplitude(const std::vector<float>& x, double hz, int rate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  double s1 = 0, s2 = 0;
  const std::size_t n = x.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n - 1)));
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // Rounding can leave a tiny negative power when the tone is absent, hence the clamp before the
  // square root.
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return 4.0 * std::sqrt(std::max(power, 0.0)) / double(n);  // the window passes half
}

// Forks twice: the middle process sends the grandchild's pid through a pipe and exits, so the
// player is handed to another parent. The pid says that the fork worked, not that the program ran;
// a failed exec ends the grandchild with status 127 after its pid was sent.
int start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  // The pointers borrow from `argv`, which outlives the forks, and the array is built beforehand
  // so that the child has nothing to allocate before exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t got = -1;
  pid_t mid = ::fork();
  if (mid == 0) {
    pid_t g = ::fork();
    if (g == 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    (void)!::write(fds[1], &g, sizeof g);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (mid > 0) {
    // The parent has closed its own write end by now, so a middle process that dies without
    // writing gives end of file here instead of a hang. Waiting for it afterwards leaves no
    // zombie.
    if (::read(fds[0], &got, sizeof got) != sizeof got) got = -1;
    ::waitpid(mid, nullptr, 0);
  }
  ::close(fds[0]);
  return got;
}

DetachedPlayer::DetachedPlayer(const std::vector<std::string>& argv) : pid(start_detached(argv)) {}

DetachedPlayer::~DetachedPlayer() {
  // The guard matters: kill with pid -1 would signal every process this user may signal. There is
  // no waitpid because the player is not a child.
  if (pid > 0) ::kill(pid, SIGKILL);
}

namespace {

bool accepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PrivatePulse::PrivatePulse() {
  char tmpl[] = "/tmp/pellium-pulse-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  dir_ = tmpl;
  // These strings are made before the fork because the child passes them to the server and the
  // parent polls the same socket path.
  const std::string sock = dir_ + "/native";
  const std::string native = "module-native-protocol-unix socket=" + sock + " auth-anonymous=1";
  const std::string sink = "module-null-sink sink_name=pellium_scratch";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    // No session bus: the test run's own server holds the server's bus name.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);
    const std::string load_native = "--load=" + native, load_sink = "--load=" + sink;
    ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--log-target=stderr", "--log-level=0", "--disallow-module-loading=no", load_native.c_str(), load_sink.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to 100 tries 50 ms apart, about five seconds. `socket` is filled in only once a connection
  // succeeds.
  for (int i = 0; i < 100 && pid_ > 0; ++i) {
    if (accepts(sock)) {
      socket = sock;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // `had_` tells an unset variable from an empty one, so the destructor can restore either. The
  // variable is pointed at the private socket even if the server never answered.
  if (const char* old = std::getenv("PULSE_SERVER")) {
    had_ = true;
    saved_ = old;
  }
  ::setenv("PULSE_SERVER", ("unix:" + sock).c_str(), 1);
}

void PrivatePulse::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Forgetting the pid makes a second call harmless, such as the destructor's after a test has
  // killed the server itself.
  pid_ = -1;
}

PrivatePulse::~PrivatePulse() {
  kill();
  if (had_)
    ::setenv("PULSE_SERVER", saved_.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
  // The error_code overload reports failure without throwing, as a destructor must not let an
  // exception out.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

namespace {

// Wakes whoever sleeps in pa_threaded_mainloop_wait. The 0 means that the loop thread does not
// stop until the waiter has accepted the signal.
void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

}  // namespace

PulseConnection::PulseConnection(const char* name) {
  loop = pa_threaded_mainloop_new();
  if (!loop || pa_threaded_mainloop_start(loop) < 0) return;
  // The loop thread is running from here on, so the context is created and watched under its lock.
  // The wait below releases the lock while it sleeps, which lets the state callback run.
  Locked l(*this);
  context = pa_context_new(pa_threaded_mainloop_get_api(loop), name);
  pa_context_set_state_callback(
      context, [](pa_context*, void* ud) { signal_loop(static_cast<pa_threaded_mainloop*>(ud)); }, loop);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0)
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && pa_context_get_state(context) != PA_CONTEXT_READY)
      pa_threaded_mainloop_wait(loop);
  ready = pa_context_get_state(context) == PA_CONTEXT_READY;
}

PulseConnection::~PulseConnection() {
  if (!loop) return;
  {
    Locked l(*this);
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
  }
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
}

bool PulseConnection::await_ready(pa_stream* s) {
  // The callback may be set after the stream was told to connect: the caller has held the lock
  // since then, so no state change can slip in between.
  pa_stream_set_state_callback(
      s, [](pa_stream*, void* ud) { signal_loop(static_cast<pa_threaded_mainloop*>(ud)); }, loop);
  while (PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && pa_stream_get_state(s) != PA_STREAM_READY)
    pa_threaded_mainloop_wait(loop);
  return pa_stream_get_state(s) == PA_STREAM_READY;
}

// Installs no wake-up of its own: the callback given when the operation was created has to signal
// the loop, as the one in pause() does. A null operation returns at once.
void PulseConnection::await(pa_operation* op) {
  if (!op) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  pa_operation_unref(op);
}

void PulseConnection::drop(pa_stream* s) {
  if (!s) return;
  // Callbacks come off first so that none can reach an owner that is being destroyed.
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_set_write_callback(s, nullptr, nullptr);
  if (pa_stream_get_state(s) == PA_STREAM_READY) pa_stream_disconnect(s);
  pa_stream_unref(s);
}

PausingTone::PausingTone(double hz, float amplitude, int rate)
    : step_(2 * std::numbers::pi * hz / rate), amplitude_(amplitude) {
  if (!pulse_.ready) return;
  PulseConnection::Locked l(pulse_);
  const pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate), 2};
  s_ = pa_stream_new(pulse_.context, "pausing tone", &ss, nullptr);
  if (!s_) return;
  // Set before connecting, since the server may ask for data before the stream is reported ready.
  pa_stream_set_write_callback(s_, &PausingTone::on_write, this);
  // A short buffer, as a player keeps, so that a pause is heard at once.
  pa_buffer_attr attr;
  // The value -1 leaves a field to the server; only the target length is chosen. At 48000 Hz, 50
  // ms is 2400 frames of 8 bytes, or 19200 bytes.
  attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50'000, &ss));
  ok = pa_stream_connect_playback(s_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) >= 0 &&
       pulse_.await_ready(s_);
}

PausingTone::~PausingTone() {
  if (!pulse_.loop) return;
  // The stream is dropped here, while `pulse_` is still alive; the member's own destructor closes
  // the connection after this body.
  PulseConnection::Locked l(pulse_);
  PulseConnection::drop(s_);
}

// Needs a stream that started, so check `ok` first. The lock is held from the request to the wait,
// so the reply cannot arrive unnoticed.
void PausingTone::pause(bool on) {
  PulseConnection::Locked l(pulse_);
  pulse_.await(pa_stream_cork(s_, on ? 1 : 0, [](pa_stream*, int, void* ud) { signal_loop(static_cast<pa_threaded_mainloop*>(ud)); },
                              pulse_.loop));
}

// All that the server asks for, written in place into its buffers (which
// may be smaller than the request): nothing here can throw.
void PausingTone::on_write(pa_stream* s, std::size_t bytes, void* ud) {
  auto* self = static_cast<PausingTone*>(ud);
  // A frame is two 4-byte floats, so 8 bytes is the least that can be written.
  while (bytes >= 8) {
    void* buf = nullptr;
    std::size_t n = bytes;
    if (pa_stream_begin_write(s, &buf, &n) < 0 || !buf || n < 8) return;
    auto* f = static_cast<float*>(buf);
    const std::size_t frames = std::min(n, bytes) / 8;
    for (std::size_t i = 0; i < frames; ++i) {
      f[2 * i] = f[2 * i + 1] = self->amplitude_ * static_cast<float>(std::sin(self->phase_));
      // The phase carries over between calls, which keeps the wave unbroken across buffers, and
      // wrapping it keeps it small enough to stay precise.
      self->phase_ = std::fmod(self->phase_ + self->step_, 2 * std::numbers::pi);
    }
    if (pa_stream_write(s, buf, frames * 8, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    bytes -= frames * 8;
  }
}

}  // namespace pellium::testing
