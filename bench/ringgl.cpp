// The ring picture's cost on the graphics card: RingGL.draw against a bare
// full-screen pass (the same triangle, a constant colour) in the same context
// and at the same size (counter "x_bare": draw time over bare-pass time), at
// 1920 x 1080 and 1280 x 720, at 90, 120 and 1024 rings, for a busy frame
// (every ring driven with rises, the kernel and the waveform strip on) and a
// real one (the frame maker over an analyser fed with a chord and noise);
// and the drive texture's per-frame work and upload at 64, 300 and 1024
// rings.
//
// Needs an X display with OpenGL 3.3 core (scripts/test's Xvfb serves; under
// Mesa's llvmpipe the absolute times are processor rendering, the ratio is
// what compares). Every timed pass ends with glFinish.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QSurfaceFormat>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "pellium/base/clock.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/dsp/axis_table.h"
#include "pellium/dsp/constants.h"
#include "pellium/dsp/eq.h"
#include "pellium/frames/frames.h"
#include "pellium/render/output.h"
#include "pellium/render/ringgl.h"
#include "pellium/render/shader.h"
#include "pellium/settings/settings.h"
#include "pellium/spectrum/gamut.h"

namespace {

using namespace pellium;

// One context for the whole run, made current once. Deliberately never
// destroyed: the benchmark ends with the process.
struct Gl {
  Gl() {
    static int argc = 1;
    static char name[] = "bench_ringgl";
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
    gl = &_gl33();
    ring = new RingGL;
  }
  QOpenGLContext* ctx;
  QOffscreenSurface* surface;
  QOpenGLFunctions_3_3_Core* gl;
  RingGL* ring;
};
Gl& env() {
  static Gl* g = new Gl;
  return *g;
}

// The two picture sizes.
struct Size {
  int w, h;
};
constexpr Size SIZES[] = {{1920, 1080}, {1280, 720}};

// A framebuffer bound for drawing while it lives.
struct Fbo {
  Fbo(QOpenGLFunctions_3_3_Core& gl_, GLenum internal, Size s) : gl(gl_) {
    gl.glGenTextures(1, &tex);
    gl.glBindTexture(GL_TEXTURE_2D, tex);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), s.w, s.h, 0, GL_RGBA, GL_FLOAT, nullptr);
    gl.glGenFramebuffers(1, &fbo);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  }
  ~Fbo() {
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glDeleteFramebuffers(1, &fbo);
    gl.glDeleteTextures(1, &tex);
  }
  QOpenGLFunctions_3_3_Core& gl;
  GLuint tex = 0, fbo = 0;
};

// The bare full-screen pass: the ring program's triangle, a constant colour.
struct Bare {
  explicit Bare(QOpenGLFunctions_3_3_Core& gl_) : gl(gl_) {
    prog = gl.glCreateProgram();
    gl.glAttachShader(prog, _compile(VERT, GL_VERTEX_SHADER));
    gl.glAttachShader(prog, _compile("#version 330 core\nout vec4 c;\nvoid main() { c = vec4(0.2, 0.3, 0.4, 1.0); }\n",
                                     GL_FRAGMENT_SHADER));
    gl.glLinkProgram(prog);
    gl.glGenVertexArrays(1, &vao);
  }
  void pass(Size s) {
    gl.glViewport(0, 0, s.w, s.h);
    gl.glUseProgram(prog);
    gl.glBindVertexArray(vao);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    gl.glBindVertexArray(0);
    gl.glUseProgram(0);
    gl.glFinish();
  }
  QOpenGLFunctions_3_3_Core& gl;
  GLuint prog = 0, vao = 0;
};

// A busy frame: every ring driven, rise multipliers, the kernel and the
// waveform strip on, the usual axis table.
FrameValues busy_frame(int rings) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  auto drive = std::make_shared<RingArray>();
  auto gamma = std::make_shared<RingArray>();
  drive->fill(0.0f);
  gamma->fill(1.0f);
  for (int k = 0; k < rings; ++k) {
    (*drive)[static_cast<std::size_t>(k)] = u(rng);
    (*gamma)[static_cast<std::size_t>(k)] = 1.0f + 2.0f * u(rng);
  }
  auto hist = std::make_shared<HistoryRows>();
  for (auto& c : *hist) {
    const float a = 0.5f * u(rng);
    c = {0.5f - a, 0.5f + a, u(rng)};
  }
  FrameValues f;
  f.drive = drive;
  f.gamma = gamma;
  f.axis = std::make_shared<const AxisTable>(axis_of_radius(SIZE_BASE[0], SIZE_BASE[1], SIZE_BASE[2]));
  f.hist = hist;
  f.rings = rings;
  f.kernel = GAMMA_SIGMA;
  f.head = 100;
  f.alpha = 1.0;
  f.scale = 1.0;
  f.wave = 1.0;
  f.blend = 1.0;
  return f;
}

// A real frame: the frame maker over an analyser that has heard a second of
// a chord over noise, the picture opaque at its usual size in the middle,
// backdrop and waveform strip on, the rise and its kernel as by default.
// With `fading`, the sound then stops for as long as a song's last note
// takes to die away (1.5 s), and the rings have decayed towards dark.
FrameValues real_frame(int rings, bool fading = false) {
  RingAnalyzer an;
  an.set_rings(rings);
  an.reset_stream(48000.0);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> sound(4800);
  long n = 0;
  Settings s;
  for (const char* k : {"decay", "size", "posx", "posy"}) s.set(k, 0.5);
  s.set("alpha", 0.0);
  s.set("gate", 0.25);
  s.set("waveform", true);
  s.set("backdrop", true);
  s.set("eq", eq_to_json(EQ_DEFAULT));
  s.set("weq", eq_to_json(EQ_DEFAULT));
  FrameMaker fm(an, s);
  FrameValues f;
  for (int block = 0; block < 10; ++block) {
    for (float& v : sound) {
      const double t = static_cast<double>(n++) / 48000.0;
      v = noise(rng);
      for (double hz : {110.0, 220.0, 277.2, 329.6, 880.0, 3520.0})
        v += static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * hz * t));
    }
    an.feed(sound);
    an.last_audio.store(monotonic_seconds());
    f = fm(0.1);
  }
  if (fading) {
    std::fill(sound.begin(), sound.end(), 0.0f);
    for (int block = 0; block < 15; ++block) {
      an.feed(sound);
      an.last_audio.store(monotonic_seconds());
      f = fm(0.1);
    }
  }
  return f;
}

// Seconds that f() takes.
template <class F>
double seconds(F&& f) {
  const auto a = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// One draw per iteration, timed, and one bare pass at the same size beside
// it, timed apart, so that the ratio holds while other work on the machine
// comes and goes. The iteration's time is the draw's alone.
// Arguments: size (0: 1920 x 1080, 1: 1280 x 720), rings, frame (0 busy,
// 1 real, 2 real and fading), linear (0: 8-bit sRGB into RGBA8, 1: scRGB
// into RGBA16F). Counter "shaded": the share of the disc's area that its
// pass covers (the lit annulus).
void BM_RingDraw(benchmark::State& state) {
  const Size size = SIZES[state.range(0)];
  const int rings = static_cast<int>(state.range(1));
  const bool real = state.range(2) != 0;
  const bool fading = state.range(2) == 2;
  const bool linear = state.range(3) != 0;
  Gl& g = env();
  Fbo target(*g.gl, linear ? GL_RGBA16F : GL_RGBA8, size);
  const Output hdr = hdr_output(BT2020, 240.0, 1000.0);
  const Output* out = linear ? &hdr : nullptr;
  const FrameValues f = real ? real_frame(rings, fading) : busy_frame(rings);
  Bare bare(*g.gl);
  g.ring->draw(f, size.w, size.h, false, out);  // colour table, axis and programs made once
  g.gl->glFinish();
  bare.pass(size);
  double drawn = 0.0, bared = 0.0;
  for (auto _ : state) {
    const double d = seconds([&] {
      g.ring->draw(f, size.w, size.h, false, out);
      g.gl->glFinish();
    });
    state.SetIterationTime(d);
    drawn += d;
    state.PauseTiming();
    bared += seconds([&] { bare.pass(size); });
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bared / n * 1e3;
  state.counters["x_bare"] = drawn / bared;
  const Annulus a = g.ring->_prepare(f, size.w, size.h, out ? *out : *sdr_output()).layout.annulus;
  const double whole = 242.0 * layout(size.w, size.h, f.scale).unit + 1.0;
  state.counters["shaded"] = a.empty() ? 0.0 : (a.outer * a.outer - a.inner * a.inner) / (whole * whole);
  state.SetLabel(std::to_string(size.w) + "x" + std::to_string(size.h) +
                 (fading ? " fading" : real ? " real" : " busy") + (linear ? " scRGB" : " 8-bit"));
}
BENCHMARK(BM_RingDraw)
    ->ArgNames({"size", "rings", "real", "linear"})
    ->ArgsProduct({{0, 1}, {90, 120, 1024}, {0, 1}, {0}})
    ->Args({0, 1024, 0, 1})
    ->Args({0, 120, 1, 1})
    ->Args({0, 120, 2, 0})
    ->Args({0, 120, 2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_UploadDrive(benchmark::State& state) {
  const int rings = static_cast<int>(state.range(0));
  Gl& g = env();
  const FrameValues f = busy_frame(rings);
  const double unit = layout(1920, 1080, 1.0).unit;
  g.ring->_upload_drive(f, unit, GAMMA_SIGMA);  // ring places cached, as on a steady picture
  for (auto _ : state) {
    g.ring->_upload_drive(f, unit, GAMMA_SIGMA);
    g.gl->glFinish();
  }
}
BENCHMARK(BM_UploadDrive)->Arg(64)->Arg(300)->Arg(1024)->ArgName("rings")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
