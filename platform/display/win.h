#pragma once
// The Windows shapes of the display layer: handles, the published structures
// of user32's monitor and display-configuration functions, of DXGI and of
// Direct3D 11, and their values. The HDR code is written against these
// shapes; worlds (world.h) answer the calls. Layouts follow the published
// ones field for field; only what the program calls is declared. Plain data,
// usable on any thread.

#include <cstddef>
#include <cstdint>

#include "platform/coreaudio/com.h"

namespace pellium::display {

using coreaudio::HRESULT;
using coreaudio::IID;
using coreaudio::IUnknown;

using UINT = std::uint32_t;
using BOOL = std::int32_t;
using LONG = std::int32_t;
using HWND = std::uintptr_t;      // a window: the program passes a window's native id
using HMONITOR = std::uintptr_t;  // a monitor; 0 is none
using HANDLE = void*;
using HGLRC = void*;
using HDC = void*;
using HMODULE = void*;
using FARPROC = void (*)();

inline constexpr UINT MONITOR_DEFAULTTONEAREST = 2;
inline constexpr UINT MONITORINFOF_PRIMARY = 1;

struct RECT {
  LONG left = 0, top = 0, right = 0, bottom = 0;
};
struct POINT {
  LONG x = 0, y = 0;
};
struct LUID {
  std::uint32_t LowPart = 0;
  std::int32_t HighPart = 0;
};

struct MONITORINFOEXW {
  std::uint32_t cbSize = 0;
  RECT rcMonitor, rcWork;
  std::uint32_t dwFlags = 0;
  char16_t szDevice[32] = {};
};

// ------------------------------------------------------ display configuration

inline constexpr UINT QDC_ONLY_ACTIVE_PATHS = 2;
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr LONG ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr std::uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr std::uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;

struct DISPLAYCONFIG_RATIONAL {
  std::uint32_t Numerator = 0, Denominator = 0;
};

struct DISPLAYCONFIG_PATH_INFO {
  // sourceInfo
  LUID sourceAdapterId;
  std::uint32_t sourceId = 0;
  std::uint32_t sourceModeInfoIdx = 0;
  std::uint32_t sourceStatusFlags = 0;
  // targetInfo
  LUID targetAdapterId;
  std::uint32_t targetId = 0;
  std::uint32_t targetModeInfoIdx = 0;
  std::uint32_t outputTechnology = 0;
  std::uint32_t rotation = 0;
  std::uint32_t scaling = 0;
  DISPLAYCONFIG_RATIONAL refreshRate;
  std::uint32_t scanLineOrdering = 0;
  BOOL targetAvailable = 0;
  std::uint32_t targetStatusFlags = 0;
  std::uint32_t flags = 0;
};
static_assert(sizeof(DISPLAYCONFIG_PATH_INFO) == 72);

struct DISPLAYCONFIG_MODE_INFO {
  std::uint8_t bytes[64] = {};  // received and never read
};

inline constexpr std::uint32_t DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME = 1;
inline constexpr std::uint32_t DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME = 2;
inline constexpr std::uint32_t DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO = 9;
inline constexpr std::uint32_t DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL = 11;

struct DISPLAYCONFIG_DEVICE_INFO_HEADER {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  LUID adapterId;
  std::uint32_t id = 0;
};

struct DISPLAYCONFIG_SOURCE_DEVICE_NAME {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  char16_t viewGdiDeviceName[32] = {};
};

struct DISPLAYCONFIG_TARGET_DEVICE_NAME {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  std::uint32_t flags = 0;
  std::uint32_t outputTechnology = 0;
  std::uint16_t edidManufactureId = 0;
  std::uint16_t edidProductCodeId = 0;
  std::uint32_t connectorInstance = 0;
  char16_t monitorFriendlyDeviceName[64] = {};
  char16_t monitorDevicePath[128] = {};
};
static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) == 420);

struct DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  std::uint32_t value = 0;  // bit 0 supported, 1 enabled, 2 wide colour enforced, 3 force disabled
  std::uint32_t colorEncoding = 0;
  std::uint32_t bitsPerColorChannel = 0;
};

struct DISPLAYCONFIG_SDR_WHITE_LEVEL {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  std::uint32_t SDRWhiteLevel = 0;  // thousandths of 80 cd/m2
};

inline constexpr std::uint32_t DISPLAYCONFIG_OUTPUT_TECHNOLOGY_OTHER = 0xFFFFFFFF;
inline constexpr std::uint32_t DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HD15 = 0;
inline constexpr std::uint32_t DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DVI = 4;
inline constexpr std::uint32_t DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI = 5;
inline constexpr std::uint32_t DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EXTERNAL = 10;
inline constexpr std::uint32_t DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EMBEDDED = 11;
inline constexpr std::uint32_t DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL = 0x80000000;

// ------------------------------------------------------------------- DXGI

using DXGI_FORMAT = UINT;
using DXGI_COLOR_SPACE_TYPE = UINT;
inline constexpr DXGI_FORMAT DXGI_FORMAT_UNKNOWN = 0;
inline constexpr DXGI_FORMAT DXGI_FORMAT_R16G16B16A16_FLOAT_VALUE = 10;
inline constexpr DXGI_FORMAT DXGI_FORMAT_B8G8R8A8_UNORM = 87;

inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = coreaudio::hresult(0x887A0001);
inline constexpr HRESULT DXGI_ERROR_NOT_FOUND = coreaudio::hresult(0x887A0002);
inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = coreaudio::hresult(0x887A0004);
inline constexpr HRESULT DXGI_ERROR_ACCESS_LOST = coreaudio::hresult(0x887A0026);
inline constexpr HRESULT DXGI_ERROR_WAIT_TIMEOUT_VALUE = coreaudio::hresult(0x887A0027);
inline constexpr HRESULT DXGI_STATUS_OCCLUDED = 0x087A0001;

struct DXGI_ADAPTER_DESC1 {
  char16_t Description[128] = {};
  UINT VendorId = 0, DeviceId = 0, SubSysId = 0, Revision = 0;
  std::size_t DedicatedVideoMemory = 0, DedicatedSystemMemory = 0, SharedSystemMemory = 0;
  LUID AdapterLuid;
  UINT Flags = 0;
};

struct DXGI_OUTPUT_DESC1 {
  char16_t DeviceName[32] = {};
  RECT DesktopCoordinates;
  BOOL AttachedToDesktop = 0;
  UINT Rotation = 0;
  HMONITOR Monitor = 0;
  UINT BitsPerColor = 0;
  DXGI_COLOR_SPACE_TYPE ColorSpace = 0;
  float RedPrimary[2] = {}, GreenPrimary[2] = {}, BluePrimary[2] = {}, WhitePoint[2] = {};
  float MinLuminance = 0, MaxLuminance = 0, MaxFullFrameLuminance = 0;
};

struct DXGI_SWAP_CHAIN_DESC1 {
  UINT Width = 0, Height = 0;
  DXGI_FORMAT Format = 0;
  BOOL Stereo = 0;
  UINT SampleCount = 0, SampleQuality = 0;
  UINT BufferUsage = 0;
  UINT BufferCount = 0;
  UINT Scaling = 0;
  UINT SwapEffect = 0;
  UINT AlphaMode = 0;
  UINT Flags = 0;
};

struct DXGI_MODE_DESC {
  UINT Width = 0, Height = 0;
  DISPLAYCONFIG_RATIONAL RefreshRate;
  DXGI_FORMAT Format = 0;
  UINT ScanlineOrdering = 0, Scaling = 0;
};

struct DXGI_OUTDUPL_DESC {
  DXGI_MODE_DESC ModeDesc;
  UINT Rotation = 0;
  BOOL DesktopImageInSystemMemory = 0;
};

struct DXGI_OUTDUPL_FRAME_INFO {
  std::int64_t LastPresentTime = 0;
  std::int64_t LastMouseUpdateTime = 0;
  UINT AccumulatedFrames = 0;
  BOOL RectsCoalesced = 0, ProtectedContentMaskedOut = 0;
  POINT PointerPosition;  // the pointer position, written out
  BOOL PointerVisible = 0;
  UINT TotalMetadataBufferSize = 0, PointerShapeBufferSize = 0;
};

// ------------------------------------------------------------ Direct3D 11

struct D3D11_TEXTURE2D_DESC {
  UINT Width = 0, Height = 0, MipLevels = 0, ArraySize = 0;
  DXGI_FORMAT Format = 0;
  UINT SampleCount = 0, SampleQuality = 0;
  UINT Usage = 0, BindFlags = 0, CPUAccessFlags = 0, MiscFlags = 0;
};
struct D3D11_BOX {
  UINT left = 0, top = 0, front = 0, right = 0, bottom = 0, back = 0;
};
struct D3D11_MAPPED_SUBRESOURCE {
  void* pData = nullptr;
  UINT RowPitch = 0, DepthPitch = 0;
};

inline constexpr UINT D3D11_USAGE_DEFAULT = 0;
inline constexpr UINT D3D11_USAGE_STAGING = 3;
inline constexpr UINT D3D11_CPU_ACCESS_READ = 0x20000;
inline constexpr UINT D3D11_MAP_READ = 1;

// ------------------------------------------------------------- interfaces

#define PELLIUM_INTERFACE(Name, Base, text)                                        \
  struct Name;                                                                     \
  inline constexpr IID IID_##Name = coreaudio::Guid::parse(text);                 \
  struct Name : Base {                                                             \
    static constexpr const IID& iid = IID_##Name;                                  \
    static constexpr bool is(const IID& i) { return i == IID_##Name || Base::is(i); }

struct IDXGIAdapter1;
struct IDXGIOutput;
struct IDXGIOutputDuplication;
struct IDXGISwapChain1;
struct IDXGIResource;
struct ID3D11Texture2D;
struct ID3D11Resource;

PELLIUM_INTERFACE(IDXGIObject, IUnknown, "{AEC22FB8-76F3-4639-9BE0-28EB43A67A2E}")
virtual HRESULT GetParent(const IID& riid, void** parent) = 0;
};
PELLIUM_INTERFACE(IDXGIFactory, IDXGIObject, "{7B7166EC-21C7-44AE-B21A-C9AE321AE369}")
virtual HRESULT MakeWindowAssociation(HWND window, UINT flags) = 0;
};
PELLIUM_INTERFACE(IDXGIFactory1, IDXGIFactory, "{770AAE78-F26F-4DBA-A829-253C83D1B387}")
virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;
};
PELLIUM_INTERFACE(IDXGIFactory2, IDXGIFactory1, "{50C83A1C-E072-4C48-87B0-3630FA36A6D0}")
virtual HRESULT CreateSwapChainForHwnd(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                                       const void* fullscreen_desc, IDXGIOutput* restrict_to,
                                       IDXGISwapChain1** swap_chain) = 0;
};
PELLIUM_INTERFACE(IDXGIFactory5, IDXGIFactory2, "{7632E1F5-EE65-4DCA-87FD-84CD75F8838D}")
virtual HRESULT CheckFeatureSupport(UINT feature, void* data, UINT size) = 0;
};
PELLIUM_INTERFACE(IDXGIAdapter, IDXGIObject, "{2411E7E1-12AC-4CCF-BD14-9798E8534DC0}")
virtual HRESULT EnumOutputs(UINT index, IDXGIOutput** output) = 0;
};
PELLIUM_INTERFACE(IDXGIAdapter1, IDXGIAdapter, "{29038F61-3839-4626-91FD-086879011A05}")
virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
};
PELLIUM_INTERFACE(IDXGIOutput, IDXGIObject, "{AE02EEDB-C735-4690-8D52-5A8DC20213AA}")
};
PELLIUM_INTERFACE(IDXGIOutput5, IDXGIOutput, "{80A07424-AB52-42EB-833C-0C42FD282D98}")
virtual HRESULT DuplicateOutput1(IUnknown* device, UINT flags, UINT format_count, const DXGI_FORMAT* formats,
                                 IDXGIOutputDuplication** duplication) = 0;
};
PELLIUM_INTERFACE(IDXGIOutput6, IDXGIOutput5, "{068346E8-AAEC-4B84-ADD7-137F513F77A1}")
virtual HRESULT GetDesc1(DXGI_OUTPUT_DESC1* desc) = 0;
};
PELLIUM_INTERFACE(IDXGISwapChain, IDXGIObject, "{310D36A0-D2E7-4C0A-AA04-6A9D23B8886A}")
virtual HRESULT Present(UINT sync_interval, UINT flags) = 0;
virtual HRESULT GetBuffer(UINT buffer, const IID& riid, void** surface) = 0;
virtual HRESULT ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) = 0;
};
PELLIUM_INTERFACE(IDXGISwapChain1, IDXGISwapChain, "{790A45F7-0D42-4876-983A-0A55CFE6F4AA}")
};
PELLIUM_INTERFACE(IDXGISwapChain3, IDXGISwapChain1, "{94D99BDB-F1F8-4AB0-B236-7DA0170EDAB1}")
virtual HRESULT CheckColorSpaceSupport(DXGI_COLOR_SPACE_TYPE space, UINT* support) = 0;
virtual HRESULT SetColorSpace1(DXGI_COLOR_SPACE_TYPE space) = 0;
};
PELLIUM_INTERFACE(IDXGIResource, IDXGIObject, "{035F3AB4-482E-4E50-B41F-8A7F8BD8960B}")
};
PELLIUM_INTERFACE(IDXGIOutputDuplication, IDXGIObject, "{191CFAC3-A341-470D-B26E-A864F428319C}")
virtual void GetDesc(DXGI_OUTDUPL_DESC* desc) = 0;
virtual HRESULT AcquireNextFrame(UINT timeout_ms, DXGI_OUTDUPL_FRAME_INFO* info, IDXGIResource** resource) = 0;
virtual HRESULT ReleaseFrame() = 0;
};
PELLIUM_INTERFACE(ID3D11DeviceChild, IUnknown, "{1841E5C8-16B0-489B-BCC8-44CFB0D5DEAE}")
};
PELLIUM_INTERFACE(ID3D11Resource, ID3D11DeviceChild, "{DC8E63F3-D12B-4952-B47B-5E45026A862D}")
};
PELLIUM_INTERFACE(ID3D11Texture2D, ID3D11Resource, "{6F15AAF2-D208-4E89-9AB4-489535D34F9C}")
virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};
PELLIUM_INTERFACE(ID3D11Device, IUnknown, "{DB6F6DDB-AC77-4E88-8253-819DF9BBF140}")
virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void* initial, ID3D11Texture2D** texture) = 0;
};
PELLIUM_INTERFACE(ID3D11DeviceContext, ID3D11DeviceChild, "{C0BFA96C-E089-44FB-8EAF-26F8796190DA}")
virtual void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) = 0;
virtual void Flush() = 0;
virtual void ClearState() = 0;
virtual void CopySubresourceRegion(ID3D11Resource* dst, UINT dst_sub, UINT x, UINT y, UINT z, ID3D11Resource* src,
                                   UINT src_sub, const D3D11_BOX* box) = 0;
virtual HRESULT Map(ID3D11Resource* res, UINT sub, UINT type, UINT flags, D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
virtual void Unmap(ID3D11Resource* res, UINT sub) = 0;
};

#undef PELLIUM_INTERFACE

// --------------------------------------------------------------- functions

using PFN_CreateDXGIFactory1 = HRESULT (*)(const IID& riid, void** factory);
using PFN_D3D11CreateDevice = HRESULT (*)(IDXGIAdapter* adapter, UINT driver_type, HMODULE software, UINT flags,
                                          const UINT* levels, UINT level_count, UINT sdk, ID3D11Device** device,
                                          UINT* level, ID3D11DeviceContext** context);
using PFN_MonitorFromWindow = HMONITOR (*)(HWND window, UINT flags);
using PFN_GetMonitorInfoW = BOOL (*)(HMONITOR monitor, MONITORINFOEXW* info);
using PFN_GetDisplayConfigBufferSizes = LONG (*)(UINT flags, UINT* paths, UINT* modes);
using PFN_QueryDisplayConfig = LONG (*)(UINT flags, UINT* paths, DISPLAYCONFIG_PATH_INFO* path_array, UINT* modes,
                                        DISPLAYCONFIG_MODE_INFO* mode_array, void* topology);
using PFN_DisplayConfigGetDeviceInfo = LONG (*)(DISPLAYCONFIG_DEVICE_INFO_HEADER* request);
using PFN_GetClientRect = BOOL (*)(HWND window, RECT* rect);
using PFN_ClientToScreen = BOOL (*)(HWND window, POINT* point);
using PFN_wglGetCurrentContext = HGLRC (*)();
using PFN_wglGetCurrentDC = HDC (*)();
using PFN_wglGetProcAddress = void* (*)(const char* name);
using PFN_wglGetExtensionsStringARB = const char* (*)(HDC dc);
using PFN_wglDXOpenDeviceNV = HANDLE (*)(void* device);
using PFN_wglDXCloseDeviceNV = BOOL (*)(HANDLE device);
using PFN_wglDXRegisterObjectNV = HANDLE (*)(HANDLE device, void* resource, std::uint32_t name, std::uint32_t type,
                                            std::uint32_t access);
using PFN_wglDXUnregisterObjectNV = BOOL (*)(HANDLE device, HANDLE object);
using PFN_wglDXLockObjectsNV = BOOL (*)(HANDLE device, std::int32_t count, HANDLE* objects);
using PFN_wglDXUnlockObjectsNV = PFN_wglDXLockObjectsNV;

}  // namespace pellium::display
