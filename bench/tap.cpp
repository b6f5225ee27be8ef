// The sound tap's cost on the audio library's callback thread: AudioTap.write
// for ten minutes of 1024-frame stereo blocks at 48 kHz, the worst single
// call and the mean (the aim is a worst case under 0.1 ms). The tap thread
// is let drain the ring between batches, as the real-time pace of the
// callback would let it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/support/scratch.h"
#include "pellium/record/tap.h"

namespace {

using namespace pellium;

void BM_TapWriteTenMinutes(benchmark::State& state) {
  constexpr int BLOCK = 1024, SR = 48000;
  const long long blocks = 600LL * SR / BLOCK;
  std::vector<float> block(BLOCK * 2);
  for (int i = 0; i < BLOCK * 2; ++i) block[static_cast<std::size_t>(i)] = 0.001f * static_cast<float>(i % 500);
  const std::string path = bench::scratch_file("tap.raw");
  double worst = 0, total = 0;
  std::vector<double> each;
  each.reserve(static_cast<std::size_t>(blocks));
  for (auto _ : state) {
    record::AudioTap tap(path);
    for (long long b = 0; b < blocks; ++b) {
      const auto t0 = std::chrono::steady_clock::now();
      tap.write(block, 2, SR);
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      worst = std::max(worst, us);
      total += us;
      each.push_back(us);
      if (b % 32 == 31) {
        state.PauseTiming();
        tap.settle();
        state.ResumeTiming();
      }
    }
    tap.close();
    if (tap.dropped.load() != 0) state.SkipWithError("blocks were dropped");
  }
  std::remove(path.c_str());
  state.counters["worst_us"] = worst;
  state.counters["mean_us"] = total / static_cast<double>(blocks * state.iterations());
  // The worst call but the slowest tenth of a per mille: what is left when a
  // loaded machine's scheduler is not counted.
  std::sort(each.begin(), each.end());
  state.counters["p99.9_us"] = each[each.size() * 999 / 1000];
}

}  // namespace

BENCHMARK(BM_TapWriteTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
