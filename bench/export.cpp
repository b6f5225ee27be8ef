// The exporter's cost against the encoder's: a song exported (decode,
// analysis, drawing, conversion, read-back, encoding, the sound run) and
// FFmpeg alone encoding the very frames that export made, saved to a file
// once beforehand and fed to the writer's own command line for the export
// (same encoder and settings), both in the same run. Processor time counts
// this process's threads and every FFmpeg child; the aim is an export of at
// most twice the encoder's processor time. The export's own thread (the
// GUI thread in the program) is counted apart, per second of video. Arguments: the picture's height
// (720 or 1080, 16:9, 60 fps), 1 for HDR10, and the song: 0 the chord of
// ten seconds, 1 a song of thirty.
//
// Needs the FFmpeg program in the application folder (the build folder) and
// an X display with OpenGL 3.3 core (under Mesa's llvmpipe the drawing is
// processor rendering). Run it as: xvfb-run -a build/bench_export
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "bench/support/scratch.h"
#include "pellium/export/exporter.h"
#include "pellium/record/tap.h"
#include "pellium/recorder/writer.h"
#include "platform/process/child.h"

namespace {

using namespace pellium;

constexpr int FPS = 60;
const std::string SONG = bench::scratch_file("song.wav");
const std::string OUT = bench::scratch_file("export.mp4");
const std::string RAW = bench::scratch_file("export-frames.raw");
const std::string ALONE = bench::scratch_file("export-alone.mp4");

// The chord: its notes change every half second, so the rings move. The
// song: a bass line, a chord of three notes a bar, a kick on every beat and
// a noise hat between them at 120 beats a minute, so rings over the whole
// range move and some jump.
double chord(double t) {
  const double f0 = 110.0 * std::pow(2.0, static_cast<int>(t * 2) % 24 / 12.0);
  return 0.3 * std::sin(2 * M_PI * f0 * t) + 0.2 * std::sin(2 * M_PI * f0 * 3.01 * t);
}
double song(double t, std::uint32_t& noise) {
  static constexpr int ROOTS[4] = {0, 5, 7, 3};
  const double beat = t * 2, in_beat = beat - std::floor(beat);
  const int bar = static_cast<int>(beat / 4) % 4;
  const double root = 55.0 * std::pow(2.0, ROOTS[bar] / 12.0);
  double v = 0.25 * std::sin(2 * M_PI * root * t);
  for (int k : {12, 16, 19}) v += 0.08 * std::sin(2 * M_PI * root * std::pow(2.0, (k + 12) / 12.0) * t);
  v += 0.35 * std::exp(-in_beat * 30) * std::sin(2 * M_PI * (50 + 80 * std::exp(-in_beat * 40)) * in_beat);
  noise = noise * 1664525u + 1013904223u;
  const double hat = std::fabs(in_beat - 0.5) < 0.05 ? 0.1 : 0.0;
  return v + hat * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0);
}

// The song's length in seconds.
double write_song(bool long_song) {
  const int sr = 48000;
  const double seconds = long_song ? 30.0 : 10.0;
  const auto frames = static_cast<std::uint32_t>(seconds * sr);
  std::ofstream f(SONG, std::ios::binary);
  f << record::wav_header(frames, sr);
  std::uint32_t noise = 1;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sr;
    const double v = long_song ? song(t, noise) : chord(t);
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    f.write(reinterpret_cast<const char*>(&s), 2);
    f.write(reinterpret_cast<const char*>(&s), 2);
  }
  return seconds;
}

// The real writer, with every frame it is handed also saved to RAW as often
// as it is to appear.
class SavingSink : public record::FrameSink {
 public:
  explicit SavingSink(const record::SinkSpec& s) : inner_(record::ffmpeg_sink(s)), out_(RAW, std::ios::binary) {}
  bool put(recorder::Frame buf, int repeat, bool block) override {
    save(buf, repeat);
    return inner_->put(std::move(buf), repeat, block);
  }
  bool put_within(recorder::Frame buf, int repeat, double limit_s) override {
    save(buf, repeat);
    return inner_->put_within(std::move(buf), repeat, limit_s);
  }
  bool room() const override { return inner_->room(); }
  long long written() const override { return inner_->written(); }
  std::optional<std::string> error() const override { return inner_->error(); }
  void close() override {
    out_.close();
    inner_->close();
  }
  void abort() noexcept override { inner_->abort(); }
  std::string encoder() const override { return inner_->encoder(); }
  void kill() noexcept override { inner_->kill(); }
  void on_taken(std::function<void()> fn) override { inner_->on_taken(std::move(fn)); }

 private:
  void save(const recorder::Frame& buf, int repeat) {
    for (int i = 0; i < repeat; ++i)
      out_.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  }
  std::unique_ptr<record::FrameSink> inner_;
  std::ofstream out_;
};

// Processor seconds of this process's threads, of the calling thread
// alone (the export's GUI thread) and of its waited-for children, and wall
// seconds.
struct Stamp {
  double self, children, wall, main;
  static Stamp now() {
    timespec t{}, m{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &m);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    auto secs = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
    return {static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9, secs(ru.ru_utime) + secs(ru.ru_stime),
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
            static_cast<double>(m.tv_sec) + static_cast<double>(m.tv_nsec) / 1e9};
  }
};

void BM_ExportAgainstEncoder(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0)), w = h * 16 / 9;
  const bool hdr10 = state.range(1) != 0;
  const std::optional<hdrrec::HdrSpec> hdr =
      hdr10 ? std::optional(hdrrec::HdrSpec::standard()) : std::nullopt;
  const bool long_song = state.range(2) != 0;
  const double seconds = write_song(long_song);
  // The search is neither's cost.
  const std::string encoder = recorder::EncoderChoice::program().choose_encoder(w, h, FPS, hdr10);
  {
    exporter::ExportParts saving;
    saving.sink = [](const record::SinkSpec& s) { return std::make_unique<SavingSink>(s); };
    exporter::export_file(SONG, OUT, Settings(), w, h, FPS, true, {}, std::nullopt, hdr, saving);
  }
  recorder::Args args = recorder::writer_args(recorder::FFMPEG, encoder, ALONE, w, h, FPS, false, false, hdr);
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-i") args[i + 1] = RAW;
  double export_cpu = 0, export_wall = 0, alone_cpu = 0, alone_wall = 0, main_cpu = 0;
  for (auto _ : state) {
    const Stamp a = Stamp::now();
    exporter::export_file(SONG, OUT, Settings(), w, h, FPS, true, {}, std::nullopt, hdr);
    const Stamp b = Stamp::now();
    process::Child c(args, {false, false, true});
    const auto o = c.exchange({}, std::chrono::minutes(10));
    const Stamp d = Stamp::now();
    if (o.code != 0) state.SkipWithError(o.err.c_str());
    export_cpu += (b.self - a.self) + (b.children - a.children);
    export_wall += b.wall - a.wall;
    main_cpu += b.main - a.main;
    alone_cpu += (d.self - b.self) + (d.children - b.children);
    alone_wall += d.wall - b.wall;
  }
  state.counters["export_cpu_s"] = export_cpu;
  state.counters["export_wall_s"] = export_wall;
  state.counters["encoder_cpu_s"] = alone_cpu;
  state.counters["encoder_wall_s"] = alone_wall;
  // The GUI thread's share: drawing, conversion and read-back, and nothing
  // while the writer's queue is full.
  state.counters["main_cpu_s"] = main_cpu;
  state.counters["main_cpu_per_video_s"] = main_cpu / (seconds * static_cast<double>(state.iterations()));
  state.counters["cpu_ratio"] = alone_cpu > 0 ? export_cpu / alone_cpu : 0.0;
  state.counters["wall_ratio"] = alone_wall > 0 ? export_wall / alone_wall : 0.0;
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + (hdr10 ? " HDR10 " : " 8-bit ") + encoder +
                (long_song ? " song" : " chord"));
  for (const auto& p : {OUT, RAW, ALONE}) std::remove(p.c_str());
}

}  // namespace

BENCHMARK(BM_ExportAgainstEncoder)
    ->Args({720, 0, 0})
    ->Args({1080, 0, 0})
    ->Args({1080, 0, 1})
    ->Args({720, 1, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
