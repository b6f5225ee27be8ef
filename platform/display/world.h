#pragma once
// The world behind the display layer, and the layer's loader. The HDR code
// binds "user32.dll", "dxgi.dll", "d3d11.dll" and "opengl32.dll" by name
// with LoadLibraryA and GetProcAddress and reaches the interop functions
// through wglGetProcAddress, as on Windows; every function so found calls the
// current world: the Linux world (linux_world.h) for the program, a scripted
// world (scripted_world.h) in tests. Worlds are called from any thread; each
// one guards its own state. The last error is kept per thread.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/display/win.h"

namespace pellium::display {

class World {
 public:
  virtual ~World() = default;

  // The loader: whether a library of that file name loads (else the system
  // error code of the refusal), and whether it exports a function.
  virtual bool library_loads(const std::string& file, std::uint32_t* error) = 0;
  virtual bool exports(const std::string& file, const std::string& function) {
    (void)file;
    (void)function;
    return true;
  }

  // user32
  virtual HMONITOR MonitorFromWindow(HWND window, UINT flags) = 0;
  virtual BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFOEXW* info) = 0;
  virtual LONG GetDisplayConfigBufferSizes(UINT flags, UINT* paths, UINT* modes) = 0;
  virtual LONG QueryDisplayConfig(UINT flags, UINT* paths, DISPLAYCONFIG_PATH_INFO* path_array, UINT* modes,
                                  DISPLAYCONFIG_MODE_INFO* mode_array, void* topology) = 0;
  virtual LONG DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* request) = 0;
  virtual BOOL GetClientRect(HWND window, RECT* rect) = 0;
  virtual BOOL ClientToScreen(HWND window, POINT* point) = 0;

  // dxgi and d3d11
  virtual HRESULT CreateDXGIFactory1(const IID& riid, void** factory) = 0;
  virtual HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, UINT driver_type, HMODULE software, UINT flags,
                                    const UINT* levels, UINT level_count, UINT sdk, ID3D11Device** device,
                                    UINT* level, ID3D11DeviceContext** context) = 0;

  // opengl32 and the driver's WGL functions. `driver_has` answers
  // wglGetProcAddress for a function name.
  virtual HGLRC wglGetCurrentContext() = 0;
  virtual HDC wglGetCurrentDC() = 0;
  virtual bool driver_has(const std::string& function) = 0;
  virtual const char* wglGetExtensionsStringARB(HDC dc) = 0;
  virtual HANDLE wglDXOpenDeviceNV(void* device) = 0;
  virtual BOOL wglDXCloseDeviceNV(HANDLE device) = 0;
  virtual HANDLE wglDXRegisterObjectNV(HANDLE device, void* resource, std::uint32_t name, std::uint32_t type,
                                       std::uint32_t access) = 0;
  virtual BOOL wglDXUnregisterObjectNV(HANDLE device, HANDLE object) = 0;
  virtual BOOL wglDXLockObjectsNV(HANDLE device, std::int32_t count, HANDLE* objects) = 0;
  virtual BOOL wglDXUnlockObjectsNV(HANDLE device, std::int32_t count, HANDLE* objects) = 0;
};

// The current world. The first call without an injected one makes the
// Linux world, which lives for the rest of the run.
std::shared_ptr<World> world();
// Injects a world (tests); nullptr goes back to the Linux world.
void set_world(std::shared_ptr<World> w);

// kernel32: the calling thread's last error.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);
// The system's description of an error code ("The specified module could
// not be found." for ERROR_MOD_NOT_FOUND).
std::string error_description(std::uint32_t code);

// Loads a library by file name: its module, or null with the last error set.
HMODULE LoadLibraryA(const char* file);
// An exported function of a loaded library, or null with the last error set.
FARPROC GetProcAddress(HMODULE module, const char* function);

}  // namespace pellium::display
