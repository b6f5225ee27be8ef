// The main window's per-frame and per-tick costs at 1024 rings.
//  - FrameMaker: the frame maker called directly, the work of one frame.
//  - Step: the same through the window's frame step, which every view calls;
//    the aim is that the step adds less than 0.1 ms to the frame maker's
//    work (it only forwards).
//  - Tick: one 250 ms tick of a window without engine or title reader,
//    the ticks that choose the view included (one in four).
// The window is built offscreen over a settings folder of its own and is
// never shown, so no frame is drawn.
#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

#include "pellium/app/mainwindow.h"
#include "pellium/audio/engine.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/frames/frames.h"
#include "pellium/nowplaying/nowplaying.h"
#include "bench/support/qt_app.h"

namespace {

using namespace pellium;

QApplication& app() { return bench::qt_app("bench_main_window"); }

// A window at 1024 rings, settled at that count.
struct Window {
  Window() {
    app();
    WindowParts p;
    p.engine = [](RingAnalyzer&) { return std::unique_ptr<audio::AudioEngine>(); };
    p.now_playing = [] { return std::unique_ptr<NowPlaying>(); };
    p.paths = app::SettingsPaths::under(dir.path().toStdString());
    p.save = [](const Settings&) {};
    w = std::make_unique<MainWindow>(false, p);
    w->timer.stop();
    w->s.set("rings", 1.0);  // the last of the ring counts: 1024
    w->an->set_rings(1024);
    // No sound comes: the new count takes effect at a frame half a second on.
    for (int i = 0; i < 8; ++i) (*w->frames)(0.1);
  }
  QTemporaryDir dir;
  std::unique_ptr<MainWindow> w;
};

Window& window() {
  static Window* win = new Window;
  return *win;
}

void BM_FrameMaker(benchmark::State& state) {
  FrameMaker& frames = *window().w->frames;
  for (auto _ : state) benchmark::DoNotOptimize(frames(1.0 / 240.0));
  state.counters["rings"] = static_cast<double>(frames(1.0 / 240.0).rings);
}
BENCHMARK(BM_FrameMaker)->Unit(benchmark::kMicrosecond);

void BM_Step(benchmark::State& state) {
  MainWindow& w = *window().w;
  for (auto _ : state) benchmark::DoNotOptimize(w.step(1.0 / 240.0));
}
BENCHMARK(BM_Step)->Unit(benchmark::kMicrosecond);

void BM_Tick(benchmark::State& state) {
  MainWindow& w = *window().w;
  for (auto _ : state) w._tick();
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMicrosecond);

}  // namespace
