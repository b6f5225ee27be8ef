#pragma once
// The display world of the program on Linux: one DXGI output per QScreen
// (its name, a stable nonzero monitor handle, the primary flag, its
// rectangle in device pixels, colour space 0), with primaries, white and
// luminances from the monitor's EDID through XRandR where the X server has
// one (else sRGB with luminances 0, unknown), and the connector from the
// RandR output's name. It reports SDR, so the program keeps its 8-bit view,
// and loads no Direct3D.
//
// The simulated HDR monitor (developer mode with ORVANE_DEV_HDR set) makes
// the primary screen report HDR (colour space 12, P3 primaries, D65,
// 0.005/1000/400 cd/m2, SDR white 240 cd/m2) with the scripted world's
// real-GL Direct3D; its Present shows the back buffer in the window, clamped
// to 0..1 and sRGB-encoded to 8 bits, with an OpenGL context of its own,
// making the caller's context current again afterwards.
//
// QScreen and QWindow are read on the GUI thread only: the facts live in a
// snapshot under the scripted world's mutex, rebuilt on the GUI thread
// whenever screens come, go or change; other threads read the snapshot.
// Whichever thread makes the world, making it never waits. Before the first
// snapshot a query on the GUI thread takes it there and then; a query on
// another thread waits for it (FIRST_SNAPSHOT_WAIT at most from the world's
// making, holding no lock the GUI thread takes), so the usage report's
// thread, often the first to ask, still gets the monitors.
//
// The world keeps no logs: nothing of one query survives into the next.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "platform/display/edid.h"
#include "platform/display/scripted_world.h"

namespace pellium::display {

class LinuxWorld : public ScriptedWorld {
 public:
  static constexpr std::chrono::seconds FIRST_SNAPSHOT_WAIT{10};

  explicit LinuxWorld(bool simulate_hdr);
  ~LinuxWorld() override;

  // Rebuilds the snapshot from the screens (GUI thread; the world does it
  // itself on every change of screens).
  void refresh();
  bool simulated() const { return simulate_; }
  // The monitor handle of a screen name (made on first sight, never reused).
  HMONITOR handle_of(const std::string& screen_name);

  bool library_loads(const std::string& file, std::uint32_t* error) override;
  HMONITOR MonitorFromWindow(HWND window, UINT flags) override;
  BOOL GetClientRect(HWND window, RECT* rect) override;
  BOOL ClientToScreen(HWND window, POINT* point) override;
  HRESULT CreateDXGIFactory1(const IID& riid, void** factory) override;
  std::optional<std::int64_t> call(std::string_view name) override;
  HRESULT present(SimSwapChain& chain, UINT sync, UINT flags) override;

 private:
  struct Gui;
  // Makes sure a query sees the first snapshot (see above).
  void await_first();
  const bool simulate_;
  std::mutex mu_;  // guards handles_ and windows_
  std::map<std::string, HMONITOR> handles_;
  std::map<HWND, HMONITOR> windows_;  // the screen each window was last seen on
  HMONITOR next_ = 0x10001;
  std::unique_ptr<Gui> gui_;
};

// The facts of the simulated HDR monitor, applied to an output and its path.
void simulate_hdr_monitor(ScriptedOutput& output, ScriptedPath& path);

// The world the program runs in: the simulated HDR monitor when developer
// mode (ORVANE_DEV) and ORVANE_DEV_HDR are both set (non-empty).
std::shared_ptr<World> make_linux_world();

}  // namespace pellium::display
