// The software-mode play-through stretches one output period per wake on
// its playback thread; a period of 480 frames is 10 ms of sound at 48 kHz,
// and the stretch must take a tiny part of that.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "pellium/devcap/drift.h"

namespace {

using pellium::Frame;
using pellium::StereoBlock;
using pellium::Stretcher;

void BM_StretcherRun480(benchmark::State& state) {
  const double ratio = 1.0 + static_cast<double>(state.range(0)) * 1e-6;  // parts per million
  StereoBlock x(490);
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = {0.001f * static_cast<float>(k), -0.5f};
  Stretcher s;
  for (auto _ : state) {
    auto out = s.run(x, 480, ratio);  // 490 frames cover need() at any factor used here
    benchmark::DoNotOptimize(out.block.data());
  }
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_StretcherRun480)->Arg(0)->Arg(150)->Arg(-5000);

}  // namespace
