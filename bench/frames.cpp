// One frame maker call at 1024 rings: the analyser's frame step, the history
// snapshot and the record, with the axis table kept (the usual frame) or
// rebuilt (a frame right after a size setting changed).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "pellium/dsp/eq.h"
#include "pellium/frames/frames.h"
#include "pellium/settings/settings.h"

namespace {

pellium::Settings settings() {
  pellium::Settings s;
  for (const char* k : {"decay", "alpha", "size", "posx", "posy"}) s.set(k, 0.5);
  s.set("gate", 0.25);
  s.set("waveform", true);
  s.set("backdrop", true);
  s.set("eq", pellium::eq_to_json(pellium::EQ_DEFAULT));
  s.set("weq", pellium::eq_to_json(pellium::EQ_DEFAULT));
  return s;
}

void BM_FrameMaker(benchmark::State& state) {
  const bool rebuild = state.range(0) != 0;
  pellium::RingAnalyzer an;
  an.set_rings(1024);
  an.reset_stream(48000.0);
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0.0f, 0.2f);
  std::vector<float> sound(48000);
  for (auto& v : sound) v = d(rng);
  an.feed(sound);
  pellium::Settings s = settings();
  pellium::FrameMaker fm(an, s);
  pellium::EqPoints a = pellium::EQ_DEFAULT, b = pellium::EQ_DEFAULT;
  b[4].gain = 1.5;
  const pellium::Json lines[2] = {pellium::eq_to_json(a), pellium::eq_to_json(b)};
  int i = 0;
  for (auto _ : state) {
    if (rebuild) s.set("eq", lines[++i % 2]);
    an.last_audio.store(pellium::monotonic_seconds());
    auto f = fm(1.0 / 120);
    benchmark::DoNotOptimize(f.drive);
  }
}
BENCHMARK(BM_FrameMaker)->Arg(0)->Arg(1)->ArgName("axis_rebuild")->Unit(benchmark::kMicrosecond);

}  // namespace
