#pragma once
// HdrPresenter shows OpenGL drawing in one window in high dynamic range:
// OpenGL draws into a Direct3D 11 FP16 texture shared through the
// WGL_NV_DX_interop2 extension, and each frame that texture is copied into
// the back buffer of a flip-model R16G16B16A16_FLOAT swap chain whose colour
// space is scRGB (linear, BT.709 primaries, D65, 1.0 = 80 cd/m2). Every
// failure is an HdrError naming the failed call or the missing capability,
// so that the caller can fall back to its 8-bit path; a presenter whose
// set-up fails is taken apart before the error leaves the constructor.
//
// Threads: made, used and closed on one thread (the GUI thread) with the
// set-up's OpenGL context, or one sharing with it, current. The presenter
// keeps that context (it may go away first) and an offscreen surface of its
// own, so that its OpenGL names are always deleted with their context
// current; the caller's context is made current again afterwards.
//
// DesktopDuplicator reads what the compositor shows on the presenter's
// monitor, for checks.

#include <QPointer>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellium/hdr/display_info.h"
#include "pellium/hdr/vocabulary.h"
#include "platform/display/win.h"

class QOpenGLContext;
class QOffscreenSurface;
class QOpenGLFunctions_3_3_Core;

namespace pellium::hdr {

// A picture read back: rows x cols pixels of red, green, blue and alpha as
// 32-bit floats, row 0 the top row.
struct Picture {
  int rows = 0, cols = 0;
  std::vector<float> data;
  const float* at(int row, int col) const { return data.data() + (std::size_t(row) * cols + col) * 4; }
};

// A rectangle of pixels from the top-left corner; right and bottom exclusive.
struct Box {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
};

struct PresenterOptions {
  bool flip_y = true;       // the caller draws bottom-up; one blit per frame turns it over
  bool require_hdr = true;  // fail when HDR is off for the window's monitor
  long long buffer_count = 2;
};

class HdrPresenter {
 public:
  // `width` and `height` are the picture size in device pixels; without
  // either, the window's client area.
  HdrPresenter(display::HWND hwnd, std::optional<long long> width = std::nullopt,
               std::optional<long long> height = std::nullopt, PresenterOptions options = {});
  // Closes the presenter; never throws.
  ~HdrPresenter();
  HdrPresenter(const HdrPresenter&) = delete;
  HdrPresenter& operator=(const HdrPresenter&) = delete;

  // The framebuffer to draw the frame into, bound to GL_FRAMEBUFFER.
  std::uint32_t begin();
  // Turns the frame over (with flip_y), hands it to Direct3D and presents it
  // with the sync interval cut toward zero and held to 0..4; returns the
  // present's result (0 or a success status such as the occluded one).
  HRESULT end_and_present(double sync_interval = 1);
  // A new picture size (at least 1 x 1); the same size does nothing.
  void resize(double width, double height);
  // Re-reads the facts of the monitor that shows the window now.
  const DisplayInfo& refresh_display_info();
  // The shared texture between frames (row 0 the window's top row), all of
  // it or a box inside the picture.
  Picture read_shared_d3d(std::optional<Box> box = std::nullopt);
  // The client area's top-left corner in the pixels of its monitor.
  std::pair<long long, long long> client_origin_on_output();
  // Gives everything back, in a fixed order, once; later calls do nothing.
  void close();

  display::HWND hwnd;
  bool flip_y;
  std::vector<std::pair<std::string, std::string>> log;  // the set-up's (step, result), oldest first
  int width = 0, height = 0;
  std::optional<DisplayInfo> info;
  std::optional<double> sdr_white;
  bool tearing = false;  // the caller may set it to false
  std::uint32_t color_space_support = 0;

 private:
  friend class DesktopDuplicator;
  struct Wgl {
    display::PFN_wglDXOpenDeviceNV OpenDevice = nullptr;
    display::PFN_wglDXCloseDeviceNV CloseDevice = nullptr;
    display::PFN_wglDXRegisterObjectNV Register = nullptr;
    display::PFN_wglDXUnregisterObjectNV Unregister = nullptr;
    display::PFN_wglDXLockObjectsNV Lock = nullptr;
    display::PFN_wglDXUnlockObjectsNV Unlock = nullptr;
  };

  void _init(std::optional<long long> width, std::optional<long long> height, bool require_hdr,
             long long buffer_count);
  void _load_wgl();
  void _set_color_space();
  void _create_buffers(int width, int height);
  void _create_framebuffers(int width, int height);
  void _destroy_buffers();
  void _lock();
  void _unlock();
  void _close_quietly() noexcept;
  void _note(std::string step, std::string result = "ok");
  // Runs `f` with the set-up's context current (restoring the caller's);
  // false without running it when that context is gone.
  template <class F>
  bool _with_context(F f);

  display::IDXGIAdapter1* _adapter = nullptr;
  display::IDXGIOutput6* _output = nullptr;
  display::ID3D11Device* _device = nullptr;
  display::ID3D11DeviceContext* _context = nullptr;
  display::IDXGISwapChain1* _swap = nullptr;
  display::IDXGISwapChain3* _swap3 = nullptr;
  display::ID3D11Texture2D* _back = nullptr;
  display::ID3D11Texture2D* _shared = nullptr;
  display::HANDLE _gl_device = nullptr;
  display::HANDLE _gl_object = nullptr;
  std::array<display::HANDLE, 1> _objects{};
  std::uint32_t _tex_shared = 0, _tex_draw = 0, _fbo_shared = 0, _fbo_draw = 0;
  bool _locked = false;
  bool _closed = false;
  std::uint32_t _flags = 0;
  display::HMODULE _gl32 = nullptr;
  display::PFN_wglGetCurrentContext _current_context = nullptr;
  Wgl _wgl;
  QPointer<QOpenGLContext> _gl_context;            // the set-up's context
  std::unique_ptr<QOffscreenSurface> _gl_surface;  // to make it current on
  QOpenGLFunctions_3_3_Core* _gl = nullptr;
};

// Reads the compositor's FP16 picture of the presenter's monitor through
// desktop duplication. Used on the presenter's thread; does not own it.
class DesktopDuplicator {
 public:
  explicit DesktopDuplicator(HdrPresenter& presenter);
  ~DesktopDuplicator();
  DesktopDuplicator(const DesktopDuplicator&) = delete;
  DesktopDuplicator& operator=(const DesktopDuplicator&) = delete;

  // The box of the next new desktop picture, cut to the picture; no value
  // when none came within `timeout_ms`.
  std::optional<Picture> grab(Box box, int timeout_ms = 1000);
  void close();

  std::uint32_t width = 0, height = 0, format = 0;

 private:
  HdrPresenter* _p;
  display::IDXGIOutputDuplication* _dupl = nullptr;
};

// Copies a box of an FP16 texture into memory through a staging texture.
Picture _staging_read(display::ID3D11Device* device, display::ID3D11DeviceContext* context,
                      display::ID3D11Texture2D* source, const Box& box, const std::string& what);

}  // namespace pellium::hdr
