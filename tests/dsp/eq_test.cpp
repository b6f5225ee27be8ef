#include "pellium/dsp/eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace pellium {
namespace {

// A line written as JSON: [[u, gain], ...].
Json line_json(const std::vector<std::pair<double, double>>& pts) {
  Json a = Json::array();
  for (auto [u, g] : pts) a.as_array().push_back(Json::array({u, g}));
  return a;
}

std::vector<std::pair<double, double>> home_line(double gain) {
  std::vector<std::pair<double, double>> pts;
  for (double u : EQ_HOME) pts.emplace_back(u, gain);
  return pts;
}

EqPoints flat(double gain) {
  EqPoints p = EQ_DEFAULT;
  for (auto& pt : p) pt.gain = gain;
  return p;
}

// The invariants of every line handed out.
void expect_valid(const EqPoints& p, const std::string& what) {
  for (int i = 0; i < EQ_POINTS; ++i) {
    const auto& pt = p[static_cast<std::size_t>(i)];
    auto [lo, hi] = eq_span(i);
    EXPECT_GE(pt.u, lo) << what << " point " << i;
    EXPECT_LE(pt.u, hi) << what << " point " << i;
    EXPECT_GE(pt.gain, EQ_MIN) << what << " point " << i;
    EXPECT_LE(pt.gain, EQ_MAX) << what << " point " << i;
    if (i > 0) {
      EXPECT_GE(pt.u - p[static_cast<std::size_t>(i - 1)].u, EQ_GAP - 1e-9) << what << " point " << i;
    }
  }
}

TEST(EqPoints, NothingUsableGivesTheLevelLine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Json cases[] = {
      Json(),
      Json(3.5),
      Json("[[0.5, 2.0]]"),
      Json(true),
      Json::object(),
      Json::array(),
      Json::array({Json(), Json(1), Json("x"), Json::object(), Json::array({0.5})}),
      Json::array({Json::array({Json(), 1.0}), Json::array({"abc", 1.0}), Json::array({0.5, Json::array({2.0})}),
                   Json::array({"0x10", 1.0}), Json::array({"1.5.2", 1.0}), Json::array({"", 1.0})}),
      Json::array({Json::array({nan, 1.0}), Json::array({0.5, inf}), Json::array({-inf, 2.0}),
                   Json::array({"nan", 2.0}), Json::array({0.5, Json::big_int("1" + std::string(400, '0'))})}),
  };
  for (const auto& v : cases) EXPECT_EQ(eq_points(v), EQ_DEFAULT) << dump_json(v, compact_style());
}

TEST(EqPoints, ValidLinesAreKeptWithTheirNumbersHeld) {
  auto pts = home_line(1.0);
  pts[2].second = 10.0;
  pts[7].second = 0.1;
  pts[0].first = -0.5;  // point 0's range starts at 0.0: held there, still valid
  auto got = eq_points(line_json(pts));
  for (std::size_t i = 0; i < pts.size(); ++i) {
    EXPECT_EQ(got[i].u, i == 0 ? 0.0 : pts[i].first) << i;
    EXPECT_EQ(got[i].gain, i == 2 ? 4.0 : i == 7 ? 0.25 : 1.0) << i;
  }

  // Neighbours exactly EQ_GAP apart whose difference computes just under it.
  auto tight = home_line(1.5);
  tight[0].first = 0.14;
  got = eq_points(line_json(tight));
  EXPECT_EQ(got[0].u, 0.14);
  EXPECT_EQ(got[0].gain, 1.5);

  // An unreadable thirteenth item is skipped; the other twelve are the line.
  Json with_null = line_json(tight);
  with_null.as_array().insert(with_null.as_array().begin() + 5, Json());
  EXPECT_EQ(eq_points(with_null), got);

  // Extra elements of a pair are ignored; texts, truths and whole numbers
  // convert.
  Json mixed = line_json(home_line(1.0));
  mixed.as_array()[3] = Json::array({" 0.29 ", "2e0", "ignored"});
  mixed.as_array()[11] = Json::array({Json(true), Json(3)});
  got = eq_points(mixed);
  EXPECT_EQ(got[3], (EqPoint{0.29, 2.0}));
  EXPECT_EQ(got[11], (EqPoint{1.0, 3.0}));

  // A line in hand, and the stored form both ways.
  EXPECT_EQ(eq_points(EQ_DEFAULT), EQ_DEFAULT);
  const Json stored = eq_to_json(EQ_DEFAULT);
  ASSERT_TRUE(stored.is_array());
  ASSERT_EQ(stored.size(), 12u);
  EXPECT_EQ(stored.as_array()[1], Json::array({0.15, 1.0}));
  EXPECT_EQ(eq_points(stored), EQ_DEFAULT);
  EXPECT_EQ(eq_points(eq_to_json(got)), got);
}

TEST(EqPoints, DamagedLinesAreLaidOnTheCurveThroughThem) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> items;
    std::vector<std::pair<double, double>> want;  // (home place, gain) checks
  };
  auto out_of_range = home_line(1.0);
  out_of_range[4].first = 0.3;  // in the bass range, but point 4 is mid
  out_of_range[0].second = 2.0;
  auto close = home_line(1.0);
  close[5].first = close[4].first + 0.0095;
  close[11].second = 0.5;
  const Case cases[] = {
      {"one point", {{0.5, 2.0}}, {{0.05, 2.0}, {0.5, 2.0}, {0.94, 2.0}}},
      {"three points",
       {{0.15, 0.5}, {0.5, 1.0}, {0.85, 2.0}},
       {{0.05, 0.5}, {0.15, 0.5}, {0.5, 1.0}, {0.85, 2.0}, {0.94, 2.0}}},
      {"unsorted three points",
       {{0.85, 2.0}, {0.15, 0.5}, {0.5, 1.0}},
       {{0.05, 0.5}, {0.15, 0.5}, {0.5, 1.0}, {0.85, 2.0}, {0.94, 2.0}}},
      {"a near second point is dropped", {{0.4, 1.0}, {0.403, 4.0}}, {{0.05, 1.0}, {0.94, 1.0}}},
      {"half a gap apart both stay", {{0.4, 1.0}, {0.405, 4.0}}, {{0.36, 1.0}, {0.43, 4.0}, {0.94, 4.0}}},
      {"equal places: the first in item order wins", {{0.6, 0.5}, {0.6, 2.0}}, {{0.05, 0.5}, {0.94, 0.5}}},
      {"point out of its range", out_of_range, {{0.05, 2.0}, {0.43, 1.0}, {0.94, 1.0}}},
      {"neighbours under the gap", close, {{0.05, 1.0}, {0.5, 1.0}, {0.94, 0.5}}},
  };
  for (const auto& c : cases) {
    const auto got = eq_points(line_json(c.items));
    expect_valid(got, c.what);
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].u, EQ_HOME[k]) << c.what;
    for (auto [u, g] : c.want) {
      const auto k = static_cast<std::size_t>(std::find(EQ_HOME.begin(), EQ_HOME.end(), u) - EQ_HOME.begin());
      ASSERT_LT(k, got.size());
      EXPECT_NEAR(got[k].gain, g, 1e-12) << c.what << " at " << u;
    }
  }
}

TEST(EqPoints, AnyValueGivesAValidLine) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> place(-0.3, 1.3), gain(-1.0, 6.0);
  std::uniform_int_distribution<int> count(0, 20), kind(0, 9);
  for (int round = 0; round < 300; ++round) {
    Json a = Json::array();
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
      const int k = kind(rng);
      Json item = k == 0 ? Json::array({Json("x"), Json(1.0)})
                  : k == 1 ? Json::array({Json(place(rng))})
                           : Json::array({Json(place(rng)), Json(gain(rng))});
      if (k == 2) item = Json(static_cast<long long>(round));  // a bare number is no pair
      a.as_array().push_back(std::move(item));
    }
    expect_valid(eq_points(a), dump_json(a, compact_style()));
  }
}

TEST(EqFromSliders, SizeFactorsOverTheBaseSizes) {
  struct Case {
    double b, m, t;
    std::vector<std::pair<double, double>> want;  // (home place, gain)
  } cases[] = {
      {0.0, 0.0, 0.0, {{0.05, 0.25}, {0.5, 0.25}, {0.94, 0.25}}},  // 0.25/1.1 and 0.25/1.2 held
      {1.0, 1.0, 1.0, {{0.05, 4.0}, {0.15, 4.0}, {0.85, 4.0 / 1.2001377452604345}, {0.94, 4.0 / 1.2001377452604345}}},
      {0.5, 0.5, 0.5, {{0.05, 1.0}, {0.15, 1.0}, {0.5, 1.0 / 1.100073561924394}}},
  };
  for (const auto& c : cases) {
    const auto got = eq_from_sliders(c.b, c.m, c.t);
    expect_valid(got, "sliders");
    for (auto [u, g] : c.want) {
      const auto k = static_cast<std::size_t>(std::find(EQ_HOME.begin(), EQ_HOME.end(), u) - EQ_HOME.begin());
      EXPECT_DOUBLE_EQ(got[k].gain, g) << c.b << " at " << u;
    }
  }
}

TEST(EqGain, CurveThroughThePoints) {
  // A level line is exactly 1 everywhere, also beyond its ends.
  const std::vector<double> places = {-1.0, 0.0, 0.05, 0.123, 0.5, 0.94, 1.0, 2.0};
  for (double g : eq_gain(EQ_DEFAULT, places)) EXPECT_EQ(g, 1.0);

  EqPoints line = EQ_DEFAULT;
  const double gains[] = {0.5, 2.0, 1.0, 3.0, 0.3, 1.2, 4.0, 0.25, 1.0, 1.7, 0.8, 2.5};
  for (std::size_t k = 0; k < line.size(); ++k) line[k].gain = gains[k];
  for (const auto& p : line) EXPECT_NEAR(eq_gain(line, p.u), p.gain, 1e-12) << p.u;
  EXPECT_EQ(eq_gain(line, 0.0), 0.5);   // level below the first point
  EXPECT_DOUBLE_EQ(eq_gain(line, 0.99), 2.5);  // and above the last
  // The curve swings past steep points but never leaves the limits.
  for (double g : eq_gain(line, _AXIS_CELLS)) {
    EXPECT_GE(g, EQ_MIN);
    EXPECT_LE(g, EQ_MAX);
  }
  // One place or many: the same values, in order.
  const auto many = eq_gain(line, places);
  ASSERT_EQ(many.size(), places.size());
  for (std::size_t i = 0; i < places.size(); ++i) EXPECT_EQ(many[i], eq_gain(line, places[i]));

  // Moving one point changes the curve only between its second neighbours.
  EqPoints moved = line;
  moved[6].gain = 0.5;
  for (double u : _AXIS_CELLS) {
    if (u <= line[4].u || u >= line[8].u) {
      EXPECT_EQ(eq_gain(moved, u), eq_gain(line, u)) << u;
    }
  }
  EXPECT_NE(eq_gain(moved, line[5].u + 0.01), eq_gain(line, line[5].u + 0.01));

  EXPECT_EQ(eq_gain(std::vector<EqPoint>{{0.3, 2.0}}, 0.9), 2.0);
  EXPECT_THROW(eq_gain(std::vector<EqPoint>{}, 0.5), std::invalid_argument);
}

TEST(EqGain, RangeGainsAndWeights) {
  EXPECT_EQ(eq_range_gains(EQ_DEFAULT), (std::array<double, 3>{1.0, 1.0, 1.0}));
  EXPECT_EQ(eq_range_gains(flat(2.0)), (std::array<double, 3>{2.0, 2.0, 2.0}));
  // Only the bass points raised: the bass mean rises most, the treble not at all.
  EqPoints bass = EQ_DEFAULT;
  for (int k = 0; k < 4; ++k) bass[static_cast<std::size_t>(k)].gain = 2.0;
  const auto r = eq_range_gains(bass);
  EXPECT_GT(r[0], 1.8);
  EXPECT_LT(r[0], 2.2);
  EXPECT_EQ(r[2], 1.0);  // the curve is level from the last raised point's second neighbour on

  for (double w : weight_curve(std::nullopt, 200)) EXPECT_EQ(w, 1.0);
  for (double w : weight_curve(Json(), 13)) EXPECT_EQ(w, 1.0);
  EXPECT_EQ(weight_curve(std::nullopt, 7).size(), 7u);
  EXPECT_EQ(weight_curve(bass, 1), std::vector<double>{eq_gain(bass, 0.5)});
  const auto w = weight_curve(eq_to_json(bass), 4);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(w[k], eq_gain(bass, (k + 0.5) / 4)) << k;
  // A damaged line counts in its repaired form.
  const auto repaired = weight_curve(line_json({{0.5, 3.0}}), 3);
  ASSERT_EQ(repaired.size(), 3u);
  for (double v : repaired) EXPECT_DOUBLE_EQ(v, 3.0);
}

TEST(EqSpan, RangesAndNeighbours) {
  using P = std::pair<double, double>;
  EXPECT_EQ(eq_span(0), P(0.0, 0.325));
  EXPECT_EQ(eq_span(4), P(0.325, 0.675));
  EXPECT_EQ(eq_span(11), P(0.675, 1.0));
  EXPECT_EQ(eq_span(4, EQ_DEFAULT), P(0.325, 0.43 - 0.01));
  EXPECT_EQ(eq_span(0, EQ_DEFAULT), P(0.0, 0.15 - 0.01));
  EXPECT_EQ(eq_span(11, EQ_DEFAULT), P(0.85 + 0.01, 1.0));
  EXPECT_EQ(eq_span(3, EQ_DEFAULT), P(0.22 + 0.01, 0.325));  // the range's end is nearer than point 4
  EXPECT_EQ(eq_limits(), P(0.25, 4.0));
  EXPECT_THROW(eq_span(12), std::invalid_argument);
  EXPECT_THROW(eq_span(-1), std::invalid_argument);
}

TEST(AxisOfEq, BaseSizesTimesTheLine) {
  EXPECT_EQ(axis_of_eq(EQ_DEFAULT), axis_of_radius(SIZE_BASE[0], SIZE_BASE[1], SIZE_BASE[2]));
  // Raising the bass of the line pushes every inner entry inwards.
  EqPoints bass = EQ_DEFAULT;
  for (int k = 0; k < 4; ++k) bass[static_cast<std::size_t>(k)].gain = 3.0;
  const auto level = axis_of_eq(EQ_DEFAULT), big = axis_of_eq(bass);
  for (std::size_t i = 1; i < 255; ++i) EXPECT_LT(big[i], level[i]) << i;
}

}  // namespace
}  // namespace pellium
