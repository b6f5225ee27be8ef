// The capture thread's work per packet must stay far below the packet's own
// length (10 ms at 480 frames): the copy out of the capture buffer, its
// audibility test, and the mono or the stereo block the receiver wants.
// The process map is rebuilt on every program-list refresh and every check
// of a followed program: one pass over /proc.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "pellium/proccap/packet.h"
#include "pellium/proccap/proctree.h"

namespace {

using pellium::proccap::PacketCopy;

template <class T>
std::vector<T> packet(std::size_t frames) {
  std::vector<T> v(frames * 2);
  for (std::size_t i = 0; i < v.size(); ++i) {
    double s = 0.5 * std::sin(0.01 * double(i));
    if constexpr (std::is_same_v<T, float>)
      v[i] = static_cast<float>(s);
    else
      v[i] = static_cast<T>(s * 32767);
  }
  return v;
}

template <class T>
void BM_PacketToMono(benchmark::State& state) {
  auto frames = static_cast<std::uint32_t>(state.range(0));
  auto data = packet<T>(frames);
  for (auto _ : state) {
    PacketCopy copy(data.data(), frames, 0, std::is_same_v<T, float>);
    benchmark::DoNotOptimize(copy.audible());
    auto mono = copy.mono();
    benchmark::DoNotOptimize(mono.data());
  }
  state.SetItemsProcessed(state.iterations() * frames);
}

template <class T>
void BM_PacketToStereo(benchmark::State& state) {
  auto frames = static_cast<std::uint32_t>(state.range(0));
  auto data = packet<T>(frames);
  for (auto _ : state) {
    PacketCopy copy(data.data(), frames, 0, std::is_same_v<T, float>);
    benchmark::DoNotOptimize(copy.audible());
    auto stereo = copy.take_stereo();
    benchmark::DoNotOptimize(stereo.data());
  }
  state.SetItemsProcessed(state.iterations() * frames);
}

BENCHMARK_TEMPLATE(BM_PacketToMono, float)->Arg(480)->Arg(960)->Arg(7680);
BENCHMARK_TEMPLATE(BM_PacketToMono, std::int16_t)->Arg(480)->Arg(960)->Arg(7680);
BENCHMARK_TEMPLATE(BM_PacketToStereo, float)->Arg(480)->Arg(960)->Arg(7680);
BENCHMARK_TEMPLATE(BM_PacketToStereo, std::int16_t)->Arg(480)->Arg(960)->Arg(7680);

void BM_ProcessMapFromProc(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto m = pellium::proccap::_proc_map();
    n = m.size();
    benchmark::DoNotOptimize(m);
  }
  state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_ProcessMapFromProc)->Unit(benchmark::kMillisecond);

}  // namespace
