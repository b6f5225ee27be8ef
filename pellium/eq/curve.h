#pragma once
// The equaliser editor: a widget that shapes the two equaliser lines, the
// weight line and the size line, over the frequency axis by direct
// manipulation (holding and dragging points, pulling the line, sweeping over
// empty space, switching lines off and on by their names, sending points
// home). The side panel shows a compact one, the floating equaliser window a
// full-size one.
//
// The editor reports only through its four signals; its setters send
// nothing, so a host can mirror an edit made in one editor into another
// without the edit coming back. Positions are the widget's logical pixels as
// floating-point numbers; a place on the axis is an axis fraction u (0..1) and
// gains are drawn on a log2 scale between the gain limits. Nothing is cached:
// the plot rectangle and the drawn lines are worked out afresh at every paint
// and every event.
//
// Threads: everything runs on the GUI thread and takes no lock.

#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pellium/base/json.h"
#include "pellium/dsp/eq.h"
#include "pellium/eq/curves.h"

class QColor;
class QPainter;

namespace pellium {

namespace eq {

// A line key as the signals carry it.
inline QString key(std::string_view k) { return QString::fromUtf8(k.data(), static_cast<qsizetype>(k.size())); }

// A text per line key.
struct KeyText {
  std::string_view key;
  std::string_view text;
};
using KeyTexts = std::array<KeyText, 2>;
// The names under the plot in the full-size and in the compact editor (the
// same texts), and what each line does (the tooltip over its name).
inline constexpr KeyTexts NAMES = {{{WEIGHT, "Gain"}, {SIZE, "Size"}}};
inline constexpr KeyTexts SHORT = {{{WEIGHT, "Gain"}, {SIZE, "Size"}}};
inline constexpr KeyTexts DESCRIBE = {{{WEIGHT, "Lumen gain"}, {SIZE, "Increases area of tonal region."}}};
// The text of a line key; another key raises std::out_of_range.
QString text_of(const KeyTexts& table, const QString& which);

inline constexpr std::string_view TIP =
    "Pull a line to shape it, right-click a point to snap it back to the axis, and hold Ctrl for fine tuning.";
inline constexpr std::string_view HELP =
    "Pull a line to fit or draw a function over empty space.\n"
    "Right-click to snap a point back to the axis.\n"
    "Hold Ctrl for fine equalizer tuning.";

inline constexpr std::array<int, 3> LIGHT_BLUE = {120, 200, 255};  // the size line's colour
inline constexpr double _END = 0.125;        // share of the size line, at each end, that runs to white
inline constexpr double _SNAP = 0.06;        // octaves around x1 inside which a gain becomes exactly 1
inline constexpr double _NEAR_POINT = 13.0;  // px: reach of a point away from the lines
inline constexpr double _ON_POINT = 6.5;     // px: reach of a point while on a line
inline constexpr double _TIE = 3.0;          // px: how much nearer the inactive line must be to win
inline constexpr double _PULL = 3.0;         // px (Manhattan): move before a pressed line is pulled
inline constexpr double _CARRY = 2.5;        // px of height a carried point may change the line by
inline constexpr double _NEAR_LINE = 10.0;   // px: reach of a drawn line
inline constexpr std::array<int, 8> _FREQ_TICKS = {50, 100, 200, 500, 1000, 2000, 5000, 10000};
inline constexpr std::array<int, 4> _FREQ_LABELS = {100, 500, 2000, 10000};
inline constexpr std::array<double, 5> _GAIN_TICKS = {0.25, 0.5, 1.0, 2.0, 4.0};

// log2 of the lower and the upper gain limit: the bottom and top of the plot.
double _log_min();
double _log_max();
// The gains with a horizontal grid line, ascending, without repeats.
std::vector<double> _gain_ticks();

// The size line's colour at fraction s of its drawn length: white at both
// ends, LIGHT_BLUE from an eighth inwards, blended in between (half to even).
std::array<int, 3> size_colour(double s);
// A frequency for the read-out: "440 Hz", "1000 Hz" (999.5 up), "1.00 kHz".
QString freq_text(double hz);
// The grid labels of the full-size editor: "x0.25", "x1" and "100", "2k".
QString _gain_label(double g);
QString _freq_label(int hz);
// The rate a stretch keeps: a measured rate of 0.2 or less moves the pressed
// place too little (or the wrong way) to follow the mouse, and becomes 1.
double _held_rate(double measured);

}  // namespace eq

class EqCurve : public QWidget {
  Q_OBJECT

 public:
  // The stretch of line in hand while a pull lifts the points either side of
  // the pressed place together. Fixed when made; every pull step starts from it.
  struct HeldStretch {
    std::vector<int> idx;  // the points taken, in axis order (one or two)
    EqPoints base{};       // the active line as it was at the take
    double here = 0.0;     // log2 of the line's gain at the pressed place
    double rate = 1.0;     // octaves the pressed place moves per octave of lift
    double u = 0.0;        // the pressed place, held to 0..1
    double mouse_u = 0.0;  // the press position's axis fraction, not held
    double off = 0.0;      // here minus the press position's log2 gain
  };
  // What a press at a position would take: a point (line, index), a place
  // on a line (line, none), or nothing (none, none).
  struct Probe {
    std::optional<QString> which;
    std::optional<int> i;
    bool operator==(const Probe&) const = default;
  };
  // The drawn line of a curve: one vertex per two pixels of plot width.
  struct Polyline {
    std::vector<double> xs, ys;
  };
  // The drawn length from the first vertex to each vertex, and the whole.
  struct Lengths {
    std::vector<double> along;
    double total = 1e-9;
  };

  // Any value a settings file may hold serves for the lines (unusable ones
  // give the level line); `active` not shown gives the first shown line; an
  // empty `shown` (or one with no line key) shows both lines. Sends nothing.
  explicit EqCurve(const Json& size_points = Json(), const Json& weight_points = Json(), bool compact = false,
                   const QString& active = eq::key(eq::WEIGHT), QWidget* parent = nullptr,
                   const QStringList& shown = {});

  QSize sizeHint() const override;

  // The active line's key.
  QString active() const { return _active; }
  // Makes a line key active (showing it when hidden), dropping any gesture;
  // other keys and the active one change nothing. Sends nothing.
  void set_active(const QString& which);
  // The shown keys in display order (a copy).
  QStringList shown() const { return _shown; }
  // The lines of `shown` that are line keys, in display order (all when
  // none is); drops any gesture when that changes anything. Sends nothing.
  void set_shown(const QStringList& shown);
  // A copy of a line; the active one for an empty key. Another key raises
  // std::out_of_range.
  EqPoints points(const QString& which = {}) const;
  // Replaces a line with what eq_points makes of the value; on the active
  // line any gesture is dropped. A key that is not a line raises
  // std::invalid_argument. Sends nothing.
  void set_points(const QString& which, const Json& points);
  void set_points(const QString& which, const EqPoints& points);

  const bool compact;

  // ---- State (read by the tests and by the parts of the editor) ----
  std::map<QString, EqPoints> _curves;
  QStringList _shown;
  QString _active;
  std::optional<QString> _chip;
  std::optional<int> _grab;
  std::pair<double, double> _grab_off{0.0, 0.0};
  std::optional<QPointF> _press;
  std::optional<HeldStretch> _seg;
  std::optional<QPointF> _sweep;
  bool _edited = false;
  std::optional<int> _hover;
  std::optional<std::pair<QString, double>> _hover_line;
  std::optional<int> _hover_near;
  std::optional<QPointF> _mouse;
  bool _switched = false;

  // The active line itself (not a copy) and the key of the other line.
  EqPoints& _pts() { return _curves.at(_active); }
  const EqPoints& _pts() const { return _curves.at(_active); }
  QString _other() const;

  // ---- Geometry ----
  QRectF _plot() const;
  static double _x(double u, const QRectF& r);
  static double _u(double x, const QRectF& r);
  static double _y(double g, const QRectF& r);
  static double _log_gain(double y, const QRectF& r);
  static double _gain(double y, const QRectF& r, bool snap);
  Polyline _polyline(const QString& which, const QRectF& r) const;
  static QPainterPath _path(const std::vector<double>& xs, const std::vector<double>& ys);

  // ---- Hit tests (queries only) ----
  std::vector<std::pair<QString, QRectF>> _chips() const;
  std::optional<int> _point_at(QPointF pos, const QString& which, double near = eq::_NEAR_POINT) const;
  double _line_dist(QPointF pos, const QString& which) const;
  bool _on_line(QPointF pos, const QString& which) const;
  Probe _probe(QPointF pos) const;
  int _nearest(QPointF pos) const;
  std::pair<std::optional<int>, std::optional<int>> _neighbours(double u) const;
  std::optional<std::pair<int, double>> _carrier(double u, double tolerance) const;

  // ---- Hover ----
  void _look(QPointF pos);
  void _over_name(const std::optional<QString>& which);

  // ---- Gestures ----
  void _finish(std::optional<QPointF> pos = std::nullopt);
  void _end_gesture();
  bool _busy() const;
  void _take_line(QPointF pos);
  void _pull_stretch(QPointF pos, bool snap);
  void _toggle(const QString& which);
  void _select(const QString& which);
  void _home(QPointF pos);

  // ---- Painting ----
  // Paints the whole editor with an open painter (paintEvent's body).
  void _paint(QPainter& p) const;
  // The labels above the three ranges: "Bass  x1.00", ...
  std::array<QString, 3> _range_labels() const;
  // The ring on a line: (line, u) while a press waits, a stretch is in hand,
  // or the mouse is on a line; else none.
  std::optional<std::pair<QString, double>> _mark() const;
  // The read-out in the plot's corner, or an empty text.
  QString _readout() const;
  Lengths _draw_curve(QPainter& p, const QString& which, const QRectF& r, bool solid) const;
  QColor _point_colour(const QString& which, double u, const QRectF& r, const Lengths& len) const;

 signals:
  // The active line changed: its key, a new copy of its points, and whether
  // the edit is complete.
  void changed(const QString& which, const pellium::EqPoints& points, bool is_final);
  // The mouse made this line the active one.
  void selected(const QString& which);
  // A click on a name switched a line off or on: the shown keys in order.
  void visible(const QStringList& shown);
  // The mouse came over a line's name (its key) or left the names ("").
  void described(const QString& which);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void _press_at(QPointF pos, Qt::MouseButton button);
  void _move_to(QPointF pos, Qt::MouseButtons buttons, Qt::KeyboardModifiers mods);
  void _drag_step(QPointF pos, bool snap);
  void _sweep_step(QPointF pos, bool snap);
};

}  // namespace pellium
