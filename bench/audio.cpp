// The audio engine's real-time paths and song decoding.
//  - _push (a capture's mono block), _push_stereo (a device capture's stereo
//    block: mixed to mono into a pooled block) and the song callback body at
//    480 and 1024 frames: time and heap allocations per block, which must be
//    0 (each block is taken off the analysis queue again, as the analysis
//    thread would, so the queue never fills).
//  - 100 blocks a second into the analysis queue with a consumer that takes
//    one every 50 ms: how many are dropped, the 99th percentile and the
//    longest time of a put (a put must never stall).
//  - decode_file of a five-minute song by libsndfile (a float WAV) and by
//    FFmpeg (a three-channel WAV, which libsndfile hands on): time and the
//    peak of resident memory over the decoded size (aim: at most 1.25).
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/scratch.h"
#include "pellium/audio/engine.h"

namespace {

std::atomic<long long> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace pellium;
using namespace pellium::audio;

class NullSink : public AnalysisSink {
 public:
  void feed(std::span<const float>) override {}
  void reset_stream(double) override {}
};

AudioEngine::Options quiet() {
  AudioEngine::Options o;
  o.start_threads = false;
  return o;
}

void report_allocs(benchmark::State& state, long long before) {
  state.counters["allocs_per_block"] =
      double(g_allocs.load() - before) / double(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void BM_Push(benchmark::State& state) {
  NullSink sink;
  AudioEngine engine(sink, quiet());
  const auto n = static_cast<std::size_t>(state.range(0));
  // Capture blocks arrive as vectors of their own: made outside the count.
  std::vector<std::vector<float>> made(4096, std::vector<float>(n, 0.25f));
  std::size_t next = 0;
  long long before = g_allocs.load();
  for (auto _ : state) {
    if (next == made.size()) {
      state.PauseTiming();
      const long long paused = g_allocs.load();
      for (auto& v : made) v.assign(n, 0.25f);
      next = 0;
      before += g_allocs.load() - paused;
      state.ResumeTiming();
    }
    engine._push(Block(std::move(made[next++])));
    auto b = engine.q.get_nowait();
    benchmark::DoNotOptimize(b);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_Push)->Arg(480)->Arg(1024);

void BM_PushStereo(benchmark::State& state) {
  NullSink sink;
  AudioEngine engine(sink, quiet());
  StereoBlock st(static_cast<std::size_t>(state.range(0)), Frame{0.5f, -0.25f});
  const long long before = g_allocs.load();
  for (auto _ : state) {
    engine._push_stereo(std::move(st));  // read, never taken apart
    auto b = engine.q.get_nowait();
    benchmark::DoNotOptimize(b);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_PushStereo)->Arg(480)->Arg(1024);

void BM_Callback(benchmark::State& state) {
  NullSink sink;
  AudioEngine engine(sink, quiet());
  auto song = std::make_shared<Samples>(48000 * 60, 2);
  engine.file.set(std::make_shared<FilePlayer>(song, 48000, "bench"));
  const auto n = static_cast<unsigned long>(state.range(0));
  std::vector<float> out(2 * n);
  const long long before = g_allocs.load();
  for (auto _ : state) {
    engine._play(out.data(), n);
    auto b = engine.q.get_nowait();
    benchmark::DoNotOptimize(b);
    if (!engine.file.get()->playing.load()) engine.toggle_pause();
  }
  report_allocs(state, before);
}
BENCHMARK(BM_Callback)->Arg(480)->Arg(1024);

void BM_QueueSlowConsumer(benchmark::State& state) {
  for (auto _ : state) {
    BlockPool pool;  // outlives the queue that holds its blocks
    BlockQueue q;
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
      while (!stop.load()) {
        q.get(0.2);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    constexpr int BLOCKS = 400;  // four seconds at 100 a second
    std::vector<double> put_us;
    put_us.reserve(BLOCKS);
    long long dropped = 0;
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < BLOCKS; ++i) {
      std::this_thread::sleep_until(due);
      due += std::chrono::milliseconds(10);
      auto b = pool.take(480);
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = b && q.put(std::move(*b));
      const auto t1 = std::chrono::steady_clock::now();
      if (!ok) ++dropped;
      put_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    stop.store(true);
    consumer.join();
    std::sort(put_us.begin(), put_us.end());
    state.counters["dropped"] = double(dropped);
    state.counters["put_p99_us"] = put_us[std::size_t(0.99 * double(put_us.size()))];
    state.counters["put_max_us"] = put_us.back();
  }
}
BENCHMARK(BM_QueueSlowConsumer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory, and its peak since the last reset, in bytes.
long long status_kb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string k;
  long long v = 0;
  while (f >> k) {
    if (k == key) {
      f >> v;
      return v * 1024;
    }
    f.ignore(1 << 20, '\n');
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A five-minute file of `channels` channels at 48 kHz, made once.
std::string five_minutes(int channels) {
  const std::string path = bench::scratch_file("song-" + std::to_string(channels) + "ch.wav");
  if (std::ifstream(path).good()) return path;
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | (channels == 2 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  std::vector<float> chunk(48000 * std::size_t(channels));
  for (int s = 0; s < 300; ++s) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = float((i * 7919 + std::size_t(s)) % 2000) / 4000.0f - 0.25f;
    sf_writef_float(f, chunk.data(), 48000);
  }
  sf_close(f);
  return path;
}

void BM_DecodeFile(benchmark::State& state) {
  const bool by_ffmpeg = state.range(0) == 1;
  const std::string path = five_minutes(by_ffmpeg ? 3 : 2);
  const auto ffmpeg = ffmpeg_exe();
  if (by_ffmpeg && !ffmpeg) {
    state.SkipWithError("no ffmpeg/ffmpeg beside the benchmark");
    return;
  }
  double ratio = 0.0;
  for (auto _ : state) {
    const long long base = status_kb("VmRSS:");
    reset_peak();
    Decoded d = decode_file(path, {}, ffmpeg);
    const long long peak = status_kb("VmHWM:");
    const double size = double(d.samples->frames()) * d.samples->channels() * sizeof(float);
    ratio = double(peak - base) / size;
    state.counters["decoded_MB"] = size / 1e6;
  }
  state.counters["peak_over_decoded"] = ratio;
}
BENCHMARK(BM_DecodeFile)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
