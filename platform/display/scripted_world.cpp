/*
 * Answers Windows display, DXGI and WGL calls from scripted state instead of a real system.
 * Setters fill Shared under its mutex; an API call usually goes through call() first, which logs
 * the name and may return a scripted failure, and then reads Shared. CreateDXGIFactory1 starts a
 * chain of COM objects, factory to adapter to output to duplication, in which the layout is copied
 * down from the factory while frames come from the shared queue. Devices and swap chains come from
 * the simulated GPU. call() takes the same non-recursive mutex, so it has to run before a method
 * locks.
 */
#include "platform/display/scripted_world.h"

#include <QOpenGLContext>

#include <algorithm>
#include <chrono>
#include <thread>

namespace pellium::display {

using coreaudio::E_INVALIDARG;
using coreaudio::E_NOINTERFACE;
using coreaudio::hand_out;
using coreaudio::S_OK;

// Held by shared_ptr from the world and from its factories, adapters, outputs and duplications, so
// it lasts as long as any of them. Those objects also keep a plain reference to the world, which
// therefore has to outlive calls on them.
struct ScriptedWorld::Shared {
  mutable std::mutex mu;
  DisplayLayout layout;
  std::map<HWND, ScriptedWindow> windows;
  // value is what the failing call returns. times counts down to 0, which means spent; a negative
  // count never runs out.
  struct Failure {
    std::int64_t value;
    int times;
  };
  std::map<std::string, Failure, std::less<>> failures;
  bool logging = true;
  bool keep_logs = true;  // fixed at construction
  std::map<std::string, bool> libraries{
      {"user32.dll", true}, {"dxgi.dll", true}, {"d3d11.dll", true}, {"opengl32.dll", true}};
  std::set<std::pair<std::string, std::string>> removed_exports;
  std::string extensions = "WGL_ARB_extensions_string WGL_NV_DX_interop WGL_NV_DX_interop2";
  std::set<std::string> removed_driver;
  bool factory5 = true;
  BOOL tearing = 1;
  HRESULT check_hr = 0;
  bool swap3 = true;
  UINT scrgb = 1;
  std::deque<ScriptedFrame> frames;
  std::vector<std::string> calls;
  std::vector<std::string> loaded;
  std::vector<std::weak_ptr<coreaudio::ComObject>> objects;

  // Follows `o` for live(). A weak reference keeps make_shared's whole
  // block, so released objects are dropped from the list as it grows.
  template <class T>
  std::shared_ptr<T> track(std::shared_ptr<T> o) {
    // This read needs no lock, as the flag never changes once the world is built. Objects of a
    // world without logs are not followed, so live() and tracked() leave them out.
    if (!keep_logs) return o;
    std::lock_guard lock(mu);
    std::erase_if(objects, [](const auto& w) { return w.expired(); });
    objects.push_back(o);
    return o;
  }
};

namespace {

using Shared = ScriptedWorld::Shared;

// One frame may be out at a time: AcquireNextFrame sets held_ and ReleaseFrame clears it. Frames
// come from the world's single queue, so two duplications share it and each frame goes to one of
// them.
class Duplication : public coreaudio::ComImpl<IDXGIOutputDuplication> {
 public:
  Duplication(ScriptedWorld& w, std::shared_ptr<Shared> s, const DXGI_OUTPUT_DESC1& d)
      : w_(w), s_(std::move(s)), desc_(d) {}
  HRESULT GetParent(const IID&, void** p) override {
    *p = nullptr;
    return E_NOINTERFACE;
  }
  void GetDesc(DXGI_OUTDUPL_DESC* d) override {
    *d = {};
    // The size comes from the desktop edges: an output from x 1920 to 4480 is 2560 wide.
    d->ModeDesc.Width = UINT(desc_.DesktopCoordinates.right - desc_.DesktopCoordinates.left);
    d->ModeDesc.Height = UINT(desc_.DesktopCoordinates.bottom - desc_.DesktopCoordinates.top);
    d->ModeDesc.Format = DXGI_FORMAT_R16G16B16A16_FLOAT_VALUE;
  }
  HRESULT AcquireNextFrame(UINT timeout_ms, DXGI_OUTDUPL_FRAME_INFO* info, IDXGIResource** resource) override {
    *resource = nullptr;
    *info = {};
    // A scripted failure comes before the queue, so it uses up no frame and leaves held_ as it
    // was.
    if (auto v = w_.call("IDXGIOutputDuplication::AcquireNextFrame")) return static_cast<HRESULT>(*v);
    if (held_) return DXGI_ERROR_INVALID_CALL;
    std::optional<ScriptedFrame> f;
    {
      // The lock covers only the pop: the wait below would otherwise hold up other threads, and
      // track() takes this mutex itself.
      std::lock_guard lock(s_->mu);
      if (!s_->frames.empty()) {
        f = s_->frames.front();
        s_->frames.pop_front();
      }
    }
    // A timeout of 500 waits about 2 ms, and a timeout of 0 asks for no wait.
    if (!f) {
      // Nothing new on the screen: a short real wait keeps a caller's loop calm.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<UINT>(timeout_ms, 2)));
      return DXGI_ERROR_WAIT_TIMEOUT_VALUE;
    }
    // A scripted error uses up its frame but isn't held, so no ReleaseFrame is due for it.
    if (f->hr < 0) return f->hr;
    info->LastPresentTime = f->last_present_time;
    held_ = true;
    if (f->texture) {
      *resource = hand_out<IDXGIResource>(f->texture);
    } else {
      // A frame scripted without a texture succeeds all the same, with a bare resource that has no
      // texture behind it.
      auto other = s_->track(std::make_shared<Stranger>());
      *resource = hand_out<IDXGIResource>(other);
    }
    return S_OK;
  }
  HRESULT ReleaseFrame() override {
    // The result is dropped: a failure scripted for this name is counted down but not returned.
    w_.call("IDXGIOutputDuplication::ReleaseFrame");
    if (!held_) return DXGI_ERROR_INVALID_CALL;
    held_ = false;
    return S_OK;
  }

 private:
  struct Stranger : coreaudio::ComImpl<IDXGIResource> {
    HRESULT GetParent(const IID&, void** p) override {
      *p = nullptr;
      return E_NOINTERFACE;
    }
  };
  ScriptedWorld& w_;
  std::shared_ptr<Shared> s_;
  DXGI_OUTPUT_DESC1 desc_;
  bool held_ = false;
};

class Output : public coreaudio::ComImpl<IDXGIOutput6> {
 public:
  Output(ScriptedWorld& w, std::shared_ptr<Shared> s, ScriptedOutput o) : w_(w), s_(std::move(s)), o_(o) {}
  HRESULT QueryInterface(const IID& riid, void** ppv) override {
    // Both interfaces are hidden together, so a caller that queries for IDXGIOutput5 to duplicate
    // the screen is turned away too.
    if (!o_.output6 && (riid == IID_IDXGIOutput6 || riid == IID_IDXGIOutput5)) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return ComImpl::QueryInterface(riid, ppv);
  }
  HRESULT GetParent(const IID&, void** p) override {
    *p = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetDesc1(DXGI_OUTPUT_DESC1* d) override {
    if (auto v = w_.call("IDXGIOutput6::GetDesc1")) return static_cast<HRESULT>(*v);
    if (o_.desc_hr < 0) return o_.desc_hr;
    *d = o_.desc;
    return S_OK;
  }
  HRESULT DuplicateOutput1(IUnknown* device, UINT, UINT count, const DXGI_FORMAT* formats,
                           IDXGIOutputDuplication** dupl) override {
    *dupl = nullptr;
    if (auto v = w_.call("IDXGIOutput5::DuplicateOutput1")) return static_cast<HRESULT>(*v);
    // The device only has to be non-null and the format list non-empty; which formats are listed
    // changes nothing, as GetDesc reports the float format either way.
    if (!device || count < 1 || !formats) return E_INVALIDARG;
    *dupl = hand_out<IDXGIOutputDuplication>(s_->track(std::make_shared<Duplication>(w_, s_, o_.desc)));
    return S_OK;
  }

 private:
  ScriptedWorld& w_;
  std::shared_ptr<Shared> s_;
  ScriptedOutput o_;
};

class Factory;

class Adapter : public coreaudio::ComImpl<IDXGIAdapter1> {
 public:
  Adapter(ScriptedWorld& w, std::shared_ptr<Shared> s, ScriptedAdapter a) : w_(w), s_(std::move(s)), a_(std::move(a)) {}
  HRESULT GetParent(const IID& riid, void** p) override;
  HRESULT EnumOutputs(UINT index, IDXGIOutput** out) override {
    *out = nullptr;
    if (auto v = w_.call("IDXGIAdapter::EnumOutputs")) return static_cast<HRESULT>(*v);
    // NOT_FOUND past the last output is how an enumerating caller knows to stop. Each successful
    // call builds a new object, so asking twice for index 0 gives two separate ones.
    if (index >= a_.outputs.size()) return DXGI_ERROR_NOT_FOUND;
    *out = hand_out<IDXGIOutput>(s_->track(std::make_shared<Output>(w_, s_, a_.outputs[index])));
    return S_OK;
  }
  HRESULT GetDesc1(DXGI_ADAPTER_DESC1* d) override {
    if (auto v = w_.call("IDXGIAdapter1::GetDesc1")) return static_cast<HRESULT>(*v);
    if (a_.desc_hr < 0) return a_.desc_hr;
    std::copy_n(a_.name.c_str(), std::min<std::size_t>(a_.name.size(), 127), d->Description);
    return S_OK;
  }

 private:
  ScriptedWorld& w_;
  std::shared_ptr<Shared> s_;
  ScriptedAdapter a_;
};

class Factory : public coreaudio::ComImpl<IDXGIFactory5> {
 public:
  // Copies the layout and the IDXGIFactory5 switch under the lock. This factory keeps enumerating
  // that copy, so a caller that wants a changed layout has to make a new one.
  Factory(ScriptedWorld& w, std::shared_ptr<Shared> s) : w_(w), s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    layout_ = s_->layout;
    offers5_ = s_->factory5;
  }
  HRESULT QueryInterface(const IID& riid, void** ppv) override {
    if (!offers5_ && riid == IID_IDXGIFactory5) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return ComImpl::QueryInterface(riid, ppv);
  }
  HRESULT GetParent(const IID&, void** p) override {
    *p = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT MakeWindowAssociation(HWND, UINT) override {
    if (auto v = w_.call("IDXGIFactory::MakeWindowAssociation")) return static_cast<HRESULT>(*v);
    return S_OK;
  }
  HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** out) override {
    *out = nullptr;
    if (auto v = w_.call("IDXGIFactory1::EnumAdapters1")) return static_cast<HRESULT>(*v);
    if (index >= layout_.adapters.size()) return DXGI_ERROR_NOT_FOUND;
    *out = hand_out<IDXGIAdapter1>(s_->track(std::make_shared<Adapter>(w_, s_, layout_.adapters[index])));
    return S_OK;
  }
  HRESULT CreateSwapChainForHwnd(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc, const void*,
                                 IDXGIOutput*, IDXGISwapChain1** chain) override {
    *chain = nullptr;
    if (auto v = w_.call("IDXGIFactory2::CreateSwapChainForHwnd")) return static_cast<HRESULT>(*v);
    // Flag 0x800 is refused while tearing is off, before the GPU makes anything. The lock ends
    // with this block, so it isn't held across create_swap_chain.
    if (desc && (desc->Flags & 0x800)) {
      std::lock_guard lock(s_->mu);
      if (!s_->tearing) return DXGI_ERROR_INVALID_CALL;
    }
    std::shared_ptr<SimSwapChain> made;
    HRESULT hr = w_.gpu().create_swap_chain(device, window, desc, chain, &made);
    if (made) {
      // The chain gets its switches before this method returns. Later changes through
      // set_swap_chain3 or set_scrgb_support reach only chains made afterwards.
      std::lock_guard lock(s_->mu);
      made->offers3 = s_->swap3;
      made->scrgb_support = s_->scrgb;
    }
    return hr;
  }
  HRESULT CheckFeatureSupport(UINT feature, void* data, UINT size) override {
    // A failure scripted for this name is not returned; check_hr is the way to make the query
    // fail. It and tearing are read live, unlike the layout, and feature 0 with a 4-byte buffer is
    // the one question answered.
    w_.call("IDXGIFactory5::CheckFeatureSupport");
    std::lock_guard lock(s_->mu);
    if (s_->check_hr < 0) return s_->check_hr;
    if (feature != 0 || size != 4 || !data) return E_INVALIDARG;
    *static_cast<BOOL*>(data) = s_->tearing;
    return S_OK;
  }

 private:
  ScriptedWorld& w_;
  std::shared_ptr<Shared> s_;
  DisplayLayout layout_;  // the layout when the factory was made
  bool offers5_ = true;
};

// Defined after Factory because it builds one. This is a new factory, not the one that made the
// adapter, and it takes the layout as it is now, so the two can differ. The temporary reference
// keeps it alive through QueryInterface; Release then leaves only the reference the caller got, or
// none on failure.
HRESULT Adapter::GetParent(const IID& riid, void** p) {
  *p = nullptr;
  if (auto v = w_.call("IDXGIObject::GetParent")) return static_cast<HRESULT>(*v);
  auto f = s_->track(std::make_shared<Factory>(w_, s_));
  f->first_ref();
  HRESULT hr = f->QueryInterface(riid, p);
  f->Release();
  return hr;
}

// Cuts the name to fit and ends it with a zero: with cap 32, a 40-character name keeps 31. cap has
// to be at least 1, or cap - 1 wraps round.
void copy_name(char16_t* to, std::size_t cap, const std::u16string& from) {
  std::size_t n = std::min(cap - 1, from.size());
  std::copy_n(from.c_str(), n, to);
  to[n] = 0;
}

}  // namespace

// Without keep_logs, logging starts off and set_logging can't turn it on, so such a world gathers
// no call names.
ScriptedWorld::ScriptedWorld(bool keep_logs) : shared_(std::make_shared<Shared>()), gpu_(*this) {
  shared_->keep_logs = keep_logs;
  shared_->logging = keep_logs;
}
ScriptedWorld::~ScriptedWorld() = default;

void ScriptedWorld::set_layout(DisplayLayout layout) {
  std::lock_guard lock(shared_->mu);
  shared_->layout = std::move(layout);
}
DisplayLayout ScriptedWorld::layout() const {
  std::lock_guard lock(shared_->mu);
  return shared_->layout;
}
void ScriptedWorld::set_window(HWND window, ScriptedWindow w) {
  std::lock_guard lock(shared_->mu);
  shared_->windows[window] = w;
}
// call() looks failures up by the part of a name before the first space, so the key given here
// must not contain one. A second fail() for the same call replaces both value and count.
void ScriptedWorld::fail(const std::string& call, std::int64_t value, int times) {
  std::lock_guard lock(shared_->mu);
  shared_->failures[call] = {value, times};
}
void ScriptedWorld::clear_failures() {
  std::lock_guard lock(shared_->mu);
  shared_->failures.clear();
}
// The lookup is case-sensitive and the loader passes its own table's spelling, so file has to be
// in lower case, as in dxgi.dll.
void ScriptedWorld::set_library(const std::string& file, bool loads) {
  std::lock_guard lock(shared_->mu);
  shared_->libraries[file] = loads;
}
void ScriptedWorld::remove_export(const std::string& file, const std::string& function) {
  std::lock_guard lock(shared_->mu);
  shared_->removed_exports.insert({file, function});
}
void ScriptedWorld::set_extensions(std::string text) {
  std::lock_guard lock(shared_->mu);
  shared_->extensions = std::move(text);
}
void ScriptedWorld::remove_driver_function(const std::string& function) {
  std::lock_guard lock(shared_->mu);
  shared_->removed_driver.insert(function);
}
void ScriptedWorld::set_factory5(bool offered, BOOL tearing, HRESULT check_hr) {
  std::lock_guard lock(shared_->mu);
  shared_->factory5 = offered;
  shared_->tearing = tearing;
  shared_->check_hr = check_hr;
}
void ScriptedWorld::set_swap_chain3(bool offered) {
  std::lock_guard lock(shared_->mu);
  shared_->swap3 = offered;
}
void ScriptedWorld::set_scrgb_support(UINT flags) {
  std::lock_guard lock(shared_->mu);
  shared_->scrgb = flags;
}
void ScriptedWorld::push_frame(ScriptedFrame frame) {
  std::lock_guard lock(shared_->mu);
  shared_->frames.push_back(std::move(frame));
}

std::vector<std::string> ScriptedWorld::calls() const {
  std::lock_guard lock(shared_->mu);
  return shared_->calls;
}
void ScriptedWorld::clear_calls() {
  std::lock_guard lock(shared_->mu);
  shared_->calls.clear();
}
std::vector<std::string> ScriptedWorld::loaded() const {
  std::lock_guard lock(shared_->mu);
  return shared_->loaded;
}

// An object counts only while its COM reference count is above 0; one that is merely still in
// memory doesn't.
std::size_t ScriptedWorld::live() const {
  std::size_t n = gpu_.live_objects() + gpu_.open_handles();
  std::lock_guard lock(shared_->mu);
  for (auto& w : shared_->objects)
    if (auto o = w.lock(); o && o->refs() > 0) ++n;
  return n;
}

// Unlike live(), this includes released objects until the next track() prunes them.
std::size_t ScriptedWorld::tracked() const {
  std::size_t n = gpu_.tracked();
  std::lock_guard lock(shared_->mu);
  return n + shared_->objects.size();
}

void ScriptedWorld::set_logging(bool on) {
  std::lock_guard lock(shared_->mu);
  shared_->logging = on && shared_->keep_logs;
}

// Returns the scripted failure for this call, or nullopt to go ahead. With times 2, two calls fail
// and the third goes through. The log keeps the full text, but "DisplayConfigGetDeviceInfo target
// name" is looked up as DisplayConfigGetDeviceInfo, so one failure covers each kind of query.
std::optional<std::int64_t> ScriptedWorld::call(std::string_view name) {
  const std::string_view key = name.substr(0, name.find(' '));
  std::lock_guard lock(shared_->mu);
  if (shared_->logging) shared_->calls.emplace_back(name);
  auto it = shared_->failures.find(key);
  if (it == shared_->failures.end() || it->second.times == 0) return std::nullopt;
  if (it->second.times > 0) --it->second.times;
  return it->second.value;
}

// For functions that report failure through GetLastError: the scripted value becomes the thread's
// last error, and the caller returns 0 or null.
bool ScriptedWorld::refused(std::string_view name) {
  if (auto v = call(name)) {
    SetLastError(static_cast<std::uint32_t>(*v));
    return true;
  }
  return false;
}

bool ScriptedWorld::library_loads(const std::string& file, std::uint32_t* error) {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->libraries.find(file);
  if (it == shared_->libraries.end() || !it->second) {
    *error = ERROR_MOD_NOT_FOUND;
    return false;
  }
  if (shared_->keep_logs) shared_->loaded.push_back(file);
  return true;
}

bool ScriptedWorld::exports(const std::string& file, const std::string& function) {
  std::lock_guard lock(shared_->mu);
  return !shared_->removed_exports.count({file, function});
}

// The flags are ignored, so there is no fallback to a nearest or primary monitor: an unknown
// window gives 0.
HMONITOR ScriptedWorld::MonitorFromWindow(HWND window, UINT) {
  if (refused("MonitorFromWindow")) return 0;
  std::lock_guard lock(shared_->mu);
  auto it = shared_->windows.find(window);
  return it == shared_->windows.end() ? 0 : it->second.monitor;
}

// The caller has to fill in cbSize first. A handle of 0 never matches, even if a scripted monitor
// has it, and only dwFlags is written.
BOOL ScriptedWorld::GetMonitorInfoW(HMONITOR monitor, MONITORINFOEXW* info) {
  if (refused("GetMonitorInfoW")) return 0;
  std::lock_guard lock(shared_->mu);
  if (!info || info->cbSize != sizeof(MONITORINFOEXW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (auto& m : shared_->layout.monitors)
    if (m.handle == monitor && monitor && m.info_ok) {
      info->dwFlags = m.primary ? MONITORINFOF_PRIMARY : 0;
      return 1;
    }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

// Two modes are reckoned for each path, so 3 paths give 3 and 6.
LONG ScriptedWorld::GetDisplayConfigBufferSizes(UINT flags, UINT* paths, UINT* modes) {
  if (auto v = call("GetDisplayConfigBufferSizes")) return static_cast<LONG>(*v);
  std::lock_guard lock(shared_->mu);
  if (flags != QDC_ONLY_ACTIVE_PATHS || !paths || !modes) return ERROR_INVALID_PARAMETER;
  if (shared_->layout.sizes_result) return shared_->layout.sizes_result;
  *paths = UINT(shared_->layout.paths.size());
  *modes = UINT(shared_->layout.paths.size() * 2);
  return ERROR_SUCCESS;
}

LONG ScriptedWorld::QueryDisplayConfig(UINT flags, UINT* paths, DISPLAYCONFIG_PATH_INFO* path_array, UINT* modes,
                                       DISPLAYCONFIG_MODE_INFO* mode_array, void* topology) {
  if (auto v = call("QueryDisplayConfig")) return static_cast<LONG>(*v);
  std::lock_guard lock(shared_->mu);
  if (flags != QDC_ONLY_ACTIVE_PATHS || !paths || !modes || topology || (*paths && !path_array) ||
      (*modes && !mode_array))
    return ERROR_INVALID_PARAMETER;
  if (shared_->layout.query_result) return shared_->layout.query_result;
  const auto& ps = shared_->layout.paths;
  // The counts come in as capacities and go out as used: 2 paths need room for 2 and 4. If the
  // layout grew since the sizes were asked, the call ends here and the caller has to ask again.
  if (*paths < ps.size() || *modes < ps.size() * 2) return ERROR_INSUFFICIENT_BUFFER;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    DISPLAYCONFIG_PATH_INFO& p = path_array[i];
    p = {};
    // DisplayConfigGetDeviceInfo turns these ids back into an index: path 1 has source 1 and
    // target 1001, both on adapter 1.
    p.sourceAdapterId = {1, 0};
    p.sourceId = UINT(i);
    p.targetAdapterId = {1, 0};
    p.targetId = UINT(1000 + i);
    p.outputTechnology = ps[i].output_technology;
  }
  *paths = UINT(ps.size());
  *modes = UINT(ps.size() * 2);
  return ERROR_SUCCESS;
}

LONG ScriptedWorld::DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* r) {
  const char* names[] = {"", "source name", "target name"};
  // This text only serves the log; a null request is logged as sdr white and refused further down.
  const std::string what = r && r->type <= 2 ? names[r->type] : r && r->type == 9 ? "advanced colour" : "sdr white";
  if (auto v = call("DisplayConfigGetDeviceInfo " + what)) return static_cast<LONG>(*v);
  std::lock_guard lock(shared_->mu);
  const auto& ps = shared_->layout.paths;
  if (!r) return ERROR_INVALID_PARAMETER;
  // Only the source name is asked for by source id; the other queries use target ids. A target id
  // below 1000 wraps to a huge index, which the range check refuses.
  const bool source = r->type == DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
  const std::size_t i = source ? r->id : r->id - 1000;
  if (r->adapterId.LowPart != 1 || i >= ps.size()) return ERROR_INVALID_PARAMETER;
  const ScriptedPath& p = ps[i];
  switch (r->type) {
    case DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME: {
      // Each case checks size before its cast, since the header is only the front of a larger
      // structure that the caller has to have allocated. A value the script leaves out gives
      // ERROR_NOT_SUPPORTED.
      if (r->size != sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME)) return ERROR_INVALID_PARAMETER;
      if (!p.source_ok) return ERROR_NOT_SUPPORTED;
      auto* q = reinterpret_cast<DISPLAYCONFIG_SOURCE_DEVICE_NAME*>(r);
      copy_name(q->viewGdiDeviceName, 32, p.source_name);
      return ERROR_SUCCESS;
    }
    case DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME: {
      if (r->size != sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME)) return ERROR_INVALID_PARAMETER;
      if (!p.monitor_name) return ERROR_NOT_SUPPORTED;
      auto* q = reinterpret_cast<DISPLAYCONFIG_TARGET_DEVICE_NAME*>(r);
      copy_name(q->monitorFriendlyDeviceName, 64, *p.monitor_name);
      q->outputTechnology = p.output_technology;
      return ERROR_SUCCESS;
    }
    case DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO: {
      if (r->size != sizeof(DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO)) return ERROR_INVALID_PARAMETER;
      if (!p.advanced) return ERROR_NOT_SUPPORTED;
      auto* q = reinterpret_cast<DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO*>(r);
      q->value = p.advanced->value;
      q->colorEncoding = p.advanced->encoding;
      q->bitsPerColorChannel = p.advanced->bits;
      return ERROR_SUCCESS;
    }
    case DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL: {
      if (r->size != sizeof(DISPLAYCONFIG_SDR_WHITE_LEVEL)) return ERROR_INVALID_PARAMETER;
      if (!p.sdr_white_level) return ERROR_NOT_SUPPORTED;
      reinterpret_cast<DISPLAYCONFIG_SDR_WHITE_LEVEL*>(r)->SDRWhiteLevel = *p.sdr_white_level;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_INVALID_PARAMETER;
}

BOOL ScriptedWorld::GetClientRect(HWND window, RECT* rect) {
  if (refused("GetClientRect")) return 0;
  std::lock_guard lock(shared_->mu);
  auto it = shared_->windows.find(window);
  if (it == shared_->windows.end() || !it->second.client_ok) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  *rect = it->second.client;
  return 1;
}

BOOL ScriptedWorld::ClientToScreen(HWND window, POINT* point) {
  if (refused("ClientToScreen")) return 0;
  std::lock_guard lock(shared_->mu);
  auto it = shared_->windows.find(window);
  if (it == shared_->windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Shifts the caller's point in place: (10, 20) with the origin at (100, 50) becomes (110, 70).
  point->x += it->second.origin.x;
  point->y += it->second.origin.y;
  return 1;
}

HRESULT ScriptedWorld::CreateDXGIFactory1(const IID& riid, void** factory) {
  *factory = nullptr;
  if (auto v = call("CreateDXGIFactory1")) return static_cast<HRESULT>(*v);
  auto f = shared_->track(std::make_shared<Factory>(*this, shared_));
  // Held here until QueryInterface has added the caller's reference; if that fails, Release drops
  // the last one.
  f->first_ref();
  HRESULT hr = f->QueryInterface(riid, factory);
  f->Release();
  return hr;
}

HRESULT ScriptedWorld::D3D11CreateDevice(IDXGIAdapter* adapter, UINT driver_type, HMODULE, UINT, const UINT* levels,
                                         UINT level_count, UINT sdk, ID3D11Device** device, UINT* level,
                                         ID3D11DeviceContext** context) {
  // Cleared before the checks, so a refused call leaves null behind and not a stale pointer.
  // Either may be null if not wanted.
  if (device) *device = nullptr;
  if (context) *context = nullptr;
  if (auto v = call("D3D11CreateDevice")) return static_cast<HRESULT>(*v);
  // An explicit adapter needs the unknown driver type; the SDK version is 7.
  if (!adapter || driver_type != 0 || sdk != 7 || !levels || level_count == 0) return E_INVALIDARG;
  return gpu_.create_device(device, level, context);
}

HGLRC ScriptedWorld::wglGetCurrentContext() {
  if (refused("wglGetCurrentContext")) return nullptr;
  // The Qt context's address serves as the handle; it is null when no context is current on this
  // thread.
  return QOpenGLContext::currentContext();
}

HDC ScriptedWorld::wglGetCurrentDC() {
  call("wglGetCurrentDC");
  QOpenGLContext* c = QOpenGLContext::currentContext();
  return c ? static_cast<void*>(c->surface()) : nullptr;
}

bool ScriptedWorld::driver_has(const std::string& function) {
  std::lock_guard lock(shared_->mu);
  return !shared_->removed_driver.count(function);
}

// The pointer goes into the scripted string, so it is good only until set_extensions replaces the
// text.
const char* ScriptedWorld::wglGetExtensionsStringARB(HDC) {
  call("wglGetExtensionsStringARB");
  std::lock_guard lock(shared_->mu);
  return shared_->extensions.c_str();
}

}  // namespace pellium::display
