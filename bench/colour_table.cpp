// A colour table is built on the GUI thread whenever the display or the hue
// model changes, so a cold build must stay well inside a few frames' worth of
// time (aim: under 150 ms on one core). Every iteration asks for a white
// level never seen before (a few parts in 10^12 apart, which changes nothing
// in the work), so each one builds everything from nothing: the pass count,
// the edge hue table and the colour table itself.
#include <benchmark/benchmark.h>

#include "pellium/spectrum/legs.h"

namespace {

void cold_axis_legs(benchmark::State& state, const pellium::Gamut& gamut, double white_nits, const char* model) {
  // Counted across runs: the library calls this function more than once, and
  // a white level met before would be found in the caches.
  static std::int64_t n = 0;
  for (auto _ : state) {
    const double white = white_nits * (1.0 + 1e-12 * static_cast<double>(++n));
    benchmark::DoNotOptimize(pellium::axis_legs(gamut, white, model));
  }
}

void BM_ColdAxisLegsSrgb100Ictcp(benchmark::State& state) { cold_axis_legs(state, pellium::SRGB, 100.0, "ictcp"); }
BENCHMARK(BM_ColdAxisLegsSrgb100Ictcp)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ColdAxisLegsBt2020At1000Jzazbz(benchmark::State& state) {
  cold_axis_legs(state, pellium::BT2020, 1000.0, "jzazbz");
}
BENCHMARK(BM_ColdAxisLegsBt2020At1000Jzazbz)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Going back to a table already made is one cache lookup.
void BM_WarmAxisLegs(benchmark::State& state) {
  pellium::axis_legs(pellium::SRGB, 100.0, "ictcp");
  for (auto _ : state) benchmark::DoNotOptimize(pellium::axis_legs(pellium::SRGB, 100.0, "ictcp"));
}
BENCHMARK(BM_WarmAxisLegs);

}  // namespace
