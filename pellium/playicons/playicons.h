#pragma once
// The song buttons' drawn pictures: Back and Forward (a bar and a triangle,
// antialiased) and Pause (two slim bars filled on whole device pixels), in
// the colour of the button's text and dimmer when the button is disabled.
// Every picture is sized from the "▶" glyph of the button's font, so the
// three buttons read as one set, and rendered at a fixed series of device
// pixel ratios plus each screen's own, so it stays sharp on any monitor.
//
// GUI thread only (fonts, pixmaps, painters, palettes, screens). Nothing is
// cached here but the Pause picture, which each button keeps for its life.

#include <QColor>
#include <QIcon>
#include <QMetaType>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <array>
#include <functional>
#include <utility>
#include <vector>

class QAbstractButton;
class QFont;
class QPainter;
class QPixmap;

namespace pellium {

inline const QString PLAY_GLYPH = QStringLiteral("\u25B6");   // the Play button's glyph
inline const QString PAUSE_GLYPH = QStringLiteral("\u2759");  // sets the Pause bars' stroke
// Device pixel ratios every picture is rendered at, besides the screens' own.
inline constexpr std::array<double, 7> RATIOS = {1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
inline constexpr double BAR = 0.16;       // skip bar width, share of the height
inline constexpr double GAP = 0.1;        // bar-to-triangle space, share of the height
inline constexpr double DIM = 0.42;       // alpha factor of a made-up disabled colour
inline constexpr double PAUSE_GAP = 0.36;  // share of the stroke spacing between the Pause bars

// The tight bounds of a text as a font draws it. The default asks the font;
// tests give fixed rectangles.
using GlyphBounds = std::function<QRectF(const QFont& font, const QString& text)>;
QRectF tight_bounds(const QFont& font, const QString& text);

// A picture and its logical size, as a button shows it.
struct ButtonIcon {
  QIcon icon;
  QSize size;
};

// The size of PLAY_GLYPH in logical pixels, unrounded; empty bounds fall
// back to 0.75 x the ascent high and 0.87 x that wide.
QSizeF glyph_size(const QFont& font, const GlyphBounds& bounds = tight_bounds);
// The logical size of a skip picture: the glyph's, widened by the bar and gap.
QSizeF icon_size(const QFont& font, const GlyphBounds& bounds = tight_bounds);
// Fills the skip shape into the box (0, 0)-(w, h) with `color`, no outline;
// kind "back" points left, any other kind right. The render hints are the
// caller's.
void paint_skip(QPainter& p, const QString& kind, double w, double h, const QColor& color);
// A transparent, antialiased pixmap of the shape, w x h logical pixels at
// device pixel ratio `ratio`; the shape fills its whole-pixel extent.
QPixmap skip_pixmap(const QString& kind, double w, double h, const QColor& color, double ratio);
// The button's text colour (active) and its disabled colour, made up from
// the active one when the palette's is unusable.
std::pair<QColor, QColor> button_colors(const QAbstractButton& button);
// The skip picture at every ratio (empty: RATIOS) and every screen's.
ButtonIcon skip_icon(const QString& kind, const QFont& font, const QColor& normal, const QColor& disabled,
                     const std::vector<double>& ratios = {}, const GlyphBounds& bounds = tight_bounds);
// Gives a push button its skip picture, accessible name and fixed width.
QIcon set_skip_icon(QAbstractButton& button, const QString& kind, const GlyphBounds& bounds = tight_bounds);
// The Pause picture at every ratio (empty: RATIOS) and every screen's.
ButtonIcon pause_icon(const QFont& font, const QColor& normal, const QColor& disabled,
                      const std::vector<double>& ratios = {}, const GlyphBounds& bounds = tight_bounds);
// The Pause look (its picture made on the first call and kept on the button
// as the property "_pause_icon") or the Play look (text only).
void set_play_state(QAbstractButton& button, bool playing, const GlyphBounds& bounds = tight_bounds);

}  // namespace pellium

Q_DECLARE_METATYPE(pellium::ButtonIcon)
