/*
 * Pins the settings tables to literal expectations: the text a slider shows for a position, the
 * order and number of the default keys, and the file filter that has to agree with the extension
 * list. Most checks only read the tables and compare. The HDR level text also depends on the
 * record held in HDR_NOW(), which is shared state, so its test clears that record before it starts
 * and again at the end.
 */
#include "pellium/settings/tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pellium/app/store.h"
#include "pellium/dsp/axis.h"

namespace pellium::app {
namespace {

struct TextCase {
  const char* key;
  // Slider position, normally from 0 to 1; one case goes below 0 to pin the text there too.
  double p;
  const char* text;
};

TEST(Tables, ValueTextsAtDefaultsEndsAndHalves) {
  // The texts fix each slider's scale. Size is linear, 0.25 + 1.5p, so p = 0.25 gives exactly
  // 0.625, a true tie that prints as 0.62. Decay is geometric, 0.25 times 16 to the power p, which
  // puts 1.00 in the middle.
  const TextCase cases[] = {
      // Defaults.
      {"rings", 80.0 / 310.0, "90"},
      {"decay", 0.5, "1.00 beats"},
      {"gate", 0.25, "-60 dB"},
      {"alpha", 0.1, "10%"},
      {"size", 0.5, "x1.00"},
      {"posx", 0.5, "+0%"},
      {"posy", 0.5, "+0%"},
      {"sphere_sharp", 0.0, "soft"},
      {"sphere_smoke", 0.5, "50%"},
      // Ends.
      {"rings", 0.0, "10"},
      {"rings", 1.0, "1024"},
      {"decay", 0.0, "0.25 beats"},
      {"decay", 1.0, "4.00 beats"},
      {"gate", 0.0, "-70 dB"},
      {"gate", 1.0, "-30 dB"},
      {"size", 0.0, "x0.25"},
      {"size", 1.0, "x1.75"},
      {"posx", 0.0, "-50%"},
      {"posy", 1.0, "+50%"},
      // Exact halves go to the even digit; tiny negatives keep their sign.
      {"size", 0.25, "x0.62"},
      {"alpha", 0.125, "12%"},
      {"posx", 0.499, "-0%"},
      {"posx", 0.501, "+0%"},
      {"sphere_sharp", 0.004, "0%"},
      {"sphere_smoke", 0.004, "0%"},
      {"sphere_sharp", 0.01, "1%"},
      {"sphere_smoke", -0.1, "none"},
  };
  for (const auto& c : cases) {
    // An unknown key ends the whole test here, because the next line dereferences the pointer.
    const Param* p = find_param(c.key);
    ASSERT_NE(p, nullptr) << c.key;
    EXPECT_EQ(p->text(c.p), c.text) << c.key << " at " << c.p;
  }
}

TEST(Tables, HdrLevelTextFollowsTheMonitorTheHdrViewDrawsOn) {
  // Starts from no record, whatever an earlier test left behind.
  HDR_NOW().info.reset();
  EXPECT_EQ(_hdr_level_text(0.5), "not in HDR");
  HDR_NOW().info = Json::object();
  EXPECT_EQ(_hdr_level_text(1.0), "not in HDR") << "an empty record counts as absent";
  Json info = Json::object();
  info.set("sdr_white_nits", 200.0);
  info.set("max_luminance", 1000.0);
  HDR_NOW().info = info;
  // The slider runs from half the white to twice the white: 200 gives 100, 200 and 400, all under
  // the peak of 1000.
  EXPECT_EQ(_hdr_level_text(0.0), "100 cd/m\u00b2");
  EXPECT_EQ(_hdr_level_text(0.5), "200 cd/m\u00b2");
  EXPECT_EQ(_hdr_level_text(1.0), "400 cd/m\u00b2");
  // Without a white the monitor counts as 200; a peak below 40 is 40.
  info = Json::object();
  info.set("max_luminance", 10);
  HDR_NOW().info = info;
  // Twice the assumed white would be 400, so the 40 shown here comes from the peak limit.
  EXPECT_EQ(_hdr_level_text(1.0), "40 cd/m\u00b2");
  HDR_NOW().info.reset();
}

TEST(Tables, FiftyOneKeysAreTheSlidersTheBoxesAndTwentyFiveMore) {
  const Settings s = default_settings();
  ASSERT_EQ(s.size(), 51u);
  // One index runs through both loops, so the sliders must come first and the boxes directly after
  // them, each in table order. What is left after i is the count of further keys.
  std::size_t i = 0;
  for (const auto& p : PARAMS) EXPECT_EQ(s.members()[i++].first, p.key);
  for (const auto& c : CHECKS) EXPECT_EQ(s.members()[i++].first, c.key);
  EXPECT_EQ(s.size() - i, 25u);
  const auto keys = s.keys();
  std::set<std::string> unique(keys.begin(), keys.end());
  EXPECT_EQ(unique.size(), 51u);
  EXPECT_EQ(PARAMS[0].def, ring_param(90));
  // Compared exactly, without a tolerance: 90 rings lie 80 steps into the 310.
  EXPECT_EQ(PARAMS[0].def, 80.0 / 310.0);
  for (auto k : USAGE_LEFT_OUT) EXPECT_TRUE(s.contains(k)) << k;
  for (auto k : INDENTED) EXPECT_TRUE(s.contains(k)) << k;
  for (auto k : BALL_KEYS) EXPECT_TRUE(s.contains(k)) << k;
  for (const auto& [k, text] : INFO) EXPECT_FALSE(text.empty()) << k;
}

TEST(Tables, SongFiltersNameTheSameExtensions) {
  std::string listed;
  // Builds the pattern list as the filter writes it, a star before each extension and single
  // spaces between, so a different order fails as well.
  for (auto e : SONG_EXTS) listed += std::string(listed.empty() ? "" : " ") + "*" + std::string(e);
  EXPECT_NE(std::string(SONG_FILTER).find("(" + listed + ")"), std::string::npos);
  EXPECT_EQ(BUG_URL().substr(0, 8), "https://");
  EXPECT_EQ(BUG_URL().substr(BUG_URL().size() - 8), "/api/bug");
}

}  // namespace
}  // namespace pellium::app
