// The overlay's panel: meters, their scale, the histogram with its axes and
// the key line. All geometry is in floating-point device-independent pixels
// and nothing is rounded, so the panel lands where the sizes say at any
// device pixel ratio.
#include <QFont>
#include <QPainter>
#include <QPen>
#include <QRectF>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "pellium/base/numbers.h"
#include "pellium/devview/devview.h"
#include "pellium/dsp/axis.h"
#include "pellium/dsp/constants.h"
#include "pellium/settings/settings.h"

namespace pellium {

namespace {

// The fourth number is the alpha: at 215 of 255 the picture behind still shows faintly through the
// panel.
const QColor PANEL(10, 10, 14, 215);
const QColor TEXT(225, 225, 230);
const QColor DIM_TEXT(140, 140, 150);
const QColor GRID(70, 70, 80);
const QColor TRACK(38, 38, 46);
const QColor LOW(120, 200, 140);
const QColor HIGH(230, 170, 70);
const QColor GATE_TICK(255, 255, 255);

constexpr int LEFT = Qt::AlignLeft | Qt::AlignVCenter;
constexpr int RIGHT = Qt::AlignRight | Qt::AlignVCenter;
constexpr int TOP_CENTRE = Qt::AlignHCenter | Qt::AlignTop;

constexpr double X0 = 12.0, Y0 = 12.0, PAD = 10.0;
// The label and value columns take 242 pixels and the padding 20, so a meter bar has length only
// in a panel wider than 262; changing either width moves that limit.
constexpr double LABEL_W = 66.0, VALUE_W = 176.0, AX_W = 26.0;

// Where a dB value lies along a meter, 0 at DB_FLOOR and 1 at 0 dB.
double meter_frac(double db) { return (db - DB_FLOOR) / -DB_FLOOR; }

// _db() gives -300 for power at or below 1e-30, which lands here as -inf. Other values are padded
// to seven characters so that, in a monospaced font, the decimal points of the rows line up.
QString meter_text(double db) {
  if (db < -200.0) return QStringLiteral("  -inf dB");
  std::string t = format_fixed(db, 1);
  if (t.size() < 7) t.insert(0, 7 - t.size(), ' ');
  return QString::fromStdString(t + " dB");
}

QString number(long long n) { return QString::number(n); }

// An absent key counts as switched on.
bool rise_setting(const Settings& s) {
  const Json* v = s.find("rise");
  return v ? v->truthy() : true;
}

}  // namespace

// The pen and font are taken from the painter in the default branch, so callers set them first.
void DevOverlay::text(QPainter& p, const QRectF& box, int flags, const QString& t) {
  if (draw_text)
    draw_text(p, box, flags, t);
  else
    p.drawText(box, flags, t);
}

void DevOverlay::paint(QPainter& p, double w, double h, double dpr) {
  if (!visible) return;
  // One snapshot serves the whole frame, so the bars, the gate word and the histogram agree with
  // each other.
  const OverlayValues v = values();
  const double now = clock_();
  // The figures are held for a tenth of a second to stay readable while the bars move every frame.
  // next_what() empties _text, so a change of view shows its own legend at once.
  if (!_text || now - _text_t > 0.1) {
    // The half step names the ring's centre, and the max() keeps an empty snapshot from dividing
    // by zero.
    const double f_top = axis_freq((v.k_top + 0.5) / std::max(v.nb, 1));
    OverlayText t{v.in_db, v.bands_db, v.weighted_db, {}};
    const QString at = QStringLiteral(" at ring ") + number(v.k_top) + QStringLiteral(" (") + _hz(f_top) + ")";
    // Tested before the silence case because multipliers are not powers. values() fills in 1.0
    // when the multipliers don't match the ring count, and that ends here too.
    if (rise && v.top <= 1.0005)
      t.peak = QStringLiteral("gamma = 1 on every ring");
    else if (rise)
      t.peak = QStringLiteral("max gamma ") + QString::fromStdString(format_fixed(v.top, 2)) + at;
    else if (v.top <= 0.0)
      t.peak = QStringLiteral("silence");
    else
      t.peak = QStringLiteral("max ") + QString::fromStdString(format_fixed(_db(v.top), 1)) + QStringLiteral(" dB") + at;
    _text = std::move(t);
    _text_t = now;
  }
  const OverlayText& t = *_text;

  // The window limit is applied last and wins over the minimum: 1000 wide gives 360, but 300 wide
  // gives 276, not 330. The 24 is the 12 pixel margin on both sides.
  const double pw = std::min({std::max(0.36 * w, 330.0), 600.0, w - 24.0});
  const double ph = std::min({std::max(0.42 * h, 250.0), 380.0, h - 24.0});
  // Returning before save() keeps the painter's state stack balanced.
  if (pw < 200.0 || ph < 150.0) return;
  const double lx = X0 + PAD;
  const double rx = X0 + pw - PAD;
  const double cw = rx - lx;  // the content's width, pw - 20
  const double bx = lx + LABEL_W;
  const double bw = rx - lx - LABEL_W - VALUE_W;
  const double hx = lx + AX_W;
  const double hw = rx - lx - AX_W;

  p.save();
  p.setRenderHint(QPainter::Antialiasing, false);
  // Without smoothing, stretched histogram columns keep hard edges instead of blending with their
  // neighbours.
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  p.setPen(Qt::NoPen);
  p.setBrush(PANEL);
  p.drawRect(QRectF(X0, Y0, pw, ph));
  QFont font(QStringLiteral("Consolas"));
  font.setPixelSize(12);
  font.setStyleHint(QFont::Monospace);
  p.setFont(font);

  double y = Y0 + PAD;
  p.setPen(TEXT);
  text(p, QRectF(lx, y, cw, 16), LEFT, QStringLiteral("SOUND POWER LEVEL  (dB re full scale)"));
  p.setPen(DIM_TEXT);
  text(p, QRectF(lx, y, cw, 16), RIGHT, QStringLiteral("developer"));
  y += 22;

  // The bar follows live, the printed number follows the held shown.
  struct Row {
    const char* name;
    double live;
    double shown;
    std::optional<double> tick;
  };
  const Row rows[] = {{"input", v.in_db, t.in_db, std::nullopt},
                      {"bands", v.bands_db, t.bands_db, std::nullopt},
                      {"weighted", v.weighted_db, t.weighted_db, v.gate_db}};
  for (const Row& r : rows) {
    p.setPen(DIM_TEXT);
    text(p, QRectF(lx, y, LABEL_W, 14), LEFT, QString::fromLatin1(r.name));
    // A panel 200 to 262 pixels wide leaves the bar no length: then neither
    // its track nor its fill is drawn, and the rest keeps its place.
    p.setPen(Qt::NoPen);
    if (bw > 0.0) {
      p.setBrush(TRACK);
      p.drawRect(QRectF(bx, y + 2, bw, 10));
    }
    const double frac = std::clamp(meter_frac(r.live), 0.0, 1.0);
    if (bw * frac > 0.0) {
      // The whole bar changes colour, and exactly -6 dB already counts as high.
      p.setBrush(r.live < -6.0 ? LOW : HIGH);
      p.drawRect(QRectF(bx, y + 2, bw * frac, 10));
    }
    QString num = meter_text(r.shown);
    if (r.tick) {
      // The default gate setting of 0.25 gives 40 * 0.25 - 70 = -60 dB, so the tick stands above
      // the scale's -60 mark.
      const double x = bx + bw * meter_frac(*r.tick);
      p.setPen(QPen(GATE_TICK, 1));
      p.drawLine(QPointF(x, y), QPointF(x, y + 14));
      // This can read shut with the bar past the tick, since the gate also needs the input above
      // half the gate's power.
      num += QStringLiteral("  gate ") + (v.gate_open ? QStringLiteral("open") : QStringLiteral("shut"));
    }
    p.setPen(TEXT);
    text(p, QRectF(bx + bw + 6, y, 170, 14), LEFT, num);
    y += 18;
  }

  p.setPen(DIM_TEXT);
  for (const int d : {-90, -60, -30, 0}) {
    const double x = bx + bw * meter_frac(d);
    p.drawLine(QPointF(x, y - 2), QPointF(x, y + 2));
    text(p, QRectF(x - 20, y + 2, 40, 13), TOP_CENTRE, number(d));
  }
  y += 24;

  QString title;
  if (rise) {
    title = QStringLiteral("(gamma_k - 1) / ") + QString::fromStdString(format_general(GAMMA_MAX - 1.0, 6)) +
            QStringLiteral("   (rise multiplier");
    // The multipliers are still plotted when the setting is off, so the title has to say they have
    // no effect. The bracket opened here is closed below for both branches.
    if (!rise_setting(s)) title += QStringLiteral(", switched off: not in the picture");
  } else {
    title = (weighted ? QStringLiteral("E_k = w_k P_k") : QStringLiteral("P_k")) + QStringLiteral(" / max   (") +
            (log ? QStringLiteral("dB, 0 = -") + QString::fromStdString(format_fixed(LOG_RANGE, 0)) + QStringLiteral(" dB")
                 : QStringLiteral("linear"));
  }
  title += QStringLiteral(")   N = ") + number(v.nb);
  p.setPen(TEXT);
  text(p, QRectF(lx, y, cw, 15), LEFT, title);
  y += 16;

  p.setPen(DIM_TEXT);
  text(p, QRectF(lx, y, cw, 15), LEFT, t.peak);
  y += 20;

  const double hy = y;
  // The 34 pixels hold the tick labels, a small gap and the key line. With the rows above, hh
  // comes to ph - 190, so a panel under 220 high shows no histogram and no key line.
  const double hh = Y0 + ph - PAD - 34 - hy;
  if (hh >= 30.0 && v.nb > 0) {
    const std::pair<double, const char*> grid[] = {{0.0, "0"}, {0.5, "0.5"}, {1.0, "1"}};
    for (const auto& [frac, label] : grid) {
      const double gy = hy + hh * (1.0 - frac);
      p.setPen(QPen(GRID, 1));
      p.drawLine(QPointF(hx, gy), QPointF(hx + hw, gy));
      p.setPen(DIM_TEXT);
      text(p, QRectF(lx, gy - 7, 22, 14), RIGHT, QString::fromLatin1(label));
    }

    // Columns are counted in device pixels: a 360 wide panel has hw = 314, which at a ratio of 1.5
    // allows 471. With 1000 rings they merge into 471 columns; with 200 each keeps its own and is
    // stretched.
    const double across = std::floor(hw * dpr);
    const int cols = static_cast<int>(std::max(1.0, std::min(static_cast<double>(v.nb), across)));
    // The image borrows a buffer that the next _histogram() call rewrites, so it is drawn at once
    // and not kept. Its unlit pixels are transparent and leave the grid lines visible.
    p.drawImage(QRectF(hx, hy, hw, hh), _histogram(v.heights, cols));

    p.setPen(DIM_TEXT);
    const std::pair<double, const char*> ticks[] = {
        {40.0, "40"}, {100.0, "100"}, {1000.0, "1k"}, {10000.0, "10k"}, {20000.0, "20k"}};
    for (const auto& [f, label] : ticks) {
      // A logarithmic axis from 40 Hz to 20 kHz, a ratio of 500: 1 kHz falls at log 25 / log 500,
      // about 0.52 of the width.
      const double x = hx + hw * std::log(f / 40.0) / std::log(500.0);
      p.drawLine(QPointF(x, hy + hh), QPointF(x, hy + hh + 3));
      text(p, QRectF(x - 20, hy + hh + 3, 40, 13), TOP_CENTRE, QString::fromLatin1(label));
    }
    // F9 is left out for the rise view because its heights ignore the decibel switch.
    text(p, QRectF(lx, Y0 + ph - PAD - 14, cw, 14), LEFT,
         rise ? QStringLiteral("Hz    F8 hide   F10 P/E/gamma")
              : QStringLiteral("Hz    F8 hide   F9 linear/dB   F10 P/E/gamma"));
  }
  p.restore();
}

}  // namespace pellium
