// The tempo tracker runs on the analysis thread beside the band filters: one
// 2048-point FFT per hop and a once-a-second step. Its cost is measured per
// second of sound; the counter core_per_s is the fraction of one core that a
// live stream takes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "pellium/dsp/tempo.h"

namespace {

std::vector<double> music_like(double sr, double seconds) {
  std::mt19937 rng(1);
  std::normal_distribution<double> d(0.0, 0.05);
  std::vector<double> x(static_cast<std::size_t>(sr * seconds));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    const double beat = std::fmod(t, 0.5);
    x[i] = d(rng) + 0.5 * std::exp(-beat / 0.01) * std::sin(2 * 3.14159 * 80 * t);
  }
  return x;
}

void BM_TempoTracker(benchmark::State& state) {
  const double sr = static_cast<double>(state.range(0));
  const auto x = music_like(sr, 1.0);
  pellium::TempoTracker tr(sr);
  // Warm up past the first 16 s so every second runs the full step.
  for (int i = 0; i < 17; ++i) tr.feed(x);
  const auto block = static_cast<std::size_t>(0.03 * sr);  // what the analysis thread gathers
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < x.size(); pos += block)
      tr.feed(std::span<const double>(x).subspan(pos, std::min(block, x.size() - pos)));
    benchmark::DoNotOptimize(tr.bpm());
  }
  // One iteration is one second of sound: seconds of CPU per second of sound.
  state.counters["core_per_s"] =
      benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TempoTracker)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

}  // namespace
