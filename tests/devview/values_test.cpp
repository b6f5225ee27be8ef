// What the overlay shows, from a stand-in analyser: heights, the largest
// ring, the meters and the gate; the two text functions; the histogram image
// and its colour cache.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "pellium/spectrum/hue.h"
#include "tests/devview/fixture.h"

namespace pellium {
namespace {

using testing::OverlayFixture;

TEST(DevOverlayValues, SilenceShowsNothingAndShutsTheGate) {
  OverlayFixture fx;
  fx.rings(std::vector<double>(10, 0.0), 0.0);
  for (const bool log : {false, true}) {
    fx.dev->log = log;
    const OverlayValues v = fx.dev->values();
    EXPECT_EQ(v.nb, 10);
    EXPECT_EQ(v.heights, std::vector<double>(10, 0.0));
    EXPECT_EQ(v.top, 0.0);
    EXPECT_EQ(v.k_top, 0);
    EXPECT_EQ(v.in_db, -300.0);
    EXPECT_EQ(v.bands_db, -300.0);
    EXPECT_EQ(v.weighted_db, -300.0);
    EXPECT_FALSE(v.gate_open);
  }
  fx.rings({}, 0.0);
  const OverlayValues v = fx.dev->values();
  EXPECT_EQ(v.nb, 0);
  EXPECT_TRUE(v.heights.empty());
  EXPECT_EQ(v.top, 0.0);
  EXPECT_EQ(v.k_top, 0);
}

TEST(DevOverlayValues, HeightsOfEachQuantityAndScale) {
  struct Case {
    const char* what;
    bool log, weighted, rise;
    std::vector<double> p, w, gamma;
    std::vector<double> heights;
    double top;
    int k_top;
  };
  const std::vector<Case> cases = {
      {"linear P", false, false, false, {0.5, 2.0, 1.0, 2.0}, {1, 1, 1, 1}, {}, {0.25, 1.0, 0.5, 1.0}, 2.0, 1},
      // 0, -30 and -60 dB below the largest; further below and zero hold at 0.
      {"dB P", true, false, false, {1.0, 1e-3, 1e-6, 1e-7, 0.0}, {1, 1, 1, 1, 1}, {}, {1.0, 0.5, 0.0, 0.0, 0.0}, 1.0, 0},
      {"weighted E", false, true, false, {1.0, 1.0, 2.0}, {2.0, 8.0, 1.0}, {}, {0.25, 1.0, 0.25}, 8.0, 1},
      {"gamma", false, false, true, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {1.0, 2.5, 4.0, 5.0, 0.5},
       {0.0, 0.5, 1.0, 1.0, 0.0}, 5.0, 3},
      // gamma wins over log: F9 does not reach the rise multipliers.
      {"gamma with log", true, false, true, {1, 1}, {1, 1}, {2.5, 1.0}, {0.5, 0.0}, 2.5, 0},
      // The ring count changed between the two reads: every bar at 0.
      {"gamma of the wrong length", false, false, true, {1, 1, 1}, {1, 1, 1}, {4.0, 4.0}, {0.0, 0.0, 0.0}, 1.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OverlayFixture fx;
    fx.lv.p = c.p;
    fx.lv.weights = c.w;
    fx.gamma = c.gamma;
    fx.dev->log = c.log;
    fx.dev->weighted = c.weighted;
    fx.dev->rise = c.rise;
    const OverlayValues v = fx.dev->values();
    ASSERT_EQ(v.heights.size(), c.heights.size());
    for (std::size_t k = 0; k < c.heights.size(); ++k) EXPECT_NEAR(v.heights[k], c.heights[k], 1e-12) << k;
    EXPECT_EQ(v.top, c.top);
    EXPECT_EQ(v.k_top, c.k_top);
  }
}

TEST(DevOverlayValues, GateThresholdAndOpening) {
  struct Case {
    std::optional<double> gate;  // none: the key is absent
    double gate_db;
  };
  for (const Case& c : std::vector<Case>{{0.0, -70.0}, {std::nullopt, -60.0}, {0.25, -60.0}, {1.0, -30.0}}) {
    OverlayFixture fx;
    if (c.gate) fx.s.set("gate", *c.gate);
    fx.rings({0.0}, 0.0);
    EXPECT_DOUBLE_EQ(fx.dev->values().gate_db, c.gate_db);
  }

  // At -60 dB the threshold power is 1e-6: the weighted sum must pass it and
  // the input must be above half of it, both strictly.
  struct Open {
    double weighted_total, in;
    bool open;
  };
  for (const Open& o : std::vector<Open>{{1e-3, 0.5e-6, false},
                                         {1e-3, 0.4e-6, false},
                                         {1e-3, 0.51e-6, true},
                                         {0.5e-6, 1e-3, false},
                                         {2e-6, 1e-3, true}}) {
    OverlayFixture fx;
    fx.rings({o.weighted_total}, o.in);
    EXPECT_EQ(fx.dev->values().gate_open, o.open) << o.weighted_total << " " << o.in;
  }
}

TEST(DevOverlayValues, MeterSumsCountEachRingsOwnShare) {
  OverlayFixture fx;
  fx.lv.p = {1.0, 2.0};
  fx.lv.weights = {2.0, 4.0};
  fx.lv.own = std::vector<double>{0.5, 0.25};
  fx.lv.in_pow = 0.5;
  const OverlayValues v = fx.dev->values();
  EXPECT_NEAR(v.in_db, 10.0 * std::log10(0.5), 1e-12);
  EXPECT_NEAR(v.bands_db, 0.0, 1e-12);                     // 1 x 0.5 + 2 x 0.25
  EXPECT_NEAR(v.weighted_db, 10.0 * std::log10(3.0), 1e-12);  // 1 x 2 x 0.5 + 2 x 4 x 0.25
  // The histogram shows the whole band powers, not the shares.
  EXPECT_EQ(v.heights, (std::vector<double>{0.5, 1.0}));
}

TEST(DevOverlayValues, DecibelAndFrequencyTexts) {
  EXPECT_EQ(_db(1.0), 0.0);
  EXPECT_NEAR(_db(0.5), -3.0103, 1e-4);
  EXPECT_EQ(_db(1e-30), -300.0);
  EXPECT_EQ(_db(0.0), -300.0);
  EXPECT_EQ(_db(-1.0), -300.0);
  struct Case {
    double f;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{40.0, "40 Hz"},
                                         {999.4, "999 Hz"},
                                         {999.6, "1000 Hz"},
                                         {1000.0, "1.00 kHz"},
                                         {14658.3, "14.66 kHz"},
                                         {20000.0, "20.00 kHz"}})
    EXPECT_EQ(_hz(c.f).toStdString(), c.text) << c.f;
}

TEST(DevOverlayValues, TheF10CycleClearsTheHeldText) {
  OverlayFixture fx;
  fx.dev->log = true;
  struct Step {
    bool weighted, rise;
  };
  for (const Step& s : std::vector<Step>{{true, false}, {false, true}, {false, false}}) {
    fx.dev->_text = OverlayText{};
    fx.dev->next_what();
    EXPECT_EQ(fx.dev->weighted, s.weighted);
    EXPECT_EQ(fx.dev->rise, s.rise);
    EXPECT_FALSE(fx.dev->_text.has_value());
  }
  EXPECT_TRUE(fx.dev->log);
}

// Lit rows of column x of a histogram image, and whether every lit pixel
// holds `colour` and every other is fully transparent.
struct Column {
  int lit = 0;
  bool clean = true;
};
Column column(const QImage& img, int x, std::uint32_t colour) {
  Column c;
  bool seen_lit = false;
  for (int y = 0; y < img.height(); ++y) {
    const std::uint32_t px = reinterpret_cast<const std::uint32_t*>(img.constScanLine(y))[x];
    if (px == colour) {
      ++c.lit;
      seen_lit = true;
    } else if (px != 0u || seen_lit) {  // lit pixels run unbroken to the bottom
      c.clean = false;
    }
  }
  return c;
}

TEST(DevOverlayHistogram, ColumnsKeepTheTallestRingAndWrapTheKeptBuffer) {
  OverlayFixture fx;
  // 120 rings in 60 columns: column j is the taller of rings 2j and 2j + 1,
  // coloured as ring 2j + 1.
  std::vector<double> h(120);
  for (std::size_t k = 0; k < h.size(); ++k) h[k] = std::fmod(0.37 * static_cast<double>(k * k % 97), 1.0);
  QImage img = fx.dev->_histogram(h, 60);
  ASSERT_EQ(img.width(), 60);
  ASSERT_EQ(img.height(), HIST_ROWS);
  EXPECT_EQ(img.format(), QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(img.bytesPerLine(), 60 * 4);
  EXPECT_EQ(img.constBits(), reinterpret_cast<const uchar*>(fx.dev->_img_data.data()));  // no copy
  for (int j = 0; j < 60; ++j) {
    const double tallest = std::max(h[2 * j], h[2 * j + 1]);
    const Column c = column(img, j, testing::packed(testing::test_hue((2 * j + 1 + 0.5) / 120.0)));
    EXPECT_TRUE(c.clean) << j;
    // Row i stands for (159.5 - i) / 160 and is lit below the height.
    int want = 0;
    for (int i = 0; i < HIST_ROWS; ++i) want += (HIST_ROWS - 0.5 - i) / HIST_ROWS < tallest;
    EXPECT_EQ(c.lit, want) << j;
  }

  // 60 rings in 500: one column per ring, its own height and colour. A
  // height exactly at a row's centre leaves that row dark.
  std::vector<double> g(60, 0.0);
  g[0] = 1.0;
  g[1] = 0.5;
  g[2] = 0.25;
  g[3] = 59.5 / 160.0;
  g[4] = 0.004;  // just above the bottom row's centre, 0.5 / 160
  g[5] = 0.5 / 160.0;
  img = fx.dev->_histogram(g, 500);
  ASSERT_EQ(img.width(), 60);
  const int lit[] = {160, 80, 40, 59, 1, 0, 0};
  for (int j = 0; j < 7; ++j) {
    const Column c = column(img, j, testing::packed(testing::test_hue((j + 0.5) / 60.0)));
    EXPECT_TRUE(c.clean) << j;
    EXPECT_EQ(c.lit, lit[j]) << j;
  }
}

TEST(DevOverlayHistogram, RingColoursAreMadeOncePerRingCountAndModel) {
  OverlayFixture fx;
  const std::string model = MODEL();
  const std::vector<double> h60(60, 0.5), h120(120, 0.5);
  fx.dev->_histogram(h60, 500);
  fx.dev->_histogram(h60, 30);
  EXPECT_EQ(fx.hue_calls, 60);
  fx.dev->_histogram(h120, 500);
  EXPECT_EQ(fx.hue_calls, 180);
  const std::string other = model == "ictcp" ? "jzazbz" : "ictcp";
  set_model(other);
  fx.dev->_histogram(h120, 500);
  fx.dev->_histogram(h120, 500);
  set_model(model);
  EXPECT_EQ(fx.hue_calls, 300);
  EXPECT_EQ(fx.dev->_colours.nb, 120);
  EXPECT_EQ(fx.dev->_colours.model, other);
  // Each ring is coloured at its centre on the axis, packed opaque.
  for (int k : {0, 59, 119})
    EXPECT_EQ(fx.dev->_ring_colours(120)[static_cast<std::size_t>(k)], testing::packed(testing::test_hue((k + 0.5) / 120.0)));
}

// The overlay over a real analyser: a full-scale 1 kHz sine reads -3 dB at
// the input and peaks in the ring that holds 1 kHz.
TEST(DevOverlayValues, ReadsARealAnalyser) {
  RingAnalyzer an;
  an.reset_stream(48000.0);
  std::vector<float> tone(24000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
  an.feed(tone);
  an.frame(1.0 / 60.0, 0.5, 0.25, 120.0, true);
  Settings s;
  DevOverlay dev(an, s);
  const OverlayValues v = dev.values();
  EXPECT_EQ(v.nb, 10);
  EXPECT_NEAR(v.in_db, -3.01, 0.05);
  EXPECT_EQ(v.k_top, 5);  // 1 kHz lies at 0.52 of the axis
  EXPECT_TRUE(v.gate_open);
  dev.rise = true;
  EXPECT_EQ(dev.values().heights, std::vector<double>(10, 0.0));  // every multiplier 1
}

}  // namespace
}  // namespace pellium
