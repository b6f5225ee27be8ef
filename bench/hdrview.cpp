// The HDR view's frame over the scripted display world (the presenter's
// Direct3D side simulated over OpenGL).
//
// HdrFrame: one frame (the owner's values, the ring drawing, the present) at
// 1920x1080 with and without the caption layer; the aim is that the layer
// adds at most 20 %. "all_cpu_ms" is the processor time of all threads per
// frame, the steadier figure on a shared machine. HdrPacing: a view paced at
// 144 frames per second on a 320x180 picture for one second; "late_ms" and
// "worst_ms" are the mean and the largest lateness of a frame against its
// due time. Needs an X display (scripts/lib/with-services).
#include <QGuiApplication>
#include <QOpenGLFunctions_3_3_Core>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>

#include "pellium/hdrview/view.h"
#include "platform/display/scripted_world.h"

namespace {

using namespace pellium;
using namespace pellium::display;

constexpr HMONITOR MONITOR = 0x10001;

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "bench_hdrview";
  static char* argv[] = {name, nullptr};
  static auto* a = new QGuiApplication(argc, argv);
  return *a;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Runs the event loop until `done` holds or `ms` passed; whether it held.
template <class F>
bool wait_for(F done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

DisplayLayout hdr_monitor() {
  DisplayLayout l;
  ScriptedAdapter a;
  a.name = u"Scripted GPU";
  ScriptedOutput o;
  const std::u16string device = u"\\\\.\\DISPLAY1";
  std::copy(device.begin(), device.end(), o.desc.DeviceName);
  o.desc.Monitor = MONITOR;
  o.desc.DesktopCoordinates = {0, 0, 3840, 2160};
  o.desc.ColorSpace = 12;
  o.desc.BitsPerColor = 10;
  const float p[4][2] = {{0.68f, 0.32f}, {0.265f, 0.69f}, {0.15f, 0.06f}, {0.3127f, 0.329f}};
  std::copy_n(p[0], 2, o.desc.RedPrimary);
  std::copy_n(p[1], 2, o.desc.GreenPrimary);
  std::copy_n(p[2], 2, o.desc.BluePrimary);
  std::copy_n(p[3], 2, o.desc.WhitePoint);
  o.desc.MaxLuminance = 1000.0f;
  a.outputs.push_back(o);
  l.adapters.push_back(a);
  ScriptedPath path;
  path.source_name = device;
  path.advanced = ScriptedPath::Advanced{3, 0, 10};
  path.sdr_white_level = 3000;
  l.paths.push_back(path);
  l.monitors.push_back({MONITOR, true, true});
  return l;
}

// Rings at full drive over a straight axis and a silent history.
FrameValues full_rings() {
  auto drive = std::make_shared<RingArray>();
  drive->fill(1.0f);
  auto gamma = std::make_shared<RingArray>();
  gamma->fill(1.0f);
  auto axis = std::make_shared<AxisTable>();
  for (std::size_t i = 0; i < axis->size(); ++i) (*axis)[i] = static_cast<float>(i / 255.0);
  auto hist = std::make_shared<HistoryRows>();
  for (auto& c : *hist) c = {0.5f, 0.5f, 0.0f};
  FrameValues f;
  f.drive = drive;
  f.gamma = gamma;
  f.axis = axis;
  f.hist = hist;
  f.rings = 64;
  f.alpha = 1.0;
  f.scale = 1.0;
  return f;
}

struct Shown {
  Shown(int w, int h) {
    app();
    world->set_layout(hdr_monitor());
    set_world(world);
    const FrameValues f = full_rings();
    view = std::make_unique<HdrRingView>([f](double) { return f; });
    view->resize(w, h);
    world->set_logging(false);
    world->set_window(static_cast<HWND>(view->winId()), {MONITOR, {0, 0, w, h}, {0, 0}, true});
    view->show();
    ok = wait_for([&] { return view->started(); }, 5000);
  }
  ~Shown() {
    view.reset();
    set_world(nullptr);
  }
  std::shared_ptr<ScriptedWorld> world = std::make_shared<ScriptedWorld>();
  std::unique_ptr<HdrRingView> view;
  bool ok = false;
};

void HdrFrame(benchmark::State& state) {
  Shown s(1920, 1080);
  if (!s.ok) {
    state.SkipWithError("the HDR view did not start (is an X display there?)");
    return;
  }
  if (state.range(0)) s.view->caption = {QStringLiteral("Orvane"), QStringLiteral("A song with a name")};
  s.view->_frame();  // the layer and the output exist from here on
  // The work of every thread (the software renderer draws on threads of its
  // own), which a busy machine stretches far less than the wall time.
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    s.view->_frame();
    _gl33().glFinish();
  }
  state.counters["all_cpu_ms"] =
      benchmark::Counter(1000.0 * (process_cpu_seconds() - cpu0), benchmark::Counter::kAvgIterations);
  if (!s.view->started()) state.SkipWithError("the view failed");
}
BENCHMARK(HdrFrame)->ArgName("caption")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void HdrPacing(benchmark::State& state) {
  Shown s(320, 180);
  if (!s.ok) {
    state.SkipWithError("the HDR view did not start (is an X display there?)");
    return;
  }
  s.view->rec_fps = 144.0;
  double late = 0.0, worst = 0.0;
  int n = 0;
  s.view->after_frame = [&](View&, const FrameValues&) {
    if (!s.view->_due) return;  // the first frame has no due time
    const double d = monotonic_seconds() - *s.view->_due;
    late += d;
    worst = std::max(worst, d);
    ++n;
  };
  // The first frames make the ring programs; they are not what is measured.
  wait_for([&] { return n >= 10; }, 5000);
  late = worst = 0.0;
  n = 0;
  for (auto _ : state) wait_for([] { return false; }, 1000);
  state.counters["fps"] = s.view->max_fps();
  state.counters["frames"] = n;
  state.counters["late_ms"] = n ? 1000.0 * late / n : 0.0;
  state.counters["worst_ms"] = 1000.0 * worst;
}
BENCHMARK(HdrPacing)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
