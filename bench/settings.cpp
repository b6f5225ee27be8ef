// The settings file on the GUI thread, where every change saves it whole.
//  - save_settings of the full record (written to a new file and renamed
//    over the old one): time per save, with its median and 99th percentile.
//  - a slider dragged for 10 s at 60 steps a second through the window's
//    setter (store, knock-ons, panel, save; the drag reported once at the
//    let-go): time per step, median and 99th percentile (aim: p99 under one
//    60 Hz frame, 16 ms). The window is built on the offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "pellium/app/mainwindow.h"
#include "pellium/app/store.h"
#include "pellium/audio/engine.h"
#include "pellium/nowplaying/nowplaying.h"
#include "platform/keys/keys.h"

namespace {

using namespace pellium;

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void percentiles(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
}

void BM_save_settings(benchmark::State& state) {
  QTemporaryDir dir;
  const auto paths = app::SettingsPaths::under(dir.path().toStdString());
  const Settings s = app::default_settings();
  std::vector<double> ms;
  for (auto _ : state) {
    const double t0 = seconds_now();
    app::save_settings(s, paths);
    ms.push_back((seconds_now() - t0) * 1000.0);
  }
  percentiles(state, std::move(ms));
}
BENCHMARK(BM_save_settings)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_slider_drag(benchmark::State& state) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "bench_settings";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  QTemporaryDir dir;
  double clock = 1000.0;
  WindowParts parts;
  parts.engine = [](RingAnalyzer&) { return std::unique_ptr<audio::AudioEngine>(); };
  parts.now_playing = [] { return std::unique_ptr<NowPlaying>(); };
  parts.keys = std::make_shared<keys::ScriptedKeys>();
  parts.clock = [&clock] { return clock; };
  parts.paths = app::SettingsPaths::under(dir.path().toStdString());
  MainWindow w(false, parts);
  std::vector<double> ms;
  for (auto _ : state) {
    w._slider_hold("gate", true);
    for (int i = 0; i < 600; ++i) {  // 10 s at 60 steps a second
      clock += 1.0 / 60.0;
      const double t0 = seconds_now();
      w._set("gate", (i % 100) / 100.0);
      w._slider_moved("gate");
      ms.push_back((seconds_now() - t0) * 1000.0);
    }
    w._slider_let_go("gate");
  }
  percentiles(state, std::move(ms));
}
BENCHMARK(BM_slider_drag)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
