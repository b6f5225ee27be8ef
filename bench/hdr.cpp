// The display facts and the HDR presenter's frame cycle.
//
// display_info: the Linux world (the X display's screens) and a scripted
// layout of 3 adapters with 2 outputs each; the aim is below 1 ms a call.
// A frame (begin, a clear, end_and_present) at 1920x1080 and 3840x2160
// against a bare OpenGL blit of a texture of the same size; the aim is at
// most 1.5 times the blit and no allocation per frame ("allocs" counts the
// allocations of one frame). Needs an X display (scripts/lib/with-services).
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLVersionFunctionsFactory>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pellium/hdr/presenter.h"
#include "platform/display/linux_world.h"
#include "platform/display/scripted_world.h"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace pellium;
using namespace pellium::display;

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "bench_hdr";
  static char* argv[] = {name, nullptr};
  static auto* a = new QGuiApplication(argc, argv);
  return *a;
}

// A current OpenGL 3.3 core context for the frame benchmarks.
struct Gl {
  Gl() {
    app();
    QSurfaceFormat f;
    f.setVersion(3, 3);
    f.setProfile(QSurfaceFormat::CoreProfile);
    ctx.setFormat(f);
    ok = ctx.create();
    surface.setFormat(ctx.format());
    surface.create();
    ok = ok && ctx.makeCurrent(&surface);
    if (ok) gl = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(&ctx);
    ok = ok && gl;
  }
  QOpenGLContext ctx;
  QOffscreenSurface surface;
  QOpenGLFunctions_3_3_Core* gl = nullptr;
  bool ok = false;
};

DisplayLayout three_by_two() {
  DisplayLayout l;
  HMONITOR h = 0x10001;
  for (int a = 0; a < 3; ++a) {
    ScriptedAdapter ad;
    ad.name = u"Scripted GPU " + std::u16string(1, char16_t(u'0' + a));
    for (int o = 0; o < 2; ++o, ++h) {
      ScriptedOutput out;
      std::u16string name = u"\\\\.\\DISPLAY" + std::u16string(1, char16_t(u'1' + 2 * a + o));
      std::copy(name.begin(), name.end(), out.desc.DeviceName);
      out.desc.Monitor = h;
      out.desc.ColorSpace = o ? 12 : 0;
      ad.outputs.push_back(out);
      ScriptedPath p;
      p.source_name = name;
      p.output_technology = 5;
      p.monitor_name = u"Monitor";
      p.advanced = ScriptedPath::Advanced{3, 0, 10};
      p.sdr_white_level = 3000;
      l.paths.push_back(p);
      l.monitors.push_back({h, h == 0x10001, true});
    }
    l.adapters.push_back(ad);
  }
  return l;
}

void BM_DisplayInfoLinux(benchmark::State& state) {
  app();
  auto world = std::make_shared<LinuxWorld>(false);
  set_world(world);
  for (auto _ : state) benchmark::DoNotOptimize(hdr::display_info());
  set_world(nullptr);
}
BENCHMARK(BM_DisplayInfoLinux)->Unit(benchmark::kMicrosecond);

void BM_DisplayInfoScripted3x2(benchmark::State& state) {
  auto world = std::make_shared<ScriptedWorld>();
  world->set_layout(three_by_two());
  world->set_logging(false);
  set_world(world);
  for (auto _ : state) {
    auto infos = hdr::display_info();
    if (infos.size() != 6) state.SkipWithError("the layout gives six records");
  }
  set_world(nullptr);
}
BENCHMARK(BM_DisplayInfoScripted3x2)->Unit(benchmark::kMicrosecond);

void BM_PresenterFrame(benchmark::State& state) {
  Gl g;
  if (!g.ok) return state.SkipWithError("no OpenGL 3.3 core context");
  const int w = int(state.range(0)), h = int(state.range(1));
  auto world = std::make_shared<ScriptedWorld>();
  world->set_layout(three_by_two());
  world->set_window(0x1234, {0x10002, {0, 0, w, h}, {}, true});
  world->set_logging(false);
  set_world(world);
  {
    hdr::HdrPresenter p(0x1234, w, h);
    p.tearing = false;
    std::size_t allocs = 0;
    for (auto _ : state) {
      const std::size_t before = g_allocations.load();
      p.begin();
      g.gl->glClearColor(2.0f, 0.5f, 0.0f, 1.0f);
      g.gl->glClear(GL_COLOR_BUFFER_BIT);
      p.end_and_present(0);
      allocs = g_allocations.load() - before;
      g.gl->glFinish();
    }
    state.counters["allocs"] = double(allocs);
  }
  set_world(nullptr);
}
BENCHMARK(BM_PresenterFrame)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();

// What the frame costs at the least: a clear and one flipping blit of an
// RGBA16F texture of the same size.
void BM_BareBlit(benchmark::State& state) {
  Gl g;
  if (!g.ok) return state.SkipWithError("no OpenGL 3.3 core context");
  auto& gl = *g.gl;
  const int w = int(state.range(0)), h = int(state.range(1));
  GLuint tex[2], fbo[2];
  gl.glGenTextures(2, tex);
  gl.glGenFramebuffers(2, fbo);
  for (int i = 0; i < 2; ++i) {
    gl.glBindTexture(GL_TEXTURE_2D, tex[i]);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, w, h, 0, GL_RGBA, GL_HALF_FLOAT, nullptr);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo[i]);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex[i], 0);
  }
  for (auto _ : state) {
    gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo[0]);
    gl.glClearColor(2.0f, 0.5f, 0.0f, 1.0f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[1]);
    gl.glBlitFramebuffer(0, 0, w, h, 0, h, w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glFinish();
  }
  gl.glDeleteFramebuffers(2, fbo);
  gl.glDeleteTextures(2, tex);
}
BENCHMARK(BM_BareBlit)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
