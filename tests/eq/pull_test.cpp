// The line pull: carrying a free point, or lifting and sliding the two
// points either side of the pressed place together.
#include <cmath>

#include "tests/eq/fixture.h"

namespace pellium::testing {
namespace {

// A peak at point 5 (0.43) and a dip at point 6 (0.5): neither can be carried.
EqPoints peaks(double top = 2.0, double bottom = 0.5) {
  EqPoints p = EQ_DEFAULT;
  p[5].gain = top;
  p[6].gain = bottom;
  return p;
}

struct Pull {
  Shown e;
  QWidget* w = e.w.get();
  QRectF r = e->_plot();
  explicit Pull(const EqPoints& line) { e->set_points(W, line); }
  // The place on the active line at axis fraction u.
  QPointF on(double u) const { return at(*e, u, eq_gain(e->_pts(), u)); }
  double line_at(double u) const { return std::log2(eq_gain(e->_pts(), u)); }
};

TEST(EqPull, ALevelLineCarriesAPoint) {
  Pull t(EQ_DEFAULT);
  const QPointF p = t.on(0.46);
  Signals sig(*t.e);
  press(t.w, p);
  drag(t.w, p + QPointF(0, -40));
  ASSERT_EQ(t.e->_grab, 5) << "the nearer neighbour, carried";
  EXPECT_FALSE(t.e->_seg);
  EqPoints want = EQ_DEFAULT;
  want[5] = {EqCurve::_u(p.x(), t.r), EqCurve::_gain(p.y() - 40, t.r, true)};
  EXPECT_EQ(t.e->points()[5].u, want[5].u);
  EXPECT_NEAR(t.e->points()[5].gain, want[5].gain, 1e-12);
  for (int i = 0; i < EQ_POINTS; ++i)
    if (i != 5) {
      EXPECT_EQ(t.e->points()[static_cast<std::size_t>(i)], EQ_DEFAULT[static_cast<std::size_t>(i)]);
    }
  release(t.w, p + QPointF(0, -40));
  EXPECT_EQ(sig.folded(), (std::vector<std::string>{"changed weight x1", "changed weight final"}));
}

TEST(EqPull, PeaksStretchAndThePressedPlaceFollows) {
  Pull t(peaks());
  const double u = 0.445;  // on the peak's flank, far from x1
  const QPointF p = t.on(u);
  press(t.w, p);
  drag(t.w, p + QPointF(0, -61.5));  // one octave higher
  ASSERT_TRUE(t.e->_seg);
  const auto& sg = *t.e->_seg;
  EXPECT_EQ(sg.idx, (std::vector<int>{5, 6}));
  EXPECT_EQ(sg.base, peaks());
  EXPECT_NEAR(sg.here, std::log2(eq_gain(peaks(), u)), 1e-12);
  EXPECT_NEAR(sg.off, 0.0, 1e-9) << "pressed on the line";
  EXPECT_GT(sg.rate, 0.2);
  EXPECT_NEAR(std::log2(t.e->_pts()[5].gain / 2.0), 1.0 / sg.rate, 1e-9);
  EXPECT_NEAR(std::log2(t.e->_pts()[6].gain / 0.5), 1.0 / sg.rate, 1e-9);
  EXPECT_NEAR(t.line_at(u) - sg.here, 1.0, 0.15) << "about an octave at the pressed place";
  ASSERT_TRUE(t.e->_mark());
  EXPECT_NEAR(t.e->_mark()->second, u, 1e-12) << "no sideways move: the mark stays";
  // Back at the press position: the points of the take.
  drag(t.w, p);
  for (int i = 0; i < EQ_POINTS; ++i) {
    EXPECT_NEAR(t.e->_pts()[static_cast<std::size_t>(i)].u, peaks()[static_cast<std::size_t>(i)].u, 1e-12);
    EXPECT_NEAR(t.e->_pts()[static_cast<std::size_t>(i)].gain, peaks()[static_cast<std::size_t>(i)].gain, 1e-12);
  }
  release(t.w, p);
}

TEST(EqPull, BeforeTheFirstPointOnlyPointZero) {
  EqPoints line = EQ_DEFAULT;
  line[0].gain = 2.0;
  Pull t(line);
  const QPointF p = t.on(0.02);
  press(t.w, p);
  drag(t.w, p + QPointF(0, -30.75));  // half an octave
  ASSERT_TRUE(t.e->_seg);
  EXPECT_EQ(t.e->_seg->idx, (std::vector<int>{0}));
  EXPECT_NEAR(t.e->_seg->rate, 1.0, 1e-9);
  EXPECT_NEAR(t.e->_pts()[0].gain, 2.0 * std::sqrt(2.0), 1e-6) << "octave for octave";
  release(t.w, p);
}

TEST(EqPull, ThePointInFrontMovesFirst) {
  struct Case {
    double dx;
    double u5, u6;
  };
  const Case cases[] = {
      {+400, 0.59, 0.60 - EQ_GAP},  // point 7 sits at 0.6
      {-400, 0.36 + EQ_GAP, 0.36 + 2 * EQ_GAP},  // point 4 sits at 0.36
  };
  for (const auto& c : cases) {
    Pull t(peaks());
    const QPointF p = t.on(0.465);
    press(t.w, p);
    drag(t.w, p + QPointF(c.dx, 0));
    ASSERT_TRUE(t.e->_seg);
    const EqPoints got = t.e->_pts();
    if (c.dx > 0) {
      EXPECT_NEAR(got[6].u, 0.59, 1e-12) << "right: EQ_GAP before point 7";
      EXPECT_NEAR(got[5].u, 0.58, 1e-12) << "then EQ_GAP before point 6";
    } else {
      EXPECT_NEAR(got[5].u, 0.37, 1e-12) << "left: EQ_GAP after point 4";
      EXPECT_NEAR(got[6].u, 0.38, 1e-12) << "then EQ_GAP after point 5";
    }
    release(t.w, p);
  }
}

TEST(EqPull, GainsAreHeldPerPoint) {
  Pull t(peaks(3.0, 0.5));
  const QPointF p = t.on(0.465);
  press(t.w, p);
  drag(t.w, p + QPointF(0, -1000));
  ASSERT_TRUE(t.e->_seg);
  const double lift = (2.0 - t.e->_seg->here) / t.e->_seg->rate;
  ASSERT_GT(lift, std::log2(4.0 / 3.0));
  EXPECT_EQ(t.e->_pts()[5].gain, 4.0) << "the peak stops at the upper limit";
  EXPECT_NEAR(t.e->_pts()[6].gain, std::exp2(std::min(2.0, -1.0 + lift)), 1e-9) << "the dip rises on";
  release(t.w, p);
}

TEST(EqPull, SnapBandAtThePressedPlace) {
  // Between the peak and the dip the line falls through x1: press just past
  // the crossing, inside the band, and move 3 px up.
  double lo = 0.43, hi = 0.5;
  for (int k = 0; k < 60; ++k) {
    const double mid = (lo + hi) / 2;
    (eq_gain(peaks(), mid) > 1.0 ? lo : hi) = mid;
  }
  const double u = lo + 0.0007;
  for (bool ctrl : {false, true}) {
    Pull t(peaks());
    const double here = t.line_at(u);
    ASSERT_LT(here, -0.01);
    ASSERT_LT(std::abs(here + 3 / 61.5), 0.06) << "the mouse asks for a height inside the band";
    const QPointF p = t.on(u);
    press(t.w, p);
    drag(t.w, p + QPointF(0, -3), ctrl ? Qt::ControlModifier : Qt::NoModifier);
    ASSERT_TRUE(t.e->_seg);
    if (ctrl)
      EXPECT_NEAR(t.line_at(u), here + 3 / 61.5, 2e-4) << "with Ctrl the place follows the mouse";
    else
      EXPECT_NEAR(t.line_at(u), 0.0, 2e-4) << "without it the place goes to x1";
    release(t.w, p);
  }
  // A sideways move with Ctrl leaves the height as it was.
  Pull t(peaks());
  const QPointF p = t.on(u);
  press(t.w, p);
  drag(t.w, p + QPointF(5, 0), Qt::ControlModifier);
  EXPECT_EQ(t.e->_pts()[5].gain, 2.0);
  EXPECT_EQ(t.e->_pts()[6].gain, 0.5);
  EXPECT_NE(t.e->_pts()[5].u, 0.43) << "but slides the points";
  release(t.w, p);
}

TEST(EqPull, RateFloor) {
  EXPECT_EQ(eq::_held_rate(0.2), 1.0);
  EXPECT_EQ(eq::_held_rate(-0.5), 1.0);
  EXPECT_EQ(eq::_held_rate(0.21), 0.21);
  EXPECT_EQ(eq::_held_rate(1.3), 1.3);
}

}  // namespace
}  // namespace pellium::testing
