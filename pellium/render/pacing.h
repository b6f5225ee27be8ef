#pragma once
// Frame pacing of the views: the rate a view paces to, when its next frame is
// due and how long to wait for it, and the time step and measured rate of
// every painted frame. The rules are pure functions of clock readings
// (seconds as 64-bit floats from one monotonic clock), so that they can be
// checked without a screen or a running clock; beside them, the pacing timer
// and the direct paint through which a view acts on them. The HDR view paces
// by the same rules and the same timer. The timer and the paint belong to
// the GUI thread.

#include <functional>
#include <optional>

class QPaintDeviceWindow;
class QTimer;
class QObject;
class QWindow;

namespace pellium {

inline constexpr double VIEW_MAX_FPS = 240.0;   // highest rate paced to, unless a recording asks for more
inline constexpr double LOWEST_RATE = 24.0;     // a screen rate below this counts as unknown
inline constexpr double EARLY_WAKE = 0.001;     // the timer fires this long before a frame is due
inline constexpr double LEAST_WAIT = 0.002;     // a wait of this or less asks for the frame at once
inline constexpr double STEP_CAP = 0.25;        // longest time step handed to a frame
inline constexpr double RATE_WINDOW = 0.5;      // shortest span over which the rate is measured

// The refresh rate in Hz of the screen `window` is on; `fallback` when there
// is no window or screen, reading it fails, or the rate is below LOWEST_RATE.
double monitor_rate(const QWindow* window, double fallback = 120.0);
// The rule behind monitor_rate: `rate` when it is at least LOWEST_RATE (a
// NaN is not), else `fallback`.
double believable_rate(double rate, double fallback);

// The rate a view paces to: the screen's rate capped at VIEW_MAX_FPS, raised
// to the rate of a running recording (0 when none runs).
double pace_rate(double screen_rate, double rec_fps);

// What to do after a frame was swapped.
struct PaceStep {
  double due = 0.0;   // when the next frame is due
  bool at_once = false;  // ask for the next frame now
  int timer_ms = 0;   // otherwise: start the single-shot timer with this many milliseconds
};
// The next frame's due time advances by whole periods from the previous due
// time (now when there is none yet), so the average rate is exactly the
// period's; more than one period behind, the schedule restarts from now. The
// timer wakes EARLY_WAKE before the due time, its wait cut to whole
// milliseconds; a wait of LEAST_WAIT or less asks for the frame at once.
PaceStep pace_next(std::optional<double> due, double now, double period);

// What a view that paces itself does with these rules, so that its frames
// start on time. A window's update() only asks the window system for a
// paint, and Qt delivers that request after an idle time (5 ms on X11),
// which would make every frame start that much after the time the pacing
// chose. So the pacing timer starts the frame itself, and "at once" is the
// same timer with no wait (the frame starts as soon as the event loop is
// back, not inside the swap that scheduled it).
//
// Makes `pace` the single-shot precise pacing timer whose time-out calls
// `start_frame` (in `context`'s thread, while `context` lives).
void prepare_pace_timer(QTimer& pace, QObject* context, std::function<void()> start_frame);
// After a frame was swapped at `now`: advances `due` by pace_next and starts
// `pace` for the next frame (with no wait when it is asked for at once).
void pace_after_swap(QTimer& pace, std::optional<double>& due, double now, double period);
// Starts a frame of `window` now through the window's own paint path (a paint
// event handed to it directly, which paints and swaps before this returns).
// A window that is not exposed is not painted: the loop rests until the
// window system paints it again (or, for the ring view, until its slow
// watch finds the window shown).
void paint_now(QPaintDeviceWindow& window);

// The time keeping of painted frames: the previous frame's time and the
// current rate window (its start and the frames painted in it).
struct FrameClock {
  double last = 0.0;
  double fps_t = 0.0;
  int fps_n = 0;
};
struct FrameTick {
  double dt = 0.0;             // time since the previous frame, at most STEP_CAP
  std::optional<double> fps;   // the measured rate when this frame closed a window
};
// One frame painted at `now`; the frame counts in the window it closes.
FrameTick frame_tick(FrameClock& c, double now);

}  // namespace pellium
