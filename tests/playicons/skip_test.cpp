// The Back and Forward pictures: sizes from the glyph, the exact shapes,
// the pixmaps at each ratio, the colours and a skip button's set-up.
#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

#include "tests/playicons/fixture.h"

namespace pellium {
namespace {

using testing::bounds;

void expect_polygon(const QPolygonF& got, const std::vector<QPointF>& want) {
  ASSERT_EQ(got.size(), static_cast<qsizetype>(want.size())) << "points";
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[static_cast<qsizetype>(i)].x(), want[i].x(), 1e-9) << i;
    EXPECT_NEAR(got[static_cast<qsizetype>(i)].y(), want[i].y(), 1e-9) << i;
  }
}

TEST(SkipPicture, SizesFollowTheGlyph) {
  const QFont font;
  const QSizeF g = glyph_size(font, bounds(9, 10));
  EXPECT_DOUBLE_EQ(g.width(), 9.0);
  EXPECT_DOUBLE_EQ(g.height(), 10.0);
  const QSizeF s = icon_size(font, bounds(9, 10));
  EXPECT_DOUBLE_EQ(s.width(), 11.6);
  EXPECT_DOUBLE_EQ(s.height(), 10.0);
  EXPECT_EQ(skip_icon("back", font, Qt::white, Qt::gray, {}, bounds(9, 10)).size, QSize(12, 10));

  // No tight bounds: 0.75 x the ascent high, 0.87 x that wide.
  const double h = 0.75 * QFontMetricsF(font).ascent();
  for (const auto& b : {bounds(0, 0), bounds(9, 0), bounds(0, 10)}) {
    const QSizeF e = glyph_size(font, b);
    const double want_h = b(font, PLAY_GLYPH).height() > 0 ? 10.0 : h;
    EXPECT_DOUBLE_EQ(e.height(), want_h);
    EXPECT_DOUBLE_EQ(e.width(), b(font, PLAY_GLYPH).width() > 0 ? 9.0 : 0.87 * want_h);
  }
  // The real font's glyph has a size of its own.
  const QSizeF real = glyph_size(font);
  EXPECT_GT(real.width(), 0.0);
  EXPECT_GT(real.height(), 0.0);
}

TEST(SkipPicture, ShapesAreOnePathOfTriangleAndBar) {
  struct Case {
    const char* kind;
    std::vector<QPointF> first, second;
  };
  // A 12 x 10 box: the triangle is 12 - 2.6 = 9.4 wide, the bar 1.6, and
  // they are 1.0 (0.1 of the height) apart.
  const std::vector<Case> cases = {
      {"forward", {{0, 0}, {9.4, 5}, {0, 10}, {0, 0}}, {{10.4, 0}, {12, 0}, {12, 10}, {10.4, 10}, {10.4, 0}}},
      {"next", {{0, 0}, {9.4, 5}, {0, 10}, {0, 0}}, {{10.4, 0}, {12, 0}, {12, 10}, {10.4, 10}, {10.4, 0}}},
      {"back", {{0, 0}, {1.6, 0}, {1.6, 10}, {0, 10}, {0, 0}}, {{12, 0}, {2.6, 5}, {12, 10}, {12, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    testing::PathDevice dev;
    QPainter p(&dev);
    p.setPen(QPen(Qt::red, 3));
    paint_skip(p, c.kind, 12, 10, QColor(10, 20, 30, 200));
    p.end();
    ASSERT_EQ(dev.engine.fills.size(), 1u);
    const auto& fill = dev.engine.fills[0];
    EXPECT_EQ(fill.pen.style(), Qt::NoPen);
    EXPECT_EQ(fill.brush.color(), QColor(10, 20, 30, 200));
    EXPECT_EQ(fill.brush.style(), Qt::SolidPattern);
    const QList<QPolygonF> polys = fill.path.toSubpathPolygons();
    ASSERT_EQ(polys.size(), 2);
    expect_polygon(polys[0], c.first);
    expect_polygon(polys[1], c.second);
  }
}

// Sum of the coverage of a pixmap's pixels, in whole pixels.
double coverage(const QPixmap& pm) {
  const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
  double sum = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) sum += qAlpha(img.pixel(x, y)) / 255.0;
  return sum;
}

TEST(SkipPicture, PixmapsFillTheirWholePixelsAtEachRatio) {
  // The worked example: asked 11.6 x 10; at 1.25 the pixmap is 14 x 12 (14.5
  // and 12.5 go to the even neighbours) and the shape fills 11.2 x 9.6, a
  // triangle 8.704 wide and a bar 1.536; at 2 it is 23 x 20 and fills 11.5 x 10.
  struct Case {
    double ratio;
    QSize pixels;
    double box_w, box_h;
  };
  for (const Case& c : std::vector<Case>{{1.0, {12, 10}, 12, 10}, {1.25, {14, 12}, 11.2, 9.6}, {2.0, {23, 20}, 11.5, 10}}) {
    SCOPED_TRACE(c.ratio);
    const QPixmap pm = skip_pixmap("forward", 11.6, 10, Qt::white, c.ratio);
    EXPECT_EQ(pm.size(), c.pixels);
    EXPECT_DOUBLE_EQ(pm.devicePixelRatio(), c.ratio);
    const double bar = c.box_h * BAR;
    const double tw = c.box_w - c.box_h * (BAR + GAP);
    const double area = (tw * c.box_h / 2 + bar * c.box_h) * c.ratio * c.ratio;
    EXPECT_NEAR(coverage(pm), area, 0.75);
    // The bar ends at the pixmap's right edge: its last column is fully
    // covered and the one where it begins only by its share.
    const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
    const int mid = img.height() / 2;
    EXPECT_EQ(qAlpha(img.pixel(img.width() - 1, mid)), 255);
    const double start = (c.box_w - bar) * c.ratio;
    const int col = static_cast<int>(std::floor(start));
    EXPECT_NEAR(qAlpha(img.pixel(col, mid)) / 255.0, col + 1 - start, 0.05);
  }
  EXPECT_EQ(skip_pixmap("back", 0.1, 0.1, Qt::white, 1.0).size(), QSize(1, 1));
}

TEST(SkipPicture, ButtonColoursDimOnlyAnUnusableDisabledColour) {
  struct Case {
    QColor active, disabled, want;
  };
  const QColor active(200, 210, 220, 200);
  const QColor dimmed(200, 210, 220, static_cast<int>(std::lround(200 * DIM)));
  for (const Case& c : std::vector<Case>{{active, QColor(200, 210, 220, 90), dimmed},
                                         {active, QColor(0, 0, 0, 0), dimmed},
                                         {active, QColor(90, 90, 90, 255), QColor(90, 90, 90, 255)},
                                         {QColor(255, 255, 255), QColor(255, 255, 255), QColor(255, 255, 255, 107)}}) {
    QPushButton b;
    QPalette pal = b.palette();
    pal.setColor(QPalette::Active, QPalette::ButtonText, c.active);
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, c.disabled);
    b.setPalette(pal);
    const auto [normal, disabled] = button_colors(b);
    EXPECT_EQ(normal, c.active);
    EXPECT_EQ(disabled.rgb(), c.want.rgb());
    EXPECT_NEAR(disabled.alpha(), c.want.alpha(), 1);
  }
}

TEST(SkipPicture, IconHoldsBothModesAtEveryRatio) {
  const QFont font;
  // The screens (one, at 1) add nothing new to the standard ratios.
  for (const std::vector<double>& ratios : {std::vector<double>{}, std::vector<double>{1.0, 2.0}}) {
    const ButtonIcon pic = skip_icon("forward", font, Qt::white, Qt::gray, ratios, bounds(9, 10));
    const QList<QSize> normal = pic.icon.availableSizes(QIcon::Normal);
    const QList<QSize> disabled = pic.icon.availableSizes(QIcon::Disabled);
    const std::size_t n = ratios.empty() ? RATIOS.size() : 2;
    ASSERT_EQ(static_cast<std::size_t>(normal.size()), n);
    EXPECT_EQ(normal, disabled);
    EXPECT_EQ(normal.front(), QSize(12, 10));
    EXPECT_EQ(normal.back(), ratios.empty() ? QSize(35, 30) : QSize(23, 20));
  }
}

TEST(SkipPicture, ButtonSetUp) {
  struct Case {
    const char* kind;
    const char* name;
    double glyph_w, glyph_h;
    int width;
  };
  for (const Case& c : std::vector<Case>{{"back", "Back", 9, 10, 24},
                                         {"forward", "Forward", 9, 10, 24},
                                         {"skip", "Forward", 9, 10, 24},
                                         {"back", "Back", 4.48, 2, 18}}) {
    SCOPED_TRACE(c.kind);
    QPushButton b("\u23EE");
    b.setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    const QIcon icon = set_skip_icon(b, c.kind, bounds(c.glyph_w, c.glyph_h));
    EXPECT_TRUE(b.text().isEmpty());
    EXPECT_EQ(b.icon().cacheKey(), icon.cacheKey());
    EXPECT_EQ(b.accessibleName().toStdString(), c.name);
    EXPECT_EQ(b.minimumWidth(), c.width);
    EXPECT_EQ(b.maximumWidth(), c.width);
    EXPECT_EQ(b.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);  // left as it was
    EXPECT_EQ(b.sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
  }
  QPushButton b;
  set_skip_icon(b, "back", bounds(9, 10));
  EXPECT_EQ(b.iconSize(), QSize(12, 10));
}

// One screen at 1.3 beside the standard ratios: eight ratios, sixteen
// pixmaps, ascending. Needs a second run of the program with such a screen.
TEST(SkipPicture, AScreensOwnRatioIsRenderedToo) {
  if (!testing::in_child()) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile f(dir.filePath("screens.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"screens": [{"name": "a", "x": 0, "y": 0, "width": 1200, "height": 800, "logicalDpi": 96,
                "logicalBaseDpi": 96, "dpr": 1.3}]})");
    f.close();
    testing::run_again_with({{"QT_QPA_PLATFORM", "offscreen:configfile=" + f.fileName()}});
    return;
  }
  ASSERT_EQ(QGuiApplication::screens().size(), 1);
  ASSERT_DOUBLE_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 1.3);
  const ButtonIcon pic = skip_icon("back", QFont(), Qt::white, Qt::gray, {}, bounds(9, 10));
  const QList<QSize> want = {{12, 10}, {14, 12}, {15, 13}, {17, 15}, {20, 18}, {23, 20}, {29, 25}, {35, 30}};
  EXPECT_EQ(pic.icon.availableSizes(QIcon::Normal), want);
  EXPECT_EQ(pic.icon.availableSizes(QIcon::Disabled), want);
  // A caller's list that holds the screen's ratio draws it once.
  EXPECT_EQ(skip_icon("back", QFont(), Qt::white, Qt::gray, {1.3, 2.0}, bounds(9, 10)).icon.availableSizes(),
            (QList<QSize>{{15, 13}, {23, 20}}));
}

}  // namespace
}  // namespace pellium
