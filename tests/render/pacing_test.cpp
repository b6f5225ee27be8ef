// The views' pacing rules over clock readings: the rate paced to, the next
// frame's due time and timer, the frames' time steps and measured rate.
#include "pellium/render/pacing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pellium/render/ringview.h"

namespace pellium {
namespace {

TEST(Pacing, RatePacedTo) {
  const struct {
    double screen, rec, want;
  } cases[] = {
      {0.0, 0.0, 120.0},   {23.9, 0.0, 120.0},  {24.0, 0.0, 24.0},   {60.0, 0.0, 60.0},
      {360.0, 0.0, 240.0}, {60.0, 120.0, 120.0}, {60.0, 300.0, 300.0}, {360.0, 300.0, 300.0},
      {144.0, 30.0, 144.0}, {std::nan(""), 0.0, 120.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pace_rate(believable_rate(c.screen, RingView::BASE_FPS), c.rec), c.want) << c.screen << " " << c.rec;
  // Without a window there is no screen to ask.
  EXPECT_EQ(monitor_rate(nullptr), 120.0);
  EXPECT_EQ(monitor_rate(nullptr, 75.0), 75.0);
}

TEST(Pacing, NextFrameAtFiftyFramesPerSecond) {
  const double period = 0.02, now = 500.0;
  const struct {
    double due_before;  // previous due time, seconds before the swap
    double new_due;     // new due time from the swap
    bool at_once;
    int timer_ms;
  } cases[] = {
      {0.0075, 0.0125, false, 11},  // wait 11.5 ms, cut
      {0.0175, 0.0025, true, 0},    // wait 1.5 ms: at once
      {0.025, -0.005, true, 0},     // behind, but less than a period
      {0.050, 0.0, true, 0},        // more than a period behind: restart from now
  };
  for (const auto& c : cases) {
    const PaceStep s = pace_next(now - c.due_before, now, period);
    EXPECT_NEAR(s.due - now, c.new_due, 1e-9) << c.due_before;
    EXPECT_EQ(s.at_once, c.at_once) << c.due_before;
    if (!c.at_once) {
      EXPECT_EQ(s.timer_ms, c.timer_ms) << c.due_before;
    }
  }
  // The first swap counts from now.
  const PaceStep first = pace_next(std::nullopt, now, period);
  EXPECT_DOUBLE_EQ(first.due, now + period);
  EXPECT_GE(first.timer_ms, 18);  // 19 ms less a rounding error, cut
  EXPECT_LE(first.timer_ms, 19);

  // Due times advance by whole periods, so cutting the waits to whole
  // milliseconds never makes the rate drift.
  std::optional<double> due;
  double t = now;
  for (int i = 0; i < 1000; ++i) {
    const PaceStep s = pace_next(due, t, period);
    due = s.due;
    t = s.at_once ? t : t + s.timer_ms / 1000.0;  // swapped when the timer fires, early
  }
  EXPECT_NEAR(*due, now + 1000 * period, 1e-6);
}

TEST(Pacing, FrameStepsAndMeasuredRate) {
  FrameClock c{1000.0, 1000.0, 0};
  FrameTick t = frame_tick(c, 1000.1);
  EXPECT_NEAR(t.dt, 0.1, 1e-12);  // the first frame: time since construction
  EXPECT_FALSE(t.fps);
  t = frame_tick(c, 1003.1);      // after a 3 s stall
  EXPECT_EQ(t.dt, 0.25);
  ASSERT_TRUE(t.fps);             // this frame closed the window: 2 frames in 3.1 s
  EXPECT_NEAR(*t.fps, 2 / 3.1, 1e-12);
  EXPECT_EQ(c.fps_n, 0);

  // 30 frames over exactly half a second.
  FrameClock d{2000.0, 2000.0, 0};
  for (int i = 1; i < 30; ++i) ASSERT_FALSE(frame_tick(d, 2000.0 + i / 60.0).fps) << i;
  t = frame_tick(d, 2000.5);
  ASSERT_TRUE(t.fps);
  EXPECT_DOUBLE_EQ(*t.fps, 60.0);
  EXPECT_EQ(d.fps_t, 2000.5);
}

TEST(Pacing, DeviceSizeRoundsHalvesToEven) {
  const struct {
    int w, h;
    double dpr;
    int dw, dh;
  } cases[] = {{321, 181, 1.5, 482, 272}, {320, 180, 1.0, 320, 180}, {101, 103, 1.25, 126, 129}, {5, 7, 0.5, 2, 4}};
  for (const auto& c : cases) {
    const auto [w, h] = device_size(c.w, c.h, c.dpr);
    EXPECT_EQ(w, c.dw) << c.w << " x " << c.dpr;
    EXPECT_EQ(h, c.dh) << c.h << " x " << c.dpr;
  }
}

}  // namespace
}  // namespace pellium
