// The developer overlay's cost per frame and the Play button's state switch.
//
// values + _histogram at 1024 rings into 831 columns (a 554-pixel histogram
// at device pixel ratio 1.5), and a whole paint of a 1920 x 1080 view at
// ratio 1.5 into an image of its device pixels. The aim is below 1 ms a
// frame on one core (a 240 Hz frame is 4.2 ms). set_play_state(true) once
// the button holds its Pause picture: the 250 ms tick pays only this.
// Texts are measured apart from the shapes (Paint1080pNoText).
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPushButton>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench/support/qt_app.h"
#include "pellium/devview/devview.h"
#include "pellium/playicons/playicons.h"
#include "pellium/settings/settings.h"

namespace {

using namespace pellium;

QApplication& app() { return bench::qt_app("bench_devview"); }

// A snapshot of 1024 rings with a sloping, rippled spectrum and own shares.
RingLevels levels_1024() {
  RingLevels lv;
  for (int k = 0; k < MAX_BANDS; ++k) {
    const double u = (k + 0.5) / MAX_BANDS;
    lv.p.push_back(1e-3 * std::exp(-6.0 * u) * (1.1 + std::sin(50.0 * u)));
    lv.weights.push_back(0.5 + u);
  }
  lv.own = std::vector<double>(MAX_BANDS, 0.8);
  lv.in_pow = 1e-2;
  return lv;
}

struct Fixture {
  Fixture() : dev(LevelsView{[this] { return lv; }, [] { return std::vector<double>(MAX_BANDS, 1.0); }}, s) {
    app();
    dev.log = true;
  }
  RingLevels lv = levels_1024();
  Settings s;
  DevOverlay dev;
};

void BM_ValuesAndHistogram(benchmark::State& state) {
  Fixture fx;
  for (auto _ : state) {
    const OverlayValues v = fx.dev.values();
    const QImage img = fx.dev._histogram(v.heights, 831);
    benchmark::DoNotOptimize(img.constBits());
  }
}
BENCHMARK(BM_ValuesAndHistogram)->Unit(benchmark::kMicrosecond);

// Paints every iteration into one image of a 1920 x 1080 view's device
// pixels at ratio 1.5.
void paint_frames(benchmark::State& state, DevOverlay& dev) {
  const double dpr = 1.5;
  QImage img(static_cast<int>(1920 * dpr), static_cast<int>(1080 * dpr), QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  img.fill(Qt::black);
  for (auto _ : state) {
    QPainter p(&img);
    dev.paint(p, 1920, 1080, dpr);
    p.end();
    benchmark::ClobberMemory();
  }
}

void BM_Paint1080p(benchmark::State& state) {
  Fixture fx;
  paint_frames(state, fx.dev);
}
BENCHMARK(BM_Paint1080p)->Unit(benchmark::kMicrosecond);

// The same paint without its texts: what the shapes and the image cost.
void BM_Paint1080pNoText(benchmark::State& state) {
  Fixture fx;
  fx.dev.draw_text = [](QPainter&, const QRectF&, int, const QString&) {};
  paint_frames(state, fx.dev);
}
BENCHMARK(BM_Paint1080pNoText)->Unit(benchmark::kMicrosecond);

void BM_SetPlayStateKept(benchmark::State& state) {
  app();
  QPushButton b;
  set_play_state(b, true);
  for (auto _ : state) set_play_state(b, true);
}
BENCHMARK(BM_SetPlayStateKept)->Unit(benchmark::kMicrosecond);

}  // namespace
