#pragma once
// A display world told by a script: adapters and their outputs (with or
// without IDXGIOutput6), display-configuration paths, monitors and windows,
// the libraries that load and the driver's WGL functions, an HRESULT or a
// refusal for any call, the log of calls and the references the program
// still holds. Direct3D and the interop run over real OpenGL (gpu_sim.h).
// Any thread may call it: the script sits behind one mutex; the GPU side is
// used on the thread whose OpenGL context is current.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/display/gpu_sim.h"
#include "platform/display/world.h"

namespace pellium::display {

struct ScriptedOutput {
  bool output6 = true;   // offers IDXGIOutput6
  HRESULT desc_hr = 0;   // what IDXGIOutput6::GetDesc1 answers
  DXGI_OUTPUT_DESC1 desc;
};

struct ScriptedAdapter {
  std::u16string name;
  HRESULT desc_hr = 0;  // what IDXGIAdapter1::GetDesc1 answers
  std::vector<ScriptedOutput> outputs;
};

struct ScriptedPath {
  std::u16string source_name;
  bool source_ok = true;  // the source-name request succeeds
  std::uint32_t output_technology = 0;
  std::optional<std::u16string> monitor_name;
  struct Advanced {
    std::uint32_t value = 0, encoding = 0, bits = 8;
  };
  std::optional<Advanced> advanced;
  std::optional<std::uint32_t> sdr_white_level;
};

struct ScriptedMonitor {
  HMONITOR handle = 0;
  bool primary = false;
  bool info_ok = true;  // GetMonitorInfoW succeeds
};

struct ScriptedWindow {
  HMONITOR monitor = 0;
  RECT client;          // the client rectangle (left and top 0)
  POINT origin;         // the client area's origin on the desktop
  bool client_ok = true;
};

// A duplicated desktop frame that AcquireNextFrame hands out.
struct ScriptedFrame {
  HRESULT hr = 0;                       // a failure hands out nothing
  std::int64_t last_present_time = 1;   // 0: only the pointer moved
  std::shared_ptr<SimTexture> texture;  // null: a resource that is no texture
};

struct DisplayLayout {
  std::vector<ScriptedAdapter> adapters;
  std::vector<ScriptedPath> paths;
  std::vector<ScriptedMonitor> monitors;
  LONG sizes_result = 0;  // GetDisplayConfigBufferSizes
  LONG query_result = 0;  // QueryDisplayConfig
};

class ScriptedWorld : public World, public GpuHooks {
 public:
  // Without `keep_logs` the world logs no calls and no library loads and
  // follows no DXGI objects (the program's own world, which runs for days):
  // calls(), loaded() and live() then see nothing of DXGI.
  explicit ScriptedWorld(bool keep_logs = true);
  ~ScriptedWorld() override;

  // ------------------------------------------------------------- script
  void set_layout(DisplayLayout layout);
  DisplayLayout layout() const;
  void set_window(HWND window, ScriptedWindow w);
  // `call` (a call's name, as in the log, without arguments) fails with
  // `value` (an HRESULT, a status or a last error) `times` times (-1: always).
  void fail(const std::string& call, std::int64_t value, int times = -1);
  void clear_failures();
  void set_library(const std::string& file, bool loads);
  void remove_export(const std::string& file, const std::string& function);
  void set_extensions(std::string text);
  void remove_driver_function(const std::string& function);
  void set_factory5(bool offered, BOOL tearing, HRESULT check_hr = 0);
  void set_swap_chain3(bool offered);
  void set_scrgb_support(UINT flags);
  void push_frame(ScriptedFrame frame);

  // ------------------------------------------------------------ observe
  std::vector<std::string> calls() const;
  void clear_calls();
  std::vector<std::string> loaded() const;  // libraries loaded, in order
  // DXGI and Direct3D objects the program still holds, and open interop
  // devices and registrations.
  std::size_t live() const;
  // The objects this world keeps an eye on, released ones included: what
  // its bookkeeping holds, which must not grow with the number of queries.
  std::size_t tracked() const;
  GpuSim& gpu() { return gpu_; }

  // -------------------------------------------------------------- World
  bool library_loads(const std::string& file, std::uint32_t* error) override;
  bool exports(const std::string& file, const std::string& function) override;
  HMONITOR MonitorFromWindow(HWND window, UINT flags) override;
  BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFOEXW* info) override;
  LONG GetDisplayConfigBufferSizes(UINT flags, UINT* paths, UINT* modes) override;
  LONG QueryDisplayConfig(UINT flags, UINT* paths, DISPLAYCONFIG_PATH_INFO* path_array, UINT* modes,
                          DISPLAYCONFIG_MODE_INFO* mode_array, void* topology) override;
  LONG DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* request) override;
  BOOL GetClientRect(HWND window, RECT* rect) override;
  BOOL ClientToScreen(HWND window, POINT* point) override;
  HRESULT CreateDXGIFactory1(const IID& riid, void** factory) override;
  HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, UINT driver_type, HMODULE software, UINT flags,
                            const UINT* levels, UINT level_count, UINT sdk, ID3D11Device** device, UINT* level,
                            ID3D11DeviceContext** context) override;
  HGLRC wglGetCurrentContext() override;
  HDC wglGetCurrentDC() override;
  bool driver_has(const std::string& function) override;
  const char* wglGetExtensionsStringARB(HDC dc) override;
  HANDLE wglDXOpenDeviceNV(void* device) override { return gpu_.open_device(device); }
  BOOL wglDXCloseDeviceNV(HANDLE device) override { return gpu_.close_device(device); }
  HANDLE wglDXRegisterObjectNV(HANDLE device, void* resource, std::uint32_t name, std::uint32_t type,
                               std::uint32_t access) override {
    return gpu_.register_object(device, resource, name, type, access);
  }
  BOOL wglDXUnregisterObjectNV(HANDLE device, HANDLE object) override { return gpu_.unregister_object(device, object); }
  BOOL wglDXLockObjectsNV(HANDLE device, std::int32_t count, HANDLE* objects) override {
    return gpu_.lock(device, count, objects);
  }
  BOOL wglDXUnlockObjectsNV(HANDLE device, std::int32_t count, HANDLE* objects) override {
    return gpu_.unlock(device, count, objects);
  }

  // ----------------------------------------------------------- GpuHooks
  std::optional<std::int64_t> call(std::string_view name) override;
  // Whether calls are logged (on by default; off for long runs).
  void set_logging(bool on);

  // For the objects of this world.
  struct Shared;

 protected:
  // A refusal scripted for `name` (logged), with the last error set.
  bool refused(std::string_view name);
  std::shared_ptr<Shared> shared_;
  GpuSim gpu_;
};

}  // namespace pellium::display
