// The painted panel: its layout (read from where the texts go), its pixels,
// every text it draws, the painter left as it was, the 0.1 s hold, and the
// saved picture build/devoverlay.png.
#include <QDir>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pellium/dsp/axis.h"
#include "pellium/render/output.h"
#include "tests/devview/fixture.h"

namespace pellium {
namespace {

using testing::OverlayFixture;
using testing::Text;

// The flag values the recorded texts are compared with. RIGHT has a second use in layout_of, where
// it tells the histogram's "0" from the "0" of the dB scale.
constexpr int LEFT = Qt::AlignLeft | Qt::AlignVCenter;
constexpr int RIGHT = Qt::AlignRight | Qt::AlignVCenter;
constexpr int TOP_CENTRE = Qt::AlignHCenter | Qt::AlignTop;
// Expected pen colours: TEXT for the title lines and the meter numbers, DIM for labels, scales and
// the footer. QColor equality includes alpha, so a translucent pen of the same shade would not
// match.
const QColor TEXT(225, 225, 230);
const QColor DIM(140, 140, 150);

// Gives the first match in drawing order, or null when the text was not drawn. The pointer goes
// into the fixture's vector, which the next fx.paint clears, so use it before painting again.
const Text* find(const std::vector<Text>& texts, const QString& t) {
  for (const Text& x : texts)
    if (x.text == t) return &x;
  return nullptr;
}

// The panel's measures as its texts place them.
struct Layout {
  // Panel width and height, meter bar length, then the histogram's left, top, width and height, in
  // view pixels. The panel's own corner is at (12, 12), with 10 of padding inside it.
  double pw, ph, bw, hx, hy, hw, hh;
};
// Works back from text boxes to the geometry, so the tests need no access to the overlay's own
// sums. A change to a label's offset or box size in the overlay therefore has to be repeated here
// and in EveryTextOfThePanel.
Layout layout_of(const std::vector<Text>& texts) {
  Layout l{};
  const Text* title = find(texts, "SOUND POWER LEVEL  (dB re full scale)");
  const Text* number = nullptr;
  // The width of 170 singles out the meter numbers. The weighted one ends in its gate state and so
  // does not match; input and bands both do, and either will serve because they share the same x.
  for (const Text& t : texts)
    if (t.text.endsWith(" dB") && t.box.width() == 170) number = &t;
  const Text* low = find(texts, "40");
  const Text* high = find(texts, "20k");
  const Text* one = find(texts, "1");
  const Text* zero = find(texts, "0");
  const Text* footer = nullptr;
  for (const Text& t : texts)
    if (t.text.startsWith("Hz ")) footer = &t;
  // Missing texts leave their measures at 0, so a failed lookup shows up as a wrong number in the
  // caller's expectations and not as a null access.
  if (!title || !number) return l;
  l.pw = title->box.width() + 20;
  // The number starts 6 past the end of the bar, and the bar starts at x 88: 432 - 6 - 88 = 338
  // for the widest case.
  l.bw = number->box.x() - 6 - 88;
  if (!low || !high || !one || !zero || !footer) return l;
  // Frequency labels are 40 wide and centred on their frequency, so adding 20 gives the axis ends:
  // 40 Hz at the left edge and 20 kHz at the right.
  l.hx = low->box.x() + 20;
  l.hw = high->box.x() + 20 - l.hx;
  // The height labels are centred on their grid lines; "0" is also the
  // last dB scale label, so take the one right-aligned before the histogram.
  for (const Text& t : texts)
    if (t.text == "0" && t.flags == RIGHT) zero = &t;
  l.hy = one->box.y() + 7;
  l.hh = zero->box.y() + 7 - l.hy;
  // The footer box is 14 high with 10 of padding below; taking off the panel's top of 12 leaves
  // the height: 368 + 14 + 10 - 12 = 380.
  l.ph = footer->box.y() + 14 + 10 - 12;
  return l;
}

TEST(DevOverlayPaint, LayoutFollowsTheViewSize) {
  struct Case {
    int w, h;
    Layout want;
  };
  // In each row bw is pw - 262, hw is pw - 46 and hh is ph - 190, while the histogram's corner
  // stays at (48, 158). The last view is the smallest that still gets a histogram; its bar length
  // is negative.
  const std::vector<Case> cases = {
      {1920, 1080, {600, 380, 338, 48, 158, 554, 190}},
      {800, 600, {330, 252, 68, 48, 158, 284, 62}},
      {224, 244, {200, 220, -62, 48, 158, 154, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    OverlayFixture fx;
    fx.rings({1.0, 0.5, 0.25}, 0.1);
    fx.paint(c.w, c.h);
    const Layout l = layout_of(fx.texts);
    EXPECT_DOUBLE_EQ(l.pw, c.want.pw);
    EXPECT_DOUBLE_EQ(l.ph, c.want.ph);
    EXPECT_DOUBLE_EQ(l.bw, c.want.bw);
    EXPECT_NEAR(l.hx, c.want.hx, 1e-9);
    EXPECT_NEAR(l.hy, c.want.hy, 1e-9);
    EXPECT_NEAR(l.hw, c.want.hw, 1e-9);
    EXPECT_NEAR(l.hh, c.want.hh, 1e-9);
  }
}

TEST(DevOverlayPaint, TooSmallViewsDrawNothingAndLowOnesNoHistogram) {
  const QColor back(40, 80, 120);
  struct Case {
    int w, h;
    bool drawn, histogram;
  };
  // The sizes sit on both sides of each limit: 223 and 224 for the width, 173 and 174 for the
  // height of any panel, 243 and 244 for the height that has room for the histogram.
  for (const Case& c : std::vector<Case>{{223, 600, false, false},
                                         {224, 600, true, true},
                                         {286, 600, true, true},
                                         {800, 173, false, false},
                                         {800, 174, true, false},
                                         {800, 243, true, false},
                                         {800, 244, true, true}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    OverlayFixture fx;
    fx.rings({1.0, 0.5}, 0.1);
    const QImage img = fx.paint(c.w, c.h, 1.0, back);
    QImage plain(c.w, c.h, QImage::Format_ARGB32_Premultiplied);
    plain.fill(back);
    // Comparing whole images proves that a view below the limits is left untouched, down to the
    // last pixel.
    EXPECT_EQ(img == plain, !c.drawn);
    EXPECT_EQ(fx.texts.empty(), !c.drawn);
    EXPECT_EQ(find(fx.texts, "20k") != nullptr, c.histogram);
    EXPECT_EQ(find(fx.texts, "Hz    F8 hide   F9 linear/dB   F10 P/E/gamma") != nullptr, c.histogram);
    // The numbers are held even when nothing is drawn.
    EXPECT_TRUE(fx.dev->_text.has_value());
    if (c.drawn && c.w < 287) {
      // The bars have no length (bw = w - 286): no track or fill is drawn
      // (a rectangle of negative width would reach back over the names).
      for (int x = 22; x < c.w - 12; ++x) {
        EXPECT_NE(img.pixel(x, 50), QColor(38, 38, 46).rgb()) << x;
        EXPECT_NE(img.pixel(x, 50), QColor(230, 170, 70).rgb()) << x;
      }
    }
  }
  // Hidden differs from too small: a hidden overlay does not even fill the held text, so no
  // numbers are worked out for it.
  OverlayFixture fx;
  fx.dev->visible = false;
  fx.paint(800, 600);
  EXPECT_TRUE(fx.texts.empty());
  EXPECT_FALSE(fx.dev->_text.has_value());
}

QRgb rgb(const QImage& img, int x, int y) { return img.pixel(x, y); }

TEST(DevOverlayPaint, PanelMetersGateAndHistogramPixels) {
  // Rounding can put the power for -6 dB a hair below the limit, so it is stepped up one double at
  // a time until _db reaches -6.0. The colour changes exactly there, and a value just under it
  // would give the low colour.
  OverlayFixture fx;
  // Input exactly at -6 dB (high colour), bands just below (-6.1, low).
  double at6 = std::pow(10.0, -0.6);
  while (_db(at6) < -6.0) at6 = std::nextafter(at6, 1.0);
  ASSERT_EQ(_db(at6), -6.0);
  std::vector<double> p(10, 0.0);
  p[0] = std::pow(10.0, -0.61);
  fx.rings(p, at6);
  const QColor back(40, 80, 120);
  const QImage img = fx.paint(1920, 1080, 1.0, back);

  // The panel composites (10, 10, 14, 215) over the picture.
  const double a = 215.0 / 255.0;
  // Worked out for red: 10 x 0.843 + 40 x 0.157 = 14.7. The tolerance of one step allows for the
  // rounding of 8-bit blending.
  const QColor panel = rgb(img, 14, 14);
  EXPECT_NEAR(panel.red(), 10 * a + 40 * (1 - a), 1.0);
  EXPECT_NEAR(panel.green(), 10 * a + 80 * (1 - a), 1.0);
  EXPECT_NEAR(panel.blue(), 14 * a + 120 * (1 - a), 1.0);
  EXPECT_EQ(rgb(img, 11, 14), back.rgb());   // left of the panel
  EXPECT_EQ(rgb(img, 14, 392), back.rgb());  // under it: 12 + 380

  // Bars from x 88, 338 long: the input row at y 44 (bar 46..56), bands at 62.
  const double frac6 = 84.0 / 90.0;
  EXPECT_EQ(rgb(img, 90, 50), QColor(230, 170, 70).rgb());
  EXPECT_EQ(rgb(img, static_cast<int>(88 + 338 * frac6) - 2, 50), QColor(230, 170, 70).rgb());
  EXPECT_EQ(rgb(img, static_cast<int>(88 + 338 * frac6) + 2, 50), QColor(38, 38, 46).rgb());
  EXPECT_EQ(rgb(img, 90, 68), QColor(120, 200, 140).rgb());
  EXPECT_NE(rgb(img, 90, 66 + 11), QColor(120, 200, 140).rgb());  // the bar is 10 high

  // The gate tick, white, at a third of the weighted bar (-60 dB), rows 80..94.
  const double tick = 88 + 338.0 / 3.0;
  std::vector<int> white;
  for (int x = 88; x < 88 + 338; ++x)
    if (rgb(img, x, 86) == qRgb(255, 255, 255)) white.push_back(x);
  ASSERT_EQ(white.size(), 1u);
  EXPECT_LT(std::abs(white[0] - tick), 1.0);

  // Histogram (48, 158, 554, 190): ring 0 fills its tenth, the others are clear.
  const QRgb ring0 = testing::packed(testing::test_hue(0.05));
  EXPECT_EQ(rgb(img, 48 + 10, 160), ring0);
  EXPECT_EQ(rgb(img, 48 + 50, 340), ring0);
  EXPECT_EQ(rgb(img, 48 + 300, 200), panel.rgb());
  EXPECT_EQ(rgb(img, 48 + 300, 253), QColor(70, 70, 80).rgb());  // the 0.5 grid line shows between bars

  // Above 0 dB the bar is full; at -90 dB it is empty.
  fx.rings({1e-9}, 2.0);
  const QImage ends = fx.paint(1920, 1080, 1.0, back);
  EXPECT_EQ(rgb(ends, 88 + 337, 50), QColor(230, 170, 70).rgb());
  EXPECT_EQ(rgb(ends, 88, 68), QColor(38, 38, 46).rgb());
}

TEST(DevOverlayPaint, LeavesThePainterAsItWas) {
  OverlayFixture fx;
  fx.rings({1.0, 0.5}, 0.1);
  QImage img(800, 600, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::black);
  QPainter p(&img);
  // Hints, pen, brush and font are set to values unlike those the panel draws with, so a setting
  // that paint changes and does not restore shows up below. The view is large enough for the
  // histogram, so that drawing is covered too.
  p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
  const QPen pen(QColor(1, 2, 3), 3.5, Qt::DashLine);
  const QBrush brush(QColor(4, 5, 6), Qt::Dense3Pattern);
  QFont font("DejaVu Serif");
  font.setPixelSize(7);
  p.setPen(pen);
  p.setBrush(brush);
  p.setFont(font);
  fx.dev->paint(p, 800, 600, 1.0);
  // The painter belongs to the caller, so paint must not end it.
  EXPECT_TRUE(p.isActive());
  EXPECT_EQ(p.renderHints(), QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
  EXPECT_EQ(p.pen(), pen);
  EXPECT_EQ(p.brush(), brush);
  EXPECT_EQ(p.font(), font);
  p.end();
}

// Every text of one 1920 x 1080 panel, literally.
TEST(DevOverlayPaint, EveryTextOfThePanel) {
  OverlayFixture fx;
  std::vector<double> p(10, 0.0);
  p[9] = 1.0;
  p[3] = 0.25;
  // The band sum is 1.25, which reads 0.97 dB and prints as 1.0; with weights of 1 the weighted
  // sum is the same. Input and sum both lie far above the gate threshold, hence "gate open".
  fx.rings(p, std::pow(10.0, -2.34));
  fx.paint(1920, 1080);
  const double hx = 48, hw = 554, hy = 158, hh = 190;
  // The axis is logarithmic from 40 Hz to 20 kHz, a ratio of 500. For 1 kHz: log(25) / log(500) =
  // 0.518, so x = 48 + 554 x 0.518 = 334.9.
  const auto fx_at = [&](double f) { return hx + hw * std::log(f / 40.0) / std::log(500.0); };
  // Listed in drawing order, because the loop below compares by index. A text added to the panel
  // has to be inserted here at the place where it is drawn.
  const std::vector<Text> want = {
      {{22, 22, 580, 16}, LEFT, TEXT, "SOUND POWER LEVEL  (dB re full scale)"},
      {{22, 22, 580, 16}, RIGHT, DIM, "developer"},
      {{22, 44, 66, 14}, LEFT, DIM, "input"},
      {{432, 44, 170, 14}, LEFT, TEXT, "  -23.4 dB"},
      {{22, 62, 66, 14}, LEFT, DIM, "bands"},
      {{432, 62, 170, 14}, LEFT, TEXT, "    1.0 dB"},
      {{22, 80, 66, 14}, LEFT, DIM, "weighted"},
      {{432, 80, 170, 14}, LEFT, TEXT, "    1.0 dB  gate open"},
      {{68, 100, 40, 13}, TOP_CENTRE, DIM, "-90"},
      {{88 + 338.0 / 3 - 20, 100, 40, 13}, TOP_CENTRE, DIM, "-60"},
      {{88 + 338.0 * 2 / 3 - 20, 100, 40, 13}, TOP_CENTRE, DIM, "-30"},
      {{88 + 338.0 - 20, 100, 40, 13}, TOP_CENTRE, DIM, "0"},
      {{22, 122, 580, 15}, LEFT, TEXT, "P_k / max   (linear)   N = 10"},
      {{22, 138, 580, 15}, LEFT, DIM, "max 0.0 dB at ring 9 (14.66 kHz)"},
      {{22, hy + hh - 7, 22, 14}, RIGHT, DIM, "0"},
      {{22, hy + hh * 0.5 - 7, 22, 14}, RIGHT, DIM, "0.5"},
      {{22, hy - 7, 22, 14}, RIGHT, DIM, "1"},
      {{fx_at(40) - 20, hy + hh + 3, 40, 13}, TOP_CENTRE, DIM, "40"},
      {{fx_at(100) - 20, hy + hh + 3, 40, 13}, TOP_CENTRE, DIM, "100"},
      {{fx_at(1000) - 20, hy + hh + 3, 40, 13}, TOP_CENTRE, DIM, "1k"},
      {{fx_at(10000) - 20, hy + hh + 3, 40, 13}, TOP_CENTRE, DIM, "10k"},
      {{fx_at(20000) - 20, hy + hh + 3, 40, 13}, TOP_CENTRE, DIM, "20k"},
      {{22, 368, 580, 14}, LEFT, DIM, "Hz    F8 hide   F9 linear/dB   F10 P/E/gamma"},
  };
  // This has to stop the test on a mismatch, since the loop indexes fx.texts by the size of want.
  ASSERT_EQ(fx.texts.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Text& got = fx.texts[i];
    EXPECT_EQ(got.text, want[i].text) << i;
    EXPECT_EQ(got.flags, want[i].flags) << got;
    EXPECT_EQ(got.colour, want[i].colour) << got;
    // Boxes worked out by hand may differ from the code's sums in the last bit.
    EXPECT_NEAR(got.box.x(), want[i].box.x(), 1e-9) << got;
    EXPECT_NEAR(got.box.y(), want[i].box.y(), 1e-9) << got;
    EXPECT_NEAR(got.box.width(), want[i].box.width(), 1e-9) << got;
    EXPECT_NEAR(got.box.height(), want[i].box.height(), 1e-9) << got;
  }
}

TEST(DevOverlayPaint, HistogramTitlesPeaksAndFooters) {
  struct Case {
    const char* what;
    bool log, weighted, rise, rise_setting;
    std::vector<double> gamma;
    const char* title;
    const char* peak;
    const char* footer;
  };
  const char* const FULL = "Hz    F8 hide   F9 linear/dB   F10 P/E/gamma";
  const char* const GAMMA = "Hz    F8 hide   F10 P/E/gamma";
  // Ring 2 holds power 0.5 with weight 2, so P reads -3.0 dB and E, their product, 0.0 dB. Its
  // centre is 40 x 500^0.25 = 189 Hz. The gamma cases drop F9 from the footer because the scale
  // choice does not reach them, even with log set.
  const std::vector<Case> cases = {
      {"P", false, false, false, true, {}, "P_k / max   (linear)   N = 10", "max -3.0 dB at ring 2 (189 Hz)", FULL},
      {"P in dB", true, false, false, true, {}, "P_k / max   (dB, 0 = -60 dB)   N = 10",
       "max -3.0 dB at ring 2 (189 Hz)", FULL},
      {"E", false, true, false, true, {}, "E_k = w_k P_k / max   (linear)   N = 10", "max 0.0 dB at ring 2 (189 Hz)",
       FULL},
      {"gamma", false, false, true, true, std::vector<double>(10, 1.0),
       "(gamma_k - 1) / 3   (rise multiplier)   N = 10", "gamma = 1 on every ring", GAMMA},
      {"gamma switched off", true, false, true, false, {1, 1, 1, 1, 2.5, 1, 1, 1, 1, 1},
       "(gamma_k - 1) / 3   (rise multiplier, switched off: not in the picture)   N = 10",
       "max gamma 2.50 at ring 4 (656 Hz)", GAMMA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OverlayFixture fx;
    std::vector<double> p(10, 0.0);
    p[2] = 0.5;
    fx.rings(p, 0.5);
    // Set after rings(), which resets all weights to 1.
    fx.lv.weights[2] = 2.0;
    fx.gamma = c.gamma;
    fx.dev->log = c.log;
    fx.dev->weighted = c.weighted;
    fx.dev->rise = c.rise;
    fx.s.set("rise", c.rise_setting);
    fx.paint(1920, 1080);
    EXPECT_NE(find(fx.texts, c.title), nullptr) << c.title;
    EXPECT_NE(find(fx.texts, c.peak), nullptr) << c.peak;
    EXPECT_NE(find(fx.texts, c.footer), nullptr) << c.footer;
  }
  // With no power at all the peak line says "silence", and the meters print -inf in place of the
  // -300 dB floor that values() reports.
  OverlayFixture fx;
  fx.rings(std::vector<double>(10, 0.0), 0.0);
  fx.paint(1920, 1080);
  EXPECT_NE(find(fx.texts, "silence"), nullptr);
  EXPECT_NE(find(fx.texts, "  -inf dB"), nullptr);
  EXPECT_NE(find(fx.texts, "  -inf dB  gate shut"), nullptr);
}

TEST(DevOverlayPaint, NumbersHoldForATenthOfASecond) {
  OverlayFixture fx;
  fx.rings({1.0}, 1.0);
  // Index 3 is the input meter's number: title, "developer" and the label "input" are drawn before
  // it.
  const auto input_text = [&] { return fx.texts.at(3).text.toStdString(); };
  fx.paint(800, 600);
  EXPECT_EQ(input_text(), "    0.0 dB");
  fx.rings({0.1}, 0.1);
  // The hold includes its end: at exactly 0.1 s the old numbers still stand, and only a later
  // time, 0.1001, replaces them. The ring's 894 Hz is the middle of the axis, 40 x sqrt(500).
  for (const double t : {0.05, 0.1}) {
    fx.clock.set(t);
    fx.paint(800, 600);
    EXPECT_EQ(input_text(), "    0.0 dB") << t;
    EXPECT_NE(find(fx.texts, "max 0.0 dB at ring 0 (894 Hz)"), nullptr) << t;
  }
  fx.clock.set(0.1001);
  fx.paint(800, 600);
  EXPECT_EQ(input_text(), "  -10.0 dB");
  EXPECT_NE(find(fx.texts, "max -10.0 dB at ring 0 (894 Hz)"), nullptr);
  // F10 makes the line about the largest ring follow at once.
  fx.clock.set(0.12);
  // Two steps go from P through E to gamma. The clock is just 0.02 s past the last refresh, so the
  // new line can appear only because next_what drops the held text.
  fx.dev->next_what();
  fx.dev->next_what();
  // One multiplier for the one ring: a list of another length would be shown as all bars at 0.
  fx.gamma = {3.0};
  fx.paint(800, 600);
  EXPECT_NE(find(fx.texts, "max gamma 3.00 at ring 0 (894 Hz)"), nullptr);
}

// The panel as a developer sees it, over a stand-in picture, with the ring
// colours of the hue model in use: build/devoverlay.png.
TEST(DevOverlayPaint, SavesThePicture) {
  OverlayFixture fx;
  fx.dev->hue = hue_rgb;
  std::vector<double> p(311);
  for (std::size_t k = 0; k < p.size(); ++k) {
    const double u = (k + 0.5) / p.size();
    // A falling, rippled spectrum plus a narrow peak at u = 0.3, near ring 93 of 311. The ripple
    // factor stays at 0.2 or more, so each ring has some power to show on the dB scale.
    p[k] = 1e-3 * std::exp(-8.0 * u) * (1.2 + std::sin(40.0 * u)) + 4e-3 * std::exp(-std::pow((u - 0.3) / 0.01, 2));
  }
  fx.rings(p, 2e-2);
  fx.dev->log = true;
  // A new QImage holds undefined pixels, so the gradient has to cover all of it before the
  // translucent panel goes on top. fx.paint is not used because it fills its own image with one
  // flat colour.
  QImage img(1280, 720, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&img);
  QLinearGradient g(0, 0, 1280, 720);
  g.setColorAt(0, QColor(30, 10, 60));
  g.setColorAt(1, QColor(200, 90, 30));
  painter.fillRect(img.rect(), g);
  fx.dev->paint(painter, 1280, 720, 1.0);
  // The painter is ended before saving so that all drawing has reached the image.
  painter.end();
  const QString path = QStringLiteral(PELLIUM_BINARY_DIR "/devoverlay.png");
  // The picture is meant for viewing; the test itself checks just that it could be written to the
  // build directory.
  ASSERT_TRUE(img.save(path)) << path.toStdString();
}

}  // namespace
}  // namespace pellium
