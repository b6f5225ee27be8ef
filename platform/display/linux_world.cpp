/*
 * Answers the Windows display calls from the screens Qt reports on Linux. refresh() turns them,
 * with RandR's EDIDs under X11, into one layout for the scripted world to serve; it runs on the
 * GUI thread at the start and when screens come, go or change. Other threads wait a limited time
 * for the first layout and get remembered monitors for windows. For swap chains, present() draws
 * the back buffer into the real window through a context of its own. `mu_` guards the handle maps,
 * `gui_->mu` the flag of the first snapshot.
 */
#include "platform/display/linux_world.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLVersionFunctionsFactory>
#include <QScreen>
#include <QThread>
#include <QWindow>

#include <chrono>
#include <condition_variable>

#include "platform/display/randr.h"

namespace pellium::display {
namespace {

bool on_gui_thread() { return qApp && QThread::currentThread() == qApp->thread(); }

// winId() would create a native window for a QWindow that has none, so handle() is asked first and
// such windows are passed over.
QWindow* window_of(HWND id) {
  for (QWindow* w : QGuiApplication::allWindows())
    if (w->handle() && w->winId() == id) return w;
  return nullptr;
}

// The window a client-area call names; off the GUI thread, or for a handle
// that names no window, nullptr with ERROR_INVALID_WINDOW_HANDLE set.
QWindow* client_window(HWND id) {
  QWindow* w = on_gui_thread() ? window_of(id) : nullptr;
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// One triangle covers the window without a vertex buffer: its corners get uv (0, 0), (2, 0) and
// (0, 2), and the part inside the window runs from 0 to 1.
const char* VERTEX = R"(#version 330 core
const vec2 P[3] = vec2[](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
out vec2 uv;
void main() { gl_Position = vec4(P[gl_VertexID], 0.0, 1.0); uv = (P[gl_VertexID] + 1.0) * 0.5; }
)";

// Row 0 of the back buffer is the window's top row; scRGB is clamped to 0..1
// and sRGB-encoded, as an SDR monitor would show it.
const char* FRAGMENT = R"(#version 330 core
uniform sampler2D picture;
in vec2 uv;
out vec4 colour;
vec3 encode(vec3 c) {
  c = clamp(c, 0.0, 1.0);
  return mix(12.92 * c, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c));
}
void main() { colour = vec4(encode(texture(picture, vec2(uv.x, 1.0 - uv.y)).rgb), 1.0); }
)";

}  // namespace

// The GUI thread's side: the watcher of screen changes and the simulated
// monitor's own context with what it draws with.
struct LinuxWorld::Gui {
  // Receives the signals on the GUI thread; its destruction with this struct ends the connections.
  QObject watcher;
  std::mutex mu;
  std::condition_variable cv;
  bool first = false;  // the first snapshot is made
  // Until when a query off the GUI thread waits for the first snapshot.
  std::chrono::steady_clock::time_point first_by;
  std::unique_ptr<QOpenGLContext> ctx;
  GLuint program = 0, vao = 0, texture = 0;
  // The size of the storage `texture` has now; present() allocates anew when the back buffer's
  // differs.
  int tex_w = 0, tex_h = 0;
};

LinuxWorld::LinuxWorld(bool simulate_hdr)
    : ScriptedWorld(false), simulate_(simulate_hdr), gui_(std::make_unique<Gui>()) {
  set_extensions("WGL_ARB_extensions_string WGL_NV_DX_interop WGL_NV_DX_interop2");
  gui_->first_by = std::chrono::steady_clock::now() + FIRST_SNAPSHOT_WAIT;
  if (!qApp) return;
  QObject* w = &gui_->watcher;
  // Slots with a receiver run on the receiver's thread, so after this move refresh() runs on the
  // GUI thread whoever made the world.
  if (!on_gui_thread()) w->moveToThread(qApp->thread());
  auto watch = [this, w](QScreen* s) {
    QObject::connect(s, &QScreen::geometryChanged, w, [this] { refresh(); });
  };
  QObject::connect(qApp, &QGuiApplication::screenAdded, w, [this, watch](QScreen* s) {
    watch(s);
    refresh();
  });
  QObject::connect(qApp, &QGuiApplication::screenRemoved, w, [this] { refresh(); });
  QObject::connect(qApp, &QGuiApplication::primaryScreenChanged, w, [this] { refresh(); });
  if (on_gui_thread()) {
    for (QScreen* s : QGuiApplication::screens()) watch(s);
    refresh();
    return;
  }
  // Another thread made the world: the GUI thread reads the screens when its
  // event loop comes to it, or sooner when it asks for the monitors itself.
  // Nobody waits here: the maker may hold locks the GUI thread needs.
  QMetaObject::invokeMethod(w, [this, watch] {
    for (QScreen* s : QGuiApplication::screens()) watch(s);
    refresh();
  });
}

void LinuxWorld::await_first() {
  if (!qApp) return;  // no GUI thread will ever read screens
  if (on_gui_thread()) {
    bool first = false;
    {
      // The flag is read in a block of its own because refresh() takes `gui_->mu` at its end and
      // the mutex is not recursive.
      std::lock_guard lock(gui_->mu);
      first = gui_->first;
    }
    if (!first) refresh();  // the snapshot the event loop has not made yet
    return;
  }
  // Another thread waits only for the GUI thread's first reading of the
  // screens, FIRST_SNAPSHOT_WAIT after the world was made at the most, and
  // holds no other lock meanwhile.
  std::unique_lock lock(gui_->mu);
  // Once `first_by` has passed, a call returns at once and goes on with whatever layout there is.
  gui_->cv.wait_until(lock, gui_->first_by, [this] { return gui_->first; });
}

HRESULT LinuxWorld::CreateDXGIFactory1(const IID& riid, void** factory) {
  await_first();
  return ScriptedWorld::CreateDXGIFactory1(riid, factory);
}

LinuxWorld::~LinuxWorld() {
  if (gui_->ctx && on_gui_thread()) {
    // The context goes with its names.
    gui_->ctx.reset();
  }
}

// A name keeps its handle, so a monitor that is unplugged and comes back has the same one. Takes
// `mu_`, so callers must not hold it.
HMONITOR LinuxWorld::handle_of(const std::string& name) {
  std::lock_guard lock(mu_);
  auto [it, made] = handles_.try_emplace(name, next_);
  if (made) ++next_;
  return it->second;
}

// Replaces the colours, luminances and depth of an output, while its position, names and handle
// stay those of the real screen. refresh() calls it after the EDID was applied, so these values
// win.
void simulate_hdr_monitor(ScriptedOutput& o, ScriptedPath& p) {
  auto& d = o.desc;
  d.ColorSpace = 12;
  d.BitsPerColor = 10;
  const float p3[4][2] = {{0.68f, 0.32f}, {0.265f, 0.69f}, {0.15f, 0.06f}, {0.3127f, 0.329f}};
  std::copy_n(p3[0], 2, d.RedPrimary);
  std::copy_n(p3[1], 2, d.GreenPrimary);
  std::copy_n(p3[2], 2, d.BluePrimary);
  std::copy_n(p3[3], 2, d.WhitePoint);
  d.MinLuminance = 0.005f;
  d.MaxLuminance = 1000.0f;
  d.MaxFullFrameLuminance = 400.0f;
  p.advanced = ScriptedPath::Advanced{3, 0, 10};  // supported and enabled, RGB, 10 bits
  p.sdr_white_level = 3000;                        // 240 cd/m2 in thousandths of 80
}

// Builds the whole layout anew and hands it over in one piece. Entry n of the outputs, the paths
// and the monitors is the same screen.
void LinuxWorld::refresh() {
  if (!on_gui_thread()) return;
  // Stays empty off X11; the screens then get the sRGB primaries and no luminances from an EDID.
  std::map<std::string, RandrOutput> randr;
  if (QGuiApplication::platformName() == QStringLiteral("xcb"))
    for (auto& o : randr_outputs()) randr[o.name] = o;

  DisplayLayout layout;
  ScriptedAdapter adapter;
  adapter.name = u"X11 display";
  for (QScreen* s : QGuiApplication::screens()) {
    const std::string name = s->name().toStdString();
    ScriptedOutput out;
    ScriptedPath path;
    const std::u16string name16 = s->name().toStdU16String();
    std::copy_n(name16.c_str(), std::min<std::size_t>(name16.size(), 31), out.desc.DeviceName);
    const double dpr = s->devicePixelRatio();
    const QRect g = s->geometry();
    // Both edges are scaled and rounded, not the width: a screen at x 1920, 1280 wide, with a
    // ratio of 1.5 spans 2880 to 4800.
    out.desc.DesktopCoordinates = {LONG(std::lround(g.x() * dpr)), LONG(std::lround(g.y() * dpr)),
                                   LONG(std::lround((g.x() + g.width()) * dpr)),
                                   LONG(std::lround((g.y() + g.height()) * dpr))};
    out.desc.AttachedToDesktop = 1;
    out.desc.Monitor = handle_of(name);
    // The depth covers three channels: 24 gives 8 bits and 30 gives 10, while 16 would give 5 and
    // is raised to 8.
    out.desc.BitsPerColor = UINT(std::max(8, s->depth() / 3));
    out.desc.ColorSpace = 0;
    const float srgb[4][2] = {{0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {0.3127f, 0.329f}};
    std::optional<EdidFacts> edid;
    if (auto it = randr.find(name); it != randr.end()) edid = parse_edid(it->second.edid);
    const float(*c)[2] = srgb;
    // Declared outside the block below because `c` still points to it when the primaries are
    // copied.
    float from_edid[4][2];
    if (edid) {
      std::copy_n(edid->red, 2, from_edid[0]);
      std::copy_n(edid->green, 2, from_edid[1]);
      std::copy_n(edid->blue, 2, from_edid[2]);
      std::copy_n(edid->white, 2, from_edid[3]);
      c = from_edid;
      out.desc.MinLuminance = edid->min_luminance;
      out.desc.MaxLuminance = edid->max_luminance;
      out.desc.MaxFullFrameLuminance = edid->max_full_frame_luminance;
      path.monitor_name = QString::fromStdString(edid->name).toStdU16String();
    }
    std::copy_n(c[0], 2, out.desc.RedPrimary);
    std::copy_n(c[1], 2, out.desc.GreenPrimary);
    std::copy_n(c[2], 2, out.desc.BluePrimary);
    std::copy_n(c[3], 2, out.desc.WhitePoint);
    path.source_name = name16;
    path.output_technology = connector_of(name);
    const bool primary = s == QGuiApplication::primaryScreen();
    if (simulate_ && primary) simulate_hdr_monitor(out, path);
    adapter.outputs.push_back(out);
    layout.paths.push_back(path);
    layout.monitors.push_back({out.desc.Monitor, primary, true});
  }
  if (!adapter.outputs.empty()) layout.adapters.push_back(std::move(adapter));
  set_layout(std::move(layout));
  // The flag goes up after set_layout(), so a waiting thread wakes to a finished layout.
  std::lock_guard lock(gui_->mu);
  gui_->first = true;
  gui_->cv.notify_all();
}

bool LinuxWorld::library_loads(const std::string& file, std::uint32_t* error) {
  // Direct3D and the WGL interop exist only for the simulated monitor.
  if (!simulate_ && (file == "d3d11.dll" || file == "opengl32.dll")) {
    *error = ERROR_MOD_NOT_FOUND;
    return false;
  }
  return ScriptedWorld::library_loads(file, error);
}

// On the GUI thread Qt is asked and the answer remembered; other threads get the remembered one,
// or 0 for a window without one. handle_of() locks `mu_` itself and so runs before the lock here.
HMONITOR LinuxWorld::MonitorFromWindow(HWND window, UINT) {
  if (on_gui_thread()) {
    QWindow* w = window_of(window);
    HMONITOR h = w && w->screen() ? handle_of(w->screen()->name().toStdString()) : 0;
    std::lock_guard lock(mu_);
    if (h)
      windows_[window] = h;
    else
      windows_.erase(window);
    return h;
  }
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  return it == windows_.end() ? 0 : it->second;
}

// Gives Qt's size in device pixels: 800 by 600 at a ratio of 1.5 becomes 1200 by 900.
BOOL LinuxWorld::GetClientRect(HWND window, RECT* rect) {
  QWindow* w = client_window(window);
  if (!w) return 0;
  const double dpr = w->devicePixelRatio();
  *rect = {0, 0, LONG(std::lround(w->width() * dpr)), LONG(std::lround(w->height() * dpr))};
  return 1;
}

// The point is already in device pixels, so just the window's origin is scaled: an origin of (100,
// 50) at a ratio of 2 moves (10, 10) to (210, 110).
BOOL LinuxWorld::ClientToScreen(HWND window, POINT* point) {
  QWindow* w = client_window(window);
  if (!w) return 0;
  const double dpr = w->devicePixelRatio();
  const QPoint o = w->mapToGlobal(QPoint(0, 0));
  point->x += LONG(std::lround(o.x() * dpr));
  point->y += LONG(std::lround(o.y() * dpr));
  return 1;
}

std::optional<std::int64_t> LinuxWorld::call(std::string_view) {
  return std::nullopt;  // the program's world keeps no call log
}

// Uploads the back buffer to a texture of the world's own context, draws it over the window and
// swaps. Off the GUI thread, or for a window that is not exposed or not an OpenGL one, nothing is
// drawn and the status says occluded.
HRESULT LinuxWorld::present(SimSwapChain& chain, UINT, UINT) {
  QWindow* w = on_gui_thread() ? window_of(chain.window()) : nullptr;
  if (!w || !w->isExposed() || w->surfaceType() != QSurface::OpenGLSurface) return DXGI_STATUS_OCCLUDED;
  auto back = chain.back();
  const std::uint16_t* texels = back->read();  // with the caller's context, which holds the newer texels
  QOpenGLContext* prev = QOpenGLContext::currentContext();
  QSurface* prev_surface = prev ? prev->surface() : nullptr;
  Gui& g = *gui_;
  if (!g.ctx) {
    g.ctx = std::make_unique<QOpenGLContext>();
    QSurfaceFormat f;
    f.setVersion(3, 3);
    f.setProfile(QSurfaceFormat::CoreProfile);
    g.ctx->setFormat(f);
    if (!g.ctx->create()) {
      // Dropped so that the next present tries again; the caller's context is still current here.
      g.ctx.reset();
      return DXGI_ERROR_UNSUPPORTED;
    }
  }
  HRESULT hr = 0;
  if (g.ctx->makeCurrent(w)) {
    auto* gl = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(g.ctx.get());
    if (!g.program) {
      auto compile = [&](GLenum kind, const char* src) {
        GLuint s = gl->glCreateShader(kind);
        gl->glShaderSource(s, 1, &src, nullptr);
        gl->glCompileShader(s);
        return s;
      };
      GLuint vs = compile(GL_VERTEX_SHADER, VERTEX), fs = compile(GL_FRAGMENT_SHADER, FRAGMENT);
      g.program = gl->glCreateProgram();
      gl->glAttachShader(g.program, vs);
      gl->glAttachShader(g.program, fs);
      gl->glLinkProgram(g.program);
      gl->glDeleteShader(vs);
      gl->glDeleteShader(fs);
      gl->glGenVertexArrays(1, &g.vao);
      gl->glGenTextures(1, &g.texture);
    }
    const auto& d = back->desc();
    gl->glBindTexture(GL_TEXTURE_2D, g.texture);
    gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(back->pitch() / 8));
    if (g.tex_w != int(d.Width) || g.tex_h != int(d.Height)) {
      gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, GLsizei(d.Width), GLsizei(d.Height), 0, GL_RGBA, GL_HALF_FLOAT,
                       texels);
      gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      g.tex_w = int(d.Width);
      g.tex_h = int(d.Height);
    } else {
      gl->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(d.Width), GLsizei(d.Height), GL_RGBA, GL_HALF_FLOAT, texels);
    }
    gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    const double dpr = w->devicePixelRatio();
    gl->glBindFramebuffer(GL_FRAMEBUFFER, g.ctx->defaultFramebufferObject());
    // The viewport is the window in device pixels, so a back buffer of another size is stretched
    // to it.
    gl->glViewport(0, 0, GLsizei(std::lround(w->width() * dpr)), GLsizei(std::lround(w->height() * dpr)));
    gl->glDisable(GL_BLEND);
    gl->glDisable(GL_SCISSOR_TEST);
    gl->glUseProgram(g.program);
    // The core profile draws only with a vertex array bound, though this shader takes no
    // attributes.
    gl->glBindVertexArray(g.vao);
    gl->glDrawArrays(GL_TRIANGLES, 0, 3);
    gl->glBindVertexArray(0);
    gl->glUseProgram(0);
    g.ctx->swapBuffers(w);
  } else {
    hr = DXGI_STATUS_OCCLUDED;
  }
  // The caller gets its own context back whether or not the drawing worked; if it had none, none
  // stays current.
  if (prev)
    prev->makeCurrent(prev_surface);
  else
    g.ctx->doneCurrent();
  return hr;
}

// The simulated monitor needs both variables set and not empty; ORVANE_DEV_HDR alone does nothing.
std::shared_ptr<World> make_linux_world() {
  const bool dev = !qEnvironmentVariableIsEmpty("ORVANE_DEV");
  return std::make_shared<LinuxWorld>(dev && !qEnvironmentVariableIsEmpty("ORVANE_DEV_HDR"));
}

}  // namespace pellium::display
