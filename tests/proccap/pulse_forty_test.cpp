// "All apps" among forty players against the private sound server of
// scripts/test: every one is heard, the server still has room for another
// program, and the capture's processor time grows no faster than its
// players.
//
// The players are spread over the server's two null sinks. PulseAudio mixes
// at most 32 streams into one output and hands the rest nothing, not even to
// their own monitor streams, so forty on one output are not all heard by
// anyone; twenty on each are, on either server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pellium/proccap/loopback.h"
#include "platform/coreaudio/pulse_world.h"
#include "platform/process/process.h"
#include "tests/proccap/pulse_players.h"
#include "tests/support/services.h"
#include "tests/support/sound.h"

namespace pellium::proccap {
namespace {

using pellium::testing::eventually;
using pellium::testing::ToneFile;
using pulse_testing::Heard;
using pulse_testing::Player;
using pulse_testing::server_streams;

constexpr int RATE = 48000;
constexpr std::size_t WINDOW = RATE / 10;  // whole cycles of each tone in 100 ms

// The output of the `i`th player: the two sinks in turn.
std::string sink_of(int i) { return i % 2 == 0 ? "pellium_null_a" : "pellium_null_b"; }

// This process's processor time, in seconds.
double cpu_seconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

TEST(PulseAudio, AllAppsHearsFortyPlayersAndLeavesTheServerRoomForAnother) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  coreaudio::set_world(nullptr);
  process::set_world(nullptr);
  constexpr double LEVEL = 0.02;  // forty of them stay below full scale
  auto hz_of = [](int i) { return 300.0 + 50.0 * i; };
  std::vector<std::unique_ptr<ToneFile>> tones;
  std::vector<std::unique_ptr<Player>> players;
  Player sleeper(std::vector<std::string>{"sleep", "600"});
  // The capture's processor time over `seconds` once `n` players are all heard.
  auto scene = [&](int n, double seconds, double* cpu) {
    // One at a time: a burst of connections overflows the server's socket.
    while (int(players.size()) < n) {
      const int i = int(players.size());
      tones.push_back(std::make_unique<ToneFile>(hz_of(i), LEVEL, RATE, 120.0));
      players.push_back(
          std::make_unique<Player>(std::vector<std::string>{"paplay", "--device=" + sink_of(i), tones.back()->path}));
      ASSERT_TRUE(eventually([&] { return server_streams("sink-inputs") > i; })) << "player " << i + 1;
    }
    Heard heard;
    ProcessLoopback all(static_cast<std::uint32_t>(sleeper.pid), true, [&](MonoBlock b) { heard.add(b); }, RATE);
    all.start();
    std::vector<int> quiet;
    auto every_tone = [&] {
      quiet.clear();
      for (int i = 0; i < n; ++i)
        if (heard.recent(hz_of(i), WINDOW) < LEVEL / 2) quiet.push_back(int(hz_of(i)));
      return quiet.empty();
    };
    EXPECT_TRUE(eventually(every_tone, std::chrono::milliseconds(15000)))
        << quiet.size() << " of " << n << " tones missing (Hz:" << [&] {
             std::string s;
             for (int hz : quiet) s += " " + std::to_string(hz);
             return s;
           }() << "); " << server_streams("source-outputs") << " recording streams on the server";
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    *cpu = cpu_seconds() - before;
    if (n == 40) {
      // Another program still gets a connection, and is heard.
      constexpr double OTHER_HZ = 2550.0;  // above every player's tone
      ToneFile other_tone(OTHER_HZ, 0.1, RATE, 30.0);
      Player other(std::vector<std::string>{"paplay", "--device=" + sink_of(n), other_tone.path});
      EXPECT_TRUE(eventually([&] { return heard.recent(OTHER_HZ, WINDOW) > 0.05; }, std::chrono::milliseconds(10000)))
          << "a further player was not heard";
      EXPECT_EQ(std::system("pactl info >/dev/null 2>&1"), 0) << "pactl could not connect";
    }
    EXPECT_TRUE(all.running()) << all.error().value_or("");
    all.stop();
  };
  double cpu16 = 0.0, cpu40 = 0.0;
  scene(16, 4.0, &cpu16);
  if (HasFatalFailure()) return;
  scene(40, 4.0, &cpu40);
  if (HasFatalFailure()) return;
  std::printf("All apps: %.3f s of processor time in 4 s with 16 players, %.3f s with 40\n", cpu16, cpu40);
  // No more than in step with the players (2.5 times as many), with room
  // for a busy machine: a capture that retried or spun without end took more
  // than half a core beside 40 players, two seconds in these four.
  EXPECT_LE(cpu40, 3.0 * cpu16 + 0.05 * 4.0) << "with 16 players: " << cpu16 << " s";
}

}  // namespace
}  // namespace pellium::proccap
