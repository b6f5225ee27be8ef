#pragma once
// Glyph bounds given by hand, a paint device that records the paths painted
// on it, opaque rectangles read back from pixmaps, and a second run of this
// test program with other screens.

#include <QCoreApplication>
#include <QFont>
#include <QImage>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainterPath>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRectF>

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "pellium/playicons/playicons.h"

namespace pellium::testing {

// Tight bounds by text: "▶" w x h, "❙" one wide, "❙❙" two wide (10 high);
// a zero width or height gives an empty rectangle.
inline GlyphBounds bounds(double play_w, double play_h, double one = 2.0, double two = 6.0) {
  return [=](const QFont&, const QString& text) {
    if (text == PLAY_GLYPH) return QRectF(0.5, -play_h, play_w, play_h);
    if (text == PAUSE_GLYPH) return QRectF(0.5, -10, one, one > 0 ? 10 : 0);
    if (text == PAUSE_GLYPH + PAUSE_GLYPH) return QRectF(0.5, -10, two, two > 0 ? 10 : 0);
    ADD_FAILURE() << "bounds asked of " << text.toStdString();
    return QRectF();
  };
}

// A paint engine that keeps every path with the pen and brush it was filled
// with; the painter hands it paths whole.
class PathEngine : public QPaintEngine {
 public:
  struct Fill {
    QPainterPath path;
    QPen pen;
    QBrush brush;
  };
  PathEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState& s) override {
    if (s.state() & DirtyPen) pen_ = s.pen();
    if (s.state() & DirtyBrush) brush_ = s.brush();
  }
  void drawPath(const QPainterPath& path) override { fills.push_back({path, pen_, brush_}); }
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  Type type() const override { return QPaintEngine::User; }
  std::vector<Fill> fills;

 private:
  QPen pen_;
  QBrush brush_;
};

class PathDevice : public QPaintDevice {
 public:
  QPaintEngine* paintEngine() const override { return &engine; }
  mutable PathEngine engine;

 protected:
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth:
      case PdmHeight:
        return 100;
      case PdmWidthMM:
      case PdmHeightMM:
        return 26;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return 96;
      case PdmDevicePixelRatioScaled:
        return static_cast<int>(devicePixelRatioFScale());
      default:
        return 1;
    }
  }
};

// The opaque rectangles of a pixmap: every pixel is either fully opaque or
// fully clear (none half-covered), and each run of opaque columns makes one
// rectangle spanning its opaque rows. `crisp` is false when some pixel is
// neither.
struct Bars {
  std::vector<QRect> rects;
  bool crisp = true;
};
inline Bars bars(const QPixmap& pm) {
  const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
  Bars b;
  int start = -1;
  QRect cur;
  for (int x = 0; x <= img.width(); ++x) {
    int top = -1, bottom = -1;
    for (int y = 0; x < img.width() && y < img.height(); ++y) {
      const int a = qAlpha(img.pixel(x, y));
      if (a != 0 && a != 255) b.crisp = false;
      if (a == 255) {
        if (top < 0) top = y;
        bottom = y;
      }
    }
    if (top >= 0 && start < 0) {
      start = x;
      cur = QRect(x, top, 1, bottom - top + 1);
    } else if (top >= 0) {
      cur.setRight(x);
    } else if (start >= 0) {
      b.rects.push_back(cur);
      start = -1;
    }
  }
  return b;
}

// The name of the running test, for a second run of it alone.
inline QString this_test() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return QString::fromStdString(std::string(info->test_suite_name()) + "." + info->name());
}

inline bool in_child() { return !qEnvironmentVariableIsEmpty("PELLIUM_PLAYICONS_CHILD"); }

// Runs the current test again in a new process with `env` added; fails the
// test with the child's output unless it passes.
inline void run_again_with(const std::map<QString, QString>& env) {
  QProcess p;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  e.insert("PELLIUM_PLAYICONS_CHILD", "1");
  e.remove("QT_SCALE_FACTOR");
  e.insert("QT_QPA_PLATFORM", "offscreen");
  for (const auto& [k, v] : env) e.insert(k, v);
  p.setProcessEnvironment(e);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=" + this_test()});
  ASSERT_TRUE(p.waitForFinished(60000)) << "the second run did not end within 60 s";
  const QByteArray out = p.readAll();
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << out.toStdString();
  EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

}  // namespace pellium::testing
