// The 8-bit view's frame pacing on a real window: a RingView shows the frames
// of a frame maker over a noise-fed analyser (120 rings, waveform strip and
// backdrop on) for 10 s, at 640 x 360 and at 1280 x 720, without and with a
// caption painted over every frame (caption:1), and the run reports
//   fps        frames started per second over the 10 s;
//   late_p50_ms, late_p99_ms, late_max_ms
//              how long after its due time each frame started (negative:
//              before it; the pacing wakes a little early on purpose);
//   restarts   frames whose due time did not follow the previous one's by a
//              whole period: the schedule fell more than a period behind;
//   overruns   frames due before the previous frame's swap had ended: the
//              drawing, not the pacing, made them late;
//   free_p99_ms
//              the lateness p99 of the other frames, the pacing's own;
//   work_ms    the median time from a frame's start to its after-frame hook;
//   frame_ms   the median time from a frame's start to the end of its swap
//              (with a software renderer the drawing happens in the swap);
//   rate       the rate the view paces to (the screen's refresh rate).
// Needs an X display with OpenGL 3.3 core (scripts/test's Xvfb serves, run it
// as `dbus-run-session -- bash scripts/lib/with-services build/bench_pacing`).
// One iteration per size: each is a 10-second run of the event loop.
#include <benchmark/benchmark.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QSurfaceFormat>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "pellium/base/clock.h"
#include "pellium/dsp/eq.h"
#include "pellium/frames/frames.h"
#include "pellium/render/ringview.h"
#include "pellium/settings/settings.h"

namespace {

using namespace pellium;

constexpr double RUN_S = 10.0;   // the measured span
constexpr double SETTLE_S = 1.0;  // frames before it (first exposure, table builds) are not counted
constexpr double LIMIT_S = 60.0;  // a run that gets no frames ends after this

void app() {
  static QGuiApplication* a = [] {
    static int argc = 1;
    static char name[] = "bench_pacing";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    // The program's default format: 3.3 core, 8-bit alpha, swap interval 1.
    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setAlphaBufferSize(8);
    format.setSwapInterval(1);
    QSurfaceFormat::setDefaultFormat(format);
    return new QGuiApplication(argc, argv);  // lives as long as the process
  }();
  (void)a;
}

Settings settings() {
  Settings s;
  for (const char* k : {"decay", "alpha", "size", "posx", "posy"}) s.set(k, 0.5);
  s.set("gate", 0.25);
  s.set("waveform", true);
  s.set("backdrop", true);
  s.set("eq", eq_to_json(EQ_DEFAULT));
  s.set("weq", eq_to_json(EQ_DEFAULT));
  return s;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto i = static_cast<std::size_t>(at);
  const double t = at - static_cast<double>(i);
  return i + 1 < v.size() ? v[i] + (v[i + 1] - v[i]) * t : v[i];
}

void BM_ViewPacing(benchmark::State& state) {
  app();
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));

  RingAnalyzer an;
  an.set_rings(120);
  an.reset_stream(48000.0);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  std::vector<float> block(800);  // a 60th of a second at 48 kHz
  const Settings s = settings();
  FrameMaker frames(an, s);

  struct Frame {
    double start;
    std::optional<double> due;
    double swapped = NAN;  // when its swap ended
  };
  std::vector<Frame> seen;
  std::vector<double> work;
  seen.reserve(4096);
  RingView* view = nullptr;
  QEventLoop loop;
  auto step = [&](double dt) {
    seen.push_back({view->_frames.last, view->_due});
    // The run ends with the first frame after the measured span.
    if (seen.back().start >= seen.front().start + SETTLE_S + RUN_S) loop.quit();
    for (auto& v : block) v = noise(rng);
    an.feed(block);
    an.last_audio.store(monotonic_seconds());
    return frames(dt);
  };
  view = new RingView(step);
  view->after_frame = [&](View&, const FrameValues&) { work.push_back(monotonic_seconds() - seen.back().start); };
  QObject::connect(view, &QOpenGLWindow::frameSwapped, view, [&] {
    if (!seen.empty()) seen.back().swapped = monotonic_seconds();
  });
  if (state.range(2)) view->caption = {QStringLiteral("Orvane"), QStringLiteral("A song")};
  view->resize(w, h);

  for (auto _ : state) {
    seen.clear();
    work.clear();
    view->show();
    QTimer::singleShot(static_cast<int>(LIMIT_S * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    view->hide();
  }

  const double period = 1.0 / view->max_fps();
  const double from = seen.empty() ? 0.0 : seen.front().start + SETTLE_S, to = from + RUN_S;
  std::vector<double> late, free_late, whole;
  int counted = 0, restarts = 0, overruns = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Frame& f = seen[i];
    if (f.start < from || f.start >= to) continue;
    ++counted;
    whole.push_back(f.swapped - f.start);
    if (!f.due) continue;
    const double ms = (f.start - *f.due) * 1000.0;
    late.push_back(ms);
    const Frame& before = seen[i - 1];
    if (before.swapped < *f.due)
      free_late.push_back(ms);
    else
      ++overruns;
    if (before.due && std::fabs(*f.due - (*before.due + period)) > 1e-6) ++restarts;
  }
  state.counters["fps"] = counted / RUN_S;
  state.counters["late_p50_ms"] = percentile(late, 0.5);
  state.counters["late_p99_ms"] = percentile(late, 0.99);
  state.counters["late_max_ms"] = late.empty() ? NAN : *std::max_element(late.begin(), late.end());
  state.counters["restarts"] = restarts;
  state.counters["free_p99_ms"] = percentile(free_late, 0.99);
  state.counters["overruns"] = overruns;
  state.counters["work_ms"] = percentile(work, 0.5) * 1000.0;
  state.counters["frame_ms"] = percentile(whole, 0.5) * 1000.0;
  state.counters["rate"] = view->max_fps();
  delete view;
}
BENCHMARK(BM_ViewPacing)
    ->Args({640, 360, 0})
    ->Args({1280, 720, 0})
    ->Args({640, 360, 1})
    ->Args({1280, 720, 1})
    ->ArgNames({"w", "h", "caption"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
