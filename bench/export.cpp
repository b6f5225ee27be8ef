// The exporter's cost: a 60 s song exported at 1920 x 1080, 60 fps (decode,
// analysis, drawing, read-back, encoding, the sound run) against the frame
// writer alone encoding as many raw frames with the same encoder and
// settings. The ratio of the two is the exporter's whole overhead over the
// encoder.
//
// Needs the FFmpeg program in the application folder (the build folder) and
// an X display with OpenGL 3.3 core (under Mesa's llvmpipe the drawing is
// processor rendering). Run it as: xvfb-run -a build/bench_export
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "pellium/export/exporter.h"
#include "pellium/record/tap.h"
#include "pellium/recorder/writer.h"

namespace {

using namespace pellium;

constexpr int W = 1920, H = 1080, FPS = 60;
constexpr double SECONDS = 60.0;
const std::string SONG = "/tmp/pellium-bench-song.wav";
const std::string OUT = "/tmp/pellium-bench-export.mp4";

void write_song() {
  const int sr = 48000;
  const auto frames = static_cast<std::uint32_t>(SECONDS * sr);
  std::ofstream f(SONG, std::ios::binary);
  f << record::wav_header(frames, sr);
  // A chord whose notes change every half second, so the rings move.
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sr;
    const double f0 = 110.0 * std::pow(2.0, static_cast<int>(t * 2) % 24 / 12.0);
    const double v = 0.3 * std::sin(2 * M_PI * f0 * t) + 0.2 * std::sin(2 * M_PI * f0 * 3.01 * t);
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
    f.write(reinterpret_cast<const char*>(&s), 2);
    f.write(reinterpret_cast<const char*>(&s), 2);
  }
}

double g_export_s = 0, g_encoder_s = 0;

void BM_Export60s1080p60(benchmark::State& state) {
  write_song();
  recorder::EncoderChoice::program().choose_encoder(W, H, FPS);  // the search is not the export's cost
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    exporter::export_file(SONG, OUT, Settings(), W, H, FPS, true);
    g_export_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["frames"] = SECONDS * FPS;
  std::remove(OUT.c_str());
}

void BM_EncoderAlone(benchmark::State& state) {
  auto& choice = recorder::EncoderChoice::program();
  choice.choose_encoder(W, H, FPS);
  std::vector<recorder::Frame> frames;
  for (int i = 0; i < 8; ++i) {
    recorder::Frame f(static_cast<std::size_t>(recorder::_frame_bytes(W, H)));
    for (std::size_t k = 0; k < static_cast<std::size_t>(W * H); ++k)
      f[k] = static_cast<std::uint8_t>(16 + (k % W + static_cast<std::size_t>(i) * 4) % 200);
    std::fill(f.begin() + W * H, f.end(), 128);
    frames.push_back(std::move(f));
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    recorder::Writer w(OUT, W, H, FPS, true, false, std::nullopt, choice);
    for (int i = 0; i < static_cast<int>(SECONDS * FPS); ++i) w.put(frames[static_cast<std::size_t>(i % 8)], 1, true);
    w.close();
    g_encoder_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["ratio_export_to_encoder"] = g_encoder_s > 0 ? g_export_s / g_encoder_s : 0.0;
  std::remove(OUT.c_str());
}

}  // namespace

BENCHMARK(BM_Export60s1080p60)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_EncoderAlone)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
