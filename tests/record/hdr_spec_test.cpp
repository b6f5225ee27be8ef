// The HDR10 facts a recording takes from the view that shows the picture.
#include <gtest/gtest.h>

#include "pellium/hdrview/level.h"
#include "pellium/recorder/hdrrec.h"
#include "tests/hdrview/fixture.h"
#include "tests/record/record_fixture.h"

namespace pellium::record {
namespace {

class RecordHdrFacts : public hdrview::testing::HdrViewTest {};

TEST_F(RecordHdrFacts, FromTheMonitorOfAnHdrViewThatShowsElseNone) {
  FakeView plain;
  EXPECT_EQ(HdrSpec::from_view(plain), std::nullopt) << "an 8-bit view";
  auto& v = make(0.75);
  EXPECT_EQ(HdrSpec::from_view(v), std::nullopt) << "not shown yet";
  ASSERT_TRUE(show_until(v, 2));
  ASSERT_TRUE(v.info);
  const auto facts = HdrSpec::from_view(v);
  ASSERT_TRUE(facts);
  EXPECT_DOUBLE_EQ(facts->level_nits, level_nits(0.75, *v.info));
  EXPECT_DOUBLE_EQ(facts->peak_nits, 1000.0);
  EXPECT_DOUBLE_EQ(facts->white_nits, 240.0) << "the caption white is the monitor's SDR white";
  EXPECT_DOUBLE_EQ(facts->min_nits, v.info->min_luminance > 0 ? v.info->min_luminance : 0.005);
  const Gamut g = gamut_of(*v.info);
  EXPECT_EQ(facts->gamut.red, g.red);
  EXPECT_EQ(facts->gamut.green, g.green);
  EXPECT_EQ(facts->gamut.blue, g.blue);
  EXPECT_EQ(facts->gamut.white, g.white);
  EXPECT_EQ(facts->source, v.info->monitor_name.value_or("monitor"));
}

}  // namespace
}  // namespace pellium::record
