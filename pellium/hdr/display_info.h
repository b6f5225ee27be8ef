#pragma once
// What the system says about each monitor: one DisplayInfo per DXGI output
// (adapter and output, GDI device name, monitor handle, desktop rectangle,
// HDR state, colour space, primaries, luminances) merged with the display
// configuration's facts of the same GDI device name (connector, monitor
// name, advanced colour, the wire format, the SDR white level). Every call
// asks afresh and makes and releases its own objects; nothing is shared, so
// any thread may call at any time.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pellium/hdr/com_calls.h"
#include "platform/display/win.h"

namespace pellium::hdr {

using Xy = std::array<double, 2>;

// The facts of one active display path; "connector" is always there, the
// rest only when the request that supplies them succeeded.
struct DisplayConfigFacts {
  std::string connector;
  std::optional<std::string> monitor_name;
  std::optional<bool> advanced_color_supported, advanced_color_enabled, wide_color_enforced,
      advanced_color_force_disabled;
  std::optional<std::uint32_t> wire_bits_per_channel;
  std::optional<std::string> wire_encoding;
  std::optional<double> sdr_white_nits;
};

// Every active path's facts by the GDI device name of its source; never
// raises for a system failure (facts are left out instead).
std::map<std::string, DisplayConfigFacts> _displayconfig();

// One monitor's facts. Fields from "adapter_index" to "sdr_white_nits" are
// always there ("hmonitor" and "sdr_white_nits" may hold no value); those
// from "connector" on are absent (empty optionals) unless the display
// configuration supplied them.
struct DisplayInfo {
  std::uint32_t adapter_index = 0;
  std::string adapter_name;
  std::uint32_t output_index = 0;
  std::string device_name;
  std::optional<display::HMONITOR> hmonitor;
  bool primary = false;
  std::array<std::int32_t, 4> desktop_rect{};  // left, top, right, bottom
  bool hdr_enabled = false;
  std::int32_t color_space = 0;
  std::string color_space_name;
  std::uint32_t bits_per_color = 0;
  Xy red_xy{}, green_xy{}, blue_xy{}, white_xy{};
  double min_luminance = 0, max_luminance = 0, max_full_frame_luminance = 0;
  std::optional<double> sdr_white_nits;
  std::optional<std::string> connector, monitor_name;
  std::optional<bool> advanced_color_supported, advanced_color_enabled, wide_color_enforced,
      advanced_color_force_disabled;
  std::optional<std::uint32_t> wire_bits_per_channel;
  std::optional<std::string> wire_encoding;

  // The names of the fields there, in their fixed order.
  std::vector<std::string> keys() const;
  bool operator==(const DisplayInfo&) const = default;
};

// The output the presenter's set-up takes over: one reference each to the
// adapter and to the output's IDXGIOutput6, owned by the receiver.
struct KeptOutput {
  display::IDXGIAdapter1* adapter = nullptr;
  display::IDXGIOutput6* output = nullptr;
  DisplayInfo info;
};

struct Walk {
  std::vector<DisplayInfo> infos;
  std::optional<KeptOutput> kept;
};

// Walks every adapter's outputs; with `keep` and a non-null wanted handle,
// also hands over the first output of that monitor.
Walk _walk_outputs(std::optional<display::HMONITOR> want_hmonitor = std::nullopt, bool keep = false);

// Every monitor's record, in walk order.
std::vector<DisplayInfo> display_info();
// The record of one monitor; HdrError "no DXGI output belongs to monitor
// handle 0x..." when none has that handle (a null handle has none).
DisplayInfo display_info(display::HMONITOR hmonitor);

// The monitor that shows most of a window (or the nearest); no value when
// the system gives none.
std::optional<display::HMONITOR> monitor_from_window(display::HWND hwnd);

}  // namespace pellium::hdr
