// End to end against the private PulseAudio server of scripts/test: a song
// the engine plays comes out of the default output (the first null sink)
// through PortAudio and ALSA's pulse plugin, and a tone another program
// plays, chosen as the source by its Windows-style executable name, lights
// the ring of its frequency.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "pellium/audio/engine.h"
#include "pellium/devcap/capture.h"
#include "pellium/dsp/analyzer.h"
#include "platform/coreaudio/world.h"
#include "platform/process/child.h"
#include "platform/process/process.h"
#include "tests/audio/fixture.h"
#include "tests/support/services.h"
#include "tests/support/sound.h"

namespace pellium::audio {
namespace {

using pellium::testing::eventually;
using pellium::testing::ToneFile;
using Player = pellium::testing::DetachedPlayer;

const std::string SINK_A = "{0.0.0.00000000}.pellium_null_a";
constexpr double TONE_HZ = 1000.0;

class PulseEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    coreaudio::set_world(nullptr);
    process::set_world(nullptr);
  }
};

TEST_F(PulseEngine, ASongPlaysOnTheDefaultOutput) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  std::mutex mu;
  std::vector<float> heard;
  devcap::DeviceCapture sink(SINK_A, [&](StereoBlock b) {
    std::lock_guard lock(mu);
    for (const auto& f : b) heard.push_back(f[0]);
  });
  sink.start();
  const int rate = sink.rate().value_or(48000);

  ToneFile tone(TONE_HZ, 0.5, 48000);
  testing::SpyAnalyser spy;
  AudioEngine engine(spy, AudioEngine::Options{});
  engine._mute.store(false);
  engine.open(Source::file(tone.path));
  ASSERT_EQ(engine.status(), "Playing " + base_name(tone.path));
  constexpr std::size_t WINDOW = 8192;
  auto level = [&] {
    std::lock_guard lock(mu);
    if (heard.size() < WINDOW) return 0.0;
    return pellium::testing::sine_amplitude(std::vector<float>(heard.end() - WINDOW, heard.end()), TONE_HZ, rate);
  };
  EXPECT_TRUE(eventually([&] { return std::abs(level() - 0.5) < 0.1; }, std::chrono::milliseconds(8000)))
      << "the tone on the sink's monitor is at " << level();
  EXPECT_EQ(spy.reset_rates(), (std::vector<double>{48000.0}));
  EXPECT_TRUE(eventually([&] { return !spy.feed_sizes().empty(); }));

  // The same song handed over again goes on where it is, as it was.
  auto player = engine.file.get();
  ASSERT_TRUE(player);
  const auto at = player->pos.load();
  EXPECT_GT(at, 0);
  engine.open_decoded(tone.path, player->data, player->sr);
  auto again = engine.file.get();
  ASSERT_TRUE(again);
  EXPECT_NE(again, player);
  EXPECT_GE(again->pos.load(), at);
  EXPECT_TRUE(again->playing.load());
  EXPECT_EQ(engine.toggle_pause(), false);
  engine.close();
  EXPECT_FALSE(engine.file.get());
  sink.stop();
}

TEST_F(PulseEngine, AToneFromAnotherProgramLightsItsRing) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  ToneFile tone(TONE_HZ, 0.5, 48000);
  Player player(tone.path);
  ASSERT_GT(player.pid, 0);
  RingAnalyzer an;
  constexpr int RINGS = 40;
  an.set_rings(RINGS);
  AudioEngine engine(an);
  // Once the player plays: paplay runs as "pacat" here, and the
  // Windows-style name matches it.
  auto playing = [&] {
    for (const auto& a : AudioEngine::apps())
      if (a.pid == static_cast<std::uint32_t>(player.pid) && a.active) return true;
    return false;
  };
  ASSERT_TRUE(eventually(playing));
  // As the program list hands it over: with the root process id it listed
  // (other pacat processes may run on this machine).
  engine.open(Source::app("pacat.exe", static_cast<std::uint32_t>(player.pid)));
  ASSERT_EQ(engine.status(), "Listening to pacat");
  // The ring whose band holds 1 kHz: u = log(f / 40) / log(500).
  const int want = static_cast<int>(std::log(TONE_HZ / 40.0) / std::log(500.0) * RINGS);
  int brightest = -1;
  auto lit = [&] {
    FrameDrives d = an.frame(1.0 / 60, 0.5, 0.0, 120.0, false);
    if (!d.drive || d.nb != RINGS) return false;
    brightest = int(std::max_element(d.drive->begin(), d.drive->begin() + RINGS) - d.drive->begin());
    return (*d.drive)[std::size_t(brightest)] > 0.0f && std::abs(brightest - want) <= 1;
  };
  EXPECT_TRUE(eventually(lit, std::chrono::milliseconds(8000)))
      << "brightest ring " << brightest << ", wanted " << want << "; " << engine.status() << "; in_pow "
      << an.levels().in_pow << ", sr " << an.sr.load() << ", cap " << (engine.cap.load() ? engine.cap.load()->running() : -1)
      << " pid " << engine.cap_pid << " player " << player.pid;
  engine.close();
}

// Song after song, the audio library starts once, and its probe of every
// sound system it knows (ALSA's cards and plugins, a JACK server) leaves
// nothing on standard error. The test runs itself again as a process of its
// own, whose standard error it reads whole.
TEST_F(PulseEngine, ThreeSongsSayNothingOnStderr) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  if (std::getenv("PELLIUM_SONGS_CHILD")) {
    ToneFile a(440.0, 0.3, 44100, 1.0), b(660.0, 0.3, 48000, 1.0), c(880.0, 0.3, 22050, 1.0);
    testing::SpyAnalyser spy;
    AudioEngine::Options quiet;
    quiet.start_threads = false;
    AudioEngine engine(spy, quiet);
    for (const auto* song : {&a, &b, &c}) {
      engine.open(Source::file(song->path));
      ASSERT_EQ(engine.status(), "Playing " + strip_extension(base_name(song->path)));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Between songs the library stays started: it is not probed again.
      engine.open(Source::file("/nonexistent/song.wav"));
      EXPECT_GE(Pa_GetDeviceCount(), 0) << "PortAudio was stopped between songs";
    }
    engine.close();
    EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized) << "the engine's close stops it";
    return;
  }
  ASSERT_EQ(setenv("PELLIUM_SONGS_CHILD", "1", 1), 0);
  process::Child child({"/proc/self/exe", "--gtest_filter=PulseEngine.ThreeSongsSayNothingOnStderr"},
                       {false, true, true});
  const auto outcome = child.exchange({}, std::chrono::milliseconds(60000));
  unsetenv("PELLIUM_SONGS_CHILD");
  ASSERT_FALSE(outcome.timed_out) << outcome.out;
  EXPECT_EQ(outcome.code, 0) << outcome.out;
  EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err, "") << outcome.err.size() << " bytes on standard error";
}

}  // namespace
}  // namespace pellium::audio
