#include "pellium/render/caption.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>
#include <vector>

#include "pellium/brand/brand.h"

namespace pellium {
namespace {

const QColor TITLE_PEN(200, 200, 205);
const QColor SONG_PEN(120, 120, 128);
const QColor CALLER_PEN(1, 2, 3);

// One caption drawn into a transparent image, with the painter's state as the
// call left it.
struct Drawn {
  QImage image;
  QFont font;
  QColor pen;
  bool antialias = false;
  bool active = false;
};

QFont caller_font() {
  QFont f("DejaVu Serif");
  f.setPixelSize(5);
  return f;
}

Drawn draw(int w, int h, const QString& title, const QString& sub) {
  Drawn d;
  d.image = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
  d.image.fill(Qt::transparent);
  QPainter p(&d.image);
  p.setRenderHint(QPainter::TextAntialiasing, false);
  p.setFont(caller_font());
  p.setPen(CALLER_PEN);
  draw_caption(p, w, h, title, sub);
  d.font = p.font();
  d.pen = p.pen().color();
  d.antialias = p.testRenderHint(QPainter::TextAntialiasing);
  d.active = p.isActive();
  p.end();
  return d;
}

// Bounds of the lit pixels of an image, or of the pixels where `b` differs
// from `a`; columns and rows are whole pixel indices.
struct Ink {
  int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
  bool empty() const { return right < 0; }
};

Ink ink(const QImage& b, const QImage* a = nullptr, int from_x = 0, int to_x = INT_MAX) {
  Ink k;
  for (int y = 0; y < b.height(); ++y) {
    for (int x = from_x; x < std::min(to_x, b.width()); ++x) {
      const bool lit = a ? b.pixel(x, y) != a->pixel(x, y) : qAlpha(b.pixel(x, y)) > 0;
      if (!lit) continue;
      k.left = std::min(k.left, x);
      k.right = std::max(k.right, x);
      k.top = std::min(k.top, y);
      k.bottom = std::max(k.bottom, y);
    }
  }
  return k;
}

// Where the capitals of a line set top-aligned at `top` begin.
double cap_top(const QFont& f, double top) {
  const QFontMetricsF m(f);
  return top + m.ascent() - m.capHeight();
}

// Each test runs once with the brand typeface and once without it.
class Caption : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { brand::_reset_load(branded() ? QString() : empty_.path()); }
  void TearDown() override { brand::_reset_load(); }
  bool branded() const { return GetParam(); }
  QFont title_font(int px) const { return brand::font(px, brand::HEADING_WEIGHT, true); }
  QString shown(const QString& title) const { return branded() ? title.toUpper() : title; }
  double title_top() const { return branded() ? 29.0 : 24.0; }

 private:
  QTemporaryDir empty_;
};

INSTANTIATE_TEST_SUITE_P(Typeface, Caption, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Brand" : "Fallback"; });

TEST_P(Caption, BrandTypefaceIsThereOrNot) { EXPECT_EQ(brand::load(), branded()); }

TEST_P(Caption, EmptyTitleDrawsNothingAndLeavesThePainterAlone) {
  for (const char* sub : {"", "Some Song"}) {
    const Drawn d = draw(1280, 720, "", sub);
    EXPECT_TRUE(ink(d.image).empty()) << sub;
    EXPECT_EQ(d.font, caller_font());
    EXPECT_EQ(d.pen, CALLER_PEN);
    EXPECT_FALSE(d.antialias);
  }
}

TEST_P(Caption, SizesFollowTheSurfaceAndThePainterKeepsTheLastText) {
  struct Case {
    int w, h;
    int title_brand, title_fallback, song;
  };
  const std::vector<Case> cases = {
      {1280, 720, 22, 30, 18},
      {1920, 1080, 33, 45, 27},
      {720, 1280, 12, 17, 10},   // portrait: the width decides
      {960, 540, 16, 22, 14},    // 16.5, 22.5 and 13.5 go to the even neighbour
      {128, 72, 8, 8, 7},        // the least sizes
      {2560, 720, 22, 30, 18},   // wide: the height decides
  };
  for (const Case& c : cases) {
    const Drawn title = draw(c.w, c.h, "Orvane", "");
    EXPECT_EQ(title.font.pixelSize(), branded() ? c.title_brand : c.title_fallback) << c.w << "x" << c.h;
    EXPECT_EQ(title.font.family(), branded() ? QString(brand::FAMILY) : QString("Arial"));
    EXPECT_EQ(title.pen, TITLE_PEN);
    EXPECT_TRUE(title.antialias);
    EXPECT_TRUE(title.active);

    const Drawn both = draw(c.w, c.h, "Orvane", "Some Song");
    EXPECT_EQ(both.font.pixelSize(), c.song) << c.w << "x" << c.h;
    EXPECT_EQ(both.font.family(), "Arial");
    EXPECT_EQ(both.pen, SONG_PEN);
    EXPECT_TRUE(both.active);
  }
}

// Everything lies within the top strip and the side margins; the title's
// capitals start at its box's top and the song's below the title's.
TEST_P(Caption, TextLiesInItsBoxes) {
  struct Surface {
    int w, h;
    double s;
  };
  for (const Surface& f : {Surface{1280, 720, 1.0}, Surface{1920, 1080, 1.5}, Surface{720, 1280, 0.5625},
                           Surface{960, 540, 0.75}}) {
    SCOPED_TRACE(testing::Message() << f.w << "x" << f.h);
    const double x0 = 40 * f.s;
    const Drawn title = draw(f.w, f.h, "Orvane", "");
    const Drawn both = draw(f.w, f.h, "Orvane", "Some Song");
    const Ink t = ink(title.image);
    const Ink song = ink(both.image, &title.image);
    ASSERT_FALSE(t.empty());
    ASSERT_FALSE(song.empty());

    EXPECT_GE(t.left, std::floor(x0));
    EXPECT_LT(t.right, std::ceil(f.w - x0));
    EXPECT_GE(t.top, std::floor(title_top() * f.s));
    EXPECT_LT(t.bottom, std::ceil((title_top() + 40) * f.s));
    EXPECT_NEAR(t.top, cap_top(title.font, title_top() * f.s), 2.0);

    EXPECT_GE(song.left, std::floor(x0 + 130 * f.s));
    EXPECT_LT(song.right, std::ceil(f.w - x0));
    EXPECT_GE(song.top, std::floor(34 * f.s));
    EXPECT_LT(song.bottom, std::ceil(64 * f.s));
    EXPECT_NEAR(song.top, cap_top(both.font, 34 * f.s), 2.0);

    // The caption strip of a recording is 69 s high: nothing may fall below.
    EXPECT_LT(ink(both.image).bottom, std::ceil(69 * f.s));
  }
}

TEST_P(Caption, SongStartsAfterTheTitleOrAtItsLeastOffset) {
  // A short title: the song name starts 130 px right of the margin.
  {
    const Drawn title = draw(1280, 720, "O", "");
    const Ink song = ink(draw(1280, 720, "O", "Some Song").image, &title.image);
    ASSERT_FALSE(song.empty());
    EXPECT_GE(song.left, 170);
    EXPECT_LE(song.left, 174);
  }
  // A long title pushes it along: 18 px after the title's advance.
  {
    const QString name = "Orvane Orvane Orvane Orvane";
    const Drawn title = draw(1280, 720, name, "");
    const Drawn both = draw(1280, 720, name, "Some Song");
    const Ink t = ink(title.image);
    const Ink song = ink(both.image, &title.image);
    ASSERT_FALSE(song.empty());
    const int px = branded() ? 22 : 30;
    const double sx = 40 + QFontMetrics(title_font(px)).horizontalAdvance(shown(name)) + 18;
    ASSERT_GT(sx, 170);
    EXPECT_GE(song.left, std::floor(sx));
    EXPECT_LE(song.left, sx + 4);
    EXPECT_GE(song.left - t.right, 18 - 1);
  }
}

TEST_P(Caption, LongSongNameEndsInAnEllipsisWithinTheMargin) {
  const Drawn title = draw(1280, 720, "Orvane", "");
  // The last few inked columns: a capital reaches up to the cap line, an
  // ellipsis stays down at the baseline.
  auto tail_is_low = [&](const QString& sub) {
    const Drawn d = draw(1280, 720, "Orvane", sub);
    const Ink song = ink(d.image, &title.image);
    EXPECT_FALSE(song.empty());
    EXPECT_LT(song.right, 1240);
    const Ink tail = ink(d.image, &title.image, song.right - 2, song.right + 1);
    return std::pair{tail.top > (song.top + song.bottom) / 2, song.right};
  };
  const auto [long_low, long_right] = tail_is_low(QString(300, 'M'));
  EXPECT_TRUE(long_low);
  EXPECT_GE(long_right, 1240 - 40);  // cut where the room ends, not earlier
  const auto [short_low, short_right] = tail_is_low("MMM");
  EXPECT_FALSE(short_low);
  EXPECT_LT(short_right, 400);
}

TEST_P(Caption, NoRoomForTheSongNameDrawsNone) {
  const QString name = QString("Orvane ").repeated(12);
  ASSERT_GT(QFontMetrics(title_font(branded() ? 22 : 30)).horizontalAdvance(shown(name)), 1200);
  const Drawn title = draw(1280, 720, name, "");
  const Drawn both = draw(1280, 720, name, "Some Song");
  EXPECT_TRUE(ink(both.image, &title.image).empty());
  EXPECT_LT(ink(title.image).right, 1240);  // the title is cut by its box
  EXPECT_EQ(both.pen, SONG_PEN);
}

TEST_P(Caption, TitleLetterCase) {
  const QImage typed = draw(1280, 720, "Orvane", "").image;
  const QImage capitals = draw(1280, 720, "ORVANE", "").image;
  if (branded()) {
    EXPECT_EQ(typed, capitals);  // the wordmark is set in capitals
  } else {
    EXPECT_NE(typed, capitals);  // Arial keeps the title as typed
  }
}

}  // namespace
}  // namespace pellium
