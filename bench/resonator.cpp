// The resonator bank serves every ring above 120 and runs on the analysis
// thread for each block. Measured at the most rings (1024) per second of
// sound: core_per_s is the fraction of one core a live stream takes. The
// block of each stage is halved s times as the analyser hands it on (here by
// plain decimation: the cost does not depend on the samples).
#include <benchmark/benchmark.h>

#include <random>

#include "pellium/dsp/constants.h"
#include "pellium/dsp/resonator.h"

namespace {

void BM_ResonatorBankRun(benchmark::State& state) {
  const double sr = static_cast<double>(state.range(0));
  const int nb = static_cast<int>(state.range(1));
  pellium::_ResonatorBank bank(sr, nb);
  std::mt19937 rng(2);
  std::normal_distribution<double> d(0.0, 0.2);
  const auto block = static_cast<std::size_t>(0.03 * sr);
  const auto blocks = static_cast<std::size_t>(sr) / block;
  std::vector<std::vector<std::vector<double>>> sig(blocks);  // [block][stage]
  for (auto& b : sig) {
    std::vector<double> x(block);
    for (auto& v : x) v = d(rng);
    for (int s = 0; s <= bank.last_stage; ++s) {
      b.push_back(x);
      std::vector<double> half;
      for (std::size_t i = 0; i < x.size(); i += 2) half.push_back(x[i]);
      x = std::move(half);
    }
  }
  std::vector<double> pw(pellium::MAX_BANDS, 0.0);
  for (auto _ : state) {
    for (const auto& b : sig)
      for (int s = 0; s <= bank.last_stage; ++s) bank.run(s, b[static_cast<std::size_t>(s)], pw);
    benchmark::DoNotOptimize(pw.data());
  }
  const double seconds = static_cast<double>(blocks * block) / sr;
  state.counters["core_per_s"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResonatorBankRun)
    ->Args({48000, 1024})
    ->Args({192000, 1024})
    ->Args({48000, 121})
    ->Unit(benchmark::kMillisecond);

}  // namespace
