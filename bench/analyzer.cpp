// The ring analyser on the feeding thread and on the drawing thread.
//
// BM_Feed feeds one second of sound (noise, as 32-bit floats, as the audio
// engine hands it over) in blocks of the given length: the band filters or
// the resonator bank, the history and the tempo tracker. core_per_s is the
// fraction of one core a live stream of that rate takes. Args: rings, rate,
// block length.
//
// BM_Frame is one frame step (drives from band powers) per iteration.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "pellium/dsp/analyzer.h"

namespace {

std::vector<float> noise(std::size_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, 0.2f);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

void BM_Feed(benchmark::State& state) {
  const int nb = static_cast<int>(state.range(0));
  const double sr = static_cast<double>(state.range(1));
  const auto block = static_cast<std::size_t>(state.range(2));
  const auto sound = noise(static_cast<std::size_t>(sr));
  pellium::RingAnalyzer an;
  an.set_rings(nb);
  an.reset_stream(sr);
  auto second = [&] {
    for (std::size_t pos = 0; pos + block <= sound.size(); pos += block)
      an.feed(std::span<const float>(sound).subspan(pos, block));
  };
  second();  // the bank's block matrices and the smoothing weights are made once
  for (auto _ : state) second();
  const double seconds = static_cast<double>(sound.size() / block * block) / sr;
  state.counters["core_per_s"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Feed)
    ->ArgsProduct({{10, 120, 121, 512, 1024}, {44100, 48000, 192000}, {480, 1024, 1440}})
    ->Unit(benchmark::kMillisecond);

void BM_Frame(benchmark::State& state) {
  const int nb = static_cast<int>(state.range(0));
  pellium::RingAnalyzer an;
  an.set_rings(nb);
  an.reset_stream(48000.0);
  const auto sound = noise(48000);
  an.feed(sound);
  for (auto _ : state) {
    // Keep the powers fresh, as a live stream does, so no quiet rule cuts in.
    an.last_audio.store(pellium::monotonic_seconds());
    auto f = an.frame(1.0 / 120, 0.5, 0.25, 120.0, false);
    benchmark::DoNotOptimize(f.drive);
  }
}
BENCHMARK(BM_Frame)->Arg(10)->Arg(120)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
