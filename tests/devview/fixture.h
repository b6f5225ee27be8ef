#pragma once
// A stand-in analyser, settings and clock for the overlay, a colour function
// that counts its calls, and a paint that records every text it draws.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QString>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "pellium/devview/devview.h"
#include "pellium/settings/settings.h"
#include "tests/support/manual_clock.h"

namespace pellium::testing {

// One drawText as the overlay issued it.
struct Text {
  QRectF box;
  int flags = 0;
  QColor colour;
  QString text;
  bool operator==(const Text&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Text& t) {
  return os << "(" << t.box.x() << ", " << t.box.y() << ", " << t.box.width() << ", " << t.box.height() << ") flags "
            << t.flags << " rgba(" << t.colour.red() << "," << t.colour.green() << "," << t.colour.blue() << ","
            << t.colour.alpha() << ") \"" << t.text.toStdString() << "\"";
}

// A colour per axis fraction that tells rings apart: red rises with f.
inline std::array<int, 3> test_hue(double f) {
  const int r = static_cast<int>(std::floor(f * 255.0));
  return {r, 40, 255 - r};
}
inline std::uint32_t packed(const std::array<int, 3>& c) {
  return 0xFF000000u | static_cast<std::uint32_t>(c[0]) << 16 | static_cast<std::uint32_t>(c[1]) << 8 |
         static_cast<std::uint32_t>(c[2]);
}

struct OverlayFixture {
  RingLevels lv;
  std::vector<double> gamma;
  Settings s;
  ManualClock clock{0.0};
  int hue_calls = 0;
  std::vector<Text> texts;
  std::unique_ptr<DevOverlay> dev;

  OverlayFixture() {
    dev = std::make_unique<DevOverlay>(
        LevelsView{[this] { return lv; }, [this] { return gamma; }}, s, clock.clock());
    dev->hue = [this](double f) {
      ++hue_calls;
      return test_hue(f);
    };
    dev->draw_text = [this](QPainter& p, const QRectF& box, int flags, const QString& t) {
      texts.push_back({box, flags, p.pen().color(), t});
      p.drawText(box, flags, t);
    };
  }

  // nb rings of power p each, weight 1, input power `in`.
  void rings(std::vector<double> p, double in = 0.0) {
    lv.weights.assign(p.size(), 1.0);
    lv.p = std::move(p);
    lv.in_pow = in;
    lv.own.reset();
  }

  // One paint into a w x h image filled with `back`; the texts of this paint
  // only.
  QImage paint(int w, int h, double dpr = 1.0, QColor back = QColor(40, 80, 120)) {
    texts.clear();
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(back);
    QPainter p(&img);
    dev->paint(p, w, h, dpr);
    p.end();
    return img;
  }
};

}  // namespace pellium::testing
