// Hit tests, the carrier search and hover.
#include <QCursor>
#include <QFont>
#include <QFontMetricsF>
#include <QSignalSpy>
#include <QWindow>

#include <cmath>
#include <limits>

#include "tests/eq/fixture.h"

namespace pellium::testing {
namespace {

// `_line_dist` returns this both when the place is too far above or below a line and when the line
// is hidden.
constexpr double INF = std::numeric_limits<double>::infinity();
using Probe = EqCurve::Probe;

TEST(EqHits, PointReachIsStrict) {
  Shown e;  // both lines level at x1: y 149
  // Point 1 sits at axis fraction 0.15, so x is 46 + 0.15 * 560 = 130. The exact compare pins the
  // plot's geometry before the reach is measured from it.
  const QPointF p1 = at(*e, W, 1);
  ASSERT_EQ(p1, QPointF(130, 149));
  EXPECT_EQ(e->_probe(p1 - QPointF(0, 13.0)), Probe{}) << "13.0 px off, no line within 10 px";
  EXPECT_EQ(e->_probe(p1 - QPointF(0, 12.9)), (Probe{W, 1}));
  // The third argument replaces the default reach of 13 px. A distance equal to the reach is
  // already a miss.
  EXPECT_EQ(e->_point_at(p1 - QPointF(0, 12.9), W, 12.9), std::nullopt) << "strictly nearer than the reach";
}

TEST(EqHits, EqualDistancesGoToTheLowerIndex) {
  Shown e;
  EqPoints p = EQ_DEFAULT;
  p[4].u = 0.375;     // x 256
  p[5].u = 0.390625;  // x 264.75
  e->set_points(W, p);
  // Halfway between x 256 and 264.75, so both points are 4.375 px away sideways and 5 px in
  // height. Both fractions are exact in binary, which makes this a true tie and not a rounding
  // accident.
  const QPointF mid(260.375, 149 - 5);
  EXPECT_EQ(e->_point_at(mid, W), 4);
  EXPECT_EQ(e->_point_at(mid + QPointF(0.01, 0), W), 5);
}

TEST(EqHits, LineReach) {
  Shown e;
  // A line's reach includes its limit, unlike a point's: 10 px still counts, and 10.05 px on the
  // next line does not.
  EXPECT_EQ(e->_line_dist({326, 139}, W), 10.0);
  EXPECT_EQ(e->_line_dist({326, 138.95}, W), INF);
  EXPECT_EQ(e->_line_dist({326, 145}, W), 4.0);
  EXPECT_TRUE(e->_on_line({326, 145}, W));
  EXPECT_FALSE(e->_on_line({326, 130}, W));
}

TEST(EqHits, LineReachBeyondTheAxisEnds) {
  // 600 px puts each tested fraction on a whole pixel: 46 + 1.02 * 600 = 658 and 46 + 1.03 * 600 =
  // 664. The line's level run past either end is still hit at 0.02 of the axis, but no longer at
  // 0.03.
  Shown e(false, {660, 318});  // a plot 600 px wide: 1.02 is x 658
  for (const QString& which : {W, S}) {
    EXPECT_EQ(e->_line_dist({658, 149}, which), 0.0) << "1.02: the line runs on level";
    EXPECT_EQ(e->_line_dist({664, 149}, which), INF) << "1.03";
    EXPECT_EQ(e->_line_dist({46 - 12, 149}, which), 0.0) << "-0.02";
    EXPECT_EQ(e->_line_dist({46 - 18, 149}, which), INF) << "-0.03";
  }
}

// Plots a few pixels high put level lines at exact heights: with the top at
// 26, gain 4 lies at 26 and gain 1 at 26 + height / 2.
struct Low {
  Shown e;
  // The editor's other 72 px of height lie outside the plot. A plot height of 14 puts the weight
  // line at y 33 and the size line at 26, so a place at y 28 is 5 px from one and 2 px from the
  // other.
  explicit Low(int plot_height) : e(false, {620, 72 + plot_height}, true) {
    e->set_points(W, level(1.0));
    e->set_points(S, level(4.0));
  }
};

TEST(EqHits, TheActiveLineWinsTiesWithinThreePixels) {
  struct Case {
    int plot_height;
    QPointF pos;
    // Distances from `pos` to the active weight line and to the size line.
    double da, d_other;
    Probe want;
  };
  // The weight line wins while da <= d_other + 3. The rows at `EQ_HOME[3]` show that the line is
  // settled first: at height 8 both lines have a point 3 within 13 px, yet the size line's is
  // taken because 4 > 0 + 3.
  const Case cases[] = {
      {14, {300, 28}, 5.0, 2.0, {W, std::nullopt}},  // 5 <= 2 + 3
      {15, {300, 28}, 5.5, 2.0, {S, std::nullopt}},  // 5.5 > 2 + 3
      {8, {EqCurve::_x(EQ_HOME[3], QRectF(46, 26, 560, 8)), 26}, 4.0, 0.0, {S, 3}},
      {6, {EqCurve::_x(EQ_HOME[3], QRectF(46, 26, 560, 6)), 26}, 3.0, 0.0, {W, 3}},
      {6, {300, 26}, 3.0, 0.0, {W, std::nullopt}},
  };
  for (const auto& c : cases) {
    Low low(c.plot_height);
    EqCurve& e = *low.e;
    // These are preconditions: if the heights were off, the probe below would be testing a
    // different tie.
    ASSERT_EQ(e._line_dist(c.pos, W), c.da) << c.plot_height;
    ASSERT_EQ(e._line_dist(c.pos, S), c.d_other) << c.plot_height;
    EXPECT_EQ(e._probe(c.pos), c.want) << "da " << c.da << ", do " << c.d_other;
  }
}

TEST(EqHits, AHiddenLineIsNeverTaken) {
  Shown e;
  const double y = 149 - 11;  // the size line here, 11 px above the weight line
  // One octave is 61.5 px, so 11 / 61.5 octaves lift the level line by 11 px. That is beyond the
  // weight line's 10 px reach but inside its points' 13 px.
  EqPoints size = level(std::exp2(11 / 61.5));
  e->set_points(S, size);
  e->set_shown({W});
  EXPECT_EQ(e->_line_dist({130, y}, S), INF);
  EXPECT_EQ(e->_probe({130, y}), (Probe{W, 1})) << "the active line's point within 13 px";
  // At x 300 the nearest point, 5, is at x 286.8, already 13.2 px away sideways. No point can be
  // hit here, so only the size line could answer, and it is hidden.
  EXPECT_EQ(e->_probe({300, y}), Probe{});
  e->set_shown({W, S});
  EXPECT_EQ(e->_probe({300, y}), (Probe{S, std::nullopt}));
}

TEST(EqHits, NeighboursAndNearest) {
  Shown e;
  using N = std::pair<std::optional<int>, std::optional<int>>;
  EXPECT_EQ(e->_neighbours(0.01), (N{std::nullopt, 0}));
  EXPECT_EQ(e->_neighbours(0.94), (N{11, std::nullopt}));
  EXPECT_EQ(e->_neighbours(0.99), (N{11, std::nullopt}));
  // Point 6 lies exactly at 0.5 and counts as the left neighbour, so a place on a point still gets
  // a pair.
  EXPECT_EQ(e->_neighbours(0.5), (N{6, 7}));
  EXPECT_EQ(e->_neighbours(0.51), (N{6, 7}));
  EXPECT_EQ(e->_nearest({0, 149}), 0);
  EXPECT_EQ(e->_nearest({619, 149}), 11);
  EqPoints p = EQ_DEFAULT;
  p[7].u = 0.625;
  e->set_points(W, p);
  // There is no reach limit here: y 0 is 149 px above the line and still gives an index.
  EXPECT_EQ(e->_nearest({361, 0}), 6) << "0.5625, as near to 0.5 as to 0.625: the lower index";
  EXPECT_EQ(e->_nearest({361.5, 0}), 7);
}

TEST(EqHits, ChipsFromTheFontsMetrics) {
  for (bool compact : {true, false}) {
    Shown e(compact);
    QFont f = e->font();
    // The widths are measured again with the widget's own font at the chips' pixel size, so the
    // test holds for whatever font the machine supplies.
    f.setPixelSize(compact ? 10 : 11);
    const QFontMetricsF fm(f);
    const auto chips = e->_chips();
    ASSERT_EQ(chips.size(), 2u);
    EXPECT_EQ(chips[0].first, W);
    EXPECT_EQ(chips[1].first, S);
    const double top = e->height() - (compact ? 19 : 21);
    EXPECT_EQ(chips[0].second, QRectF(e->_plot().left(), top, 20 + fm.horizontalAdvance("Gain") + 8, 15));
    EXPECT_EQ(chips[1].second,
              QRectF(chips[0].second.right() + 4, top, 20 + fm.horizontalAdvance("Size") + 8, 15));
  }
}

// ---- The carrier search ----

TEST(EqCarrier, LevelLineCases) {
  Shown e;
  struct Case {
    const char* name;
    double u;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"at a point: that point", 0.5, 6},
      {"nearer neighbour", 0.52, 6},
      {"nearer neighbour, right", 0.58, 7},
      {"before the first point", 0.01, 0},
      {"after the last point", 0.99, 11},
      {"a bass point may not leave its range", 0.33, 4},
      {"within EQ_GAP of the right neighbour", 0.215, 2},
  };
  for (const auto& c : cases) {
    const auto got = e->_carrier(c.u, 0.04);
    // Every case wants a point, so this also guards the dereferences of `got` below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    EXPECT_EQ(got->first, *c.want) << c.name;
    EXPECT_EQ(got->second, 1.0) << c.name;
  }
  // Equal changes and equal distances: the left one, tried first.
  EqPoints p = EQ_DEFAULT;
  // 0.4375 and 0.5 are each exactly 0.03125 from 0.46875, with no rounding to decide the tie.
  p[5].u = 0.4375;
  e->set_points(W, p);
  EXPECT_EQ(e->_carrier(0.46875, 0.04)->first, 5);
}

TEST(EqCarrier, APointThatShapesTheLineStays) {
  Shown e;
  EqPoints p = EQ_DEFAULT;
  p[6].gain = 3.0;  // a peak at 0.5
  e->set_points(W, p);
  // The tolerance is in octaves: 2.5 px of height at 61.5 px per octave, about 0.04.
  const double tol = 2.5 / 61.5;
  EXPECT_EQ(e->_carrier(0.52, tol), std::nullopt) << "the peak cannot move, and point 7 would change its flank";
  // A place on the point itself moves nothing, so even a peak can be carried from there.
  const auto at_peak = e->_carrier(0.5, tol);
  ASSERT_TRUE(at_peak);
  EXPECT_EQ(at_peak->first, 6);
  EXPECT_EQ(at_peak->second, 3.0) << "its own gain";
  EXPECT_EQ(e->points(), p) << "a query";
}

TEST(EqCarrier, ChangesEqualToFourDecimalsGoByDistance) {
  Shown e;
  EqPoints p = EQ_DEFAULT;
  // log2(1.00002) is about 0.00003, which is below 0.00005 and so rounds to zero at four decimals.
  p[7].gain = 1.00002;  // a faint bump at 0.6
  e->set_points(W, p);
  // Point 7 is 0.045 away and point 6 is 0.055 away. Comparing unrounded changes would choose 6,
  // so the answer 7 shows that the rounding comes first.
  const double u = 0.555;  // nearer to point 7
  // The change each candidate would make, for the precondition: the far
  // point 6 changes the line less, yet both round to 0.0000.
  std::vector<double> grid(513);
  for (int k = 0; k < 513; ++k) grid[static_cast<std::size_t>(k)] = k / 512.0;
  // Puts point i on the line at `u` and returns the largest height difference, in octaves, over
  // 513 even steps of the axis.
  const auto change = [&](int i) {
    EqPoints m = p;
    m[static_cast<std::size_t>(i)] = {u, eq_gain(p, u)};
    double c = 0;
    const auto a = eq_gain(p, grid), b = eq_gain(m, grid);
    for (std::size_t k = 0; k < grid.size(); ++k) c = std::max(c, std::abs(std::log2(b[k]) - std::log2(a[k])));
    return c;
  };
  ASSERT_LT(change(6), change(7));
  ASSERT_LT(change(7), 5e-5);
  EXPECT_EQ(e->_carrier(u, 0.04)->first, 7);
}

// ---- Hover ----

// Repaint requests (update) the editor makes while `act` runs. Paints that
// the X server asks for when other test programs' windows uncover this one
// come as exposes, not as requests, so they do not count.
struct Requests : QObject {
  int n = 0;
  // Returning false lets the event go on to its receiver, so counting does not stop the paint.
  bool eventFilter(QObject*, QEvent* ev) override {
    if (ev->type() == QEvent::UpdateRequest) ++n;
    return false;
  }
};

// Events are drained first so that requests left from set-up are not counted, and again after
// `act` because `update()` only posts a request. Several updates in one `act` may merge into one.
// The editor must already have a native window, since `windowHandle()` is null without one.
int repaints(EqCurve& e, const std::function<void()>& act) {
  Requests count;
  QCoreApplication::processEvents();
  e.installEventFilter(&count);
  e.windowHandle()->installEventFilter(&count);
  act();
  QCoreApplication::processEvents();
  e.windowHandle()->removeEventFilter(&count);
  e.removeEventFilter(&count);
  return count.n;
}

TEST(EqHover, Cases) {
  Shown e;
  // Gain 0.5 is one octave down: 149 + 61.5 = 210.5.
  e->set_points(S, level(0.5));  // the size line at y 210.5
  struct Case {
    const char* name;
    QPointF pos;
    std::optional<int> hover;
    // The line's name and the axis fraction, held to the axis: x 40 is left of the plot and gives
    // 0.0.
    std::optional<std::pair<QString, double>> line;
    // The nearest point, given only for a place on the active line; the size line's case leaves it
    // empty.
    std::optional<int> near;
    Qt::CursorShape cursor;
  };
  const QRectF r = e->_plot();
  const Case cases[] = {
      {"on the active line between points", {300, 150}, {}, std::pair{W, EqCurve::_u(300, r)}, 5, Qt::OpenHandCursor},
      {"within 6.5 px of a point on its line", {134, 152}, 1, {}, {}, Qt::OpenHandCursor},
      {"12 px from a point, off the lines", {130, 149 - 12}, 1, {}, {}, Qt::OpenHandCursor},
      {"on a point of the other line", at(*e, S, 6), {}, std::pair{S, 0.5}, {}, Qt::OpenHandCursor},
      {"on a line just left of the plot", {40, 149}, {}, std::pair{W, 0.0}, 0, Qt::OpenHandCursor},
      {"empty space", {300, 100}, {}, {}, {}, Qt::ArrowCursor},
  };
  // One editor serves all cases in turn, so each also checks that the previous hover was cleared.
  for (const auto& c : cases) {
    hover(e.w.get(), c.pos);
    EXPECT_EQ(e->_hover, c.hover) << c.name;
    EXPECT_EQ(e->_hover_line, c.line) << c.name;
    EXPECT_EQ(e->_hover_near, c.near) << c.name;
    EXPECT_EQ(e->cursor().shape(), c.cursor) << c.name;
  }
}

TEST(EqHover, RepaintsOnlyOnAChange) {
  Shown e;
  hover(e.w.get(), {300, 100});
  EXPECT_EQ(repaints(*e, [&] { hover(e.w.get(), {310, 90}); }), 0) << "empty space to empty space";
  EXPECT_EQ(repaints(*e, [&] { hover(e.w.get(), {300, 150}); }), 1);
  EXPECT_EQ(repaints(*e, [&] { hover(e.w.get(), {301, 150}); }), 1) << "every move along a line";
  // Only y differs, so the axis fraction stays the same and there is nothing new to draw.
  EXPECT_EQ(repaints(*e, [&] { hover(e.w.get(), {301, 151}); }), 0) << "the same place on the line";
}

TEST(EqHover, NamesDescribeOnlyOnAChange) {
  Shown e(true);
  e->set_points(W, level(0.25));  // the weight line on the plot's bottom edge, y 88
  Signals sig(*e);
  QSignalSpy spy(e.w.get(), &EqCurve::described);
  const auto chips = e->_chips();
  // Five px above the chip's centre is still inside the chip but close enough to the line for both
  // to claim the place. The chip must win.
  const QPointF gain = chips[0].second.center() - QPointF(0, 5), size = chips[1].second.center();
  ASSERT_TRUE(e->_on_line(gain, W)) << "a line within reach";
  hover(e.w.get(), gain);
  EXPECT_EQ(e->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_FALSE(e->_hover_line);
  EXPECT_EQ(e->_chip, W);
  EXPECT_EQ(e->toolTip(), "Lumen gain");
  // A move within the same chip adds no signal: four mouse events below give three log entries.
  hover(e.w.get(), gain + QPointF(1, 1));
  hover(e.w.get(), size);
  EXPECT_EQ(e->toolTip(), "Increases area of tonal region.");
  leave(e.w.get());
  EXPECT_EQ(e->toolTip(), eq::key(eq::TIP));
  EXPECT_EQ(sig.log, (std::vector<std::string>{"described weight", "described size", "described "}));
  ASSERT_EQ(spy.count(), 3);
  EXPECT_EQ(spy.at(1).at(0).toString(), S);
}

TEST(EqHover, LeavingClearsTheHoverUnlessAGestureRuns) {
  Shown e;
  hover(e.w.get(), {300, 150});
  ASSERT_TRUE(e->_hover_line);
  leave(e.w.get());
  EXPECT_FALSE(e->_hover_line);
  EXPECT_FALSE(e->_hover_near);
  press(e.w.get(), at(*e, W, 1));
  drag(e.w.get(), at(*e, W, 1) + QPointF(0, -20));
  // Set by hand so that leaving has a chip to clear while the drag is still running.
  e->_chip = S;
  leave(e.w.get());
  EXPECT_EQ(e->_chip, std::nullopt);
  EXPECT_EQ(e->_hover, 1) << "the held point stays lit";
  release(e.w.get(), at(*e, W, 1) + QPointF(0, -20));
}

}  // namespace
}  // namespace pellium::testing
