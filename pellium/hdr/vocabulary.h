#pragma once
// The shared vocabulary of the display facts and the HDR presenter: the unit
// of light, format and flag numbers, the interface identifiers, the tables
// that name colour spaces, connectors and wire encodings, and the user32
// functions, bound once (std::call_once) whichever thread comes first.
// Everything here is made once and only read afterwards: any thread.

#include <cstdint>
#include <string>

#include "pellium/hdr/com_calls.h"
#include "pellium/spectrum/mat3.h"
#include "platform/display/win.h"

namespace pellium::hdr {

// cd/m2 of scRGB 1.0: a luminance divided by it is its scRGB value.
inline constexpr double SCRGB_WHITE_NITS = 80.0;

inline constexpr std::uint32_t DXGI_FORMAT_R16G16B16A16_FLOAT = 10;
inline constexpr std::uint32_t DXGI_COLOR_SPACE_SCRGB = 1;
inline constexpr std::uint32_t _SWAP_CHAIN_FLAG_ALLOW_TEARING = 0x800;
inline constexpr std::uint32_t _PRESENT_ALLOW_TEARING = 0x200;
inline constexpr std::uint32_t _WGL_ACCESS_READ_WRITE_NV = 1;
inline constexpr std::uint32_t _GL_TEXTURE_2D = 0x0DE1;
inline constexpr std::uint32_t DXGI_ERROR_WAIT_TIMEOUT = 0x887A0027;

// The user32 functions of the module, bound once.
struct User32 {
  display::PFN_MonitorFromWindow MonitorFromWindow = nullptr;
  display::PFN_GetMonitorInfoW GetMonitorInfoW = nullptr;
  display::PFN_GetDisplayConfigBufferSizes GetDisplayConfigBufferSizes = nullptr;
  display::PFN_QueryDisplayConfig QueryDisplayConfig = nullptr;
  display::PFN_DisplayConfigGetDeviceInfo DisplayConfigGetDeviceInfo = nullptr;
  display::PFN_GetClientRect GetClientRect = nullptr;
  display::PFN_ClientToScreen ClientToScreen = nullptr;
};

// What the module makes once, when it is first used.
struct Vocabulary {
  GUID IID_IDXGIFactory1{"770aae78-f26f-4dba-a829-253c83d1b387"};
  GUID IID_IDXGIFactory2{"50c83a1c-e072-4c48-87b0-3630fa36a6d0"};
  GUID IID_IDXGIFactory5{"7632e1f5-ee65-4dca-87fd-84cd75f8838d"};
  GUID IID_IDXGIOutput6{"068346e8-aaec-4b84-add7-137f513f77a1"};
  GUID IID_IDXGISwapChain3{"94d99bdb-f1f8-4ab0-b236-7da0170edab1"};
  GUID IID_ID3D11Texture2D{"6f15aaf2-d208-4e89-9ab4-489535d34f9c"};
  Mat3 BT709_TO_XYZ{};
  User32 _user32;
};

// The module's one-time set-up; reads no monitor and makes no DXGI object.
const Vocabulary& vocabulary();

// A number named through its table: the colour space as signed, the others
// as unsigned 32-bit values.
std::string color_space_name(std::int32_t space);
std::string output_tech_name(std::uint32_t tech);
std::string color_encoding_name(std::uint32_t encoding);

// UTF-16 text up to its terminating zero (or the array's end), as UTF-8.
std::string utf8(const char16_t* text, std::size_t capacity);

}  // namespace pellium::hdr
