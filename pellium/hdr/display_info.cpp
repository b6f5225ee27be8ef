/*
 * Lists the display outputs that DXGI enumerates and joins to each what the Windows display
 * configuration knows of the same display. The configuration is read once per walk into a table
 * keyed by GDI device name, and each output's record looks up its own name there. A missing or
 * failing configuration call only leaves facts out, while a DXGI factory that cannot be had raises
 * HdrError. The walk can also hand one matching output and its adapter to the caller, together
 * with their references; the display_info functions use just the records.
 */
#include "pellium/hdr/display_info.h"

#include "pellium/hdr/vocabulary.h"
#include "platform/display/world.h"

namespace pellium::hdr {

using namespace display;

namespace {

// One request about the current path's target: the filled record, or none.
template <class Record>
std::optional<Record> target(const User32& u, const DISPLAYCONFIG_PATH_INFO& path, std::uint32_t kind) {
  // The header tells the call which record follows and which target is meant, so it must be
  // complete before the call. A missing entry point or an error gives no record, and thus costs
  // the caller this one group of facts and not the whole path.
  Record r{};
  r.header.type = kind;
  r.header.size = sizeof(Record);
  r.header.adapterId = path.targetAdapterId;
  r.header.id = path.targetId;
  if (!u.DisplayConfigGetDeviceInfo || u.DisplayConfigGetDeviceInfo(&r.header) != ERROR_SUCCESS) return std::nullopt;
  return r;
}

HMODULE _dxgi() {
  HMODULE lib = LoadLibraryA("dxgi.dll");
  if (!lib) throw HdrError("dxgi.dll cannot be loaded: " + error_description(GetLastError()));
  return lib;
}

Xy pair(const float (&v)[2]) { return {double(v[0]), double(v[1])}; }

// Builds the part of the record that DXGI supplies; the connector, the SDR white level and the
// advanced colour facts are left for merge.
DisplayInfo record(std::uint32_t adapter_index, const std::string& adapter_name, std::uint32_t output_index,
                   const DXGI_OUTPUT_DESC1& d, const User32& u) {
  DisplayInfo i;
  i.adapter_index = adapter_index;
  i.adapter_name = adapter_name;
  i.output_index = output_index;
  i.device_name = utf8(d.DeviceName, 32);
  // A null monitor leaves the field unset, so the lookup by handle cannot match this output.
  if (d.Monitor) i.hmonitor = d.Monitor;
  MONITORINFOEXW mi{};
  // GetMonitorInfoW reads the size to learn which of its two structures it was given, so it is set
  // before the call. Without a monitor, without the entry point or after a failed call, the output
  // counts as not primary.
  mi.cbSize = sizeof(MONITORINFOEXW);
  i.primary = d.Monitor && u.GetMonitorInfoW && u.GetMonitorInfoW(d.Monitor, &mi) && (mi.dwFlags & MONITORINFOF_PRIMARY);
  const RECT& r = d.DesktopCoordinates;
  i.desktop_rect = {r.left, r.top, r.right, r.bottom};
  i.color_space = static_cast<std::int32_t>(d.ColorSpace);
  // Decided by the output's current colour space alone. The advanced colour flags merged in later
  // do not alter it, so a display can support advanced colour and still be listed here as not
  // enabled.
  i.hdr_enabled = i.color_space == 12;
  i.color_space_name = color_space_name(i.color_space);
  i.bits_per_color = d.BitsPerColor;
  i.red_xy = pair(d.RedPrimary);
  i.green_xy = pair(d.GreenPrimary);
  i.blue_xy = pair(d.BluePrimary);
  i.white_xy = pair(d.WhitePoint);
  i.min_luminance = d.MinLuminance;
  i.max_luminance = d.MaxLuminance;
  i.max_full_frame_luminance = d.MaxFullFrameLuminance;
  return i;
}

// Runs only for outputs whose device name is in the table; others keep the defaults. It overwrites
// each field it names, also with a fact that its request could not fill, and leaves the DXGI
// fields alone.
void merge(DisplayInfo& i, const DisplayConfigFacts& f) {
  i.sdr_white_nits = f.sdr_white_nits;
  i.connector = f.connector;
  i.monitor_name = f.monitor_name;
  i.advanced_color_supported = f.advanced_color_supported;
  i.advanced_color_enabled = f.advanced_color_enabled;
  i.wide_color_enforced = f.wide_color_enforced;
  i.advanced_color_force_disabled = f.advanced_color_force_disabled;
  i.wire_bits_per_channel = f.wire_bits_per_channel;
  i.wire_encoding = f.wire_encoding;
}

}  // namespace

// The facts of each active path by the GDI name of its source, which is the name DXGI gives as the
// output's device name. When the path list itself cannot be read, the table is empty and the walk
// goes on without it.
std::map<std::string, DisplayConfigFacts> _displayconfig() {
  std::map<std::string, DisplayConfigFacts> table;
  const User32& u = vocabulary()._user32;
  if (!u.GetDisplayConfigBufferSizes || !u.QueryDisplayConfig || !u.DisplayConfigGetDeviceInfo) return table;
  UINT path_count = 0, mode_count = 0;
  if (u.GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) != ERROR_SUCCESS) return table;
  // The buffers are sized by the first call, and the second one writes back the counts it really
  // filled. If the displays change in between and the buffers no longer suffice, the query fails
  // and the table stays empty.
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(path_count);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
  if (u.QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(), &mode_count, modes.data(), nullptr) !=
      ERROR_SUCCESS)
    return table;
  for (UINT p = 0; p < path_count && p < paths.size(); ++p) {
    const DISPLAYCONFIG_PATH_INFO& path = paths[p];
    DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
    source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof source;
    source.header.adapterId = path.sourceAdapterId;
    source.header.id = path.sourceId;
    // Without the source name there is no key to join by, so the whole path is skipped.
    if (u.DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS) continue;
    DisplayConfigFacts f;
    f.connector = output_tech_name(path.outputTechnology);
    if (auto t = target<DISPLAYCONFIG_TARGET_DEVICE_NAME>(u, path, DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME))
      f.monitor_name = utf8(t->monitorFriendlyDeviceName, 64);
    if (auto a = target<DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO>(u, path,
                                                                DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO)) {
      // Each flag is its own bit: a value of 3 means supported and enabled, with neither enforced
      // nor force-disabled set.
      f.advanced_color_supported = (a->value & 1) != 0;
      f.advanced_color_enabled = (a->value & 2) != 0;
      f.wide_color_enforced = (a->value & 4) != 0;
      f.advanced_color_force_disabled = (a->value & 8) != 0;
      f.wire_bits_per_channel = a->bitsPerColorChannel;
      f.wire_encoding = color_encoding_name(a->colorEncoding);
    }
    // The level is in thousandths of SCRGB_WHITE_NITS: 2500 gives 2.5 times that constant.
    if (auto w = target<DISPLAYCONFIG_SDR_WHITE_LEVEL>(u, path, DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL))
      f.sdr_white_nits = w->SDRWhiteLevel / 1000.0 * SCRGB_WHITE_NITS;
    // Paths that share a source, as cloned displays do, share a key, and the later path's facts
    // replace the earlier ones.
    table[utf8(source.viewGdiDeviceName, 32)] = f;
  }
  return table;
}

std::vector<std::string> DisplayInfo::keys() const {
  std::vector<std::string> k = {"adapter_index", "adapter_name",     "output_index",     "device_name",
                                "hmonitor",      "primary",          "desktop_rect",     "hdr_enabled",
                                "color_space",   "color_space_name", "bits_per_color",   "red_xy",
                                "green_xy",      "blue_xy",          "white_xy",         "min_luminance",
                                "max_luminance", "max_full_frame_luminance",              "sdr_white_nits"};
  if (connector) k.push_back("connector");
  if (monitor_name) k.push_back("monitor_name");
  // These six names come or go together, as _displayconfig fills their fields from one answer.
  if (advanced_color_supported) {
    for (const char* n : {"advanced_color_supported", "advanced_color_enabled", "wide_color_enforced",
                          "advanced_color_force_disabled", "wire_bits_per_channel", "wire_encoding"})
      k.push_back(n);
  }
  return k;
}

// Visits every output of every adapter. An output is kept only if `keep` is set and the wanted
// handle is given and not zero; the caller then owns one reference to the kept output and one to
// its adapter.
Walk _walk_outputs(std::optional<HMONITOR> want_hmonitor, bool keep) {
  const Vocabulary& v = vocabulary();
  HMODULE lib = _dxgi();
  auto create = reinterpret_cast<PFN_CreateDXGIFactory1>(GetProcAddress(lib, "CreateDXGIFactory1"));
  if (!create) throw HdrError("dxgi.dll cannot be loaded: it has no CreateDXGIFactory1");
  void* made = nullptr;
  HRESULT hr = create(v.IID_IDXGIFactory1.iid(), &made);
  if (hr < 0) throw HdrError("CreateDXGIFactory1 failed: " + hresult_text(hr));
  auto* factory = static_cast<IDXGIFactory1*>(made);
  Walk walk;
  // Declared outside the try block so that the handler can give back whatever is held when
  // something throws. Null means nothing is held, which is why both are emptied after each
  // release.
  IDXGIAdapter1* adapter = nullptr;
  IDXGIOutput6* output6 = nullptr;
  try {
    const auto config = _displayconfig();
    const bool wanted = keep && want_hmonitor && *want_hmonitor != 0;
    for (UINT a = 0;; ++a) {
      adapter = nullptr;
      // Any failure ends the enumeration, as running past the last adapter does; the outputs are
      // treated the same way.
      if (factory->EnumAdapters1(a, &adapter) < 0 || !adapter) break;
      DXGI_ADAPTER_DESC1 ad{};
      adapter->GetDesc1(&ad);  // a failure leaves the name empty
      const std::string adapter_name = utf8(ad.Description, 128);
      for (UINT o = 0;; ++o) {
        IDXGIOutput* output = nullptr;
        if (adapter->EnumOutputs(o, &output) < 0 || !output) break;
        // The query returns a reference of its own, so the plain output is released whether or not
        // it succeeded. An output without IDXGIOutput6 is left out, but its index is still
        // counted, so output_index remains DXGI's own number.
        output6 = _query<IDXGIOutput6>(output, v.IID_IDXGIOutput6);
        _release(output);
        if (!output6) continue;
        DXGI_OUTPUT_DESC1 d{};
        if (output6->GetDesc1(&d) >= 0) {
          DisplayInfo info = record(a, adapter_name, o, d, v._user32);
          if (auto it = config.find(info.device_name); it != config.end()) merge(info, it->second);
          walk.infos.push_back(info);
          if (wanted && !walk.kept && d.Monitor == *want_hmonitor) {
            // The adapter needs a second reference because the loop gives its own back after the
            // last output. The output needs none: its single reference moves into the kept record.
            adapter->AddRef();
            walk.kept = KeptOutput{adapter, output6, info};
            output6 = nullptr;  // the kept triple owns it now
          }
        }
        _release(output6);
        output6 = nullptr;
      }
      _release(adapter);
      adapter = nullptr;
    }
  } catch (...) {
    _release(output6);
    _release(adapter);
    // An output kept before the failure never reaches the caller, so its two references are given
    // back here as well.
    if (walk.kept) {
      _release(walk.kept->output);
      _release(walk.kept->adapter);
    }
    _release(factory);
    throw;
  }
  _release(factory);
  return walk;
}

std::vector<DisplayInfo> display_info() { return _walk_outputs().infos; }

DisplayInfo display_info(HMONITOR hmonitor) {
  // The loop keeps the temporary Walk alive because `infos` is a data member of it. Outputs with
  // no monitor are passed over, so a zero handle ends in the error below.
  for (DisplayInfo& i : _walk_outputs().infos)
    if (i.hmonitor && *i.hmonitor == hmonitor) return i;
  throw HdrError("no DXGI output belongs to monitor handle " + hex(hmonitor));
}

std::optional<HMONITOR> monitor_from_window(HWND hwnd) {
  const User32& u = vocabulary()._user32;
  // A window that lies on no monitor gets the nearest one, so the result is empty only if the
  // entry point is missing or the call returns null.
  HMONITOR m = u.MonitorFromWindow ? u.MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST) : 0;
  if (!m) return std::nullopt;
  return m;
}

}  // namespace pellium::hdr
