// The picture output model: Outputs over shared colour tables, the 8-bit
// and HDR outputs, and the ring colours the panel shows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "pellium/render/output.h"
#include "pellium/spectrum/hue.h"

namespace pellium {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class OutputModel : public ::testing::Test {
 protected:
  void TearDown() override { set_model("ictcp"); }
};

std::string refusal(const Array& bounds, const Array& table) {
  try {
    Output o(bounds, table);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(Output, DefaultsAndSharing) {
  const ColourTable t = axis_legs(SRGB, SDR_WHITE_NITS);
  const Output o(t);
  EXPECT_EQ(o.matrix, IDENTITY3);
  EXPECT_FALSE(o.linear);
  EXPECT_EQ(o.scale, 1.0);
  EXPECT_EQ(o.peak, 1.0);
  EXPECT_EQ(o.name, "sRGB");
  // The very arrays of the colour table, for every Output made from it.
  EXPECT_EQ(o.table, t.table);
  EXPECT_EQ(o.bounds, t.bounds);
  const Output again(t.bounds, t.table, std::nullopt, true, 2.0, 0.5, "other");
  EXPECT_EQ(again.table, t.table);
  EXPECT_EQ(again.peak, 1.0);  // never below a full ring
  EXPECT_EQ(again.scale, 2.0);

  const Array f{0.0, 0.3, 0.71, 1.0};
  EXPECT_EQ(o.colour(f).values(), legs_rgb(*t.bounds, *t.table, f).values());
  EXPECT_EQ(o.colour(0.3), legs_rgb(*t.bounds, *t.table, 0.3));
  EXPECT_EQ(o.colour(f).shape(), (Shape{4, 3}));

  // A matrix acts on each colour as a column vector.
  const Mat3 swap = {{{0, 1, 0}, {1, 0, 0}, {0, 0, 2}}};
  const Output swapped(t, swap);
  const Vec3 c = o.colour(0.5), s = swapped.colour(0.5);
  EXPECT_EQ(s, (Vec3{c[1], c[0], 2 * c[2]}));
}

TEST(Output, OtherElementTypesAreConverted) {
  const ColourTable t = axis_legs(SRGB, SDR_WHITE_NITS);
  Array wide(t.table->shape(), std::vector<double>(t.table->values().begin(), t.table->values().end()));
  const Output o(*t.bounds, wide);
  EXPECT_NE(o.table, t.table);
  EXPECT_EQ(o.table->values(), t.table->values());
  EXPECT_EQ(o.bounds->values(), t.bounds->values());
}

TEST(Output, WrongShapesAreRefused) {
  const Array bounds7(Shape{7}, std::vector<double>(7, 0.0));
  const Array table(Shape{6, 8192}, std::vector<double>(6 * 8192, 0.0));
  struct Case {
    Array bounds, table;
    std::string message;
  } cases[] = {
      {bounds7, Array(Shape{6, 4096}, std::vector<double>(6 * 4096, 0.0)), "colour table of shape (6, 4096), bounds (7,)"},
      {Array(Shape{8}, std::vector<double>(8, 0.0)), table, "colour table of shape (6, 8192), bounds (8,)"},
      {bounds7, Array(Shape{49152}, std::vector<double>(49152, 0.0)), "colour table of shape (49152,), bounds (7,)"},
      {Array(Shape{1, 7}, std::vector<double>(7, 0.0)), table, "colour table of shape (6, 8192), bounds (1, 7)"},
      {bounds7, table, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.bounds, c.table), c.message);
  EXPECT_THROW(Output(nullptr, nullptr), std::invalid_argument);
}

TEST(HdrOutput, LevelsPeaksAndNames) {
  struct Case {
    double level, peak, scale, peak_ratio;
    std::string name;
  } cases[] = {
      {80.0, 1000.0, 1.0, 12.5, "HDR scRGB, 80 cd/m2, peak 1000"},
      {0.5, 1000.0, 1.0 / 80, 1000.0, "HDR scRGB, 1 cd/m2, peak 1000"},  // the level is at least 1
      {80.0, 40.0, 1.0, 1.0, "HDR scRGB, 80 cd/m2, peak 40"},             // a peak below the level
      {80.5, 1000.5, 80.5 / 80, 1000.5 / 80.5, "HDR scRGB, 80 cd/m2, peak 1000"},  // halves to even
      {81.5, 1001.5, 81.5 / 80, 1001.5 / 81.5, "HDR scRGB, 82 cd/m2, peak 1002"},
  };
  for (const auto& c : cases) {
    const Output o = hdr_output(SRGB, c.level, c.peak, 80.0);
    EXPECT_TRUE(o.linear) << c.name;
    EXPECT_DOUBLE_EQ(o.scale, c.scale) << c.name;
    EXPECT_DOUBLE_EQ(o.peak, c.peak_ratio) << c.name;
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.table, axis_legs(SRGB, 80.0).table) << c.name;  // judged at the given table level
  }
}

TEST(HdrOutput, TableLevelAndMatrix) {
  const Output judged = hdr_output(BT2020, 400.0, 1000.0, 200.0);
  EXPECT_EQ(judged.table, axis_legs(BT2020, 200.0).table);
  EXPECT_EQ(judged.scale, 5.0);
  EXPECT_EQ(judged.peak, 2.5);
  EXPECT_EQ(judged.matrix, convert_matrix(BT2020, SRGB));
  // No table level, or zero, judges the hues at the level itself.
  for (std::optional<double> none : {std::optional<double>{}, std::optional<double>{0.0}})
    EXPECT_EQ(hdr_output(BT2020, 200.0, 1000.0, none).table, judged.table);
  // BT.2020 green is outside scRGB's primaries: negative red and blue.
  const Vec3 green = judged.colour(0.5);
  EXPECT_LT(std::min(green[0], green[2]), 0.0);

  Gamut broken = BT2020;
  broken.white = broken.blue;
  EXPECT_THROW(hdr_output(broken, 200.0, 1000.0), std::invalid_argument);
  EXPECT_THROW(hdr_output(BT2020, 200.0, kNaN), std::invalid_argument);
}

TEST_F(OutputModel, SdrOutputPerModel) {
  const auto first = sdr_output();
  EXPECT_EQ(sdr_output(), first);  // one lookup a frame, the same object
  EXPECT_EQ(first->name, "sRGB");
  EXPECT_FALSE(first->linear);
  EXPECT_EQ(first->table, axis_legs(SRGB, 100.0, "ictcp").table);
  set_model("jzazbz");
  const auto jz = sdr_output();
  EXPECT_NE(jz, first);
  EXPECT_EQ(jz->table, axis_legs(SRGB, 100.0, "jzazbz").table);
  set_model("ictcp");
  EXPECT_EQ(sdr_output(), first);
}

// Made ahead on a thread of its own, the 8-bit output is the object every
// later call gets, however many ask for it while it is being made; each
// model is started once.
TEST_F(OutputModel, TheSdrOutputMadeAheadIsTheOneEveryCallGets) {
  _forget_sdr_outputs();
  const auto ahead = make_sdr_output_ahead();
  ASSERT_TRUE(ahead.valid());
  EXPECT_FALSE(make_sdr_output_ahead().valid()) << "being made: not started again";
  std::vector<std::shared_ptr<const Output>> got(8);
  {
    std::vector<std::jthread> askers;
    for (auto& g : got) askers.emplace_back([&g] { g = sdr_output(); });
  }
  for (const auto& g : got) EXPECT_EQ(g, ahead.get());
  EXPECT_EQ(ahead.get()->table, axis_legs(SRGB, 100.0, "ictcp").table);
  EXPECT_FALSE(make_sdr_output_ahead().valid()) << "made: nothing to start";

  set_model("jzazbz");
  const auto jz = make_sdr_output_ahead();
  ASSERT_TRUE(jz.valid()) << "another model is made of its own";
  EXPECT_EQ(sdr_output(), jz.get());
  EXPECT_EQ(jz.get()->table, axis_legs(SRGB, 100.0, "jzazbz").table);
  set_model("ictcp");
  EXPECT_EQ(sdr_output(), ahead.get());
}

TEST_F(OutputModel, HueRgb) {
  EXPECT_EQ(hue_rgb(-0.5), hue_rgb(0.0));
  EXPECT_EQ(hue_rgb(1.5), hue_rgb(1.0));
  for (int i = 0; i <= 200; ++i) {
    const auto c = hue_rgb(i / 200.0);
    for (int v : c) {
      EXPECT_GE(v, 0);
      EXPECT_LE(v, 255);
    }
    EXPECT_EQ(std::max({c[0], c[1], c[2]}), 255) << i;
  }
  // The disc's centre is red leaning to magenta, its rim violet.
  const auto centre = hue_rgb(0.0), rim = hue_rgb(1.0);
  EXPECT_EQ(centre[0], 255);
  EXPECT_EQ(centre[1], 0);
  EXPECT_EQ(rim[1], 0);
  EXPECT_EQ(rim[2], 255);
  EXPECT_GT(rim[0], 0);
  // The 8-bit value is the sRGB-encoded light of the picture's colour.
  const Vec3 lin = sdr_output()->colour(0.5);
  const auto mid = hue_rgb(0.5);
  for (int c = 0; c < 3; ++c) {
    const double v = std::clamp(lin[c], 0.0, 1.0);
    const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    EXPECT_NEAR(mid[c], encoded * 255, 0.5) << c;
  }
  EXPECT_THROW(hue_rgb(kNaN), std::invalid_argument);
  // The colours follow the model in use.
  const auto ictcp = hue_rgb(0.9);
  set_model("jzazbz");
  EXPECT_NE(hue_rgb(0.9), ictcp);
}

}  // namespace
}  // namespace pellium
