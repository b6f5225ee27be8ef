// The HDR view's pure rules: picture size, level, readiness, pacing, sync
// interval, the 8-bit bytes of a grab and the reason of an unexpected error.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "pellium/hdr/com_calls.h"
#include "pellium/hdrview/level.h"
#include "pellium/hdrview/view.h"
#include "pellium/render/pacing.h"
#include "tests/hdrview/fixture.h"

namespace pellium {
namespace {

using hdrview::testing::facts;
// Pins the arithmetic behind the HDR view with tables of inputs and expected results, calling free
// functions directly, so no view is shown and no scripted world is set. Monitor records come from
// the fixture's facts(), and single fields are then spoiled to see which of them a rule depends
// on. Pacing is the one rule with a history: the due time returned by one step is the input of the
// next, and time is passed in as a number, so nothing sleeps.
hdr::DisplayInfo monitor(std::optional<double> white, double peak) { return facts(white, peak); }

// 801 at 1.5 is 1201.5 and 5 at 1.5 is 7.5, where cutting off the fraction would lose a pixel. The
// height is held at 1 because just the width is compared.
TEST(HdrRules, PictureSizeRoundsHalvesUp) {
  struct Case {
    int w;
    double dpr;
    int device;
  } cases[] = {{801, 1.5, 1202}, {800, 1.5, 1200}, {3, 1.25, 4}, {5, 1.5, 8}, {640, 1.0, 640}, {0, 2.0, 0}};
  for (const Case& c : cases) EXPECT_EQ(hdr_device_size(c.w, 1, c.dpr).first, c.device) << c.w << " at " << c.dpr;
}

// The level is white * 2^(2 * setting - 1): with white 80 the settings 0, 0.5 and 1 give 40, 80
// and 160. The peak caps it (480 becomes 400), then a floor of 40 applies, which wins even over a
// peak of 30. A missing or zero white gives 200 at the settings tried.
TEST(HdrRules, LevelFollowsTheMonitorsWhiteWithinItsPeak) {
  struct Case {
    double setting;
    std::optional<double> white;
    double peak;
    double nits;
  } cases[] = {
      {0.5, std::nullopt, 0, 200},  {1.0, std::nullopt, 0, 200}, {0.0, 80, 1000, 40},  {0.5, 80, 1000, 80},
      {1.0, 80, 1000, 160},         {0.0, 60, 1000, 40},         {1.0, 240, 400, 400}, {0.0, 100, 30, 40},
      {0.5, 100, 30, 40},           {1.0, 100, 30, 40},          {0.5, 0.0, 1000, 200}, {1.5, 100, 1000, 400},
      {1.5, 100, 300, 300},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(level_nits(c.setting, monitor(c.white, c.peak)), c.nits) << c.setting;
    Json j = Json::object();
    // In the record a missing white or a peak of 0 is an absent key, while a white of 0.0 is still
    // written, so both ways of saying "unknown" are covered.
    if (c.white) j.set("sdr_white_nits", *c.white);
    if (c.peak != 0) j.set("max_luminance", c.peak);
    EXPECT_DOUBLE_EQ(level_nits(c.setting, j), c.nits) << "from the record, " << c.setting;
  }
}

TEST(HdrRules, ReadinessNeedsHdrAPeakAndADisplayGamut) {
  EXPECT_TRUE(hdr_ready(monitor(240, 1000)));
  EXPECT_FALSE(hdr_ready(std::nullopt));
  EXPECT_FALSE(hdr_ready(hdr::DisplayInfo{})) << "a record without facts";
  auto off = monitor(240, 1000);
  off.hdr_enabled = false;
  EXPECT_FALSE(hdr_ready(off));
  EXPECT_FALSE(hdr_ready(monitor(240, 0)));
  auto outside = monitor(240, 1000);
  outside.white_xy = {0.05, 0.9};
  EXPECT_FALSE(hdr_ready(outside)) << "white outside the primaries";
  auto no_white = monitor(240, 1000);
  no_white.white_xy = {0, 0};
  EXPECT_FALSE(hdr_ready(no_white)) << "no white point given";
  // NaN makes ordered comparisons false, so a check that looks for values out of range would let
  // it through; readiness has to demand values in range.
  auto nan = monitor(240, 1000);
  nan.red_xy[0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(hdr_ready(nan));
  const Gamut g = gamut_of(monitor(240, 1000));
  EXPECT_EQ(g.green, (std::array<double, 2>{0.265, 0.69}));
  EXPECT_EQ(g.white, (std::array<double, 2>{0.3127, 0.329}));
}

TEST(HdrRules, RateAndSyncInterval) {
  struct Case {
    double screen, rec, fps;
  } rates[] = {{60, 0, 60}, {144, 0, 144}, {360, 0, 240}, {0, 0, 120}, {23, 0, 120}, {50, 60, 60}};
  // The screen's rate is judged first and the recording's applied after it: 360 is held to 240, 0
  // and 23 are not believed and become 120, and a recording at 60 overrides a 50 Hz screen.
  for (const Case& c : rates)
    EXPECT_DOUBLE_EQ(pace_rate(believable_rate(c.screen, HdrRingView::BASE_FPS), c.rec), c.fps) << c.screen;
  // Interval 1 makes Present wait for the vertical blank and 0 does not. Waiting on a 50 Hz screen
  // would hold a 60 fps recording down to 50, so 1 is used just when the screen keeps up.
  EXPECT_EQ(sync_interval(60, 60.0), 1);
  EXPECT_EQ(sync_interval(59.9, 59.9), 1);
  EXPECT_EQ(sync_interval(60, 50.0), 0) << "a recording above the screen's rate";
  EXPECT_EQ(sync_interval(120, 23.0), 0);
  EXPECT_EQ(sync_interval(60, std::nullopt), 1) << "no screen counts as 60 Hz";
  EXPECT_EQ(sync_interval(61, std::nullopt), 0);
}

TEST(HdrRules, PacingAgainstTheDueTime) {
  // max_fps 50, times in ms from the first schedule.
  const double p = 0.020;
  PaceStep s = pace_next(std::nullopt, 0.0, p);
  EXPECT_NEAR(s.due, 0.020, 1e-12);
  EXPECT_EQ(s.timer_ms, 19);
  EXPECT_FALSE(s.at_once);
  // The new due time is the old one plus a period, 20 + 20 = 40 ms, not now plus a period, so a
  // late wake-up does not add up over frames. The wait of 6.5 ms becomes a timer of 5, which
  // leaves at least 1 ms in hand for a late timer.
  s = pace_next(0.020, 0.0335, p);
  EXPECT_NEAR(s.due, 0.040, 1e-12);
  EXPECT_EQ(s.timer_ms, 5);
  s = pace_next(0.020, 0.038, p);
  EXPECT_TRUE(s.at_once) << "a wait of 1 ms is not slept";
  s = pace_next(0.040, 0.070, p);
  EXPECT_NEAR(s.due, 0.060, 1e-12) << "10 ms behind keeps the due time";
  EXPECT_TRUE(s.at_once);
  s = pace_next(0.040, 0.100, p);
  EXPECT_NEAR(s.due, 0.100, 1e-12) << "40 ms behind starts from now";
  EXPECT_TRUE(s.at_once);
  // After the restart the schedule runs on from the new due time, so the periods missed are
  // dropped and not caught up in a burst.
  EXPECT_NEAR(pace_next(s.due, 0.100, p).due, 0.120, 1e-12);
}

// Light is divided by the scale, clamped to 0..1 and sRGB encoded: 1.5 at scale 3 is 0.5, encoded
// 0.7354, times 255 is 187.5, byte 188. 0.0031308 sits at the end of the curve's linear part:
// 12.92 times it is 0.04045, byte 10.
TEST(HdrRules, GrabBytesAreEncodedHalvesToEven) {
  struct Case {
    float light, scale;
    int byte;
  } cases[] = {{1.0f, 1.0f, 255}, {0.5f, 1.0f, 188}, {0.18f, 1.0f, 118}, {0.0031308f, 1.0f, 10}, {0.0f, 1.0f, 0},
               {6.0f, 3.0f, 255}, {3.0f, 3.0f, 255}, {-0.5f, 3.0f, 0},  {1.5f, 3.0f, 188}};
  for (const Case& c : cases) EXPECT_EQ(light_byte(c.light, c.scale), c.byte) << c.light << " at " << c.scale;
  // Converting NaN to an integer is undefined in C++, so it must be turned into 0 before the cast.
  EXPECT_EQ(light_byte(std::numeric_limits<float>::quiet_NaN(), 1.0f), 0);
}

TEST(HdrRules, TheLayerPassCoversTheCaptionsBandOrTheWholePicture) {
  struct Case {
    int w, h;
    double dpr, view_w, view_h;
    bool panel;
    int y, rows;
    bool whole;
  } cases[] = {
      {640, 360, 1.0, 640, 360, false, 324, 36, false},       // s 0.5: 34.5 rows, up, and one more
      {2880, 1620, 1.5, 1920, 1080, false, 1463, 157, false},  // s 1.5: 155.25 rows at ratio 1.5
      {1280, 720, 1.0, 1280, 720, false, 650, 70, false},     // s 1: exactly 69, and one more
      {640, 20, 1.0, 1280, 720, false, 0, 20, false},         // never more than the picture
      {640, 360, 1.0, 640, 360, true, 0, 360, true},          // the panel may paint anywhere
  };
  // The band takes 69 rows at s 1, scaled by s and the pixel ratio, rounded up, plus one: 69 * 1.5
  // * 1.5 = 155.25 gives 157, starting at 1620 - 157 = 1463. It spans the full width and ends at
  // the picture's last row.
  for (const Case& c : cases) {
    const LayerArea a = layer_area(c.w, c.h, c.dpr, c.view_w, c.view_h, c.panel);
    EXPECT_EQ(a.whole, c.whole) << c.w << "x" << c.h;
    EXPECT_EQ(a.x, 0);
    EXPECT_EQ(a.w, c.w);
    EXPECT_EQ(a.y, c.y) << c.w << "x" << c.h;
    EXPECT_EQ(a.h, c.rows) << c.w << "x" << c.h;
  }
}

// The name is that of the object's own class, with std:: or pellium::hdr:: dropped, followed by
// its what() text.
TEST(HdrRules, UnexpectedErrorsNameTheirTypeWithoutNamespaces) {
  EXPECT_EQ(error_reason(std::runtime_error("boom")), "runtime_error: boom");
  EXPECT_EQ(error_reason(std::invalid_argument("bad")), "invalid_argument: bad");
  EXPECT_EQ(error_reason(hdr::HdrError("x")), "HdrError: x");
}

}  // namespace
}  // namespace pellium
