#pragma once
// Direct3D 11 devices, FP16 textures, flip-model swap chains and the
// WGL_NV_DX_interop2 functions over real OpenGL, for the worlds that stand
// in for Windows. A texture is half-float memory on the processor whose rows
// are padded beyond 8 bytes a pixel; registering it with the interop gives
// its GL name real RGBA16F storage, and the interop lock and unlock hand the
// texels across row for row (GL row 0 is texture row 0). A copy waits until
// the other side reads, so a frame that stays on the graphics card costs no
// transfer. Used on the thread whose OpenGL context is current; the object
// tables are guarded for the counts that tests read from anywhere.

#include <QPointer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display/win.h"

class QOpenGLContext;

namespace pellium::display {

class SimTexture;
class SimSwapChain;

// What a world answers for the simulated calls.
class GpuHooks {
 public:
  virtual ~GpuHooks() = default;
  // Logs a call by its name; a value makes the call fail with it (an HRESULT
  // for COM methods, the last error for interop functions) without doing it.
  virtual std::optional<std::int64_t> call(std::string_view name) = 0;
  // A swap chain presents its back buffer (after the call was logged).
  virtual HRESULT present(SimSwapChain& chain, UINT sync, UINT flags) {
    (void)chain;
    (void)sync;
    (void)flags;
    return 0;
  }
};

// An FP16 texture (also a swap chain's buffer and a duplicated frame).
class SimTexture : public coreaudio::ComImpl<ID3D11Texture2D, IDXGIResource> {
 public:
  explicit SimTexture(const D3D11_TEXTURE2D_DESC& desc);
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override { *desc = desc_; }
  HRESULT GetParent(const IID&, void** parent) override {
    *parent = nullptr;
    return coreaudio::E_NOINTERFACE;
  }

  const D3D11_TEXTURE2D_DESC& desc() const { return desc_; }
  UINT pitch() const { return pitch_; }  // bytes from one row to the next
  // The texels as Direct3D sees them now (pulls what OpenGL wrote).
  const std::uint16_t* read();
  // For writing: current texels that Direct3D now owns.
  std::uint16_t* write();
  // Raw memory, padding included (tests put sentinels there).
  std::vector<std::uint16_t>& memory() { return mem_; }

  // The interop's side.
  // Without `storage` the name becomes a texture without texels (a driver
  // that fails to share the memory).
  void attach_gl(std::uint32_t name, bool storage = true);
  void detach_gl();
  void gl_lock();
  std::uint32_t gl_name() const { return gl_; }
  // Copies `src` (lazily when OpenGL holds the newer texels).
  void copy_from(const std::shared_ptr<SimTexture>& src);
  // A flip-discard present drops what was copied in and not read.
  void discard_pending();
  bool mapped = false;

 private:
  enum class Fresh { Both, D3D, GL };
  void push();
  void pull();
  void settle_readers();

  D3D11_TEXTURE2D_DESC desc_;
  UINT pitch_;
  std::vector<std::uint16_t> mem_;
  std::uint32_t gl_ = 0;
  QPointer<QOpenGLContext> ctx_;
  Fresh fresh_ = Fresh::D3D;
  std::shared_ptr<SimTexture> pending_;             // a copy not yet made
  std::vector<std::weak_ptr<SimTexture>> readers_;  // textures pending on this one
};

class GpuSim;

class SimSwapChain : public coreaudio::ComImpl<IDXGISwapChain3> {
 public:
  SimSwapChain(GpuSim& sim, HWND window, const DXGI_SWAP_CHAIN_DESC1& desc);
  HRESULT GetParent(const IID&, void** parent) override;
  HRESULT Present(UINT sync_interval, UINT flags) override;
  HRESULT GetBuffer(UINT buffer, const IID& riid, void** surface) override;
  HRESULT ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) override;
  HRESULT CheckColorSpaceSupport(DXGI_COLOR_SPACE_TYPE space, UINT* support) override;
  HRESULT SetColorSpace1(DXGI_COLOR_SPACE_TYPE space) override;

  HWND window() const { return window_; }
  const DXGI_SWAP_CHAIN_DESC1& desc() const { return desc_; }
  std::shared_ptr<SimTexture> back() const { return back_; }
  UINT color_space() const { return color_space_; }
  HRESULT QueryInterface(const IID& riid, void** ppv) override {
    if (!offers3 && riid == IID_IDXGISwapChain3) {
      *ppv = nullptr;
      return coreaudio::E_NOINTERFACE;
    }
    return ComImpl::QueryInterface(riid, ppv);
  }
  // What CheckColorSpaceSupport answers for scRGB (1: present), and whether
  // the chain is an IDXGISwapChain3.
  UINT scrgb_support = 1;
  bool offers3 = true;

 private:
  GpuSim& sim_;
  HWND window_;
  DXGI_SWAP_CHAIN_DESC1 desc_;
  std::shared_ptr<SimTexture> back_;
  UINT color_space_ = 0;
};

class GpuSim {
 public:
  explicit GpuSim(GpuHooks& hooks) : hooks_(hooks) {}

  HRESULT create_device(ID3D11Device** device, UINT* level, ID3D11DeviceContext** context);
  HRESULT create_swap_chain(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                            IDXGISwapChain1** chain, std::shared_ptr<SimSwapChain>* made = nullptr);
  std::shared_ptr<SimTexture> make_texture(const D3D11_TEXTURE2D_DESC& desc);
  // A texture of the program as the simulation's own (null for a stranger).
  std::shared_ptr<SimTexture> texture_of(IUnknown* resource);

  HANDLE open_device(void* device);
  BOOL close_device(HANDLE device);
  HANDLE register_object(HANDLE device, void* resource, std::uint32_t name, std::uint32_t type, std::uint32_t access);
  BOOL unregister_object(HANDLE device, HANDLE object);
  BOOL lock(HANDLE device, std::int32_t count, HANDLE* objects);
  BOOL unlock(HANDLE device, std::int32_t count, HANDLE* objects);

  // The objects the program still holds references to, and the open interop
  // devices and registrations.
  std::size_t live_objects() const;
  std::size_t open_handles() const;
  // Entries of the object table, released objects included.
  std::size_t tracked() const;
  std::vector<std::shared_ptr<SimSwapChain>> swap_chains() const;
  std::vector<std::shared_ptr<SimTexture>> textures() const;

  GpuHooks& hooks() { return hooks_; }
  // Whether a registration gives the GL name the texture's storage.
  std::atomic<bool> storage_on_register{true};
  // Follows `obj` for the live counts and for finding the program's own
  // objects again. Released objects leave the table as new ones come (a
  // weak reference would keep make_shared's whole block).
  template <class T>
  std::shared_ptr<T> track(std::shared_ptr<T> obj) {
    std::lock_guard lock(mu_);
    std::erase_if(objects_, [](const auto& w) { return w.expired(); });
    objects_.push_back(obj);
    return obj;
  }

 private:
  struct Registration {
    std::shared_ptr<SimTexture> texture;
    bool locked = false;
  };
  struct InteropDevice {
    std::vector<std::unique_ptr<Registration>> objects;
  };
  bool refused(std::string_view call);  // logs; true (last error set) when scripted to fail
  Registration* find(HANDLE device, HANDLE object);
  template <class T>
  std::vector<std::shared_ptr<T>> all() const;

  GpuHooks& hooks_;
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<coreaudio::ComObject>> objects_;
  std::vector<std::unique_ptr<InteropDevice>> devices_;
};

}  // namespace pellium::display
