// The presenter's frame cycle, shutdown and read-back, and the desktop
// duplicator.
#include <QFloat16>
#include <QOffscreenSurface>
#include <QOpenGLFunctions_3_3_Core>

#include <chrono>
#include <cmath>
#include <cstdint>

#include "pellium/hdr/presenter.h"
#include "platform/display/world.h"

namespace pellium::hdr {

using namespace display;

namespace {

// A number the caller gives as a size or an interval, cut toward zero and
// held to [lo, hi] (no value: lo).
long long whole(double v, long long lo, long long hi) {
  // NaN compares false with both bounds and would reach the integer cast, so it is caught first.
  // With bounds 0 and 4, 2.9 gives 2, -0.5 gives 0 and infinity gives 4.
  if (std::isnan(v)) return lo;
  const double t = std::trunc(v);
  return t < double(lo) ? lo : t > double(hi) ? hi : static_cast<long long>(t);
}

}  // namespace

HdrPresenter::~HdrPresenter() { _close_quietly(); }

std::uint32_t HdrPresenter::begin() {
  if (_closed) throw HdrError("the HDR presenter is closed");
  // The lock lasts until end_and_present(). A second begin() without a present keeps it and just
  // binds the framebuffer again.
  if (!_locked) _lock();
  const std::uint32_t fb = flip_y ? _fbo_draw : _fbo_shared;
  _gl->glBindFramebuffer(GL_FRAMEBUFFER, fb);
  return fb;
}

HRESULT HdrPresenter::end_and_present(double sync_interval) {
  if (!_locked) throw HdrError("end_and_present() without begin()");
  if (flip_y) {
    _gl->glBindFramebuffer(GL_READ_FRAMEBUFFER, _fbo_draw);
    _gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, _fbo_shared);
    // The scissor test would clip the blit to the caller's rectangle. It stays off afterwards, so
    // a caller that uses it must enable it again for each frame.
    _gl->glDisable(GL_SCISSOR_TEST);
    // The swapped target rows turn the picture over: at height 1080, source row 0 lands in row
    // 1079. The size is unchanged, so nearest sampling copies pixels exactly.
    _gl->glBlitFramebuffer(0, 0, width, height, 0, height, width, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }
  _gl->glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Direct3D may use the shared texture only after OpenGL has given it up, so the unlock must come
  // before CopyResource. If it throws, nothing is presented and the next begin() locks afresh.
  _unlock();
  _context->CopyResource(_back, _shared);
  const auto sync = static_cast<UINT>(whole(sync_interval, 0, 4));
  // The tearing flag is valid with a sync interval of 0 alone; an interval of 0.9 is cut to 0 and
  // so qualifies.
  const UINT flags = sync == 0 && tearing ? _PRESENT_ALLOW_TEARING : 0;
  const HRESULT hr = _swap->Present(sync, flags);
  if (hr < 0) throw HdrError("IDXGISwapChain::Present failed: " + hresult_text(hr));
  return hr;
}

void HdrPresenter::resize(double width_, double height_) {
  // Held to what the size fields can hold; a size the system refuses fails
  // in ResizeBuffers.
  const int w = int(whole(width_, 1, INT32_MAX)), h = int(whole(height_, 1, INT32_MAX));
  if (_closed) throw HdrError("the HDR presenter is closed");
  if (w == width && h == height) return;
  try {
    // Also ends a frame that was begun but not presented: the texture is unlocked, and the caller
    // has to call begin() again. ClearState and Flush then drop what the device context still
    // holds, so that no back buffer reference blocks ResizeBuffers.
    _destroy_buffers();
    _context->ClearState();
    _context->Flush();
    // The zeros keep the present buffer count and format.
    _hr("IDXGISwapChain::ResizeBuffers", _swap->ResizeBuffers(0, UINT(w), UINT(h), 0, _flags));
    _set_color_space();
    _create_buffers(w, h);
  } catch (const HdrError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(HdrError("resize failed: " + kind_name(e) + ": " + e.what()));
  }
}

const DisplayInfo& HdrPresenter::refresh_display_info() {
  const auto hmon = monitor_from_window(hwnd);
  if (!hmon) throw HdrError("the window is on no monitor");
  DisplayInfo fresh = display_info(*hmon);
  const double white = fresh.sdr_white_nits && *fresh.sdr_white_nits != 0 ? *fresh.sdr_white_nits : SCRGB_WHITE_NITS;
  // Both fields change only after the queries have succeeded, so a failure leaves the old facts in
  // place. The device, swap chain and _output remain those of the set-up.
  info = std::move(fresh);
  sdr_white = white / SCRGB_WHITE_NITS;
  return *info;
}

void HdrPresenter::close() {
  if (_closed) return;
  _closed = true;  // before anything is given back: a close that fails is never repeated
  std::exception_ptr failure;
  // Without an interop device _create_buffers never ran, so there is nothing to undo here. A
  // failure is held back until the rest has been released.
  if (_gl_device) {
    try {
      _destroy_buffers();
      _wgl.CloseDevice(_gl_device);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  _gl_device = nullptr;
  // Repeated for the case that _destroy_buffers threw before its own drops.
  _drop(_shared);
  _drop(_back);
  _drop(_swap3);
  _drop(_swap);
  // Direct3D 11 puts off destroying released objects; the flush after the swap chain's release
  // makes it happen now, so that the window can take a new swap chain.
  if (_context) {
    _context->ClearState();
    _context->Flush();
  }
  _drop(_context);
  _drop(_device);
  _drop(_output);
  _drop(_adapter);
  // Must outlast _destroy_buffers, which may need this surface to make the context current.
  _gl_surface.reset();
  if (failure) std::rethrow_exception(failure);
}

void HdrPresenter::_close_quietly() noexcept {
  try {
    close();
  } catch (...) {
    // the caller's own failure is the one that matters
  }
}

// ------------------------------------------------------------- read-back

Picture _staging_read(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* source, const Box& box,
                      const std::string& what) {
  // The box must not be empty and must lie inside the source. Left 10 and right 110 give 100
  // columns, as right is exclusive.
  const std::int64_t w = box.right - box.left, h = box.bottom - box.top;
  D3D11_TEXTURE2D_DESC desc{UINT(w), UINT(h), 1, 1, DXGI_FORMAT_R16G16B16A16_FLOAT, 1, 0, D3D11_USAGE_STAGING,
                            0,       D3D11_CPU_ACCESS_READ, 0};
  ID3D11Texture2D* staging = nullptr;
  _hr(what + ": CreateTexture2D (staging)", device->CreateTexture2D(&desc, nullptr, &staging));
  Picture pic;
  try {
    const D3D11_BOX b{UINT(box.left), UINT(box.top), 0, UINT(box.right), UINT(box.bottom), 1};
    context->CopySubresourceRegion(staging, 0, 0, 0, 0, source, 0, &b);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Map waits until the GPU has finished the copy. From here on the texture must be unmapped
    // before it is released, hence the nested try.
    _hr(what + ": Map", context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped));
    try {
      pic.rows = int(h);
      pic.cols = int(w);
      pic.data.resize(std::size_t(w * h * 4));
      const auto* base = static_cast<const unsigned char*>(mapped.pData);
      // Rows are copied singly because RowPitch may exceed the 8 bytes per pixel that a row needs.
      // The result is packed: with 100 columns, row 1 starts at float 400.
      for (std::int64_t r = 0; r < h; ++r)
        qFloatFromFloat16(pic.data.data() + r * w * 4,
                          reinterpret_cast<const qfloat16*>(base + std::size_t(mapped.RowPitch) * std::size_t(r)),
                          qsizetype(w * 4));
    } catch (...) {
      context->Unmap(staging, 0);
      throw;
    }
    context->Unmap(staging, 0);
  } catch (...) {
    _release(staging);
    throw;
  }
  _release(staging);
  return pic;
}

Picture HdrPresenter::read_shared_d3d(std::optional<Box> box) {
  // While OpenGL holds the lock Direct3D must not read the texture.
  if (_locked) throw HdrError("read_shared_d3d() between begin() and end_and_present()");
  if (_closed) throw HdrError("read_shared_d3d() on a closed HDR presenter");
  const Box b = box.value_or(Box{0, 0, width, height});
  if (b.left < 0 || b.top < 0 || b.right > width || b.bottom > height || b.right <= b.left || b.bottom <= b.top)
    throw HdrError("read_shared_d3d: the box (" + std::to_string(b.left) + ", " + std::to_string(b.top) + ", " +
                   std::to_string(b.right) + ", " + std::to_string(b.bottom) + ") is not an area inside the " +
                   std::to_string(width) + "x" + std::to_string(height) + " picture");
  return _staging_read(_device, _context, _shared, b, "read_shared_d3d");
}

std::pair<long long, long long> HdrPresenter::client_origin_on_output() {
  POINT p{0, 0};
  if (auto f = vocabulary()._user32.ClientToScreen) f(hwnd, &p);
  if (!info) throw HdrError("the HDR presenter has no monitor facts");
  // Desktop coordinates minus the monitor's corner: x = 2000 on a monitor whose left edge is 1920
  // gives 80. The result is negative when the window's corner lies left of or above the monitor in
  // info.
  return {p.x - info->desktop_rect[0], p.y - info->desktop_rect[1]};
}

// ------------------------------------------------------ desktop duplicator

DesktopDuplicator::DesktopDuplicator(HdrPresenter& presenter) : _p(&presenter) {
  if (presenter._closed || !presenter._output) throw HdrError("the HDR presenter is closed");
  const DXGI_FORMAT formats[1] = {DXGI_FORMAT_R16G16B16A16_FLOAT};
  IDXGIOutputDuplication* dupl = nullptr;
  // FP16 is the sole format offered, so values above SDR white are not cut off by an 8-bit
  // conversion.
  _hr("IDXGIOutput5::DuplicateOutput1(R16G16B16A16_FLOAT)",
      presenter._output->DuplicateOutput1(presenter._device, 0, 1, formats, &dupl));
  _dupl = dupl;
  DXGI_OUTDUPL_DESC desc{};
  _dupl->GetDesc(&desc);
  width = desc.ModeDesc.Width;
  height = desc.ModeDesc.Height;
  format = desc.ModeDesc.Format;
}

DesktopDuplicator::~DesktopDuplicator() { close(); }

void DesktopDuplicator::close() { _drop(_dupl); }

std::optional<Picture> DesktopDuplicator::grab(Box box, int timeout_ms) {
  if (!_dupl) throw HdrError("the desktop duplication is closed");
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::microseconds(std::int64_t(timeout_ms) * 1000);
  for (;;) {
    DXGI_OUTDUPL_FRAME_INFO frame{};
    IDXGIResource* resource = nullptr;
    // Waits in slices of 100 ms and looks at the deadline between them, so a timeout of 250 ms
    // ends after about 300, and one of 0 still waits one slice.
    const HRESULT hr = _dupl->AcquireNextFrame(100, &frame, &resource);
    // Tested before the general failure check, since the timeout code is a negative HRESULT too.
    // No frame is held in this case, so none is released.
    if (static_cast<std::uint32_t>(hr) == DXGI_ERROR_WAIT_TIMEOUT) {
      if (clock::now() >= deadline) return std::nullopt;
      continue;
    }
    if (hr < 0) throw HdrError("IDXGIOutputDuplication::AcquireNextFrame failed: " + hresult_text(hr));
    // A frame is held: it is given back however the steps below end.
    std::optional<Picture> picture;
    bool again = false;
    try {
      if (frame.LastPresentTime == 0) {
        again = clock::now() < deadline;  // only the pointer moved
      } else {
        auto* tex = resource ? _query<ID3D11Texture2D>(resource, vocabulary().IID_ID3D11Texture2D) : nullptr;
        if (!tex) throw HdrError("the duplicated frame is not an ID3D11Texture2D");
        try {
          D3D11_TEXTURE2D_DESC d{};
          tex->GetDesc(&d);
          // _staging_read copies into an FP16 texture and decodes half floats, so another format
          // must stop here.
          if (d.Format != DXGI_FORMAT_R16G16B16A16_FLOAT)
            throw HdrError("the duplicated frame has DXGI format " + std::to_string(d.Format) + ", not FP16");
          if (_p->_closed || !_p->_device) throw HdrError("the HDR presenter is closed");
          // A box from -10 to 100 is cut to 0 to 100, so the picture can be smaller than asked and
          // start at another pixel.
          const Box cut{std::max<std::int64_t>(0, box.left), std::max<std::int64_t>(0, box.top),
                        std::min<std::int64_t>(d.Width, box.right), std::min<std::int64_t>(d.Height, box.bottom)};
          picture = _staging_read(_p->_device, _p->_context, tex, cut, "desktop duplication");
        } catch (...) {
          _release(tex);
          throw;
        }
        _release(tex);
      }
    } catch (...) {
      _release(resource);
      _dupl->ReleaseFrame();
      throw;
    }
    // The frame must go back before the next AcquireNextFrame, so this also runs when the loop
    // goes round again.
    _release(resource);
    _dupl->ReleaseFrame();
    if (picture) return picture;
    if (!again) return std::nullopt;
  }
}

}  // namespace pellium::hdr
