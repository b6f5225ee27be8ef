// The HDR10 facts a recording takes from the view that shows the picture.
#include <gtest/gtest.h>

#include <functional>

#include "pellium/hdrview/level.h"
#include "pellium/recorder/hdrrec.h"
#include "tests/hdrview/fixture.h"
#include "tests/record/record_fixture.h"

namespace pellium::record {
namespace {

// Each check reads HdrSpec::from_view off a scripted HDR view. The monitor facts are taken once
// the view shows, then altered one at a time and put back into the view, and the resulting spec is
// compared with the expected values or with none.
class RecordHdrFacts : public hdrview::testing::HdrViewTest {};

TEST_F(RecordHdrFacts, FromTheMonitorOfAnHdrViewThatShowsElseNone) {
  FakeView plain;
  EXPECT_EQ(HdrSpec::from_view(plain), std::nullopt) << "an 8-bit view";
  auto& v = make(0.75);
  EXPECT_EQ(HdrSpec::from_view(v), std::nullopt) << "not shown yet";
  ASSERT_TRUE(show_until(v, 2));
  ASSERT_TRUE(v.info);
  const hdr::DisplayInfo shown = *v.info;
  // The scripted monitor: P3 primaries, black 0.005, peak 1000, SDR white
  // 240, named "Scripted HDR".
  ASSERT_EQ(shown.min_luminance, double(0.005f));
  ASSERT_EQ(shown.monitor_name, "Scripted HDR");

  struct Want {
    double min_nits, white_nits;
    std::string source;
  };
  struct Case {
    const char* what;
    std::function<void(hdr::DisplayInfo&)> change;
    std::optional<Want> want;  // none: no facts
  };
  // The monitor's numbers are floats widened to double. double(0.005f) differs from the double
  // 0.005, so a plain literal here would fail the comparison.
  const Want as_shown{double(0.005f), 240.0, "Scripted HDR"};
  // Black is held between 0.0001 and 1: 0 becomes 0.0001, 0.05 passes unchanged and 5 becomes 1. A
  // missing or zero SDR white falls back to 203, a missing or empty name to "monitor", and colour
  // points that enclose no usable triangle give no facts at all.
  const std::vector<Case> cases = {
      {"as shown", [](hdr::DisplayInfo&) {}, as_shown},
      {"black 0", [](hdr::DisplayInfo& i) { i.min_luminance = 0.0; }, Want{0.0001, 240.0, "Scripted HDR"}},
      {"black 0.05", [](hdr::DisplayInfo& i) { i.min_luminance = 0.05; }, Want{0.05, 240.0, "Scripted HDR"}},
      {"black 5", [](hdr::DisplayInfo& i) { i.min_luminance = 5.0; }, Want{1.0, 240.0, "Scripted HDR"}},
      {"no SDR white", [](hdr::DisplayInfo& i) { i.sdr_white_nits.reset(); }, Want{double(0.005f), 203.0, "Scripted HDR"}},
      {"SDR white 0", [](hdr::DisplayInfo& i) { i.sdr_white_nits = 0.0; }, Want{double(0.005f), 203.0, "Scripted HDR"}},
      {"no name", [](hdr::DisplayInfo& i) { i.monitor_name.reset(); }, Want{double(0.005f), 240.0, "monitor"}},
      {"empty name", [](hdr::DisplayInfo& i) { i.monitor_name = ""; }, Want{double(0.005f), 240.0, "monitor"}},
      {"red on green", [](hdr::DisplayInfo& i) { i.red_xy = i.green_xy; }, std::nullopt},
      {"primaries all 0", [](hdr::DisplayInfo& i) { i.red_xy = i.green_xy = i.blue_xy = i.white_xy = {0, 0}; },
       std::nullopt},
      {"white outside", [](hdr::DisplayInfo& i) { i.white_xy = {0.9, 0.9}; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, so that one row's change cannot leak into the next.
    hdr::DisplayInfo info = shown;
    c.change(info);
    v.info = info;
    std::optional<HdrSpec> facts;
    // Unusable primaries have to come back as none, not as an exception.
    ASSERT_NO_THROW(facts = HdrSpec::from_view(v));
    ASSERT_EQ(facts.has_value(), c.want.has_value());
    if (!facts) continue;
    // The expected level is worked out from the altered facts, not from the monitor as first
    // shown.
    EXPECT_DOUBLE_EQ(facts->level_nits, level_nits(0.75, info));
    EXPECT_DOUBLE_EQ(facts->peak_nits, 1000.0);
    EXPECT_DOUBLE_EQ(facts->min_nits, c.want->min_nits);
    EXPECT_DOUBLE_EQ(facts->white_nits, c.want->white_nits);
    EXPECT_EQ(facts->source, c.want->source);
    EXPECT_EQ(facts->gamut.red, (std::array<double, 2>{double(0.68f), double(0.32f)}));
    EXPECT_EQ(facts->gamut.green, (std::array<double, 2>{double(0.265f), double(0.69f)}));
    EXPECT_EQ(facts->gamut.blue, (std::array<double, 2>{double(0.15f), double(0.06f)}));
    EXPECT_EQ(facts->gamut.white, (std::array<double, 2>{double(0.3127f), double(0.329f)}));
  }
  v.info.reset();
  EXPECT_EQ(HdrSpec::from_view(v), std::nullopt) << "no display facts";
}

}  // namespace
}  // namespace pellium::record
