/*
 * Schedules a view's frames and measures their timing. After a swap, pace_after_swap stores the
 * due time from pace_next and starts the timer, whose time-out calls the start_frame connected
 * earlier by prepare_pace_timer. frame_tick keeps its own state in FrameClock, apart from the
 * schedule.
 */
#include "pellium/render/pacing.h"

#include <QCoreApplication>
#include <QPaintDeviceWindow>
#include <QPaintEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "pellium/base/numbers.h"

namespace pellium {

double believable_rate(double rate, double fallback) { return rate >= LOWEST_RATE ? rate : fallback; }

double monitor_rate(const QWindow* window, double fallback) {
  double rate = 0.0;
  try {
    if (window) {
      if (const QScreen* screen = window->screen()) rate = static_cast<double>(screen->refreshRate());
    }
  } catch (...) {
    rate = 0.0;
  }
  return believable_rate(rate, fallback);
}

double pace_rate(double screen_rate, double rec_fps) {
  return std::max(std::min(screen_rate, VIEW_MAX_FPS), rec_fps);
}

PaceStep pace_next(std::optional<double> due, double now, double period) {
  PaceStep s;
  s.due = due.value_or(now) + period;
  // The due time has already advanced here, so a restart needs now to be over two periods past the
  // old one.
  if (now - s.due > period) s.due = now;  // fallen behind: no burst of catch-up frames
  const double wait = s.due - now - EARLY_WAKE;
  if (wait <= LEAST_WAIT) {
    s.at_once = true;
  } else {
    s.timer_ms = static_cast<int>(trunc_int(wait * 1000.0));
  }
  return s;
}

void prepare_pace_timer(QTimer& pace, QObject* context, std::function<void()> start_frame) {
  pace.setSingleShot(true);
  pace.setTimerType(Qt::PreciseTimer);
  QObject::connect(&pace, &QTimer::timeout, context, std::move(start_frame));
}

void pace_after_swap(QTimer& pace, std::optional<double>& due, double now, double period) {
  const PaceStep s = pace_next(due, now, period);
  due = s.due;
  pace.start(s.at_once ? 0 : s.timer_ms);
}

void paint_now(QPaintDeviceWindow& window) {
  if (!window.isExposed()) return;
  // The window paints the whole of itself for a paint event and swaps; it
  // asks the window system for nothing, so no delayed paint follows.
  QPaintEvent e(QRect(QPoint(0, 0), window.size()));
  QCoreApplication::sendEvent(&window, &e);
}

FrameTick frame_tick(FrameClock& c, double now) {
  FrameTick t;
  // Only dt is capped: last still takes the full now, so a long pause is not carried into later
  // steps.
  t.dt = std::min(now - c.last, STEP_CAP);
  c.last = now;
  c.fps_n += 1;
  if (now - c.fps_t >= RATE_WINDOW) {
    t.fps = c.fps_n / (now - c.fps_t);
    c.fps_t = now;
    c.fps_n = 0;
  }
  return t;
}

}  // namespace pellium
