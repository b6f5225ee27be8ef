#pragma once
// Core Audio as the capture code calls it: device enumeration, endpoints and
// their properties, the audio client with its capture and render services,
// audio sessions, and the asynchronous activation of process loopback.
// Text is UTF-8 where Windows uses wide strings; texts handed out by a call
// are task memory (CoTaskMemFree). The identifiers are Windows' published
// ones, so that traces read the same on both systems.

#include <cstdint>

#include "platform/coreaudio/com.h"

namespace pellium::coreaudio {

// ------------------------------------------------------------- constants

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

inline constexpr std::uint32_t DEVICE_STATE_ACTIVE = 0x1;
inline constexpr std::uint32_t DEVICE_STATE_DISABLED = 0x2;
inline constexpr std::uint32_t DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr std::uint32_t DEVICE_STATE_UNPLUGGED = 0x8;
inline constexpr std::uint32_t DEVICE_STATEMASK_ALL = 0xF;

inline constexpr std::uint32_t STGM_READ = 0;

inline constexpr std::uint32_t AUDCLNT_SHAREMODE_SHARED = 0;
inline constexpr std::uint32_t AUDCLNT_SHAREMODE_EXCLUSIVE = 1;

inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_RATEADJUST = 0x00100000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;

inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = hresult(0x08890001);
inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = hresult(0x88890001);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = hresult(0x88890002);
inline constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = hresult(0x88890003);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = hresult(0x88890004);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = hresult(0x88890005);
inline constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = hresult(0x88890006);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = hresult(0x88890007);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = hresult(0x88890008);
inline constexpr HRESULT AUDCLNT_E_INVALID_SIZE = hresult(0x88890009);
inline constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = hresult(0x8889000A);
inline constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = hresult(0x88890010);
inline constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = hresult(0x88890011);
inline constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = hresult(0x88890014);
inline constexpr HRESULT AUDCLNT_E_RESOURCES_INVALIDATED = hresult(0x88890026);

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;

// A stream format, byte-packed as Windows lays it out (18 bytes).
struct __attribute__((packed)) WAVEFORMATEX {
  std::uint16_t wFormatTag;
  std::uint16_t nChannels;
  std::uint32_t nSamplesPerSec;
  std::uint32_t nAvgBytesPerSec;
  std::uint16_t nBlockAlign;
  std::uint16_t wBitsPerSample;
  std::uint16_t cbSize;
};
static_assert(sizeof(WAVEFORMATEX) == 18);

// A device's mix format as GetMixFormat hands it out: 32-bit float at `rate`
// with `channels`, in task memory that the caller frees.
inline HRESULT new_float_mix_format(std::uint32_t rate, std::uint16_t channels, WAVEFORMATEX** format) {
  auto* f = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
  if (!f) return E_OUTOFMEMORY;
  f->wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  f->nChannels = channels;
  f->nSamplesPerSec = rate;
  f->wBitsPerSample = 32;
  f->nBlockAlign = static_cast<std::uint16_t>(channels * 4);
  f->nAvgBytesPerSec = rate * f->nBlockAlign;
  f->cbSize = 0;
  *format = f;
  return S_OK;
}

// ------------------------------------------------------------ properties

enum VARTYPE : std::uint16_t { VT_EMPTY = 0, VT_UI4 = 19, VT_LPWSTR = 31, VT_BLOB = 65 };

struct BLOB {
  std::uint32_t cbSize;
  std::uint8_t* pBlobData;
};

// A tagged value. VT_LPWSTR holds a UTF-8 text in task memory (pszVal), freed
// by PropVariantClear; VT_BLOB points at the caller's bytes.
struct PROPVARIANT {
  std::uint16_t vt;
  std::uint16_t wReserved1, wReserved2, wReserved3;
  union {
    BLOB blob;
    char* pszVal;
    std::uint32_t ulVal;
  };
};
static_assert(sizeof(PROPVARIANT) == 24);

// Frees what the value holds and leaves it VT_EMPTY.
HRESULT PropVariantClear(PROPVARIANT* pv);

struct PROPERTYKEY {
  Guid fmtid;
  std::uint32_t pid;
};

inline constexpr PROPERTYKEY PKEY_Device_FriendlyName{Guid::parse("{A45C254E-DF1C-4EFD-8020-67D146A850E0}"), 14};
inline constexpr PROPERTYKEY PKEY_DeviceInterface_FriendlyName{
    Guid::parse("{026E516E-B814-414B-83CD-856D6FEF4822}"), 2};

// ----------------------------------------------------------- process loopback

inline constexpr char VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK[] = "VAD\\Process_Loopback";
inline constexpr std::int32_t AUDIOCLIENT_ACTIVATION_TYPE_DEFAULT = 0;
inline constexpr std::int32_t AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK = 1;
inline constexpr std::int32_t PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE = 0;
inline constexpr std::int32_t PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE = 1;

struct AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS {
  std::uint32_t TargetProcessId;
  std::int32_t ProcessLoopbackMode;
};
struct AUDIOCLIENT_ACTIVATION_PARAMS {
  std::int32_t ActivationType;
  AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS ProcessLoopbackParams;
};
static_assert(sizeof(AUDIOCLIENT_ACTIVATION_PARAMS) == 12);

enum AudioSessionState { AudioSessionStateInactive = 0, AudioSessionStateActive = 1, AudioSessionStateExpired = 2 };

// ---------------------------------------------------------- identifiers

inline constexpr CLSID CLSID_MMDeviceEnumerator = Guid::parse("{BCDE0395-E52F-467C-8E3D-C4579291692E}");
inline constexpr IID IID_IMMDeviceEnumerator = Guid::parse("{A95664D2-9614-4F35-A746-DE8DB63617E6}");
inline constexpr IID IID_IMMDeviceCollection = Guid::parse("{0BD7A1BE-7A1A-44DB-8397-CC5392387B5E}");
inline constexpr IID IID_IMMDevice = Guid::parse("{D666063F-1587-4E43-81F1-B948E807363F}");
inline constexpr IID IID_IMMEndpoint = Guid::parse("{1BE09788-6894-4089-8586-9A2A6C265AC5}");
inline constexpr IID IID_IPropertyStore = Guid::parse("{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}");
inline constexpr IID IID_IAudioClient = Guid::parse("{1CB9AD4C-DBFA-4C32-B178-C2F568A703B2}");
inline constexpr IID IID_IAudioCaptureClient = Guid::parse("{C8ADBD64-E71E-48A0-A4DE-185C395CD317}");
inline constexpr IID IID_IAudioRenderClient = Guid::parse("{F294ACFC-3146-4483-A7BF-ADDCA7C260E2}");
inline constexpr IID IID_IAudioClockAdjustment = Guid::parse("{F6E4C0A0-46D9-4FB8-BE21-57A3EF2B626C}");
inline constexpr IID IID_IAudioSessionManager2 = Guid::parse("{77AA99A0-1BD6-484F-8BC7-2C654C9A9B6F}");
inline constexpr IID IID_IAudioSessionEnumerator = Guid::parse("{E2F5BB11-0570-40CA-ACDD-3AA01277DEE8}");
inline constexpr IID IID_IAudioSessionControl = Guid::parse("{F4B1A599-7266-4319-A8CA-E70ACB11E8CD}");
inline constexpr IID IID_IAudioSessionControl2 = Guid::parse("{BFB7FF88-7239-4FC9-8FA2-07C950BE9C6D}");
inline constexpr IID IID_IActivateAudioInterfaceAsyncOperation =
    Guid::parse("{72A22D78-CDE4-431D-B8CC-843A71199B6D}");
inline constexpr IID IID_IActivateAudioInterfaceCompletionHandler =
    Guid::parse("{41D949AB-9862-444A-80F6-C261334DA5EB}");

#define PELLIUM_COM_INTERFACE(Name, Parent)                                   \
  static constexpr const IID& iid = IID_##Name;                               \
  static constexpr bool is(const IID& i) { return i == iid || Parent::is(i); }

// ------------------------------------------------------------ interfaces

struct IPropertyStore : IUnknown {
  PELLIUM_COM_INTERFACE(IPropertyStore, IUnknown)
  virtual HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) = 0;
};

struct IMMDevice : IUnknown {
  PELLIUM_COM_INTERFACE(IMMDevice, IUnknown)
  // Makes an object of interface `riid` on the endpoint (IAudioClient,
  // IAudioSessionManager2).
  virtual HRESULT Activate(const IID& riid, std::uint32_t context, PROPVARIANT* params, void** ppv) = 0;
  virtual HRESULT OpenPropertyStore(std::uint32_t access, IPropertyStore** store) = 0;
  // The endpoint id, in task memory.
  virtual HRESULT GetId(char** id) = 0;
  virtual HRESULT GetState(std::uint32_t* state) = 0;
};

struct IMMEndpoint : IUnknown {
  PELLIUM_COM_INTERFACE(IMMEndpoint, IUnknown)
  virtual HRESULT GetDataFlow(EDataFlow* flow) = 0;
};

struct IMMDeviceCollection : IUnknown {
  PELLIUM_COM_INTERFACE(IMMDeviceCollection, IUnknown)
  virtual HRESULT GetCount(std::uint32_t* count) = 0;
  virtual HRESULT Item(std::uint32_t index, IMMDevice** device) = 0;
};

struct IMMDeviceEnumerator : IUnknown {
  PELLIUM_COM_INTERFACE(IMMDeviceEnumerator, IUnknown)
  virtual HRESULT EnumAudioEndpoints(EDataFlow flow, std::uint32_t state_mask, IMMDeviceCollection** devices) = 0;
  // E_NOTFOUND when the direction has no active endpoint.
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
  // E_NOTFOUND for an id the system does not know.
  virtual HRESULT GetDevice(const char* id, IMMDevice** device) = 0;
};

struct IAudioClient : IUnknown {
  PELLIUM_COM_INTERFACE(IAudioClient, IUnknown)
  virtual HRESULT Initialize(std::uint32_t share_mode, std::uint32_t stream_flags, std::int64_t buffer_hns,
                             std::int64_t periodicity_hns, const WAVEFORMATEX* format, const Guid* session) = 0;
  virtual HRESULT GetBufferSize(std::uint32_t* frames) = 0;
  virtual HRESULT GetStreamLatency(std::int64_t* hns) = 0;
  virtual HRESULT GetCurrentPadding(std::uint32_t* frames) = 0;
  // The shared-mode mix format, in task memory.
  virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;
  virtual HRESULT GetDevicePeriod(std::int64_t* default_hns, std::int64_t* minimum_hns) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT SetEventHandle(HANDLE event) = 0;
  // IAudioCaptureClient, IAudioRenderClient, IAudioClockAdjustment.
  virtual HRESULT GetService(const IID& riid, void** ppv) = 0;
};

struct IAudioCaptureClient : IUnknown {
  PELLIUM_COM_INTERFACE(IAudioCaptureClient, IUnknown)
  // The next packet: its data (valid until ReleaseBuffer), its frames, its
  // AUDCLNT_BUFFERFLAGS_*, the device position of its first frame and the
  // performance-counter time of it in 100-ns units. AUDCLNT_S_BUFFER_EMPTY
  // with 0 frames when none is ready.
  virtual HRESULT GetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                            std::uint64_t* device_position, std::uint64_t* qpc_position) = 0;
  // Gives the packet back; `frames` is the packet's frame count or 0.
  virtual HRESULT ReleaseBuffer(std::uint32_t frames) = 0;
  virtual HRESULT GetNextPacketSize(std::uint32_t* frames) = 0;
};

struct IAudioRenderClient : IUnknown {
  PELLIUM_COM_INTERFACE(IAudioRenderClient, IUnknown)
  // Room for `frames` frames after those still queued (AUDCLNT_E_BUFFER_TOO_LARGE
  // when they do not fit), valid until ReleaseBuffer.
  virtual HRESULT GetBuffer(std::uint32_t frames, std::uint8_t** data) = 0;
  // Queues the first `frames` frames written; AUDCLNT_BUFFERFLAGS_SILENT
  // queues silence instead of the data.
  virtual HRESULT ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

// Offered by a render stream opened with AUDCLNT_STREAMFLAGS_RATEADJUST: the
// rate at which the stream's frames are taken, so that a stream fed by
// another device's clock can follow that clock.
struct IAudioClockAdjustment : IUnknown {
  PELLIUM_COM_INTERFACE(IAudioClockAdjustment, IUnknown)
  virtual HRESULT SetSampleRate(float rate) = 0;
};

struct IAudioSessionControl : IUnknown {
  PELLIUM_COM_INTERFACE(IAudioSessionControl, IUnknown)
  virtual HRESULT GetState(AudioSessionState* state) = 0;
};

struct IAudioSessionControl2 : IAudioSessionControl {
  PELLIUM_COM_INTERFACE(IAudioSessionControl2, IAudioSessionControl)
  virtual HRESULT GetProcessId(std::uint32_t* pid) = 0;
};

struct IAudioSessionEnumerator : IUnknown {
  PELLIUM_COM_INTERFACE(IAudioSessionEnumerator, IUnknown)
  virtual HRESULT GetCount(int* count) = 0;
  virtual HRESULT GetSession(int index, IAudioSessionControl** session) = 0;
};

struct IAudioSessionManager2 : IUnknown {
  PELLIUM_COM_INTERFACE(IAudioSessionManager2, IUnknown)
  virtual HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) = 0;
};

struct IActivateAudioInterfaceAsyncOperation : IUnknown {
  PELLIUM_COM_INTERFACE(IActivateAudioInterfaceAsyncOperation, IUnknown)
  // The activation's own result and the activated interface (one reference).
  virtual HRESULT GetActivateResult(HRESULT* activate_result, IUnknown** activated) = 0;
};

struct IActivateAudioInterfaceCompletionHandler : IUnknown {
  PELLIUM_COM_INTERFACE(IActivateAudioInterfaceCompletionHandler, IUnknown)
  virtual HRESULT ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) = 0;
};

#undef PELLIUM_COM_INTERFACE

// ------------------------------------------------------------- functions

// Starts activating `riid` on the device at `path`; when done the system
// calls handler->ActivateCompleted on a thread of its own, possibly before
// this returns. The handler must answer IAgileObject.
HRESULT ActivateAudioInterfaceAsync(const char* path, const IID& riid, PROPVARIANT* params,
                                    IActivateAudioInterfaceCompletionHandler* handler,
                                    IActivateAudioInterfaceAsyncOperation** operation);
using ActivateAudioInterfaceAsyncFn = HRESULT (*)(const char*, const IID&, PROPVARIANT*,
                                                  IActivateAudioInterfaceCompletionHandler*,
                                                  IActivateAudioInterfaceAsyncOperation**);
// Looks ActivateAudioInterfaceAsync up; throws std::runtime_error with the
// loader's reason when the system cannot offer it.
ActivateAudioInterfaceAsyncFn load_activate_audio_interface_async();

// The build number of the system, as Windows numbers its builds: what the
// system offers is judged by it (process loopback needs 20348).
std::uint32_t windows_build();

// The scheduler's thread classes ("Pro Audio"). A null handle means the
// thread stays at normal priority.
using AvrtHandle = void*;
bool avrt_available();
AvrtHandle AvSetMmThreadCharacteristicsW(const char* task, std::uint32_t* task_index);
bool AvRevertMmThreadCharacteristics(AvrtHandle handle);

}  // namespace pellium::coreaudio
