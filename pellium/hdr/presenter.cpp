// The presenter's set-up, its shared texture and framebuffers.
#include "pellium/hdr/presenter.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLVersionFunctionsFactory>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/display/world.h"

namespace pellium::hdr {

using namespace display;

namespace {

// Keeps the low 16 bits of the thread's last error, so 0xC0070006 is reported as 6. It has to be
// read straight after the failed call, because a later system call may overwrite the value.
std::string last_error_code() { return hex(GetLastError() & 0xFFFF); }

// The extension names of a WGL extension string (ASCII; other bytes become
// the replacement character).
std::vector<std::string> extension_names(const char* ext) {
  std::string text;
  for (const char* p = ext ? ext : ""; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    text += c < 128 ? std::string(1, char(c)) : std::string("\xEF\xBF\xBD");
  }
  // Splitting at white space lets the later search compare whole names, so a driver that lists
  // WGL_NV_DX_interop alone does not pass for WGL_NV_DX_interop2. A null string ends up as an
  // empty list.
  std::istringstream in(text);
  std::vector<std::string> names;
  for (std::string n; in >> n;) names.push_back(n);
  return names;
}

}  // namespace

HdrPresenter::HdrPresenter(HWND hwnd_, std::optional<long long> width_, std::optional<long long> height_,
                           PresenterOptions options)
    : hwnd(hwnd_), flip_y(options.flip_y) {
  // A constructor that throws gets no destructor call, so each handler first gives back what _init
  // had acquired. An HdrError passes on unchanged; another standard exception is wrapped, with the
  // original nested inside.
  try {
    _init(width_, height_, options.require_hdr, options.buffer_count);
  } catch (const HdrError&) {
    _close_quietly();
    throw;
  } catch (const std::exception& e) {
    _close_quietly();
    std::throw_with_nested(HdrError("HDR presenter setup failed: " + kind_name(e) + ": " + e.what()));
  } catch (...) {
    _close_quietly();
    throw HdrError("HDR presenter setup failed: unknown: a failure that is no exception type of the library");
  }
}

void HdrPresenter::_note(std::string step, std::string result) { log.emplace_back(std::move(step), std::move(result)); }

void HdrPresenter::_init(std::optional<long long> width_, std::optional<long long> height_, bool require_hdr,
                         long long buffer_count) {
  const Vocabulary& v = vocabulary();
  // 1. The picture size.
  long long w = 0, h = 0;
  // If either size is missing, the other is ignored too and both come from the window. A client
  // rectangle starts at 0, 0, so right and bottom are its width and height.
  if (!width_ || !height_) {
    RECT r{};
    if (!v._user32.GetClientRect || !v._user32.GetClientRect(hwnd, &r))
      throw HdrError("GetClientRect failed for window " + hex(hwnd) + " (error " + std::to_string(GetLastError()) +
                     ")");
    w = r.right;
    h = r.bottom;
  } else {
    w = *width_;
    h = *height_;
  }
  // An empty client area of 0 x 0 becomes 1 x 1; the upper bound keeps int(w) and int(h) further
  // down in range.
  w = std::clamp(w, 1LL, static_cast<long long>(INT32_MAX));  // a size the system refuses fails below
  h = std::clamp(h, 1LL, static_cast<long long>(INT32_MAX));

  // 2-4. The window's monitor, its adapter and output.
  const auto hmon = monitor_from_window(hwnd);
  Walk walk = _walk_outputs(hmon, true);
  if (!walk.kept) throw HdrError("the window's monitor is not an output of any DXGI adapter");
  // The two references pass to members before the checks below can throw, so that close() releases
  // them when the set-up fails.
  _adapter = walk.kept->adapter;
  _output = walk.kept->output;
  info = walk.kept->info;
  _note("monitor", info->device_name + " on adapter " + std::to_string(info->adapter_index) + " (" +
                       info->adapter_name + "), " + info->color_space_name);

  // 5-6. HDR on, and the SDR white.
  if (require_hdr && !info->hdr_enabled)
    throw HdrError("HDR is off for " + info->device_name + " (DXGI colour space " + info->color_space_name +
                   ")");
  // A missing or zero white level counts as SCRGB_WHITE_NITS and gives 1.0. With scRGB 1.0 at 80
  // cd/m2, a reported 200 gives 2.5, the scRGB value that matches SDR white on this monitor.
  sdr_white = (info->sdr_white_nits && *info->sdr_white_nits != 0 ? *info->sdr_white_nits : SCRGB_WHITE_NITS) /
              SCRGB_WHITE_NITS;

  // 7. The interop functions.
  _load_wgl();

  // 8-9. Direct3D, on the monitor's adapter.
  HMODULE d3d11 = LoadLibraryA("d3d11.dll");
  if (!d3d11) throw HdrError("d3d11.dll cannot be loaded: " + error_description(GetLastError()));
  auto create = reinterpret_cast<PFN_D3D11CreateDevice>(GetProcAddress(d3d11, "D3D11CreateDevice"));
  if (!create) throw std::runtime_error("d3d11.dll has no D3D11CreateDevice");
  const UINT levels[2] = {0xB100, 0xB000};
  UINT level = 0;
  // Direct3D requires driver type 0 (unknown) when an adapter is passed. Using the monitor's own
  // adapter matters later too: the same device is handed to the swap chain, to the OpenGL interop
  // and to the desktop duplication of _output.
  HRESULT hr = create(_adapter, 0, nullptr, 0x20, levels, 2, 7, &_device, &level, &_context);
  if (hr < 0) throw HdrError("D3D11CreateDevice failed: " + hresult_text(hr));
  _note("D3D11CreateDevice", "ok, feature level " + hex(level));

  // 10-11. The swap chain, through the adapter's factory.
  void* parent = nullptr;
  // The swap chain has to come from the factory behind the device's adapter, so the factory is
  // asked of the adapter and not created anew. The local reference is released on both ways out of
  // the block below.
  _hr("IDXGIAdapter::GetParent(IDXGIFactory2)", _adapter->GetParent(v.IID_IDXGIFactory2.iid(), &parent));
  auto* factory = static_cast<IDXGIFactory2*>(parent);
  try {
    tearing = false;
    if (auto* f5 = _query<IDXGIFactory5>(factory, v.IID_IDXGIFactory5)) {
      BOOL allow = 0;
      HRESULT check = f5->CheckFeatureSupport(0, &allow, 4);
      tearing = check >= 0 && allow != 0;
      _release(f5);
    }
    // Kept apart from tearing: resize() must pass the same tearing flag to ResizeBuffers that the
    // swap chain was created with, even if the caller has since set tearing to false for its
    // presents.
    _flags = tearing ? _SWAP_CHAIN_FLAG_ALLOW_TEARING : 0;
    DXGI_SWAP_CHAIN_DESC1 desc;
    desc.Width = UINT(w);
    desc.Height = UINT(h);
    desc.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    desc.Stereo = 0;
    // A flip-model swap chain takes no multisampling and needs at least two buffers, hence one
    // sample here and the lower bound below, which turns a buffer_count of 1 into 2.
    desc.SampleCount = 1;
    desc.SampleQuality = 0;
    desc.BufferUsage = 0x20;
    desc.BufferCount = UINT(std::clamp(buffer_count, 2LL, 0xFFFFFFFFLL));
    desc.Scaling = 0;
    desc.SwapEffect = 4;
    desc.AlphaMode = 3;
    desc.Flags = _flags;
    _hr("IDXGIFactory2::CreateSwapChainForHwnd (R16G16B16A16_FLOAT, flip discard)",
        factory->CreateSwapChainForHwnd(_device, hwnd, &desc, nullptr, nullptr, &_swap));
    _note("CreateSwapChainForHwnd", "ok, " + std::to_string(w) + "x" + std::to_string(h) +
                                        " FP16, flip discard, tearing " + (tearing ? "allowed" : "no"));
    factory->MakeWindowAssociation(hwnd, 3);
  } catch (...) {
    _release(factory);
    throw;
  }
  _release(factory);

  // 12-13. The scRGB colour space.
  _swap3 = _query<IDXGISwapChain3>(_swap, v.IID_IDXGISwapChain3);
  if (!_swap3) throw HdrError("IDXGISwapChain3 is not available (the display layer is too old)");
  _set_color_space();

  // 14. The interop device.
  _gl_device = _wgl.OpenDevice(_device);
  if (!_gl_device)
    throw HdrError("wglDXOpenDeviceNV failed (error " + last_error_code() +
                   "): the OpenGL context is probably on a different graphics adapter than the monitor");
  _note("wglDXOpenDeviceNV", "ok");

  // 15-16. The per-frame calls are the interfaces' own; the buffers.
  _create_buffers(int(w), int(h));
}

void HdrPresenter::_load_wgl() {
  HMODULE gl = LoadLibraryA("opengl32.dll");
  if (!gl) throw HdrError("opengl32.dll cannot be loaded: " + error_description(GetLastError()));
  auto current = reinterpret_cast<PFN_wglGetCurrentContext>(GetProcAddress(gl, "wglGetCurrentContext"));
  auto current_dc = reinterpret_cast<PFN_wglGetCurrentDC>(GetProcAddress(gl, "wglGetCurrentDC"));
  auto get_proc = reinterpret_cast<PFN_wglGetProcAddress>(GetProcAddress(gl, "wglGetProcAddress"));
  if (!current || !current_dc || !get_proc)
    throw std::runtime_error("opengl32.dll lacks wglGetCurrentContext, wglGetCurrentDC or wglGetProcAddress");
  _gl32 = gl;
  _current_context = current;
  // wglGetProcAddress finds driver functions only while a context is current, so this test has to
  // come before the first proc() call.
  if (!current()) throw HdrError("no OpenGL context is current on this thread");
  auto proc = [&](const char* name) {
    void* address = get_proc(name);
    if (!address) throw HdrError(std::string("the OpenGL driver does not provide ") + name);
    return address;
  };
  auto ext = reinterpret_cast<PFN_wglGetExtensionsStringARB>(proc("wglGetExtensionsStringARB"));
  const auto names = extension_names(ext(current_dc()));
  if (std::find(names.begin(), names.end(), "WGL_NV_DX_interop2") == names.end())
    throw HdrError(
        "the OpenGL driver has no WGL_NV_DX_interop2 extension (needed to draw into a Direct3D 11 texture)");
  _note("WGL_NV_DX_interop2", "present");
  // The table is filled locally and stored whole: a missing function throws out of proc() and
  // leaves _wgl untouched.
  Wgl t;
  t.OpenDevice = reinterpret_cast<PFN_wglDXOpenDeviceNV>(proc("wglDXOpenDeviceNV"));
  t.CloseDevice = reinterpret_cast<PFN_wglDXCloseDeviceNV>(proc("wglDXCloseDeviceNV"));
  t.Register = reinterpret_cast<PFN_wglDXRegisterObjectNV>(proc("wglDXRegisterObjectNV"));
  t.Unregister = reinterpret_cast<PFN_wglDXUnregisterObjectNV>(proc("wglDXUnregisterObjectNV"));
  t.Lock = reinterpret_cast<PFN_wglDXLockObjectsNV>(proc("wglDXLockObjectsNV"));
  t.Unlock = reinterpret_cast<PFN_wglDXUnlockObjectsNV>(proc("wglDXUnlockObjectsNV"));
  _wgl = t;

  // The names made from here on belong to this context: keep it, and a
  // surface to make it current on when it is not.
  QOpenGLContext* ctx = QOpenGLContext::currentContext();
  // The function object belongs to the context, so _gl must not be used after _gl_context has
  // turned null; _with_context tests for that first.
  _gl = ctx ? QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(ctx) : nullptr;
  if (!_gl) throw std::runtime_error("the current OpenGL context offers no OpenGL 3.3 core profile");
  _gl_context = ctx;
  _gl_surface = std::make_unique<QOffscreenSurface>();
  _gl_surface->setFormat(ctx->format());
  _gl_surface->create();
}

// Runs in _init once _swap3 exists, and again in resize() after ResizeBuffers. Bit 1 alone
// decides: flags of 3 pass, while 2 (overlay only) is refused before SetColorSpace1 is tried.
void HdrPresenter::_set_color_space() {
  UINT support = 0;
  _hr("IDXGISwapChain3::CheckColorSpaceSupport(scRGB)", _swap3->CheckColorSpaceSupport(DXGI_COLOR_SPACE_SCRGB, &support));
  color_space_support = support;
  _note("CheckColorSpaceSupport(scRGB)", "flags " + hex(support) + (support & 1 ? " PRESENT" : "") +
                                             (support & 2 ? " OVERLAY_PRESENT" : ""));
  if (!(support & 1))
    throw HdrError("the swap chain cannot present the scRGB colour space (CheckColorSpaceSupport flags " +
                   hex(support) + ")");
  _hr("IDXGISwapChain3::SetColorSpace1(scRGB)", _swap3->SetColorSpace1(DXGI_COLOR_SPACE_SCRGB));
  _note("SetColorSpace1(scRGB)", "ok");
}

// Makes what depends on the picture size, each step needing the one before: shared texture,
// registration, lock, framebuffers. Expects the swap chain, both devices and a current OpenGL
// context. After a failure midway the finished parts stay in their members, where _destroy_buffers
// finds them.
void HdrPresenter::_create_buffers(int w, int h) {
  void* back = nullptr;
  _hr("IDXGISwapChain::GetBuffer(0)", _swap->GetBuffer(0, vocabulary().IID_ID3D11Texture2D.iid(), &back));
  _back = static_cast<ID3D11Texture2D*>(back);
  // Size and format must equal those of the back buffer, because end_and_present() copies with
  // CopyResource, which neither scales nor converts.
  D3D11_TEXTURE2D_DESC desc{UINT(w), UINT(h), 1, 1, DXGI_FORMAT_R16G16B16A16_FLOAT, 1, 0, 0, 40, 0, 0};
  _hr("ID3D11Device::CreateTexture2D (shared with OpenGL)", _device->CreateTexture2D(&desc, nullptr, &_shared));
  _gl->glGenTextures(1, &_tex_shared);
  _gl_object = _wgl.Register(_gl_device, _shared, _tex_shared, _GL_TEXTURE_2D, _WGL_ACCESS_READ_WRITE_NV);
  if (!_gl_object) throw HdrError("wglDXRegisterObjectNV failed for the FP16 texture (error " + last_error_code() + ")");
  _objects = {_gl_object};
  _note("wglDXRegisterObjectNV", "ok, " + std::to_string(w) + "x" + std::to_string(h));
  // OpenGL may touch the registered texture only while it is locked, and attaching it to a
  // framebuffer already counts.
  _lock();
  // The unbinding and the unlock run however the framebuffers turn out.
  std::exception_ptr failure;
  try {
    _create_framebuffers(w, h);
  } catch (...) {
    failure = std::current_exception();
  }
  _gl->glBindFramebuffer(GL_FRAMEBUFFER, 0);
  _unlock();
  if (failure) std::rethrow_exception(failure);
  // Set last, so that the two fields change only when the new buffers are complete; resize()
  // compares the wanted size with them.
  width = w;
  height = h;
}

// Expects the shared texture to be locked. With flip_y a second texture, known to OpenGL alone,
// receives the drawing and is later blitted into the shared one; without it _fbo_draw stays 0 and
// begin() hands out _fbo_shared.
void HdrPresenter::_create_framebuffers(int w, int h) {
  _gl->glGenFramebuffers(1, &_fbo_shared);
  _gl->glBindFramebuffer(GL_FRAMEBUFFER, _fbo_shared);
  _gl->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _tex_shared, 0);
  GLenum status = _gl->glCheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE)
    throw HdrError("the shared texture is not a complete OpenGL framebuffer (status " + hex(status) + ")");
  if (!flip_y) return;
  _gl->glGenTextures(1, &_tex_draw);
  _gl->glBindTexture(GL_TEXTURE_2D, _tex_draw);
  _gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, w, h, 0, GL_RGBA, GL_HALF_FLOAT, nullptr);
  // The default minifying filter expects mipmaps, and this texture has level 0 alone.
  _gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  _gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  _gl->glBindTexture(GL_TEXTURE_2D, 0);
  _gl->glGenFramebuffers(1, &_fbo_draw);
  _gl->glBindFramebuffer(GL_FRAMEBUFFER, _fbo_draw);
  _gl->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _tex_draw, 0);
  status = _gl->glCheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) throw HdrError("RGBA16F framebuffer incomplete (status " + hex(status) + ")");
}

template <class F>
bool HdrPresenter::_with_context(F f) {
  QOpenGLContext* ctx = _gl_context.data();
  if (!ctx || !_gl) return false;  // gone with its names: nothing to delete
  QOpenGLContext* cur = QOpenGLContext::currentContext();
  // A context that shares with the set-up's is used as it stands, which saves the switch and the
  // restoring.
  if (cur == ctx || (cur && QOpenGLContext::areSharing(cur, ctx))) {
    f();
    return true;
  }
  QSurface* prev_surface = cur ? cur->surface() : nullptr;
  if (!_gl_surface || !ctx->makeCurrent(_gl_surface.get())) return false;
  // Runs on the normal and on the throwing way out. If no context was current before, the set-up's
  // is released, so the thread ends up without one again.
  auto restore = [&] {
    if (cur)
      cur->makeCurrent(prev_surface);
    else
      ctx->doneCurrent();
  };
  try {
    f();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return true;
}

void HdrPresenter::_destroy_buffers() {
  // The order matters: unlock, delete the framebuffers, unregister, and only then delete the
  // textures, since the interop must let go of a texture before its name goes. With gl false the
  // unlock and unregistering still run, and the OpenGL names are merely forgotten. The zeroed
  // members make a second call skip these steps.
  auto body = [this](bool gl) {
    if (_locked) {
      try {
        _unlock();
      } catch (const HdrError&) {
        // a failed unlock does not keep the rest from being given back
      }
    }
    if (gl) {
      _gl->glBindFramebuffer(GL_FRAMEBUFFER, 0);
      if (_fbo_shared) _gl->glDeleteFramebuffers(1, &_fbo_shared);
      if (_fbo_draw) _gl->glDeleteFramebuffers(1, &_fbo_draw);
    }
    _fbo_shared = _fbo_draw = 0;
    if (_gl_object && _gl_device) _wgl.Unregister(_gl_device, _gl_object);
    _gl_object = nullptr;
    if (gl) {
      if (_tex_shared) _gl->glDeleteTextures(1, &_tex_shared);
      if (_tex_draw) _gl->glDeleteTextures(1, &_tex_draw);
    }
    _tex_shared = _tex_draw = 0;
  };
  if (!_with_context([&] { body(true); })) body(false);
  // Runs with or without a context. _back in particular has to go, because ResizeBuffers fails
  // while a reference to a back buffer is held.
  _drop(_shared);
  _drop(_back);
}

// _locked records that OpenGL holds the shared texture. It turns true only after the call
// succeeds, so a failed lock leaves nothing to unlock.
void HdrPresenter::_lock() {
  if (!_wgl.Lock(_gl_device, 1, _objects.data()))
    throw HdrError("wglDXLockObjectsNV failed (error " + last_error_code() + ")");
  _locked = true;
}

void HdrPresenter::_unlock() {
  // Cleared before the call, so that _destroy_buffers does not repeat an unlock that has failed.
  _locked = false;
  if (!_wgl.Unlock(_gl_device, 1, _objects.data()))
    throw HdrError("wglDXUnlockObjectsNV failed (error " + last_error_code() + ")");
}

}  // namespace pellium::hdr
