/*
 * Draws the Back, Forward and Pause pictures and puts them on buttons. The play glyph's bounds set
 * the scale: glyph_size feeds icon_size for the skip shapes and the bar height in pause_icon. Each
 * picture becomes one QIcon holding a normal and a disabled pixmap for every ratio that ratio_set
 * gives. set_skip_icon and set_play_state are the steps that change a button, taking its font and
 * the colours from button_colors.
 */
#include "pellium/playicons/playicons.h"

#include <QAbstractButton>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QSizePolicy>

#include <algorithm>
#include <cmath>
#include <set>

#include "pellium/base/numbers.h"

namespace pellium {

namespace {

// Whole pixels, ties to the even neighbour, so 14.5 gives 14 and 12.5 gives 12.
int R(double x) { return static_cast<int>(round_half_even_int(x)); }

// The ratios to render: the caller's (or RATIOS) and every screen's, each
// once, ascending.
std::set<double> ratio_set(const std::vector<double>& ratios) {
  std::set<double> out;
  if (ratios.empty())
    out.insert(RATIOS.begin(), RATIOS.end());
  else
    out.insert(ratios.begin(), ratios.end());
  for (const QScreen* s : QGuiApplication::screens()) out.insert(static_cast<double>(s->devicePixelRatio()));
  return out;
}

constexpr const char* PAUSE_PROPERTY = "_pause_icon";

}  // namespace

QRectF tight_bounds(const QFont& font, const QString& text) { return QFontMetricsF(font).tightBoundingRect(text); }

QSizeF glyph_size(const QFont& font, const GlyphBounds& bounds) {
  const QRectF r = bounds(font, PLAY_GLYPH);
  // Height and width fall back separately, the width from whichever height was chosen: with no
  // bounds and an ascent of 20 the result is 15 high and 13.05 wide.
  const double h = r.height() > 0 ? r.height() : 0.75 * QFontMetricsF(font).ascent();
  const double w = r.width() > 0 ? r.width() : 0.87 * h;
  return QSizeF(w, h);
}

QSizeF icon_size(const QFont& font, const GlyphBounds& bounds) {
  const QSizeF g = glyph_size(font, bounds);
  return QSizeF(g.width() + g.height() * (BAR + GAP), g.height());
}

void paint_skip(QPainter& p, const QString& kind, double w, double h, const QColor& color) {
  // Takes back the widening of icon_size, leaving the triangle's width: a 13 x 15 glyph gives a
  // box 16.9 wide, of which 2.4 is bar, 1.5 gap and 13 triangle.
  const double tw = w - h * (BAR + GAP);
  const double bar = h * BAR;
  QPainterPath path;
  if (kind == QStringLiteral("back")) {
    path.addRect(QRectF(0, 0, bar, h));
    path.moveTo(w, 0);
    path.lineTo(w - tw, h / 2);
    path.lineTo(w, h);
    path.closeSubpath();
  } else {
    path.moveTo(0, 0);
    path.lineTo(tw, h / 2);
    path.lineTo(0, h);
    path.closeSubpath();
    path.addRect(QRectF(w - bar, 0, bar, h));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(path);
}

QPixmap skip_pixmap(const QString& kind, double w, double h, const QColor& color, double ratio) {
  // At least one pixel each way, since a painter cannot open on an empty pixmap. A width of 16.9
  // at ratio 1.5 is 25.35, so 25 pixels, and the shape is then drawn 25 / 1.5 = 16.67 wide.
  const int W = std::max(1, R(w * ratio));
  const int H = std::max(1, R(h * ratio));
  QPixmap pm(W, H);
  pm.setDevicePixelRatio(ratio);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing, true);
  // The shape spans the pixmap's whole logical extent, not the asked size,
  // so it meets the pixel grid at both edges.
  paint_skip(p, kind, W / ratio, H / ratio, color);
  p.end();
  return pm;
}

std::pair<QColor, QColor> button_colors(const QAbstractButton& button) {
  const QPalette& pal = button.palette();
  const QColor normal = pal.color(QPalette::Active, QPalette::ButtonText);
  QColor disabled = pal.color(QPalette::Disabled, QPalette::ButtonText);
  // rgb() leaves alpha out, so a disabled colour that differs from the normal one in alpha alone
  // is replaced too. The made-up colour scales the normal alpha: opaque text gives 0.42.
  if (disabled.rgb() == normal.rgb() || disabled.alpha() == 0) {
    disabled = normal;
    disabled.setAlphaF(normal.alphaF() * DIM);
  }
  return {normal, disabled};
}

ButtonIcon skip_icon(const QString& kind, const QFont& font, const QColor& normal, const QColor& disabled,
                     const std::vector<double>& ratios, const GlyphBounds& bounds) {
  const QSizeF s = icon_size(font, bounds);
  QIcon icon;
  for (const double r : ratio_set(ratios)) {
    icon.addPixmap(skip_pixmap(kind, s.width(), s.height(), normal, r), QIcon::Normal);
    icon.addPixmap(skip_pixmap(kind, s.width(), s.height(), disabled, r), QIcon::Disabled);
  }
  return {icon, QSize(std::max(1, R(s.width())), std::max(1, R(s.height())))};
}

QIcon set_skip_icon(QAbstractButton& button, const QString& kind, const GlyphBounds& bounds) {
  const auto [normal, disabled] = button_colors(button);
  const ButtonIcon pic = skip_icon(kind, button.font(), normal, disabled, {}, bounds);
  button.setText(QString());
  button.setIcon(pic.icon);
  button.setIconSize(pic.size);
  // With its text emptied the button has no words left for a screen reader, so the name is set
  // here.
  button.setAccessibleName(kind == QStringLiteral("back") ? QStringLiteral("Back") : QStringLiteral("Forward"));
  // Six pixels of room on either side of the picture: 17 wide gives 29. The floor of 18 takes over
  // for pictures narrower than 6.
  button.setFixedWidth(std::max(18, pic.size.width() + 12));
  QSizePolicy policy = button.sizePolicy();
  // Preferred lets a layout stretch the button in height, which a push button's own Fixed policy
  // would not.
  policy.setVerticalPolicy(QSizePolicy::Preferred);
  button.setSizePolicy(policy);
  return pic.icon;
}

ButtonIcon pause_icon(const QFont& font, const QColor& normal, const QColor& disabled,
                      const std::vector<double>& ratios, const GlyphBounds& bounds) {
  const QRectF one = bounds(font, PAUSE_GLYPH);
  // Measuring the glyph doubled shows the font's spacing between two strokes: strokes of 4 in a
  // pair 14 wide leave 6, and PAUSE_GAP keeps 2.16 of it. A pair no wider than one stroke counts
  // as three strokes, so the spacing is one.
  const QRectF two = bounds(font, PAUSE_GLYPH + PAUSE_GLYPH);
  const double h = glyph_size(font, bounds).height();
  const double bw = one.width() > 0 ? one.width() : 0.3 * h;
  const double w = two.width() > bw ? two.width() : 3.0 * bw;
  const double gap = std::max(0.0, w - 2.0 * bw) * PAUSE_GAP;
  const double core = bw * 0.6;
  // Rounded up to multiples of 4 so that each ratio in RATIOS, all quarters, gives whole pixels: 8
  // x 16 becomes 10 x 20 at 1.25. With bars of 2.4 and a gap of 2.16, 7.96 rounds up to 8.
  const double lw = 4.0 * std::ceil((2.0 * core + gap + 1.0) / 4.0);
  const double lh = 4.0 * std::ceil(h / 4.0);

  // Filled in device pixels with no hints, so both bars keep crisp edges;
  // the ratio is set only afterwards.
  const auto pm = [&](const QColor& color, double r) {
    const int W = std::max(1, R(lw * r));
    const int H = std::max(1, R(lh * r));
    const int bar = std::max(1, R(core * r));
    const int g = std::max(1, R(gap * r));
    const int hh = std::min(H, std::max(1, R(h * r)));
    // An odd pixel left over goes to the right or bottom: 15 rows in 16 start at row 0.
    const int x0 = static_cast<int>(std::floor((W - (2.0 * bar + g)) / 2.0));
    const int y0 = static_cast<int>(std::floor((H - hh) / 2.0));
    QPixmap pix(W, H);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHints(p.renderHints(), false);  // every hint off
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRect(QRect(x0, y0, bar, hh));
    p.drawRect(QRect(x0 + bar + g, y0, bar, hh));
    p.end();
    pix.setDevicePixelRatio(r);
    return pix;
  };

  QIcon icon;
  for (const double r : ratio_set(ratios)) {
    icon.addPixmap(pm(normal, r), QIcon::Normal);
    icon.addPixmap(pm(disabled, r), QIcon::Disabled);
  }
  return {icon, QSize(static_cast<int>(lw), static_cast<int>(lh))};
}

void set_play_state(QAbstractButton& button, bool playing, const GlyphBounds& bounds) {
  if (!playing) {
    // Only the look changes; the Pause picture stays in the button's property for the next switch.
    button.setIcon(QIcon());
    button.setText(PLAY_GLYPH + QStringLiteral("  Play"));
    return;
  }
  const QVariant kept = button.property(PAUSE_PROPERTY);
  ButtonIcon pic;
  // A property not yet set gives an invalid variant, whose type does not match, so the first call
  // draws the picture with the font, colours and screens of that moment.
  if (kept.metaType() == QMetaType::fromType<ButtonIcon>()) {
    pic = kept.value<ButtonIcon>();
  } else {
    const auto [normal, disabled] = button_colors(button);
    pic = pause_icon(button.font(), normal, disabled, {}, bounds);
    button.setProperty(PAUSE_PROPERTY, QVariant::fromValue(pic));
  }
  button.setIcon(pic.icon);
  button.setIconSize(pic.size);
  button.setText(QStringLiteral(" Pause"));
}

}  // namespace pellium
