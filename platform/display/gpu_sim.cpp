/*
 * Plays Direct3D 11, DXGI flip chains and the WGL interop with textures kept in processor memory
 * and mirrored in OpenGL on demand. GpuSim keeps a weak table of the objects it made, which turns
 * the program's raw pointers back into its own textures and devices. A texture remembers which
 * side holds the newer texels: an interop lock pushes, a later read pulls, and a copy may wait as
 * a link to its source until it is read or the source is about to change. An object must be
 * registered before it can be locked, and the transfers need a current OpenGL context.
 */
#include "platform/display/gpu_sim.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLVersionFunctionsFactory>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/display/world.h"

namespace pellium::display {

using coreaudio::E_INVALIDARG;
using coreaudio::E_NOINTERFACE;
using coreaudio::hand_out;
using coreaudio::S_OK;

namespace {

constexpr std::uint32_t ERROR_BUSY = 170;
constexpr std::uint32_t ERROR_NOT_LOCKED = 158;
constexpr std::uint32_t GL_TEXTURE_2D_TARGET = 0x0DE1;

QOpenGLFunctions_3_3_Core* gl33() {
  QOpenGLContext* c = QOpenGLContext::currentContext();
  return c ? QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(c) : nullptr;
}

// Binds a texture and the row length of the client memory for one transfer,
// putting back what was bound before.
class Transfer {
 public:
  Transfer(QOpenGLFunctions_3_3_Core& gl, GLuint name, GLint row_pixels) : gl_(gl) {
    gl_.glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture_);
    gl_.glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_);
    gl_.glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack_);
    // With a buffer bound to either target, OpenGL would take the client pointer as an offset into
    // that buffer, so both are unbound for the transfer.
    gl_.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    gl_.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    gl_.glBindTexture(GL_TEXTURE_2D, name);
    gl_.glPixelStorei(GL_PACK_ROW_LENGTH, row_pixels);
    gl_.glPixelStorei(GL_UNPACK_ROW_LENGTH, row_pixels);
    gl_.glPixelStorei(GL_PACK_ALIGNMENT, 8);
    gl_.glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
  }
  // The bindings return to their saved names, but row lengths and alignments go to OpenGL's
  // defaults of 0 and 4, whatever the caller had set.
  ~Transfer() {
    gl_.glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    gl_.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl_.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    gl_.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl_.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_));
    gl_.glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(pack_));
    gl_.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpack_));
  }

 private:
  QOpenGLFunctions_3_3_Core& gl_;
  GLint texture_ = 0, pack_ = 0, unpack_ = 0;
};

class SimDevice : public coreaudio::ComImpl<ID3D11Device> {
 public:
  explicit SimDevice(GpuSim& sim) : sim_(sim) {}
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void* initial, ID3D11Texture2D** texture) override {
    if (!texture) return E_INVALIDARG;
    *texture = nullptr;
    if (auto v = sim_.hooks().call("ID3D11Device::CreateTexture2D")) return static_cast<HRESULT>(*v);
    if (!desc || desc->Width == 0 || desc->Height == 0 || desc->Width > 16384 || desc->Height > 16384 || desc->Format != DXGI_FORMAT_R16G16B16A16_FLOAT_VALUE ||
        desc->MipLevels > 1 || desc->ArraySize != 1 || desc->SampleCount != 1 || initial)
      return E_INVALIDARG;
    *texture = hand_out<ID3D11Texture2D>(sim_.make_texture(*desc));
    return S_OK;
  }

 private:
  GpuSim& sim_;
};

class SimContext : public coreaudio::ComImpl<ID3D11DeviceContext> {
 public:
  explicit SimContext(GpuSim& sim) : sim_(sim) {}
  void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override {
    sim_.hooks().call("ID3D11DeviceContext::CopyResource");
    auto d = sim_.texture_of(dst), s = sim_.texture_of(src);
    // Sizes must match because copy_from() steps through both textures by the destination's width
    // and height.
    if (d && s && d->desc().Width == s->desc().Width && d->desc().Height == s->desc().Height) d->copy_from(s);
  }
  void Flush() override { sim_.hooks().call("ID3D11DeviceContext::Flush"); }
  void ClearState() override { sim_.hooks().call("ID3D11DeviceContext::ClearState"); }
  void CopySubresourceRegion(ID3D11Resource* dst, UINT, UINT x, UINT y, UINT, ID3D11Resource* src, UINT,
                             const D3D11_BOX* box) override {
    sim_.hooks().call("ID3D11DeviceContext::CopySubresourceRegion");
    auto d = sim_.texture_of(dst), s = sim_.texture_of(src);
    if (!d || !s || !box || box->right <= box->left || box->bottom <= box->top) return;
    // Direct3D drops a copy whose box leaves either texture.
    const UINT w = box->right - box->left, h = box->bottom - box->top;
    if (box->right > s->desc().Width || box->bottom > s->desc().Height || x + w > d->desc().Width ||
        y + h > d->desc().Height)
      return;
    // Both calls first bring waiting copies and OpenGL's texels into memory. Offsets count
    // half-floats, 4 to a pixel: at a pitch of 1280 bytes a row is 640 of them, and pixel (10, 2)
    // starts at 2 * 640 + 40 = 1320.
    const std::uint16_t* from = s->read();
    std::uint16_t* to = d->write();
    for (UINT r = 0; r < h; ++r)
      std::memcpy(to + (y + r) * (d->pitch() / 2) + x * 4, from + (box->top + r) * (s->pitch() / 2) + box->left * 4,
                  w * 8);
  }
  HRESULT Map(ID3D11Resource* res, UINT sub, UINT type, UINT, D3D11_MAPPED_SUBRESOURCE* mapped) override {
    if (!mapped) return E_INVALIDARG;
    *mapped = {};
    if (auto v = sim_.hooks().call("ID3D11DeviceContext::Map")) return static_cast<HRESULT>(*v);
    auto t = sim_.texture_of(res);
    if (!t || sub != 0 || type != D3D11_MAP_READ || t->desc().Usage != D3D11_USAGE_STAGING ||
        !(t->desc().CPUAccessFlags & D3D11_CPU_ACCESS_READ) || t->mapped)
      return E_INVALIDARG;
    // A deferred copy or pull is paid for here. The program must step by RowPitch, since rows are
    // longer than Width * 8.
    mapped->pData = const_cast<std::uint16_t*>(t->read());
    mapped->RowPitch = t->pitch();
    mapped->DepthPitch = t->pitch() * t->desc().Height;
    t->mapped = true;
    return S_OK;
  }
  void Unmap(ID3D11Resource* res, UINT) override {
    sim_.hooks().call("ID3D11DeviceContext::Unmap");
    if (auto t = sim_.texture_of(res)) t->mapped = false;
  }

 private:
  GpuSim& sim_;
};

}  // namespace

// ----------------------------------------------------------------- texture

SimTexture::SimTexture(const D3D11_TEXTURE2D_DESC& desc)
    : desc_(desc), pitch_((desc.Width * 8 + 255) / 256 * 256 + 256), mem_(std::size_t(pitch_ / 2) * desc.Height) {
  // The padding after each row holds NaNs, so that a reader that strays
  // past a row's pixels shows it.
  for (UINT r = 0; r < desc.Height; ++r)
    std::fill(mem_.begin() + r * (pitch_ / 2) + desc.Width * 4, mem_.begin() + (r + 1) * (pitch_ / 2), 0x7E00);
}

void SimTexture::push() {
  auto* gl = gl33();
  if (!gl || !gl_) return;
  // A width of 100 needs 800 bytes, rounded up to 1024 and widened by 256 to a pitch of 1280,
  // which makes a row length of 160 pixels.
  Transfer t(*gl, gl_, static_cast<GLint>(pitch_ / 8));
  gl->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(desc_.Width), static_cast<GLsizei>(desc_.Height),
                      GL_RGBA, GL_HALF_FLOAT, mem_.data());
}

// The inverse of push(). The row length makes OpenGL skip the padding, so the NaNs after each row
// survive a pull.
void SimTexture::pull() {
  auto* gl = gl33();
  if (!gl || !gl_) return;
  Transfer t(*gl, gl_, static_cast<GLint>(pitch_ / 8));
  gl->glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_HALF_FLOAT, mem_.data());
}

// Brings the memory up to date: a waiting copy is made first, and its source may itself pull from
// OpenGL for that. A texture with a waiting copy is marked D3D, so the pull below does not
// overwrite what was just copied. The state Both spares the next reader a transfer.
const std::uint16_t* SimTexture::read() {
  if (auto src = std::move(pending_)) {
    pending_ = nullptr;
    const std::uint16_t* from = src->read();
    for (UINT r = 0; r < desc_.Height; ++r)
      std::memcpy(mem_.data() + r * (pitch_ / 2), from + r * (src->pitch_ / 2), desc_.Width * 8);
  }
  if (fresh_ == Fresh::GL) {
    pull();
    fresh_ = Fresh::Both;
  }
  return mem_.data();
}

// Current texels come first because a caller may overwrite just a part of them. Textures waiting
// on this one then take their copies before the caller changes the memory. Marking it D3D makes
// the next gl_lock() push.
std::uint16_t* SimTexture::write() {
  read();
  settle_readers();
  fresh_ = Fresh::D3D;
  return mem_.data();
}

// Makes the copies that wait on this texture before its texels change. An entry may be dead, or
// its texture may since have read, dropped or replaced its copy; the test of `pending_` skips
// those.
void SimTexture::settle_readers() {
  // Reading a pending copy reads this texture, which leaves readers_ alone.
  for (std::size_t i = 0; i < readers_.size(); ++i)
    if (auto r = readers_[i].lock(); r && r->pending_.get() == this) r->read();
  readers_.clear();  // keeps its room: a frame allocates nothing
}

// Defers the copy when the source's newest texels are in OpenGL and this texture has no GL name,
// and otherwise copies at once. Textures waiting on this one need its old texels, so they are
// settled before anything is replaced.
void SimTexture::copy_from(const std::shared_ptr<SimTexture>& src) {
  if (src.get() == this) return;
  settle_readers();
  if (src->fresh_ == Fresh::GL && gl_ == 0) {
    // An earlier waiting copy is dropped, as this one replaces the whole texture. The strong
    // pointer keeps the source alive until the copy is made; the source knows its reader only
    // weakly, so the pair forms no ownership cycle.
    pending_ = src;
    src->readers_.push_back(std::static_pointer_cast<SimTexture>(shared_from_this()));
    fresh_ = Fresh::D3D;
    return;
  }
  const std::uint16_t* from = src->read();
  std::uint16_t* to = write();
  for (UINT r = 0; r < desc_.Height; ++r)
    std::memcpy(to + r * (pitch_ / 2), from + r * (src->pitch_ / 2), desc_.Width * 8);
}

// Just the link goes. A copy that was already read has its texels in memory, and settle_readers()
// passes over the entry left in the source.
void SimTexture::discard_pending() { pending_ = nullptr; }

// A waiting copy, or texels under an earlier name, are fetched before `gl_` changes. A texture
// with a GL name therefore has no waiting copy, and gl_lock() can push its memory as it stands.
void SimTexture::attach_gl(std::uint32_t name, bool storage) {
  read();
  gl_ = name;
  ctx_ = QOpenGLContext::currentContext();
  if (auto* gl = gl33()) {
    Transfer t(*gl, gl_, static_cast<GLint>(pitch_ / 8));
    if (!storage) return;
    gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, static_cast<GLsizei>(desc_.Width),
                     static_cast<GLsizei>(desc_.Height), 0, GL_RGBA, GL_HALF_FLOAT, mem_.data());
    // OpenGL's default minifying filter wants mipmaps; with level 0 alone the texture would be
    // incomplete when sampled.
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
  fresh_ = Fresh::Both;
}

// What OpenGL wrote has to be pulled while the name is still known, so read() comes first and
// wants the context current.
void SimTexture::detach_gl() {
  read();
  gl_ = 0;
  ctx_ = nullptr;
  fresh_ = Fresh::D3D;
}

// OpenGL may write once the lock is held, so waiting copies are made first. The texture counts as
// GL from here on, drawn to or not, and the pull waits for the next read(), not for the unlock.
void SimTexture::gl_lock() {
  settle_readers();
  if (fresh_ == Fresh::D3D) push();
  fresh_ = Fresh::GL;
}

// -------------------------------------------------------------- swap chain

SimSwapChain::SimSwapChain(GpuSim& sim, HWND window, const DXGI_SWAP_CHAIN_DESC1& desc)
    : sim_(sim), window_(window), desc_(desc) {
  // One texture plays the back buffer whatever BufferCount says, which is why GetBuffer() knows
  // buffer 0 only.
  D3D11_TEXTURE2D_DESC t{desc.Width, desc.Height, 1, 1, desc.Format, 1, 0, D3D11_USAGE_DEFAULT, 0x20, 0, 0};
  back_ = sim_.make_texture(t);
}

HRESULT SimSwapChain::GetParent(const IID&, void** parent) {
  *parent = nullptr;
  return E_NOINTERFACE;
}

HRESULT SimSwapChain::Present(UINT sync_interval, UINT flags) {
  char name[64];
  // The hook sees the arguments in the name, as in "IDXGISwapChain::Present 1 0". Two ten-digit
  // numbers would make 45 characters and the terminator, within the 64.
  std::snprintf(name, sizeof name, "IDXGISwapChain::Present %u %u", sync_interval, flags);
  if (auto v = sim_.hooks().call(name)) return static_cast<HRESULT>(*v);
  constexpr UINT ALLOW_TEARING = 0x200;
  if (sync_interval > 4) return DXGI_ERROR_INVALID_CALL;
  if ((flags & ALLOW_TEARING) && (sync_interval != 0 || !(desc_.Flags & 0x800))) return DXGI_ERROR_INVALID_CALL;
  HRESULT hr = sim_.hooks().present(*this, sync_interval, flags);
  back_->discard_pending();  // flip discard: the back buffer's texels are gone
  return hr;
}

HRESULT SimSwapChain::GetBuffer(UINT buffer, const IID& riid, void** surface) {
  if (!surface) return E_INVALIDARG;
  *surface = nullptr;
  if (auto v = sim_.hooks().call("IDXGISwapChain::GetBuffer")) return static_cast<HRESULT>(*v);
  if (buffer != 0) return DXGI_ERROR_INVALID_CALL;
  if (!ID3D11Texture2D::is(riid)) return E_NOINTERFACE;
  *surface = hand_out<ID3D11Texture2D>(back_);
  return S_OK;
}

HRESULT SimSwapChain::ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) {
  if (auto v = sim_.hooks().call("IDXGISwapChain::ResizeBuffers")) return static_cast<HRESULT>(*v);
  // Every reference to a buffer must be given back first.
  if (back_->refs() > 0 || width == 0 || height == 0 || width > 16384 || height > 16384)
    return DXGI_ERROR_INVALID_CALL;
  if ((flags & 0x800) != (desc_.Flags & 0x800)) return DXGI_ERROR_INVALID_CALL;
  // A count or format of 0 keeps the present one.
  if (count) desc_.BufferCount = count;
  if (format) desc_.Format = format;
  desc_.Width = width;
  desc_.Height = height;
  desc_.Flags = flags;
  D3D11_TEXTURE2D_DESC t{width, height, 1, 1, desc_.Format, 1, 0, D3D11_USAGE_DEFAULT, 0x20, 0, 0};
  // The new texture starts zeroed. An interop registration of the old one keeps that texture alive
  // and does not move to the new one.
  back_ = sim_.make_texture(t);
  return S_OK;
}

HRESULT SimSwapChain::CheckColorSpaceSupport(DXGI_COLOR_SPACE_TYPE space, UINT* support) {
  if (!support) return E_INVALIDARG;
  *support = 0;
  if (auto v = sim_.hooks().call("IDXGISwapChain3::CheckColorSpaceSupport")) return static_cast<HRESULT>(*v);
  *support = space == 1 ? scrgb_support : space == 0 ? 1u : 0u;
  return S_OK;
}

HRESULT SimSwapChain::SetColorSpace1(DXGI_COLOR_SPACE_TYPE space) {
  if (auto v = sim_.hooks().call("IDXGISwapChain3::SetColorSpace1")) return static_cast<HRESULT>(*v);
  UINT support = space == 1 ? scrgb_support : space == 0 ? 1u : 0u;
  // Bit 0 means that the space can be presented: space 0 passes, space 1 passes when
  // `scrgb_support` has the bit, and others are refused with `color_space_` unchanged.
  if (!(support & 1)) return E_INVALIDARG;
  color_space_ = space;
  return S_OK;
}

// -------------------------------------------------------------- simulation

HRESULT GpuSim::create_device(ID3D11Device** device, UINT* level, ID3D11DeviceContext** context) {
  auto d = track(std::make_shared<SimDevice>(*this));
  auto c = track(std::make_shared<SimContext>(*this));
  if (device) *device = hand_out<ID3D11Device>(d);
  if (context) *context = hand_out<ID3D11DeviceContext>(c);
  if (level) *level = 0xB100;
  return S_OK;
}

HRESULT GpuSim::create_swap_chain(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                                  IDXGISwapChain1** chain, std::shared_ptr<SimSwapChain>* made) {
  if (!chain) return E_INVALIDARG;
  *chain = nullptr;
  if (!device || !desc || desc->Width == 0 || desc->Height == 0 || desc->Width > 16384 || desc->Height > 16384 ||
      desc->BufferCount < 2 || desc->BufferCount > 16 ||
      desc->SwapEffect != 4 || desc->SampleCount != 1)
    return DXGI_ERROR_INVALID_CALL;
  bool ours = false;
  {
    // The lock ends with this block: track() below and the chain's constructor, through
    // make_texture(), take the same mutex, which is not recursive.
    std::lock_guard lock(mu_);
    for (auto& w : objects_)
      if (auto o = w.lock(); o && o->unknown() == device && dynamic_cast<SimDevice*>(o.get())) ours = true;
  }
  if (!ours) return E_INVALIDARG;
  auto c = track(std::make_shared<SimSwapChain>(*this, window, *desc));
  if (made) *made = c;
  *chain = hand_out<IDXGISwapChain1>(c);
  return S_OK;
}

std::shared_ptr<SimTexture> GpuSim::make_texture(const D3D11_TEXTURE2D_DESC& desc) {
  return track(std::make_shared<SimTexture>(desc));
}

// Compares addresses without calling through `resource`, so a foreign pointer just gives null.
// Takes `mu_`, so callers must not hold it.
std::shared_ptr<SimTexture> GpuSim::texture_of(IUnknown* resource) {
  if (!resource) return nullptr;
  std::lock_guard lock(mu_);
  for (auto& w : objects_)
    if (auto o = w.lock())
      if (auto* t = dynamic_cast<SimTexture*>(o.get());
          t && (static_cast<IUnknown*>(static_cast<ID3D11Texture2D*>(t)) == resource))
        return std::static_pointer_cast<SimTexture>(o);
  return nullptr;
}

bool GpuSim::refused(std::string_view call) {
  // A value is a refusal even when it is 0. With 170, for example, the call fails and the last
  // error is ERROR_BUSY.
  if (auto v = hooks_.call(call)) {
    SetLastError(static_cast<std::uint32_t>(*v));
    return true;
  }
  return false;
}

HANDLE GpuSim::open_device(void* device) {
  if (refused("wglDXOpenDeviceNV")) return nullptr;
  bool ours = false;
  {
    std::lock_guard lock(mu_);
    for (auto& w : objects_)
      if (auto o = w.lock(); o && dynamic_cast<SimDevice*>(o.get()) &&
                             static_cast<void*>(static_cast<ID3D11Device*>(static_cast<SimDevice*>(o.get()))) == device)
        ours = true;
  }
  if (!ours || !QOpenGLContext::currentContext()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(mu_);
  // The handle is the address of the InteropDevice, which stays put as the vector grows because
  // unique_ptr holds it.
  devices_.push_back(std::make_unique<InteropDevice>());
  return devices_.back().get();
}

BOOL GpuSim::close_device(HANDLE device) {
  if (refused("wglDXCloseDeviceNV")) return 0;
  std::lock_guard lock(mu_);
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](auto& d) { return d.get() == device; });
  if (it == devices_.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  devices_.erase(it);
  return 1;
}

// Handles are compared, not followed, so a stale one that matches nothing gives null. The result
// outlives the lock taken here and is good only until its registration is removed.
GpuSim::Registration* GpuSim::find(HANDLE device, HANDLE object) {
  std::lock_guard lock(mu_);
  for (auto& d : devices_)
    if (d.get() == device)
      for (auto& r : d->objects)
        if (r.get() == object) return r.get();
  return nullptr;
}

HANDLE GpuSim::register_object(HANDLE device, void* resource, std::uint32_t name, std::uint32_t type,
                               std::uint32_t access) {
  if (refused("wglDXRegisterObjectNV")) return nullptr;
  // texture_of() takes `mu_` itself and so runs before the lock below. `resource` must be an
  // ID3D11Texture2D pointer, as a cast from void adjusts nothing.
  auto tex = texture_of(static_cast<ID3D11Texture2D*>(resource));
  if (!tex || name == 0 || type != GL_TEXTURE_2D_TARGET || access > 2 || !QOpenGLContext::currentContext()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(mu_);
  for (auto& d : devices_)
    if (d.get() == device) {
      tex->attach_gl(name, storage_on_register.load());
      d->objects.push_back(std::make_unique<Registration>(Registration{tex, false}));
      return d->objects.back().get();
    }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

// detach_gl() runs before the registration goes, so that what OpenGL drew reaches the memory.
BOOL GpuSim::unregister_object(HANDLE device, HANDLE object) {
  if (refused("wglDXUnregisterObjectNV")) return 0;
  std::lock_guard lock(mu_);
  for (auto& d : devices_)
    if (d.get() == device)
      for (auto it = d->objects.begin(); it != d->objects.end(); ++it)
        if (it->get() == object) {
          (*it)->texture->detach_gl();
          d->objects.erase(it);
          return 1;
        }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

// Checks the whole list before it touches an object, so a failed check locks nothing: with the
// third of three already locked, the call gives ERROR_BUSY and the first two stay unlocked.
BOOL GpuSim::lock(HANDLE device, std::int32_t count, HANDLE* objects) {
  if (refused("wglDXLockObjectsNV")) return 0;
  for (std::int32_t i = 0; i < count; ++i) {
    Registration* r = find(device, objects[i]);
    if (!r || r->locked) {
      SetLastError(r ? ERROR_BUSY : ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  for (std::int32_t i = 0; i < count; ++i) {
    Registration* r = find(device, objects[i]);
    r->texture->gl_lock();
    r->locked = true;
  }
  return 1;
}

BOOL GpuSim::unlock(HANDLE device, std::int32_t count, HANDLE* objects) {
  if (refused("wglDXUnlockObjectsNV")) return 0;
  for (std::int32_t i = 0; i < count; ++i) {
    Registration* r = find(device, objects[i]);
    if (!r || !r->locked) {
      SetLastError(r ? ERROR_NOT_LOCKED : ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  // No texels move here; the next read() pulls them.
  for (std::int32_t i = 0; i < count; ++i) find(device, objects[i])->locked = false;
  return 1;
}

// An object that only the simulation still holds, such as a back buffer the program has given
// back, has a count of 0 and is left out.
std::size_t GpuSim::live_objects() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& w : objects_)
    if (auto o = w.lock(); o && o->refs() > 0) ++n;
  return n;
}

std::size_t GpuSim::tracked() const {
  std::lock_guard lock(mu_);
  return objects_.size();
}

// One device with two registered textures counts 3.
std::size_t GpuSim::open_handles() const {
  std::lock_guard lock(mu_);
  std::size_t n = devices_.size();
  for (auto& d : devices_) n += d->objects.size();
  return n;
}

// The shared pointers keep the objects alive for the caller after the table is unlocked, even if
// the program releases them meanwhile.
template <class T>
std::vector<std::shared_ptr<T>> GpuSim::all() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<T>> out;
  for (auto& w : objects_)
    if (auto o = w.lock())
      if (auto s = std::dynamic_pointer_cast<T>(o)) out.push_back(s);
  return out;
}

std::vector<std::shared_ptr<SimSwapChain>> GpuSim::swap_chains() const { return all<SimSwapChain>(); }
std::vector<std::shared_ptr<SimTexture>> GpuSim::textures() const { return all<SimTexture>(); }

}  // namespace pellium::display
