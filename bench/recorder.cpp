// The recorder's costs. The frame writer at 1920 x 1080, 60 fps with libx264
// (live settings) against FFmpeg alone encoding the same raw frames from a
// file with the same command line (the writer's overhead is the ratio of the
// two, aimed at 1.15 or less); and the frame capture per frame at 1280 x 720
// and 1920 x 1080, YUV and P010: the ring drawing, the conversion and the
// read-back apart, in processor and wall milliseconds. Aims: the YUV
// conversion costs no more processor time than the ring drawing at 1080p,
// the P010 conversion at most twice it. And a live recording of the default
// window at 1080p60: the view's frame rate while it records (aim: 55 or
// more) and the distinct pictures a second in the file.
//
// Needs the FFmpeg program in the application folder (the build folder) and
// an X display with OpenGL 3.3 core (scripts/test's Xvfb serves; under
// Mesa's llvmpipe the times are processor rendering).
#include <atomic>
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QSurfaceFormat>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "bench/support/scratch.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/dsp/axis.h"
#include "pellium/export/exporter.h"
#include "pellium/frames/frames.h"
#include "pellium/record/live.h"
#include "pellium/recorder/glcapture.h"
#include "pellium/recorder/writer.h"
#include "pellium/render/ringgl.h"
#include "pellium/render/ringview.h"
#include "platform/process/child.h"

namespace {

using namespace pellium;
using namespace pellium::recorder;

constexpr int W = 1920, H = 1080, FPS = 60, FRAMES = 120;

Frame test_frame(int i) {
  Frame f(static_cast<std::size_t>(_frame_bytes(W, H)));
  for (std::size_t k = 0; k < static_cast<std::size_t>(W * H); ++k)
    f[k] = static_cast<std::uint8_t>(16 + (k % W + static_cast<std::size_t>(i) * 4) % 200);
  std::fill(f.begin() + W * H, f.end(), 128);
  return f;
}

void BM_WriterLibx264(benchmark::State& state) {
  EncoderChoice choice(FFMPEG);
  choice.choose_encoder(W, H, FPS);  // the search is not the writer's cost
  std::vector<Frame> frames;
  for (int i = 0; i < 8; ++i) frames.push_back(test_frame(i));
  for (auto _ : state) {
    Writer w(bench::scratch_file("writer.mp4"), W, H, FPS, true, true, std::nullopt, choice);
    for (int i = 0; i < FRAMES; ++i) w.put(frames[static_cast<std::size_t>(i % 8)], 1, true);
    w.close();
  }
  state.counters["frames_per_s"] = benchmark::Counter(FRAMES, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FfmpegAloneLibx264(benchmark::State& state) {
  const std::string raw = bench::scratch_file("frames.yuv");
  {
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < FRAMES; ++i) {
      const Frame f = test_frame(i % 8);
      out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
  }
  Args args = writer_args(FFMPEG, "libx264", bench::scratch_file("alone.mp4"), W, H, FPS, true, true, std::nullopt);
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-i") args[i + 1] = raw;
  for (auto _ : state) {
    process::Child c(args, {false, false, true});
    const auto o = c.exchange({}, std::chrono::minutes(5));
    if (o.code != 0) state.SkipWithError(o.err.c_str());
  }
  state.counters["frames_per_s"] = benchmark::Counter(FRAMES, benchmark::Counter::kIsIterationInvariantRate);
  std::remove(raw.c_str());
}

struct Gl {
  Gl() {
    static int argc = 1;
    static char name[] = "bench_recorder";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
    QSurfaceFormat f;
    f.setVersion(3, 3);
    f.setProfile(QSurfaceFormat::CoreProfile);
    ctx = new QOpenGLContext;
    ctx->setFormat(f);
    if (!ctx->create()) throw std::runtime_error("no OpenGL context");
    surface = new QOffscreenSurface;
    surface->setFormat(ctx->format());
    surface->create();
    if (!ctx->makeCurrent(surface)) throw std::runtime_error("the context cannot be made current");
    ring = new RingGL;
    auto drive = std::make_shared<RingArray>();
    drive->fill(0.5f);
    auto gamma = std::make_shared<RingArray>();
    gamma->fill(1.0f);
    auto axis = std::make_shared<AxisTable>();
    for (std::size_t i = 0; i < axis->size(); ++i) (*axis)[i] = static_cast<float>(i / 255.0);
    auto hist = std::make_shared<HistoryRows>();
    for (auto& c : *hist) c = {0.5f, 0.5f, 0.0f};
    frame.rings = 120;
    frame.alpha = 1.0;
    frame.scale = 1.0;
    frame.blend = 1.0;
    frame.drive = drive;
    frame.gamma = gamma;
    frame.axis = axis;
    frame.hist = hist;
  }
  QOpenGLContext* ctx;
  QOffscreenSurface* surface;
  RingGL* ring;
  FrameValues frame;
};
Gl& env() {
  static Gl* g = new Gl;
  return *g;
}

// Processor time of the whole process (every thread: Mesa's llvmpipe draws
// on threads of its own), the figure a machine busy with other work
// stretches least; and wall time. Both in milliseconds.
struct Stamp {
  double cpu, wall;
  static Stamp now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return {static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6, wall};
  }
};

// One captured frame at a time, split where the GPU is made to finish: the
// ring drawing, the conversion passes (with the caption strip), and the
// read-back (this frame's copy into its pixel-pack buffer and the previous
// frame's copy out of the other). Arguments: the picture's height (720 or
// 1080, 16:9) and 1 for HDR10.
void BM_CapturePhases(benchmark::State& state) {
  Gl& g = env();
  const int h = static_cast<int>(state.range(0)), w = h * 16 / 9;
  const bool hdr = state.range(1) != 0;
  Stamp drawn{}, converted{};
  GlHooks hooks;
  hooks.converted = [&] {
    _gl33().glFinish();
    converted = Stamp::now();
  };
  GLCapture cap(w, h, hdr ? std::optional(hdrrec::HdrSpec::standard()) : std::nullopt, hooks);
  cap.set_caption(recorder::Caption{{"Orvane", "bench"}});
  std::shared_ptr<const Output> keep = hdr ? hdrrec::HdrSpec::standard().output() : nullptr;
  auto draw = [&](int dw, int dh) {
    g.ring->draw(g.frame, dw, dh, false, keep.get());
    _gl33().glFinish();
    drawn = Stamp::now();
  };
  for (int i = 0; i < 3; ++i) cap.capture(draw);  // first uses and the pipeline full
  _gl33().glFinish();
  double sums[6] = {};
  for (auto _ : state) {
    const Stamp a = Stamp::now();
    auto f = cap.capture(draw);
    _gl33().glFinish();
    const Stamp d = Stamp::now();
    benchmark::DoNotOptimize(f);
    const Stamp marks[4] = {a, drawn, converted, d};
    for (int k = 0; k < 3; ++k) {
      sums[2 * k] += marks[k + 1].cpu - marks[k].cpu;
      sums[2 * k + 1] += marks[k + 1].wall - marks[k].wall;
    }
  }
  cap.flush();
  cap.del();
  const char* names[6] = {"draw_cpu_ms", "draw_wall_ms", "conv_cpu_ms", "conv_wall_ms", "read_cpu_ms", "read_wall_ms"};
  for (int k = 0; k < 6; ++k) state.counters[names[k]] = benchmark::Counter(sums[k], benchmark::Counter::kAvgIterations);
  state.counters["conv_to_draw_cpu"] = sums[0] > 0 ? sums[2] / sums[0] : 0.0;
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + (hdr ? " P010" : " YUV"));
}

// A writer that takes every frame at once and encodes nothing: what the
// draw's path costs alone, without an encoder beside it.
class TakeAllSink : public record::FrameSink {
 public:
  bool put(Frame, int repeat, bool) override {
    written_ += repeat;
    return true;
  }
  bool put_within(Frame buf, int repeat, double) override { return put(std::move(buf), repeat, true); }
  bool room() const override { return true; }
  long long written() const override { return written_.load(); }
  std::optional<std::string> error() const override { return std::nullopt; }
  void close() override {}
  void abort() noexcept override {}
  std::string encoder() const override { return "none"; }
  void kill() noexcept override {}

 private:
  std::atomic<long long> written_{0};
};

// The real writer (or another), counting what it is handed: pictures that differ from
// the one before them, and the frames of the file (a picture repeated to
// keep the file's clock counts once as a picture, as often as it shows as
// frames).
class CountingSink : public record::FrameSink {
 public:
  CountingSink(std::unique_ptr<record::FrameSink> inner, long long& pictures, long long& frames)
      : inner_(std::move(inner)), pictures_(pictures), frames_(frames) {}
  bool put(Frame buf, int repeat, bool block) override {
    const std::size_t key = hash(buf);
    if (!inner_->put(std::move(buf), repeat, block)) return false;
    count(key, repeat);
    return true;
  }
  bool put_within(Frame buf, int repeat, double limit_s) override {
    const std::size_t key = hash(buf);
    if (!inner_->put_within(std::move(buf), repeat, limit_s)) return false;
    count(key, repeat);
    return true;
  }
  bool room() const override { return inner_->room(); }
  long long written() const override { return inner_->written(); }
  std::optional<std::string> error() const override { return inner_->error(); }
  void close() override { inner_->close(); }
  void abort() noexcept override { inner_->abort(); }
  std::string encoder() const override { return inner_->encoder(); }
  void kill() noexcept override { inner_->kill(); }

 private:
  static std::size_t hash(const Frame& f) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(f.data()), f.size()));
  }
  void count(std::size_t key, int repeat) {
    if (key != last_) ++pictures_;
    last_ = key;
    frames_ += repeat;
  }
  std::unique_ptr<record::FrameSink> inner_;
  long long &pictures_, &frames_;
  std::size_t last_ = 0;
};

// A live recording as the program makes it by default: a ring view the size
// of the default window (1280 x 760) shown on the display, recorded at
// 1920 x 1080, 60 fps, with a caption, while a chord whose notes change
// every half second moves the rings. Gives the view's frames a second
// before and while recording, the file's length against the recording's,
// and how many pictures a second of the file differ from the one before
// them: a capture that holds the view back makes the file repeat pictures
// to keep its clock. hdr: the same as an HDR10 recording, whose file_s
// against recorded_s is the share of its time the take kept. own_thread:
// the record draw on the recorder's drawing thread (as the program does),
// or 0 in the hook on the window's thread, as it was done before; run the
// two in turn to compare them on one machine. encode 0: no FFmpeg, every
// frame taken at once, so that only the draw's own path bounds the view.
void BM_LiveRecording(benchmark::State& state) {
  const bool hdr = state.range(0) != 0;
  const bool own_thread = state.range(1) != 0;
  const bool encode = state.range(2) != 0;
  env();
  constexpr double RATE = 48000, BEFORE_S = 3, RECORD_S = 10;
  RingAnalyzer an;
  an.set_rings(ring_count(0.5));  // the slider's default
  an.reset_stream(RATE);
  Settings settings = exporter::_full_settings(nullptr);
  FrameMaker maker(an, settings);
  double t = 0;
  std::vector<float> chunk;
  RingView view([&](double dt) {
    chunk.resize(static_cast<std::size_t>(std::lround(dt * RATE)));
    for (float& v : chunk) {
      const double f0 = 110.0 * std::pow(2.0, static_cast<int>(t * 2) % 24 / 12.0);
      v = static_cast<float>(0.3 * std::sin(2 * M_PI * f0 * t) + 0.2 * std::sin(2 * M_PI * f0 * 3.01 * t));
      t += 1 / RATE;
    }
    an.feed(std::span<const float>(chunk));
    return maker(dt);
  });
  view.resize(1280, 760);
  view.show();
  long long frames = 0;
  auto run_for = [&](double seconds) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  };
  view.after_frame = [&](View&, const FrameValues&) { ++frames; };
  run_for(1);
  frames = 0;
  run_for(BEFORE_S);
  const double fps_before = static_cast<double>(frames) / BEFORE_S;
  const std::string path = bench::scratch_file("live.mp4");
  std::remove(path.c_str());
  double fps_rec = 0;
  long long pictures = 0, file_frames = 0, dropped = 0;
  double left_out = 0;
  for (auto _ : state) {
    record::LiveParts parts;
    parts.same_thread = !own_thread;
    parts.sink = [&](const record::SinkSpec& target) {
      std::unique_ptr<record::FrameSink> inner;
      if (encode)
        inner = record::ffmpeg_sink(target);
      else
        inner = std::make_unique<TakeAllSink>();
      return std::make_unique<CountingSink>(std::move(inner), pictures, file_frames);
    };
    record::LiveRecorder rec(path, 1920, 1080, 60, [] { return recorder::Caption{{"Orvane", "bench"}}; },
                             hdr ? std::optional(hdrrec::HdrSpec::standard()) : std::nullopt, nullptr, parts);
    rec.attach(view);
    auto hook = view.after_frame;
    view.after_frame = [&](View& v, const FrameValues& f) {
      ++frames;
      hook(v, f);
    };
    frames = 0;
    run_for(RECORD_S);
    fps_rec = static_cast<double>(frames) / RECORD_S;
    view.after_frame = hook;
    rec.detach(view);
    dropped = rec.dropped;
    left_out = rec.left_out;
    if (!encode) {
      rec.end();
      continue;
    }
    const auto saved = rec.stop();
    if (!saved) {
      state.SkipWithError(rec.error().value_or("the recording was lost").c_str());
      break;
    }
    std::remove(saved->c_str());
  }
  const double file_s = static_cast<double>(file_frames) / 60.0;
  view.after_frame = nullptr;
  state.counters["view_fps_before"] = fps_before;
  state.counters["view_fps_recording"] = fps_rec;
  state.counters["file_s"] = file_s;
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["left_out_s"] = left_out;
  state.counters["recorded_s"] = RECORD_S;
  state.counters["distinct_pictures_per_s"] = file_s > 0 ? static_cast<double>(pictures) / file_s : 0.0;
}

}  // namespace

BENCHMARK(BM_WriterLibx264)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FfmpegAloneLibx264)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CapturePhases)
    ->Args({720, 0})
    ->Args({1080, 0})
    ->Args({720, 1})
    ->Args({1080, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_LiveRecording)
    ->ArgNames({"hdr", "own_thread", "encode"})
    ->Args({0, 0, 1})
    ->Args({0, 1, 1})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
