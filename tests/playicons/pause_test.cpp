// The Pause picture's bars in device pixels, its fallbacks, the Play/Pause
// button states, and the saved pictures build/playicons-1x.png and -2x.png.
#include <QApplication>
#include <QGridLayout>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

#include "tests/playicons/fixture.h"

namespace pellium {
namespace {

using testing::bounds;

const QColor INK(240, 240, 245);

QPixmap pixmap_at(const ButtonIcon& pic, double ratio, QIcon::Mode mode = QIcon::Normal) {
  return pic.icon.pixmap(pic.size, ratio, mode);
}

TEST(PausePicture, BarsOnWholeDevicePixels) {
  // "❙" 2 wide, "❙❙" 6 wide, "▶" 10 high: 8 x 12 logical pixels.
  const ButtonIcon pic = pause_icon(QFont(), INK, Qt::gray, {1, 1.25, 2, 3}, bounds(9, 10, 2, 6));
  EXPECT_EQ(pic.size, QSize(8, 12));
  struct Row {
    double ratio;
    QSize pixels;
    QRect first, second;
  };
  for (const Row& r : std::vector<Row>{{1, {8, 12}, {2, 1, 1, 10}, {4, 1, 1, 10}},
                                       {1.25, {10, 15}, {2, 1, 2, 12}, {5, 1, 2, 12}},
                                       {2, {16, 24}, {5, 2, 2, 20}, {8, 2, 2, 20}},
                                       {3, {24, 36}, {7, 3, 4, 30}, {13, 3, 4, 30}}}) {
    SCOPED_TRACE(r.ratio);
    for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
      const QPixmap pm = pixmap_at(pic, r.ratio, mode);
      EXPECT_EQ(pm.size(), r.pixels);
      EXPECT_DOUBLE_EQ(pm.devicePixelRatio(), r.ratio);
      const testing::Bars b = testing::bars(pm);
      EXPECT_TRUE(b.crisp);
      // The disabled grey is opaque too, so both modes read alike.
      EXPECT_EQ(b.rects, (std::vector<QRect>{r.first, r.second}));
    }
    EXPECT_EQ(pixmap_at(pic, r.ratio).toImage().pixelColor(r.first.topLeft()), INK);
  }
  // The standard ratios and the screen's give every pixmap exactly lw x lh
  // times the ratio: 14 x 21 at 1.75.
  const ButtonIcon all = pause_icon(QFont(), INK, Qt::gray, {}, bounds(9, 10, 2, 6));
  EXPECT_EQ(all.icon.availableSizes(QIcon::Normal),
            (QList<QSize>{{8, 12}, {10, 15}, {12, 18}, {14, 21}, {16, 24}, {20, 30}, {24, 36}}));
  EXPECT_EQ(all.icon.availableSizes(QIcon::Disabled), all.icon.availableSizes(QIcon::Normal));
}

TEST(PausePicture, Fallbacks) {
  struct Case {
    const char* what;
    double play_h, one, two;
    QSize size;
    QRect first, second;  // at ratio 1
  };
  const std::vector<Case> cases = {
      // No stroke width: bw 3, the pair 9, gap 1.08, core 1.8.
      {"no width", 10, 0, 0, {8, 12}, {1, 1, 2, 10}, {4, 1, 2, 10}},
      // A pair no wider than one stroke counts as three strokes.
      {"narrow pair", 10, 2, 2, {8, 12}, {2, 1, 1, 10}, {4, 1, 1, 10}},
      // A pair exactly two strokes wide: gap 0, yet one pixel between the bars.
      {"no gap", 10, 2, 4, {4, 12}, {0, 1, 1, 10}, {2, 1, 1, 10}},
      // A tiny font: bars of one pixel, never taller than the pixmap.
      {"tiny", 1, 0.1, 0.3, {4, 4}, {0, 1, 1, 1}, {2, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ButtonIcon pic = pause_icon(QFont(), INK, INK, {1}, bounds(9, c.play_h, c.one, c.two));
    EXPECT_EQ(pic.size, c.size);
    const testing::Bars b = testing::bars(pixmap_at(pic, 1));
    EXPECT_TRUE(b.crisp);
    EXPECT_EQ(b.rects, (std::vector<QRect>{c.first, c.second}));
  }
}

TEST(PausePicture, PlayStateKeepsOnePicturePerButton) {
  QPushButton a(PLAY_GLYPH + "  Play");
  QPushButton other;
  const auto b = bounds(9, 10, 2, 6);
  set_play_state(a, false, b);
  EXPECT_EQ(a.text(), QString::fromUtf8("\u25B6  Play"));
  EXPECT_TRUE(a.icon().isNull());
  EXPECT_FALSE(a.property("_pause_icon").isValid());  // never set playing: no picture

  set_play_state(a, true, b);
  EXPECT_EQ(a.text(), " Pause");
  EXPECT_FALSE(a.icon().isNull());
  EXPECT_EQ(a.iconSize(), QSize(8, 12));
  const qint64 key = a.icon().cacheKey();
  set_play_state(a, false, b);
  EXPECT_TRUE(a.icon().isNull());
  EXPECT_EQ(a.text(), QString::fromUtf8("\u25B6  Play"));
  for (int i = 0; i < 3; ++i) {
    // Built once: later glyph bounds would give another size, but the kept
    // picture is set again.
    set_play_state(a, true, bounds(9, 30, 2, 6));
    EXPECT_EQ(a.icon().cacheKey(), key);
    EXPECT_EQ(a.iconSize(), QSize(8, 12));
    EXPECT_EQ(a.text(), " Pause");
  }
  set_play_state(other, true, b);
  EXPECT_NE(other.icon().cacheKey(), key);
}

// The three song buttons enabled and disabled, in the program's dark look.
QImage song_buttons() {
  // A widget does not own the style it is given: it is freed after the widget.
  std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
  QWidget w;
  w.setStyle(fusion.get());
  QPalette pal;
  pal.setColor(QPalette::Window, QColor(30, 30, 34));
  pal.setColor(QPalette::Button, QColor(45, 45, 50));
  pal.setColor(QPalette::ButtonText, QColor(225, 225, 230));
  pal.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(225, 225, 230));
  w.setPalette(pal);
  w.setAutoFillBackground(true);
  auto* grid = new QGridLayout(&w);
  for (int row = 0; row < 2; ++row) {
    auto* back = new QPushButton(&w);
    auto* play = new QPushButton(PLAY_GLYPH + "  Play", &w);
    auto* pause = new QPushButton(&w);
    auto* next = new QPushButton(&w);
    for (QPushButton* b : {back, play, pause, next}) b->setStyle(w.style());
    set_skip_icon(*back, "back");
    set_skip_icon(*next, "forward");
    set_play_state(*play, false);
    set_play_state(*pause, true);
    int col = 0;
    for (QPushButton* b : {back, play, pause, next}) {
      b->setEnabled(row == 0);
      grid->addWidget(b, row, col++);
    }
  }
  w.show();
  QApplication::processEvents();
  return w.grab().toImage();
}

TEST(PausePicture, SavesTheSongButtons) {
  if (!testing::in_child()) {
    const QImage img = song_buttons();
    EXPECT_DOUBLE_EQ(img.devicePixelRatio(), 1.0);
    ASSERT_TRUE(img.save(PELLIUM_BINARY_DIR "/playicons-1x.png"));
    testing::run_again_with({{"QT_SCALE_FACTOR", "2"}});
    return;
  }
  ASSERT_DOUBLE_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
  const QImage img = song_buttons();
  EXPECT_DOUBLE_EQ(img.devicePixelRatio(), 2.0);
  ASSERT_TRUE(img.save(PELLIUM_BINARY_DIR "/playicons-2x.png"));
}

}  // namespace
}  // namespace pellium
