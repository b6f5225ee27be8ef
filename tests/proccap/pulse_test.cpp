// End to end against the private PulseAudio server of scripts/test: a
// program outside this one plays a tone, the program list shows it, a
// capture of it (and a capture of everything but this program) hears the
// tone, and killing the program ends its capture with "process ended". A
// player that pauses and resumes is heard again after each resume, "All
// apps" mixes steady players at real time and without holes, and
// captures started and stopped in quick succession leave no stream behind.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "pellium/base/clock.h"
#include "pellium/devcap/capture.h"
#include "pellium/proccap/apps.h"
#include "pellium/proccap/loopback.h"
#include "platform/coreaudio/pulse_world.h"
#include "platform/process/process.h"
#include "tests/support/services.h"
#include "tests/proccap/pulse_players.h"
#include "tests/support/sound.h"

namespace pellium::proccap {
namespace {

using pellium::testing::eventually;
using pellium::testing::PausingTone;
using pellium::testing::ToneFile;
using pulse_testing::level_of;
using pulse_testing::on_pipewire;
using pulse_testing::Player;
using pulse_testing::server_streams;
using pulse_testing::source_outputs;

constexpr double TONE_HZ = 1000.0;
constexpr int RATE = 48000;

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

struct Heard : pulse_testing::Heard {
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

// "All apps" with two players, one of which pauses for a second and resumes,
// three times: PipeWire sends a paused stream nothing, so its monitor stream
// falls a second behind the other player's in the capture's mix. The capture
// goes on, and both players are heard after every resume. (The capture here
// leaves out another program, a sleeper, so that this program's own pausing
// player is among what it hears.)
TEST(PulseAudio, AllAppsHearsBothPlayersAfterOnePausesAndResumes) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  coreaudio::set_world(nullptr);
  process::set_world(nullptr);
  constexpr double PAUSING_HZ = 700.0;
  ToneFile tone(TONE_HZ, 0.3, RATE, 30.0);
  Player steady(tone.path);
  Player sleeper(std::vector<std::string>{"sleep", "60"});
  PausingTone pausing(PAUSING_HZ, 0.3f);
  ASSERT_TRUE(pausing.ok) << "the pausing player did not start";
  ASSERT_GT(steady.pid, 0);
  ASSERT_GT(sleeper.pid, 0);
  Heard heard;
  ProcessLoopback all(static_cast<std::uint32_t>(sleeper.pid), true, [&](MonoBlock b) { heard.add(b); }, RATE);
  all.start();
  // Both tones in the last 8192 samples, each near its amplitude.
  double steady_level = 0.0, pausing_level = 0.0;
  auto both = [&] {
    std::vector<float> last;
    {
      std::lock_guard lock(heard.mu);
      if (heard.samples.size() < 8192) return false;
      last.assign(heard.samples.end() - 8192, heard.samples.end());
    }
    steady_level = pellium::testing::sine_amplitude(last, TONE_HZ, RATE);
    pausing_level = pellium::testing::sine_amplitude(last, PAUSING_HZ, RATE);
    return steady_level > 0.15 && pausing_level > 0.15;
  };
  auto levels = [&] {
    return "the players at " + std::to_string(steady_level) + " and " + std::to_string(pausing_level) + ", " +
           std::to_string(heard.size()) + " samples, " + all.error().value_or("running");
  };
  ASSERT_TRUE(eventually(both, std::chrono::milliseconds(6000))) << "both players were not heard at the start: " << levels();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("pause " + std::to_string(round));
    pausing.pause(true);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pausing.pause(false);
    EXPECT_TRUE(eventually(both, std::chrono::milliseconds(3000)))
        << "both players were not heard after the resume: " << levels();
    ASSERT_TRUE(all.running()) << all.error().value_or("");
  }
  all.stop();
  EXPECT_FALSE(all.error());
}

// The longest stretch of `x` in which the tone of `hz` is missing: 2 ms
// windows in which it is below `floor`, back to back, in ms.
int longest_hole_ms(const std::vector<float>& x, double hz, double floor) {
  constexpr std::size_t WINDOW = RATE / 500;
  int run = 0, longest = 0;
  for (std::size_t at = 0; at + WINDOW <= x.size(); at += WINDOW) {
    run = level_of(x.data() + at, WINDOW, hz) < floor ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest * 2;
}

// "All apps" with programs playing steadily: two alone, two beside a third
// that pauses and resumes, and five. Over 8 s the mix delivers real time
// (its sample count against the time the capture took, within 1 %) and no
// steady tone is missing for 20 ms. PipeWire hands each monitor stream's
// sound on in lumps of its own, sends a paused stream nothing, and of
// several monitor streams on one connection hands some nothing at all.
TEST(PulseAudio, AllAppsMixesSteadyPlayersAtRealTimeWithoutHoles) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  coreaudio::set_world(nullptr);
  process::set_world(nullptr);
  // Whole cycles of each in every 2 ms window, and heard in no other test
  // here; five of them together stay below full scale.
  constexpr double STEADY_HZ[] = {2500.0, 3500.0, 4500.0, 5500.0, 6500.0};
  constexpr double PAUSING_HZ = 1500.0, LEVEL = 0.15;
  Player sleeper(std::vector<std::string>{"sleep", "120"});
  ASSERT_GT(sleeper.pid, 0);
  struct Scene {
    const char* name;
    int steady;
    bool pausing;
  };
  for (const Scene& scene : {Scene{"two alone", 2, false}, Scene{"two beside a player that pauses", 2, true},
                             Scene{"five", 5, false}}) {
    SCOPED_TRACE(scene.name);
    std::vector<std::unique_ptr<ToneFile>> tones;
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < scene.steady; ++i) {
      tones.push_back(std::make_unique<ToneFile>(STEADY_HZ[i], LEVEL, RATE, 60.0));
      players.push_back(std::make_unique<Player>(tones.back()->path));
      ASSERT_GT(players.back()->pid, 0);
    }
    std::optional<PausingTone> pausing;
    if (scene.pausing) {
      pausing.emplace(PAUSING_HZ, float(LEVEL));
      ASSERT_TRUE(pausing->ok) << "the pausing player did not start";
    }
    // Every block kept, with the time it came at. (The capture leaves out
    // a sleeper, so that this program's own pausing player is heard.)
    std::mutex mu;
    std::vector<float> samples;
    std::vector<std::pair<double, std::size_t>> counts;  // (monotonic seconds, samples by then)
    ProcessLoopback all(static_cast<std::uint32_t>(sleeper.pid), true,
                        [&](MonoBlock blk) {
                          const double now = monotonic_seconds();
                          std::lock_guard lock(mu);
                          samples.insert(samples.end(), blk.begin(), blk.end());
                          counts.emplace_back(now, samples.size());
                        },
                        RATE);
    all.start();
    int heard_now = 0;  // how many steady tones the last check heard
    auto every = [&] {
      std::lock_guard lock(mu);
      if (samples.size() < 8192) return false;
      std::vector<float> last(samples.end() - 8192, samples.end());
      heard_now = 0;
      for (int i = 0; i < scene.steady; ++i)
        heard_now += pellium::testing::sine_amplitude(last, STEADY_HZ[i], RATE) > LEVEL / 3 ? 1 : 0;
      return heard_now == scene.steady;
    };
    // PulseAudio sends a stream's copy only once the player's own buffer
    // (2 s for paplay) has filled.
    ASSERT_TRUE(eventually(every, std::chrono::milliseconds(10000)))
        << "only " << heard_now << " of " << scene.steady << " players were heard";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::size_t from = 0;
    {
      std::lock_guard lock(mu);
      from = counts.size();
    }
    // 8 s: the third player, if any, plays 0.3 to 1.5 s and pauses 0.2 to
    // 1 s by turns, at random.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> play_ms(300, 1500), rest_ms(200, 1000);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    for (bool paused = false; std::chrono::steady_clock::now() < end; paused = !paused) {
      const auto turn = std::chrono::milliseconds(paused ? rest_ms(random) : play_ms(random));
      std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + turn));
      if (pausing) pausing->pause(!paused);
    }
    all.stop();
    ASSERT_FALSE(all.error()) << *all.error();
    std::lock_guard lock(mu);
    ASSERT_GT(counts.size(), from + 100) << "the capture stopped delivering";

    // The samples' pace: the slope of the count against the time each block
    // came at, fitted over all of them, so that a reader woken late now and
    // then on a busy machine does not move it.
    const std::size_t n = counts.size() - from;
    double mt = 0.0, mc = 0.0;
    for (std::size_t i = from; i < counts.size(); ++i) {
      mt += counts[i].first / double(n);
      mc += double(counts[i].second) / double(n);
    }
    double tt = 0.0, tc = 0.0;
    for (std::size_t i = from; i < counts.size(); ++i) {
      tt += (counts[i].first - mt) * (counts[i].first - mt);
      tc += (counts[i].first - mt) * (double(counts[i].second) - mc);
    }
    const double pace = tc / tt / RATE;
    EXPECT_NEAR(pace, 1.0, 0.01) << double(counts.back().second - counts[from].second) / RATE << " s of sound in "
                                 << counts.back().first - counts[from].first << " s";

    const std::vector<float> heard(samples.begin() + std::ptrdiff_t(counts[from].second), samples.end());
    // Missing where a tone is below a third of its level.
    for (int i = 0; i < scene.steady; ++i)
      EXPECT_LT(longest_hole_ms(heard, STEADY_HZ[i], LEVEL / 3), 20)
          << "the tone of player " << i + 1 << " (" << STEADY_HZ[i] << " Hz) went missing";
  }
}


// This process's resident memory, in bytes.
long resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Captures started and stopped in quick succession (a user running the arrow
// keys over the source list): whenever the stop comes, also while the
// server is still creating the capture's streams (about 25 ms on PipeWire),
// the server is left with no stream of it, and this program's memory does
// not grow with the rounds.
TEST(PulseAudio, CapturesStoppedAtOnceLeaveNoStreamOnTheServer) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  coreaudio::set_world(nullptr);
  process::set_world(nullptr);
  ToneFile tone(TONE_HZ, 0.3, RATE, 60.0);
  Player player(tone.path);
  ASSERT_GT(player.pid, 0);
  ASSERT_TRUE(listed_active(static_cast<std::uint32_t>(player.pid))) << "the player never played";
  struct Kind {
    const char* what;
    std::function<void()> round;  // one start and one stop, `gap` apart
  };
  std::chrono::milliseconds gap{0};
  auto cycle = [&](auto& capture) {
    capture.start();
    std::this_thread::sleep_for(gap);
    capture.stop();
  };
  const auto target = static_cast<std::uint32_t>(player.pid);
  const Kind kinds[] = {
      {"one program", [&] {
         ProcessLoopback c(target, false, nullptr, RATE);
         cycle(c);
       }},
      {"every program but this one", [&] {
         ProcessLoopback c(static_cast<std::uint32_t>(::getpid()), true, nullptr, RATE);
         cycle(c);
       }},
      {"an output's loopback", [&] {
         devcap::DeviceCapture c("{0.0.0.00000000}.pellium_null_a");
         cycle(c);
       }},
  };
  const int before = source_outputs();
  for (const Kind& k : kinds) k.round();  // the first of each warms what it keeps
  EXPECT_TRUE(eventually([&] { return source_outputs() == before; })) << "a warm-up round left a stream";
  const long memory_before = resident_bytes();
  for (const Kind& k : kinds)
    for (int ms : {0, 5, 20}) {
      SCOPED_TRACE(std::string(k.what) + ", " + std::to_string(ms) + " ms between start and stop");
      gap = std::chrono::milliseconds(ms);
      const int at_start = source_outputs();
      for (int i = 0; i < 100; ++i) k.round();
      EXPECT_TRUE(eventually([&] { return source_outputs() == before; }, std::chrono::milliseconds(3000)))
          << source_outputs() - at_start << " streams left on the server by 100 rounds, "
          << source_outputs() - before << " in all";
    }
  const long grown = resident_bytes() - memory_before;
  EXPECT_LT(grown, 32L << 20) << "memory grew by " << (grown >> 20) << " MB over 900 rounds";
  std::printf("900 captures started and stopped: memory grew by %.1f MB\n", double(grown) / (1 << 20));
}

// Captures of every program but this one, started and stopped back to back
// while four programs play: each start asks for four monitor streams, each
// stop lets them go while the server may still be creating them. However
// many rounds run, the server never holds more than a bounded number of
// them, and none once the rounds are over.
TEST(PulseAudio, CapturesOfManyProgramsStoppedAtOncePileNothingUpOnTheServer) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  coreaudio::set_world(nullptr);
  process::set_world(nullptr);
  constexpr int PLAYERS = 4;
  ToneFile tone(TONE_HZ, 0.2, RATE, 60.0);
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < PLAYERS; ++i) players.push_back(std::make_unique<Player>(tone.path));
  ASSERT_TRUE(eventually([] { return server_streams("sink-inputs") == PLAYERS; })) << "the players never all played";
  const int before = source_outputs();
  int most = 0;
  for (int i = 0; i < 100; ++i) {
    ProcessLoopback c(static_cast<std::uint32_t>(::getpid()), true, nullptr, RATE);
    c.start();
    c.stop();
    if (i % 10 == 9) most = std::max(most, source_outputs() - before);
  }
  // A few captures' worth at most, not one per round.
  EXPECT_LE(most, 10 * PLAYERS) << "recording streams on the server during 100 rounds";
  EXPECT_TRUE(eventually([&] { return source_outputs() == before; }, std::chrono::milliseconds(3000)))
      << source_outputs() - before << " streams left on the server by 100 rounds";
  std::printf("100 rounds of all apps with %d players: at most %d recording streams on the server\n", PLAYERS, most);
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
