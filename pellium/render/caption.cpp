#include "pellium/render/caption.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPen>
#include <QRectF>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "pellium/base/numbers.h"
#include "pellium/brand/brand.h"

namespace pellium {
namespace {

int scaled_px(double base, double s, int least) {
  return static_cast<int>(std::max<std::int64_t>(least, round_half_even_int(base * s)));
}

}  // namespace

void draw_caption(QPainter& p, double w, double h, const QString& title, const QString& sub) {
  if (title.isEmpty()) return;
  const double s = std::min(h / 720.0, w / 1280.0);
  p.setRenderHint(QPainter::TextAntialiasing, true);

  // Without the brand typeface the title is set larger in Arial, in its own
  // letter case, and a little higher so it sits on the same line.
  const bool branded = brand::load();
  const QFont title_font = brand::font(scaled_px(branded ? 22.0 : 30.0, s, 8), brand::HEADING_WEIGHT, true);
  const QString text = branded ? title.toUpper() : title;
  p.setFont(title_font);
  p.setPen(QColor(200, 200, 205));

  const double x0 = 40.0 * s;
  const int advance = QFontMetrics(title_font).horizontalAdvance(text);
  p.drawText(QRectF(x0, (branded ? 29.0 : 24.0) * s, w - 2.0 * x0, 40.0 * s), Qt::AlignLeft | Qt::AlignTop, text);
  if (sub.isEmpty()) return;

  QFont song_font(QStringLiteral("Arial"));
  song_font.setPixelSize(scaled_px(18.0, s, 7));
  p.setFont(song_font);
  p.setPen(QColor(120, 120, 128));

  // The song name starts at least 130 s right of the margin, otherwise 18 s
  // after the end of the title, and is cut to end a margin short of the edge.
  const double sx = std::max(x0 + 130.0 * s, x0 + advance + 18.0 * s);
  const double avail = std::max(0.0, w - sx - x0);
  const QString song = QFontMetrics(song_font).elidedText(
      sub, Qt::ElideRight, static_cast<int>(std::min<std::int64_t>(trunc_int(avail), INT_MAX)));
  p.drawText(QRectF(sx, 34.0 * s, avail, 30.0 * s), Qt::AlignLeft | Qt::AlignTop, song);
}

}  // namespace pellium
