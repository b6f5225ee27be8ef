// Painting: the colour and text functions, and pixels of grabbed editors at
// computed centres and flat areas (antialiased edges are not compared).
#include <QImage>

#include <cmath>

#include "pellium/dsp/axis.h"
#include "pellium/render/output.h"
#include "tests/eq/fixture.h"

namespace pellium::testing {
namespace {

const QColor BG(0x17, 0x17, 0x1a);

QColor px(const QImage& img, QPointF p) { return img.pixelColor(static_cast<int>(p.x()), static_cast<int>(p.y())); }
QColor of(const std::array<int, 3>& c) { return QColor(c[0], c[1], c[2]); }
QImage grabbed(EqCurve& e) { return e.grab().toImage().convertToFormat(QImage::Format_RGB32); }
// Within `tol` of each other in every channel.
bool near(const QColor& a, const QColor& b, int tol = 2) {
  return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
         std::abs(a.blue() - b.blue()) <= tol;
}
std::string str(const QColor& c) { return c.name().toStdString(); }

// A weight line with a raised bass and a dip in the treble.
EqPoints shaped() {
  EqPoints p = EQ_DEFAULT;
  p[1].gain = 2.4;
  p[2].gain = 1.6;
  p[6].gain = 1.0;
  p[9].gain = 0.55;
  p[10].gain = 0.4;
  return p;
}

TEST(EqColours, SizeColour) {
  struct Case {
    double s;
    std::array<int, 3> rgb;
  };
  const Case cases[] = {
      {0.0, {255, 255, 255}},     {1.0, {255, 255, 255}},    {0.5, {120, 200, 255}},
      {0.125, {120, 200, 255}},   {0.0625, {188, 228, 255}}, {0.9375, {188, 228, 255}},
      {0.03125, {221, 241, 255}}, {0.0375, {214, 238, 255}}, {-0.5, {255, 255, 255}},
      {1.5, {255, 255, 255}},
  };
  for (const auto& c : cases) EXPECT_EQ(eq::size_colour(c.s), c.rgb) << c.s;
}

TEST(EqColours, FreqAndGridTexts) {
  struct Case {
    double hz;
    const char* text;
  };
  const Case cases[] = {{40, "40 Hz"},        {440.4, "440 Hz"},     {440.5, "440 Hz"},  {999.4, "999 Hz"},
                        {999.5, "1000 Hz"},   {999.6, "1000 Hz"},    {1000, "1.00 kHz"}, {12340, "12.34 kHz"},
                        {20000, "20.00 kHz"}, {1234.5, "1.23 kHz"}};
  for (const auto& c : cases) EXPECT_EQ(eq::freq_text(c.hz), c.text) << c.hz;
  EXPECT_EQ(eq::_gain_label(0.25), "x0.25");
  EXPECT_EQ(eq::_gain_label(0.5), "x0.5");
  EXPECT_EQ(eq::_gain_label(1.0), "x1");
  EXPECT_EQ(eq::_gain_label(4.0), "x4");
  QStringList labels;
  for (int hz : eq::_FREQ_LABELS) labels << eq::_freq_label(hz);
  EXPECT_EQ(labels, (QStringList{"100", "500", "2k", "10k"}));
}

TEST(EqColours, PointColours) {
  EqCurve e;
  const QRectF r = e._plot();
  // The size line's colour follows its drawn length, so a steep line's end
  // stretch is short along the axis.
  EqCurve::Lengths len;
  for (int k = 0; k < 9; ++k) len.along.push_back(k * 10.0);
  len.total = 80.0;
  EXPECT_EQ(e._point_colour(S, 0.0, r, len), of({255, 255, 255}));
  EXPECT_EQ(e._point_colour(S, 1.0, r, len), of({255, 255, 255}));
  EXPECT_EQ(e._point_colour(S, 0.5, r, len), of(eq::LIGHT_BLUE));
  EXPECT_EQ(e._point_colour(S, 0.0625, r, len), of({255, 255, 255})) << "0.5 of a vertex goes to the even one, 0";
  EXPECT_EQ(e._point_colour(S, 0.1875, r, len), of(eq::size_colour(0.25))) << "1.5 goes to vertex 2";
  EXPECT_EQ(e._point_colour(S, 0.125, r, len), of(eq::size_colour(0.125)));
  EXPECT_EQ(e._point_colour(S, -0.5, r, len), of({255, 255, 255})) << "held to the first vertex";
  EXPECT_EQ(e._point_colour(W, 0.3, r, len), of(hue_rgb(0.3)));
}

TEST(EqPaint, TextsOfANewEditorAndAShapedOne) {
  Shown e;
  EXPECT_EQ(e->_range_labels(), (std::array<QString, 3>{"Bass  x1.00", "Mid  x1.00", "Treble  x1.00"}));
  EXPECT_EQ(e->_readout(), "");
  EXPECT_FALSE(e->_mark());
  e->set_points(W, level(2.0));
  EXPECT_EQ(e->_range_labels()[0], "Bass  x2.00");
  e->set_active(S);
  EXPECT_EQ(e->_range_labels()[0], "Bass  x1.00") << "the labels follow the active line";
}

TEST(EqPaint, ReadOuts) {
  Shown e;
  const QRectF r = e->_plot();
  // On a line at 1 kHz: the mark and its line's name.
  const double u_1k = std::log(1001.0 / 40.0) / std::log(500.0);
  hover(e.w.get(), at(*e, u_1k, 1.0));
  ASSERT_TRUE(e->_hover_line);
  EXPECT_EQ(e->_readout(), "Gain   1.00 kHz   x1.00");
  e->set_active(S);
  hover(e.w.get(), at(*e, u_1k, 1.0) + QPointF(0, 1));
  EXPECT_EQ(e->_readout(), "Size   1.00 kHz   x1.00");
  // On a point: its frequency and gain, without a name.
  hover(e.w.get(), at(*e, S, 6));
  EXPECT_EQ(e->_readout(), eq::freq_text(axis_freq(0.5)) + "   x1.00");
  // A sweep beyond the plot: the ends of the axis and the gain limits.
  press(e.w.get(), QPointF(10, 5));
  ASSERT_TRUE(e->_sweep);
  EXPECT_EQ(e->_readout(), "40 Hz   x4.00");
  drag(e.w.get(), QPointF(r.right() + 20, r.bottom() + 20));
  EXPECT_EQ(e->_readout(), "20.00 kHz   x0.25");
  drag(e.w.get(), QPointF(r.right() + 20, 149.0 - 0.03 * 61.5));
  EXPECT_EQ(e->_readout(), "20.00 kHz   x1.02") << "the read-out never snaps";
  release(e.w.get(), QPointF(r.right() + 20, 149.0));
}

TEST(EqPaint, MarkDuringAPressAndAStretch) {
  Shown e;
  // A press on the line before the pull: the mark at the pressed place,
  // held to the axis.
  const QRectF r = e->_plot();
  press(e.w.get(), QPointF(r.left() - 5, 149));
  ASSERT_TRUE(e->_press);
  EXPECT_EQ(e->_mark(), (std::pair<QString, double>{W, 0.0}));
  release(e.w.get(), QPointF(r.left() - 5, 149));
}

struct Pixels : ::testing::Test {
  Shown e{false, {620, 319}};  // x1 on a pixel row's centre: y 149.5
  QRectF r = e->_plot();
};

TEST_F(Pixels, BackgroundCornersGridAndBand) {
  e->set_points(W, level(0.5));
  e->set_points(S, level(0.5));
  const QImage img = grabbed(*e);
  const double x1 = EqCurve::_y(1.0, r);
  ASSERT_DOUBLE_EQ(x1, 149.5);
  EXPECT_EQ(px(img, {612, 160}), BG) << "the right margin";
  EXPECT_EQ(px(img, {3, 160}), BG) << "the left margin";
  EXPECT_NE(px(img, {0, 0}), BG) << "corners stay bare";
  EXPECT_NE(px(img, {619, 318}), BG);
  const double bass_x = EqCurve::_x(0.2, r), mid_x = EqCurve::_x(0.45, r);
  // The active line's fill runs up to the middle of the x1 line and covers
  // half of its row: what shows is the grid's grey under half the fill,
  // whose own colour row 152 (fill alone over the background) gives.
  const double a = 46.0 / 255.0;
  const QColor fill = px(img, {bass_x, 152}), grid(0x4a, 0x4a, 0x52);
  const auto want = [&](int g, int f, int b) {
    return static_cast<int>(std::lround(g * (1 - a / 2) + (f - b * (1 - a)) / 2));
  };
  const QColor x1_px = px(img, {bass_x, x1});
  EXPECT_TRUE(near(x1_px,
                   QColor(want(grid.red(), fill.red(), BG.red()), want(grid.green(), fill.green(), BG.green()),
                          want(grid.blue(), fill.blue(), BG.blue())),
                   3))
      << "the x1 line under half the fill: " << str(x1_px) << ", the fill alone " << str(fill);
  const QColor bass = px(img, {bass_x, 120}), mid = px(img, {mid_x, 120});
  EXPECT_EQ(bass, BG);
  for (int d : {mid.red() - bass.red(), mid.green() - bass.green(), mid.blue() - bass.blue()})
    EXPECT_TRUE(d >= 5 && d <= 8) << "the middle band's faint tint: " << str(mid);
}

TEST(EqPaintGrid, OtherGainLinesAreDim) {
  // 246 px high: the x2 and x0.5 lines lie on pixel centres; a level line at
  // x1 has no fill.
  Shown e;
  const QRectF r = e->_plot();
  const QImage img = grabbed(*e);
  const double x = EqCurve::_x(0.2, r);
  EXPECT_EQ(px(img, {x, EqCurve::_y(2.0, r)}), QColor(0x26, 0x26, 0x2b));
  EXPECT_EQ(px(img, {x, EqCurve::_y(0.5, r)}), QColor(0x26, 0x26, 0x2b));
}

TEST_F(Pixels, PointsRingsLitPointAndHiddenLine) {
  QImage img = grabbed(*e);
  const QPointF p1 = at(*e, W, 1), p6 = at(*e, W, 6), p3 = at(*e, W, 3);
  for (const QPointF& p : {p1, p6}) {
    EXPECT_EQ(px(img, p), BG) << "a main point's dark centre";
    const double u = EqCurve::_u(p.x(), r);
    EXPECT_TRUE(near(px(img, p + QPointF(4, 0)), of(hue_rgb(u)))) << "its ring: " << str(px(img, p + QPointF(4, 0)));
  }
  EXPECT_NE(px(img, p3 + QPointF(0, -3)), px(img, p1 + QPointF(0, -3))) << "point 3 is not drawn at rest";
  // A lit point: white out to its larger radius.
  hover(e.w.get(), p1);
  ASSERT_EQ(e->_hover, 1);
  img = grabbed(*e);
  EXPECT_EQ(px(img, p1), QColor(Qt::white));
  EXPECT_EQ(px(img, p1 + QPointF(3, 0)), QColor(Qt::white)) << "radius 6.0, not 4.5";
  EXPECT_TRUE(near(px(img, p1 + QPointF(5.5, 0)), of(hue_rgb(EqCurve::_u(p1.x(), r)))));
  // The size line at 0.7 shows thin; hidden, it is gone and its swatch grey.
  e->set_points(S, level(0.7));
  img = grabbed(*e);
  const QPointF on_size = at(*e, 0.2, 0.7);
  EXPECT_NE(px(img, on_size), BG);
  e->set_shown({W});
  img = grabbed(*e);
  EXPECT_EQ(px(img, on_size), BG);
  const QRectF chip = e->_chips()[1].second;
  EXPECT_EQ(px(img, {chip.left() + 10, chip.center().y() - 0.5}), QColor(0x4a, 0x4a, 0x52));
}

TEST_F(Pixels, SizeLineWhiteAtItsEnds) {
  e->set_points(S, level(2.0));
  e->set_active(S);
  const QImage img = grabbed(*e);
  const double y = EqCurve::_y(2.0, r);  // 88.75: the 3 px line covers row 88
  EXPECT_TRUE(near(px(img, {r.left() + 1, y}), Qt::white, 8)) << str(px(img, {r.left() + 1, y}));
  EXPECT_TRUE(near(px(img, {r.right() - 1, y}), Qt::white, 8)) << str(px(img, {r.right() - 1, y}));
  EXPECT_EQ(px(img, {EqCurve::_x(0.4, r), y}), of(eq::LIGHT_BLUE));
}

TEST(EqPaintCompact, NoFrequencyGrid) {
  for (bool compact : {true, false}) {
    Shown e(compact);
    const QRectF r = e->_plot();
    const QImage img = grabbed(*e);
    const double x500 = EqCurve::_x(std::log(500.0 / 40.0) / std::log(500.0), r);
    const double y = EqCurve::_y(std::exp2(0.5), r);
    const QColor on = px(img, {x500, y}), off = px(img, {x500 + 8, y});
    EXPECT_EQ(on == off, compact) << (compact ? "compact" : "full") << ": " << str(on) << " " << str(off);
  }
}

// Pictures to look at: a shaped line, a held point, the read-out.
TEST(EqPaintPictures, SaveFullAndCompact) {
  for (bool compact : {false, true}) {
    Shown e(compact);
    e->set_points(W, shaped());
    EqPoints size = EQ_DEFAULT;
    size[2].gain = 1.5;
    size[8].gain = 0.7;
    e->set_points(S, size);
    const QPointF p = at(*e, W, 2);
    press(e.w.get(), p);
    drag(e.w.get(), p + QPointF(0, -8));
    ASSERT_TRUE(e->_grab);
    const QString file = QStringLiteral(PELLIUM_BINARY_DIR) + (compact ? "/eq_compact.png" : "/eq_full.png");
    EXPECT_TRUE(e->grab().save(file));
    release(e.w.get(), p + QPointF(0, -8));
  }
}

}  // namespace
}  // namespace pellium::testing
