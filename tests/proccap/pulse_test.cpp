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
#include <cstdlib>
#include <mutex>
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

// A player started through an intermediate process that exits at once, so
// that it is not in this program's own tree (which the list leaves out).
struct Player {
  pid_t pid = -1;
  explicit Player(const std::string& file) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const char* argv[] = {"paplay", file.c_str(), nullptr};
    pid_t mid = ::fork();
    if (mid == 0) {
      pid_t g = ::fork();
      if (g == 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        ::execvp(argv[0], const_cast<char* const*>(argv));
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
};

TEST(PulseAudio, HearsOneProgramAndNoticesItEnd) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  coreaudio::set_world(nullptr);
  process::set_world(nullptr);
  ToneFile tone(TONE_HZ, 0.5, RATE);
  Player player(tone.path);
  ASSERT_GT(player.pid, 0);
  auto pid = static_cast<std::uint32_t>(player.pid);

  std::vector<AudioAppEntry> apps;
  auto listed = [&] {
    apps = list_audio_apps();
    return std::any_of(apps.begin(), apps.end(), [&](const auto& a) { return a.pid == pid; });
  };
  ASSERT_TRUE(eventually(listed)) << "the player never appeared in the list";
  auto entry = *std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.pid == pid; });
  EXPECT_TRUE(entry.active);
  EXPECT_EQ(entry.exe, process::file_name(process::world()->image_path(pid).value));
  // This test program's own process never appears, even while it captures.
  for (const auto& a : apps) EXPECT_NE(a.pid, static_cast<std::uint32_t>(::getpid()));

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
    // The reason the first time the system is asked; afterwards the code
    // that Windows gives when its audio service is not running.
    std::string why = e.what();
    EXPECT_TRUE(why.find("no sound server answers") != std::string::npos || why.find("0x88890010") != std::string::npos)
        << why;
  }
  coreaudio::set_world(nullptr);
  if (old)
    ::setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace pellium::proccap
