// End to end against the private PulseAudio server of scripts/test: a
// program outside this one plays a tone, the program list shows it, a
// capture of it (and a capture of everything but this program) hears the
// tone, and killing the program ends its capture with "process ended".
#include <fftw3.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include "pellium/proccap/apps.h"
#include "pellium/proccap/loopback.h"
#include "platform/coreaudio/pulse_world.h"
#include "platform/process/process.h"
#include "tests/support/services.h"
#include "tests/support/sound.h"

namespace pellium::proccap {
namespace {

using pellium::testing::eventually;
using pellium::testing::ToneFile;

constexpr double TONE_HZ = 1000.0;
constexpr int RATE = 48000;

// A program started through an intermediate process that exits at once, so
// that it is not in this program's own tree (which the list leaves out).
struct Player {
  pid_t pid = -1;
  explicit Player(const std::string& file) : Player(std::vector<std::string>{"paplay", file}) {}
  explicit Player(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t mid = ::fork();
    if (mid == 0) {
      pid_t g = ::fork();
      if (g == 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
      }
      (void)!::write(fds[1], &g, sizeof g);
      ::_exit(0);
    }
    ::close(fds[1]);
    if (mid > 0) {
      if (::read(fds[0], &pid, sizeof pid) != sizeof pid) pid = -1;
      ::waitpid(mid, nullptr, 0);
    }
    ::close(fds[0]);
  }
  // A shell line, run by sh: its processes are the shell's tree.
  static Player shell(const std::string& line) { return Player(std::vector<std::string>{"sh", "-c", line}); }
  void kill() {
    if (pid > 0) ::kill(pid, SIGKILL);
    pid = -1;
  }
  ~Player() { kill(); }
};

// The strongest frequency of the samples.
double dominant_hz(const std::vector<float>& x) {
  int n = static_cast<int>(x.size());
  std::vector<double> in(x.begin(), x.end());
  std::vector<fftw_complex> out(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  int best = 1;
  for (int k = 1; k <= n / 2; ++k)
    if (std::hypot(out[k][0], out[k][1]) > std::hypot(out[best][0], out[best][1])) best = k;
  return best * double(RATE) / n;
}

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
  // 8192 samples after the first tenth of a second.
  std::vector<float> window() {
    std::lock_guard lock(mu);
    return std::vector<float>(samples.begin() + RATE / 10, samples.begin() + RATE / 10 + 8192);
  }
  // The strongest frequency of the last 8192 samples, once there are that many.
  double recent_hz() {
    std::vector<float> last;
    {
      std::lock_guard lock(mu);
      if (samples.size() < 8192) return 0.0;
      last.assign(samples.end() - 8192, samples.end());
    }
    return dominant_hz(last);
  }
};

// A tone is there when it is the strongest frequency, within two bins.
bool near_hz(double hz, double want) { return std::abs(hz - want) < 2 * double(RATE) / 8192; }

// The program list's entry of `pid`, once it is listed and playing: a new
// stream may be reported paused for a moment (PipeWire before 1.3.81).
std::optional<AudioAppEntry> listed_active(std::uint32_t pid) {
  std::optional<AudioAppEntry> found;
  eventually([&] {
    for (const auto& a : list_audio_apps())
      if (a.pid == pid && a.active) found = a;
    return found.has_value();
  });
  return found;
}

// The server is PipeWire's PulseAudio server.
bool on_pipewire() {
  std::string out;
  if (FILE* p = ::popen("pactl info 2>/dev/null", "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out.find("PipeWire") != std::string::npos;
}

TEST(PulseAudio, HearsOneProgramAndNoticesItEnd) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  coreaudio::set_world(nullptr);
  process::set_world(nullptr);
  ToneFile tone(TONE_HZ, 0.5, RATE);
  Player player(tone.path);
  ASSERT_GT(player.pid, 0);
  auto pid = static_cast<std::uint32_t>(player.pid);

  auto entry = listed_active(pid);
  ASSERT_TRUE(entry) << "the player never appeared in the list as playing";
  EXPECT_EQ(entry->exe, process::file_name(process::world()->image_path(pid).value));
  // This test program's own process never appears, even while it captures.
  for (const auto& a : list_audio_apps()) EXPECT_NE(a.pid, static_cast<std::uint32_t>(::getpid()));

  Heard one, others;
  ProcessLoopback only_it(pid, false, [&](MonoBlock b) { one.add(b); }, RATE);
  ProcessLoopback all_but_us(static_cast<std::uint32_t>(::getpid()), true, [&](MonoBlock b) { others.add(b); }, RATE);
  only_it.start();
  all_but_us.start();
  ASSERT_TRUE(eventually([&] { return one.size() > RATE / 10 + 8192 && others.size() > RATE / 10 + 8192; }))
      << "heard " << one.size() << " and " << others.size() << " samples";
  EXPECT_NEAR(dominant_hz(one.window()), TONE_HZ, 2 * double(RATE) / 8192);
  EXPECT_NEAR(dominant_hz(others.window()), TONE_HZ, 2 * double(RATE) / 8192);

  player.kill();
  ASSERT_TRUE(eventually([&] { return !only_it.running(); })) << "the capture did not end";
  EXPECT_EQ(only_it.error(), "process ended");
  EXPECT_TRUE(all_but_us.running());  // everything but us goes on, quiet or not
  all_but_us.stop();
  EXPECT_FALSE(all_but_us.error());
}

// Programs that begin to play after the capture began: one chosen program,
// and every program but this one. On PipeWire a new stream has no sink yet
// when it is announced; it is linked a moment later.
TEST(PulseAudio, AProgramThatStartsAfterTheCaptureIsHeard) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  coreaudio::set_world(nullptr);
  process::set_world(nullptr);
  ToneFile tone(TONE_HZ, 0.5, RATE);
  for (bool exclude : {false, true}) {
    SCOPED_TRACE(exclude ? "every program but this one" : "one chosen program");
    Player player = Player::shell("sleep 0.7; exec paplay " + tone.path);
    ASSERT_GT(player.pid, 0);
    Heard heard;
    const auto target = exclude ? static_cast<std::uint32_t>(::getpid()) : static_cast<std::uint32_t>(player.pid);
    ProcessLoopback capture(target, exclude, [&](MonoBlock b) { heard.add(b); }, RATE);
    capture.start();
    EXPECT_TRUE(eventually([&] { return near_hz(heard.recent_hz(), TONE_HZ); }, std::chrono::milliseconds(6000)))
        << "heard " << heard.size() << " samples, strongest at " << heard.recent_hz() << " Hz";
    EXPECT_TRUE(capture.running()) << capture.error().value_or("");
    capture.stop();
  }
}

// A player that closes its stream after a track and opens a new one for the
// next is heard on the next track too.
TEST(PulseAudio, APlayerThatReopensItsStreamIsHeardOnTheNextTrack) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  coreaudio::set_world(nullptr);
  process::set_world(nullptr);
  constexpr double NEXT_HZ = 1500.0;
  ToneFile first(TONE_HZ, 0.5, RATE, 4.0), next(NEXT_HZ, 0.5, RATE);
  Player player = Player::shell("paplay " + first.path + "; exec paplay " + next.path);
  ASSERT_GT(player.pid, 0);
  Heard heard;
  ProcessLoopback capture(static_cast<std::uint32_t>(player.pid), false, [&](MonoBlock b) { heard.add(b); }, RATE);
  capture.start();
  // PulseAudio sends a stream's copy only once the player's own buffer (2 s
  // for paplay) has filled: the first track is longer than that.
  EXPECT_TRUE(eventually([&] { return near_hz(heard.recent_hz(), TONE_HZ); }, std::chrono::milliseconds(6000)))
      << "the first track was not heard: " << heard.size() << " samples, strongest at " << heard.recent_hz() << " Hz, " << capture.error().value_or("running");
  EXPECT_TRUE(eventually([&] { return near_hz(heard.recent_hz(), NEXT_HZ); }, std::chrono::milliseconds(8000)))
      << "the next track was not heard: strongest at " << heard.recent_hz() << " Hz";
  EXPECT_TRUE(capture.running()) << capture.error().value_or("");
}

// A program that plays through PipeWire itself (pw-play) sets no process id
// on its stream, only its client has one: it is listed, and a capture of it
// hears it alone while another program plays another tone.
TEST(PulseAudio, ANativePipeWireProgramIsListedAndCapturedAlone) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  if (!on_pipewire()) GTEST_SKIP() << "pw-play needs PipeWire; this sound server is PulseAudio";
  coreaudio::set_world(nullptr);
  process::set_world(nullptr);
  constexpr double OTHER_HZ = 1500.0;
  ToneFile tone(TONE_HZ, 0.5, RATE), other_tone(OTHER_HZ, 0.5, RATE);
  Player native(std::vector<std::string>{"pw-play", tone.path});
  Player other(other_tone.path);
  ASSERT_GT(native.pid, 0);
  const auto pid = static_cast<std::uint32_t>(native.pid);
  auto entry = listed_active(pid);
  ASSERT_TRUE(entry) << "pw-play never appeared in the list as playing";
  EXPECT_EQ(entry->exe, process::file_name(process::world()->image_path(pid).value));
  Heard heard;
  ProcessLoopback capture(pid, false, [&](MonoBlock b) { heard.add(b); }, RATE);
  capture.start();
  EXPECT_TRUE(eventually([&] { return near_hz(heard.recent_hz(), TONE_HZ); }, std::chrono::milliseconds(4000)))
      << "heard " << heard.size() << " samples, strongest at " << heard.recent_hz() << " Hz";
  capture.stop();
}

TEST(PulseAudio, WithoutAServerListsAreEmptyAndOpeningFails) {
  // A world of its own, pointed at a server that is not there.
  const char* old = std::getenv("PULSE_SERVER");
  std::string saved = old ? old : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pellium/native", 1);
  coreaudio::set_world(std::make_shared<coreaudio::PulseWorld>());
  process::set_world(nullptr);
  EXPECT_TRUE(list_audio_apps().empty());
  ProcessLoopback s(static_cast<std::uint32_t>(::getpid()), true);
  try {
    s.start();
    ADD_FAILURE() << "started without a server";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), coreaudio::PulseWorld::NO_SERVER);
  }
  coreaudio::set_world(nullptr);
  if (old)
    ::setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace pellium::proccap
