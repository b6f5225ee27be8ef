// The ring between a capture and a play-through: one writer thread appends
// capture-sized blocks while one reader thread peeks and consumes, both
// contending for the ring's lock. At 48 kHz a play-through moves 48 000
// frames a second; the ring must take that with a wide margin even while the
// two threads collide on every call.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "pellium/devcap/ring.h"

namespace {

using pellium::Frame;
using pellium::Ring;
using pellium::StereoBlock;

// Shared by the two threads of one run; one second at 48 kHz, as a
// play-through makes it.
Ring& shared_ring() {
  static Ring ring(48000);
  return ring;
}

void BM_RingWriterAndReader(benchmark::State& state) {
  Ring& ring = shared_ring();
  const auto block = state.range(0);
  std::int64_t frames = 0;
  if (state.thread_index() == 0) {
    const StereoBlock packet(static_cast<std::size_t>(block), Frame{0.25f, -0.25f});
    for (auto _ : state) {
      ring.write(packet);
      frames += block;
    }
    state.counters["written_fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  } else {
    for (auto _ : state) {
      StereoBlock x = ring.peek(static_cast<double>(block));
      benchmark::DoNotOptimize(x.data());
      frames += ring.consume(static_cast<double>(x.size()));
    }
    state.counters["read_fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_RingWriterAndReader)->Arg(64)->Arg(480)->Arg(4096)->Threads(2)->UseRealTime();

}  // namespace
