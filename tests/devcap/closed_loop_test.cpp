// A capture and a play-through between two clocks 150 parts per million
// apart, for ten minutes of virtual time: the input makes a packet every
// 10 ms of its clock, the output takes a period every 10 ms of its own.
// Left alone the ring would gain or lose 7.2 frames a second (81 ms over
// the run); the drift control must hold it, with no gap after the start and
// a delay that stays where it began.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>
#include <numeric>

#include "pellium/devcap/capture.h"
#include "pellium/devcap/passthrough.h"
#include "tests/devcap/fixture.h"

namespace pellium::devcap {
namespace {

using testing::Endpoint;

struct Loop {
  double output_ppm;
  const char* mode;
};

class ClosedLoop : public testing::Scripted, public ::testing::WithParamInterface<Loop> {};
class ClosedLoopRates : public testing::Scripted {};

TEST_P(ClosedLoop, TenMinutesWithoutAGapAtASteadyDelay) {
  const Loop c = GetParam();
  audio->log_calls(false);
  audio->keep_played(0);
  Endpoint speaker;
  speaker.ppm = c.output_ppm;
  auto out = output("speaker", speaker);
  auto in = input("source");
  audio->feed(in, [](std::uint64_t i) {
    const auto v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * double(i) / 48000.0));
    return ScriptedWorld::Frame{v, v};
  });
  Passthrough play(out, 48000, 15.0, 30.0, 60.0, std::string(c.mode));
  DeviceCapture capture(in, [&](StereoBlock b) { play.push(b); });
  capture.start();
  play.start();

  std::vector<double> delay;  // ms, once a second
  for (int s = 0; s < 600; ++s) {
    audio->run_for(1.0);
    ASSERT_TRUE(play.latency_ms()) << "nothing written after " << s + 1 << " s";
    delay.push_back(*play.latency_ms());
  }
  EXPECT_TRUE(capture.running());
  EXPECT_TRUE(play.running());
  EXPECT_EQ(play.mode(), c.mode);
  EXPECT_EQ(play.underruns(), 0);
  EXPECT_EQ(play.late(), 0);
  EXPECT_EQ(play.resyncs(), 0);
  EXPECT_EQ(audio->clients().back().starved, 0u);  // the output never ran dry once playing

  // Steady: within a packet's worth of the 50 ms it starts at, and no trend
  // from the second minute to the last.
  const auto [lo, hi] = std::minmax_element(delay.begin() + 60, delay.end());
  EXPECT_GT(*lo, 35.0);
  EXPECT_LT(*hi, 65.0);
  const double second = std::accumulate(delay.begin() + 60, delay.begin() + 120, 0.0) / 60;
  const double last = std::accumulate(delay.end() - 60, delay.end(), 0.0) / 60;
  EXPECT_NEAR(second, 50.0, 3.0);
  EXPECT_NEAR(last, second, 3.0);
  // What the output played: in "clock" mode the source's frames, taken at
  // the source's speed through the adjusted rate; in "software" mode the
  // stretched frames, at the output's own speed. Either way less about the
  // 50 ms still on the way.
  const bool clock = std::string(c.mode) == "clock";
  const double expected = 600.0 * 48000.0 * (clock ? 1.0 : 1.0 + c.output_ppm * 1e-6) - 2400.0;
  EXPECT_NEAR(double(audio->clients().back().played), expected, 1000.0);
  capture.stop();
  play.stop();
}

// The sound server takes whole rates: in "clock" mode the play-through asks
// for a new rate only when the whole rate it would get changes, not at
// every small move of the speed factor (about 32 times a second).
TEST_F(ClosedLoopRates, ClockModeAsksOnlyWhenTheWholeRateChanges) {
  audio->keep_played(0);
  Endpoint speaker;
  speaker.ppm = 150.0;
  auto out = output("speaker", speaker);
  auto in = input("source");
  audio->feed(in, [](std::uint64_t) { return ScriptedWorld::Frame{0.25f, 0.25f}; });
  Passthrough play(out, 48000, 15.0, 30.0, 60.0, std::string("clock"));
  DeviceCapture capture(in, [&](StereoBlock b) { play.push(b); });
  capture.start();
  play.start();
  // A second at a time: each step must settle within the world's real-time
  // limit, which two simulated minutes in one go can miss in an instrumented build.
  for (int s = 0; s < 120; ++s) audio->run_for(1.0);
  capture.stop();
  play.stop();

  const std::string call = "IAudioClockAdjustment::SetSampleRate(";
  std::vector<double> asked;
  for (const auto& c : audio->calls())
    if (c.rfind(call, 0) == 0) asked.push_back(std::stod(c.substr(call.size())));
  ASSERT_FALSE(asked.empty());  // the clocks differ: the rate had to move
  double last = 48000.0;
  for (double r : asked) {
    EXPECT_EQ(r, std::round(r)) << "not a whole rate";
    EXPECT_NE(r, last) << "asked again for the rate in use";
    EXPECT_NEAR(r / 48000.0, 1.0, MAX_ADJUST);
    last = r;
  }
  // A few times a second at most, where every small move of the factor
  // used to ask, mostly for the rate already in use.
  EXPECT_LT(asked.size(), 480u);
  EXPECT_EQ(play.underruns(), 0);
  EXPECT_EQ(audio->clients().back().starved, 0u);
}

INSTANTIATE_TEST_SUITE_P(Drift, ClosedLoop,
                         ::testing::Values(Loop{150.0, "clock"}, Loop{-150.0, "software"}),
                         [](const auto& info) {
                           return std::string(info.param.mode) + (info.param.output_ppm > 0 ? "Faster" : "Slower");
                         });

}  // namespace
}  // namespace pellium::devcap
