#pragma once
// The audio endpoints: the active outputs (render endpoints) or inputs
// (capture endpoints) with their names, their adapters and which one is the
// system's default; two process-wide caches of endpoint and adapter names;
// and the small tests on which the source and play-through choices build:
// does an endpoint look like a virtual device without speakers of its own,
// are two endpoints one device (so that sound played into one is heard
// again on the other), is an endpoint present and active.
//
// Every public operation is safe on any thread: whenever it has to ask the
// system it does that work on a short-lived thread in the multithreaded
// apartment and waits for it, so no COM object crosses threads.
// device_name, looks_virtual and is_capture_id never ask the system, so the
// GUI thread may call them freely.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellium/proccap/core.h"

namespace pellium::devcap {

// The device module speaks the audio layer's language, as capture does.
using namespace pellium::coreaudio;

inline constexpr int ERENDER = eRender;    // data flow of outputs
inline constexpr int ECAPTURE = eCapture;  // data flow of inputs
inline constexpr int ECONSOLE = eConsole;  // the role asked for the default endpoint
// DEVICE_STATE_ACTIVE and STGM_READ come from the audio layer.

// A property key: the format id as braced GUID text, and the property id.
struct PropKey {
  std::string_view fmtid;
  std::uint32_t pid;
};
inline constexpr PropKey _PKEY_FRIENDLY{"{A45C254E-DF1C-4EFD-8020-67D146A850E0}", 14};
// The adapter's name: shared by every endpoint of one audio device, so by
// the input end and the output end of one virtual cable.
inline constexpr PropKey _PKEY_ADAPTER{"{026E516E-B814-414B-83CD-856D6FEF4822}", 2};

// Lower-case words that mark a device as virtual wherever they occur in its
// name or adapter name; "vac " ends in a blank, "pellium" is the program's
// own virtual device.
inline constexpr std::array<std::string_view, 7> VIRTUAL_HINTS{
    "pellium", "cable", "virtual", "vb-audio", "voicemeeter", "vac ", "loopback"};

// One active endpoint of a listing.
struct DeviceEntry {
  std::string id;       // the endpoint id ("{0.0.0." outputs, "{0.0.1." inputs)
  std::string name;     // the friendly name, or the id when it has none
  std::string adapter;  // the adapter's friendly name, "" when it has none
  bool default_ = false;  // the key "default": the system's default console endpoint of that direction
  int flow = ERENDER;   // the direction asked for
  bool operator==(const DeviceEntry&) const = default;
};

// The active endpoints of `flow`: the default first, then by lower-cased
// name (equal names keep the system's order). Refreshes both caches.
// Raises ComError when the endpoints cannot be enumerated at all.
std::vector<DeviceEntry> list_devices(int flow = ERENDER);
// The id of the default output, from a full listing; none when no output is
// the default.
std::optional<std::string> default_output();
// The cached friendly name, or none when the id was never seen. A device
// that has gone keeps its last name.
std::optional<std::string> device_name(const std::string& id);
// device_name, asking the system first when the id is not cached yet.
std::optional<std::string> remember_name(const std::string& id);
// True when the name (with the adapter name, for an entry) holds one of
// VIRTUAL_HINTS, in any case; none and "" are not virtual.
bool looks_virtual(const DeviceEntry& entry);
bool looks_virtual(std::optional<std::string_view> name);
// True for an input's id.
bool is_capture_id(std::optional<std::string_view> id);
// True when sound played into b would be heard again on a: one endpoint, or
// an input and an output of the same adapter. Symmetric; never raises.
bool same_device(std::optional<std::string_view> a, std::optional<std::string_view> b);
// True when the endpoint exists and is active. Never raises.
bool device_present(const std::string& id);
// The plain reason when the sound service itself does not answer (without
// it every endpoint looks absent), none while it answers. Never raises.
std::optional<std::string> service_missing();

// --- on a thread of the multithreaded apartment; what they return is used
// and released there.

// A new device enumerator (ComError when none can be made).
ComPtr<IMMDeviceEnumerator> _enumerator();
// A property's text; "" when the store has no text for it (or fails).
std::string _prop(IPropertyStore* store, const PropKey& key);
// ERENDER or ECAPTURE; ERENDER when the device does not say.
int _flow(IMMDevice* device);
// The listing in the system's order, before caching and sorting.
std::vector<DeviceEntry> _list(int flow);

// The adapter name of an endpoint, from the cache or the system; "" when
// there is none (not cached, so the next call asks again).
std::string _adapter(const std::string& id);

}  // namespace pellium::devcap
