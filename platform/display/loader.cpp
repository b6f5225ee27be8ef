/*
 * Emulates the Win32 library loader: LoadLibraryA gives out the address of an entry in a static
 * table, GetProcAddress searches that entry, and wglGetProcAddress searches a second table of
 * driver functions. What a caller gets is a small forwarding function that fetches the current
 * world on each call, so pointers obtained earlier follow set_world. The world is asked first
 * whether a library loads or a function exists, and a failed lookup leaves its code for
 * GetLastError on the same thread.
 */
#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/display/linux_world.h"
#include "platform/display/world.h"
#include "platform/world_slot.h"

namespace pellium::display {
namespace {

platform::WorldSlot<World>& slot() {
  static auto* s = new platform::WorldSlot<World>;  // read by threads that may outlive static destruction
  return *s;
}

// Built once, on the first call, even if several threads arrive together. The static keeps a
// reference that is never dropped, so this world is never destroyed.
std::shared_ptr<World> linux_world() {
  static auto* w = new std::shared_ptr<World>(make_linux_world());
  return *w;
}

// One value per thread, as in Win32, so a failure on one thread can't overwrite another's code. A
// successful lookup leaves the old value in place, so it means something only after a failure.
thread_local std::uint32_t t_last_error = 0;

// ------------------------------------------------------------ trampolines
// What GetProcAddress and wglGetProcAddress hand out: plain functions that
// call the world current at the moment of the call.

HMONITOR t_MonitorFromWindow(HWND w, UINT f) { return world()->MonitorFromWindow(w, f); }
// The shared_ptr that world() returns lives to the end of the call, so a set_world on another
// thread can't destroy the world in the middle of it.
BOOL t_GetMonitorInfoW(HMONITOR m, MONITORINFOEXW* i) { return world()->GetMonitorInfoW(m, i); }
LONG t_GetDisplayConfigBufferSizes(UINT f, UINT* p, UINT* m) { return world()->GetDisplayConfigBufferSizes(f, p, m); }
LONG t_QueryDisplayConfig(UINT f, UINT* p, DISPLAYCONFIG_PATH_INFO* pa, UINT* m, DISPLAYCONFIG_MODE_INFO* ma, void* t) {
  return world()->QueryDisplayConfig(f, p, pa, m, ma, t);
}
LONG t_DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* r) { return world()->DisplayConfigGetDeviceInfo(r); }
BOOL t_GetClientRect(HWND w, RECT* r) { return world()->GetClientRect(w, r); }
BOOL t_ClientToScreen(HWND w, POINT* p) { return world()->ClientToScreen(w, p); }
HRESULT t_CreateDXGIFactory1(const IID& i, void** f) { return world()->CreateDXGIFactory1(i, f); }
HRESULT t_D3D11CreateDevice(IDXGIAdapter* a, UINT d, HMODULE s, UINT f, const UINT* l, UINT n, UINT sdk,
                            ID3D11Device** dev, UINT* lv, ID3D11DeviceContext** c) {
  return world()->D3D11CreateDevice(a, d, s, f, l, n, sdk, dev, lv, c);
}
HGLRC t_wglGetCurrentContext() { return world()->wglGetCurrentContext(); }
HDC t_wglGetCurrentDC() { return world()->wglGetCurrentDC(); }
const char* t_wglGetExtensionsStringARB(HDC dc) { return world()->wglGetExtensionsStringARB(dc); }
HANDLE t_wglDXOpenDeviceNV(void* d) { return world()->wglDXOpenDeviceNV(d); }
BOOL t_wglDXCloseDeviceNV(HANDLE d) { return world()->wglDXCloseDeviceNV(d); }
HANDLE t_wglDXRegisterObjectNV(HANDLE d, void* r, std::uint32_t n, std::uint32_t t, std::uint32_t a) {
  return world()->wglDXRegisterObjectNV(d, r, n, t, a);
}
BOOL t_wglDXUnregisterObjectNV(HANDLE d, HANDLE o) { return world()->wglDXUnregisterObjectNV(d, o); }
BOOL t_wglDXLockObjectsNV(HANDLE d, std::int32_t n, HANDLE* o) { return world()->wglDXLockObjectsNV(d, n, o); }
BOOL t_wglDXUnlockObjectsNV(HANDLE d, std::int32_t n, HANDLE* o) { return world()->wglDXUnlockObjectsNV(d, n, o); }

void* t_wglGetProcAddress(const char* name);

struct Export {
  const char* name;
  void* fn;
};
// Lets functions of different signatures share one table; the caller has to cast the pointer back
// to the exact type before calling it.
template <class F>
void* as_address(F f) {
  return reinterpret_cast<void*>(f);
}

struct Library {
  const char* file;
  // An initializer_list doesn't own its elements, so a copy of a Library would still point at the
  // arrays behind the static table.
  std::initializer_list<Export> exports;
};

const Library LIBRARIES[] = {
    {"user32.dll",
     {{"MonitorFromWindow", as_address(&t_MonitorFromWindow)},
      {"GetMonitorInfoW", as_address(&t_GetMonitorInfoW)},
      {"GetDisplayConfigBufferSizes", as_address(&t_GetDisplayConfigBufferSizes)},
      {"QueryDisplayConfig", as_address(&t_QueryDisplayConfig)},
      {"DisplayConfigGetDeviceInfo", as_address(&t_DisplayConfigGetDeviceInfo)},
      {"GetClientRect", as_address(&t_GetClientRect)},
      {"ClientToScreen", as_address(&t_ClientToScreen)}}},
    {"dxgi.dll", {{"CreateDXGIFactory1", as_address(&t_CreateDXGIFactory1)}}},
    {"d3d11.dll", {{"D3D11CreateDevice", as_address(&t_D3D11CreateDevice)}}},
    {"opengl32.dll",
     {{"wglGetCurrentContext", as_address(&t_wglGetCurrentContext)},
      {"wglGetCurrentDC", as_address(&t_wglGetCurrentDC)},
      {"wglGetProcAddress", as_address(&t_wglGetProcAddress)}}},
};

// Reached through wglGetProcAddress only: GetProcAddress on opengl32.dll doesn't find these names.
const Export DRIVER[] = {
    {"wglGetExtensionsStringARB", as_address(&t_wglGetExtensionsStringARB)},
    {"wglDXOpenDeviceNV", as_address(&t_wglDXOpenDeviceNV)},
    {"wglDXCloseDeviceNV", as_address(&t_wglDXCloseDeviceNV)},
    {"wglDXRegisterObjectNV", as_address(&t_wglDXRegisterObjectNV)},
    {"wglDXUnregisterObjectNV", as_address(&t_wglDXUnregisterObjectNV)},
    {"wglDXLockObjectsNV", as_address(&t_wglDXLockObjectsNV)},
    {"wglDXUnlockObjectsNV", as_address(&t_wglDXUnlockObjectsNV)},
};

// Ignores case, so DXGI.DLL finds dxgi.dll, but the whole name has to match: a path in front or a
// missing .dll fails on the length.
bool same_file(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void* t_wglGetProcAddress(const char* name) {
  // driver_has may say yes to a name that isn't in DRIVER; the search then falls through to the
  // same error as a refusal.
  if (name && world()->driver_has(name))
    for (const Export& e : DRIVER)
      if (std::strcmp(e.name, name) == 0) return e.fn;
  t_last_error = ERROR_PROC_NOT_FOUND;
  return nullptr;
}

}  // namespace

std::shared_ptr<World> world() { return slot().get(linux_world); }

void set_world(std::shared_ptr<World> w) { slot().set(std::move(w)); }

std::uint32_t GetLastError() { return t_last_error; }
void SetLastError(std::uint32_t code) { t_last_error = code; }

std::string error_description(std::uint32_t code) {
  switch (code) {
    case 0: return "The operation completed successfully.";
    case ERROR_MOD_NOT_FOUND: return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    case 193: return "%1 is not a valid Win32 application.";
    case ERROR_INVALID_WINDOW_HANDLE: return "Invalid window handle.";
    default: return "Error " + std::to_string(code) + ".";
  }
}

HMODULE LoadLibraryA(const char* file) {
  for (const Library& lib : LIBRARIES) {
    if (!file || !same_file(lib.file, file)) continue;
    std::uint32_t error = ERROR_MOD_NOT_FOUND;
    // The world gets the table's spelling, not the caller's, so its own lookup can be
    // case-sensitive.
    if (!world()->library_loads(lib.file, &error)) {
      t_last_error = error;
      return nullptr;
    }
    // The handle is the entry's own address, so loading a library twice gives the same handle.
    return const_cast<Library*>(&lib);
  }
  t_last_error = ERROR_MOD_NOT_FOUND;
  return nullptr;
}

// The module has to be null or a handle from LoadLibraryA, since it is read as a Library without a
// check.
FARPROC GetProcAddress(HMODULE module, const char* function) {
  const auto* lib = static_cast<const Library*>(module);
  if (lib && function && world()->exports(lib->file, function))
    for (const Export& e : lib->exports)
      if (std::strcmp(e.name, function) == 0) return reinterpret_cast<FARPROC>(e.fn);
  t_last_error = ERROR_PROC_NOT_FOUND;
  return nullptr;
}

}  // namespace pellium::display
