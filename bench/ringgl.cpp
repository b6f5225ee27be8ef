// The ring picture's cost on the graphics card: one RingGL.draw of a
// 1920 x 1080 frame with 1024 rings, 8-bit and linear, against a trivial
// full-screen pass (the same triangle, a constant colour) in the same context
// (counter "x_trivial": draw time over trivial-pass time); and the drive
// texture's per-frame work and upload at 64, 300 and 1024 rings.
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
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "pellium/dsp/axis_table.h"
#include "pellium/dsp/constants.h"
#include "pellium/render/output.h"
#include "pellium/render/ringgl.h"
#include "pellium/render/shader.h"
#include "pellium/spectrum/gamut.h"

namespace {

using namespace pellium;

constexpr int W = 1920, H = 1080;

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

// A framebuffer bound for drawing while it lives.
struct Fbo {
  Fbo(QOpenGLFunctions_3_3_Core& gl_, GLenum internal) : gl(gl_) {
    gl.glGenTextures(1, &tex);
    gl.glBindTexture(GL_TEXTURE_2D, tex);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), W, H, 0, GL_RGBA, GL_FLOAT, nullptr);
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

// The trivial full-screen pass: the ring program's triangle, a constant colour.
struct Trivial {
  explicit Trivial(QOpenGLFunctions_3_3_Core& gl_) : gl(gl_) {
    prog = gl.glCreateProgram();
    gl.glAttachShader(prog, _compile(VERT, GL_VERTEX_SHADER));
    gl.glAttachShader(prog, _compile("#version 330 core\nout vec4 c;\nvoid main() { c = vec4(0.2, 0.3, 0.4, 1.0); }\n",
                                     GL_FRAGMENT_SHADER));
    gl.glLinkProgram(prog);
    gl.glGenVertexArrays(1, &vao);
  }
  void pass() {
    gl.glViewport(0, 0, W, H);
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

// Median seconds of one trivial pass into the bound framebuffer.
double trivial_seconds(Gl& g) {
  Trivial t(*g.gl);
  t.pass();
  std::vector<double> s;
  for (int i = 0; i < 21; ++i) {
    const auto a = std::chrono::steady_clock::now();
    t.pass();
    s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  std::nth_element(s.begin(), s.begin() + 10, s.end());
  return s[10];
}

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

void BM_TrivialPass(benchmark::State& state) {
  Gl& g = env();
  Fbo target(*g.gl, GL_RGBA8);
  Trivial t(*g.gl);
  t.pass();
  for (auto _ : state) t.pass();
}
BENCHMARK(BM_TrivialPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RingDraw(benchmark::State& state) {
  const bool linear = state.range(0) != 0;
  Gl& g = env();
  Fbo target(*g.gl, linear ? GL_RGBA16F : GL_RGBA8);
  const Output hdr = hdr_output(BT2020, 240.0, 1000.0);
  const Output* out = linear ? &hdr : nullptr;
  const FrameValues f = busy_frame(MAX_BANDS);
  g.ring->draw(f, W, H, false, out);  // colour table and axis uploaded once
  g.gl->glFinish();
  const double trivial = trivial_seconds(g);
  double total = 0.0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    g.ring->draw(f, W, H, false, out);
    g.gl->glFinish();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
  }
  state.counters["x_trivial"] = total / static_cast<double>(state.iterations()) / trivial;
  state.SetLabel(linear ? "linear scRGB, RGBA16F" : "8-bit sRGB, RGBA8");
}
BENCHMARK(BM_RingDraw)->Arg(0)->Arg(1)->ArgName("linear")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadDrive(benchmark::State& state) {
  const int rings = static_cast<int>(state.range(0));
  Gl& g = env();
  const FrameValues f = busy_frame(rings);
  const double unit = layout(W, H, 1.0).unit;
  g.ring->_upload_drive(f, unit, GAMMA_SIGMA);  // ring places cached, as on a steady picture
  for (auto _ : state) {
    g.ring->_upload_drive(f, unit, GAMMA_SIGMA);
    g.gl->glFinish();
  }
}
BENCHMARK(BM_UploadDrive)->Arg(64)->Arg(300)->Arg(1024)->ArgName("rings")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
