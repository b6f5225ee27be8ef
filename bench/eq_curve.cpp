// The equaliser editor's cost per mouse step.
//
// A whole paint during a sweep (all twelve points drawn, the read-out
// following the mouse) at the compact size 280 x 112, the full size
// 620 x 318 and a wide 2560 x 900, into an image of the widget's size; both
// editors repaint at every drag step, so the aim is a 620 x 318 paint under
// 2 ms. Then the hover look-up (_probe) a mouse move without a gesture runs,
// and the take of a pull (_take_line) with its carrier search.
#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <memory>

#include "pellium/eq/curve.h"
#include "bench/support/qt_app.h"

namespace {

using namespace pellium;

QApplication& app() { return bench::qt_app("bench_eq_curve"); }

// Both lines shaped, the size line the thin one over the weight line.
std::unique_ptr<EqCurve> editor(int w, int h) {
  app();
  auto e = std::make_unique<EqCurve>(Json(), Json(), h < 200);
  e->resize(w, h);
  EqPoints weight = EQ_DEFAULT, size = EQ_DEFAULT;
  weight[1].gain = 2.4;
  weight[2].gain = 1.6;
  weight[9].gain = 0.55;
  weight[10].gain = 0.4;
  size[2].gain = 1.5;
  size[8].gain = 0.7;
  e->set_points(eq::key(eq::WEIGHT), weight);
  e->set_points(eq::key(eq::SIZE), size);
  return e;
}

void BM_PaintDuringSweep(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto e = editor(w, h);
  const QRectF r = e->_plot();
  e->_sweep = QPointF(r.center());
  e->_mouse = e->_sweep;
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    img.fill(Qt::transparent);
    QPainter p(&img);
    e->_paint(p);
    p.end();
    benchmark::DoNotOptimize(img.constBits());
  }
}
BENCHMARK(BM_PaintDuringSweep)->Args({280, 112})->Args({620, 318})->Args({2560, 900})->Unit(benchmark::kMillisecond);

void BM_ProbePerMove(benchmark::State& state) {
  auto e = editor(620, 318);
  const QRectF r = e->_plot();
  double x = r.left();
  for (auto _ : state) {
    x = x > r.right() ? r.left() : x + 3.0;
    benchmark::DoNotOptimize(e->_probe(QPointF(x, r.center().y())));
  }
}
BENCHMARK(BM_ProbePerMove)->Unit(benchmark::kMicrosecond);

void BM_TakeLinePerPull(benchmark::State& state) {
  auto e = editor(620, 318);
  const QRectF r = e->_plot();
  const EqPoints shaped = e->points();
  const QPointF at(EqCurve::_x(0.46, r), EqCurve::_y(eq_gain(shaped, 0.46), r));
  for (auto _ : state) {
    e->_take_line(at);
    state.PauseTiming();
    e->_end_gesture();
    e->set_points(eq::key(eq::WEIGHT), shaped);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TakeLinePerPull)->Unit(benchmark::kMicrosecond);

}  // namespace
