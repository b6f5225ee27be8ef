/*
 * Turns display numbers and UTF-16 text into readable strings, and builds the one Vocabulary that
 * all callers share. The name functions search the constant tables and fall back to the number in
 * decimal, so an unlisted value still gives a text. They do not use the Vocabulary, so they work
 * before it is built.
 */
#include "pellium/hdr/vocabulary.h"

#include <QString>

#include <mutex>

#include "pellium/hdr/matrices.h"
#include "platform/display/world.h"

namespace pellium::hdr {
namespace {

const NamedValue _COLOR_SPACE[] = {
    {0, "RGB_FULL_G22_NONE_P709 (SDR)"},
    {1, "RGB_FULL_G10_NONE_P709 (scRGB)"},
    {12, "RGB_FULL_G2084_NONE_P2020 (HDR10)"},
};

const NamedValue _OUTPUT_TECH[] = {
    {0, "VGA"},
    {4, "DVI"},
    {5, "HDMI"},
    {10, "DisplayPort (external)"},
    {11, "DisplayPort (embedded)"},
    {0x80000000u, "internal"},
};

const NamedValue _COLOR_ENCODING[] = {
    {0, "RGB"}, {1, "YCbCr 4:4:4"}, {2, "YCbCr 4:2:2"}, {3, "YCbCr 4:2:0"}, {4, "intensity"},
};

template <class F>
F bind(display::HMODULE lib, const char* name) {
  return reinterpret_cast<F>(display::GetProcAddress(lib, name));
}

}  // namespace

const Vocabulary& vocabulary() {
  static std::once_flag once;
  static Vocabulary* v = nullptr;
  std::call_once(once, [] {
    auto* made = new Vocabulary;  // lives for the program's life
    made->BT709_TO_XYZ = rgb_to_xyz({0.64, 0.33}, {0.3, 0.6}, {0.15, 0.06}, {0.3127, 0.329});
    using namespace display;
    // If the library does not load, the pointers in _user32 stay null. The handle is kept open
    // because the bound functions are valid only while the library stays loaded.
    if (HMODULE u = LoadLibraryA("user32.dll")) {
      User32& f = made->_user32;
      f.MonitorFromWindow = bind<PFN_MonitorFromWindow>(u, "MonitorFromWindow");
      f.GetMonitorInfoW = bind<PFN_GetMonitorInfoW>(u, "GetMonitorInfoW");
      f.GetDisplayConfigBufferSizes = bind<PFN_GetDisplayConfigBufferSizes>(u, "GetDisplayConfigBufferSizes");
      f.QueryDisplayConfig = bind<PFN_QueryDisplayConfig>(u, "QueryDisplayConfig");
      f.DisplayConfigGetDeviceInfo = bind<PFN_DisplayConfigGetDeviceInfo>(u, "DisplayConfigGetDeviceInfo");
      f.GetClientRect = bind<PFN_GetClientRect>(u, "GetClientRect");
      f.ClientToScreen = bind<PFN_ClientToScreen>(u, "ClientToScreen");
    }
    // Set last, so a throw above leaves v null and the flag unset, and the next call tries again.
    v = made;
  });
  return *v;
}

// The cast serves only the lookup: -1 is searched as 4294967295, finds no row and comes back as
// "-1".
std::string color_space_name(std::int32_t space) {
  const char* t = name_of(_COLOR_SPACE, static_cast<std::uint32_t>(space));
  return t ? t : std::to_string(space);
}

std::string output_tech_name(std::uint32_t tech) {
  const char* t = name_of(_OUTPUT_TECH, tech);
  return t ? t : "type " + std::to_string(tech);
}

std::string color_encoding_name(std::uint32_t encoding) {
  const char* t = name_of(_COLOR_ENCODING, encoding);
  return t ? t : std::to_string(encoding);
}

std::string utf8(const char16_t* text, std::size_t capacity) {
  // The bound is tested before the character, so a full array without a zero is not read past its
  // end.
  std::size_t n = 0;
  while (n < capacity && text[n]) ++n;
  return QString::fromUtf16(text, static_cast<qsizetype>(n)).toStdString();
}

}  // namespace pellium::hdr
