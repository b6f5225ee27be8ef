#include "pellium/devcap/endpoints.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "pellium/devcap/stream.h"

namespace pellium::devcap {

using proccap::_in_thread;

namespace {

// Endpoint names and adapter names by endpoint id, for the whole run: no
// entry is ever removed. Each look-up and each store is atomic; the lock is
// never held while the system is asked.
struct Caches {
  std::mutex mu;
  std::unordered_map<std::string, std::string> names;     // _names
  std::unordered_map<std::string, std::string> adapters;  // _adapters
};
Caches& caches() {
  static auto* c = new Caches;  // read by threads that may outlive static destruction
  return *c;
}

std::optional<std::string> cached(std::unordered_map<std::string, std::string>& map, const std::string& id) {
  auto& c = caches();
  std::lock_guard lock(c.mu);
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

Guid key_guid(std::string_view text) {
  char braced[39] = {};
  if (text.size() != 38) throw std::invalid_argument("not a braced GUID");
  text.copy(braced, 38);
  return Guid::parse(braced);
}

// Full Unicode lower-case mapping, as code points (which then compare in
// code-point order).
std::u32string lower_points(std::string_view s) {
  QList<uint> ucs = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toUcs4();
  return std::u32string(ucs.begin(), ucs.end());
}

std::string lower_utf8(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString();
}

std::string take_text(char* p) {
  std::string s = p ? p : "";
  CoTaskMemFree(p);
  return s;
}

}  // namespace

// ---------------------------------------------------------------- COM work

ComPtr<IMMDeviceEnumerator> _enumerator() {
  ComPtr<IMMDeviceEnumerator> e;
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                                e.put_void());
  if (failed(hr)) throw ComError(hr);
  return e;
}

std::string _prop(IPropertyStore* store, const PropKey& key) {
  const PROPERTYKEY k{key_guid(key.fmtid), key.pid};
  PROPVARIANT v{};
  std::string text;
  if (succeeded(store->GetValue(k, &v)) && v.vt == VT_LPWSTR && v.pszVal) text = v.pszVal;
  PropVariantClear(&v);  // whatever it held
  return text;
}

int _flow(IMMDevice* device) {
  ComPtr<IMMEndpoint> endpoint;
  if (failed(device->QueryInterface(IID_IMMEndpoint, endpoint.put_void()))) return ERENDER;
  EDataFlow flow = eRender;
  if (failed(endpoint->GetDataFlow(&flow))) return ERENDER;
  return flow;
}

std::vector<DeviceEntry> _list(int flow) {
  auto enumerator = _enumerator();
  const auto data_flow = static_cast<EDataFlow>(flow);

  // No default (the system answers E_NOTFOUND when the direction has no
  // active endpoint) leaves every entry non-default.
  std::optional<std::string> default_id;
  {
    ComPtr<IMMDevice> device;
    char* id = nullptr;
    if (succeeded(enumerator->GetDefaultAudioEndpoint(data_flow, static_cast<ERole>(ECONSOLE), device.put())) &&
        succeeded(device->GetId(&id)))
      default_id = take_text(id);
  }

  ComPtr<IMMDeviceCollection> collection;
  if (HRESULT hr = enumerator->EnumAudioEndpoints(data_flow, DEVICE_STATE_ACTIVE, collection.put()); failed(hr))
    throw ComError(hr);
  std::uint32_t count = 0;
  if (HRESULT hr = collection->GetCount(&count); failed(hr)) throw ComError(hr);

  std::vector<DeviceEntry> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    // An endpoint that cannot be read is left out; the others are listed.
    ComPtr<IMMDevice> device;
    if (failed(collection->Item(i, device.put()))) continue;
    char* raw = nullptr;
    if (failed(device->GetId(&raw))) continue;
    std::string id = take_text(raw);
    ComPtr<IPropertyStore> store;
    if (failed(device->OpenPropertyStore(STGM_READ, store.put()))) continue;
    DeviceEntry e;
    e.id = id;
    e.name = _prop(store.get(), _PKEY_FRIENDLY);
    if (e.name.empty()) e.name = id;
    e.adapter = _prop(store.get(), _PKEY_ADAPTER);
    e.default_ = default_id && *default_id == id;
    e.flow = flow;
    out.push_back(std::move(e));
  }
  return out;
}

// ---------------------------------------------------------------- listing

std::vector<DeviceEntry> list_devices(int flow) {
  auto entries = _in_thread([flow] { return _list(flow); });
  {
    auto& c = caches();
    std::lock_guard lock(c.mu);
    for (const auto& e : entries) {
      c.names[e.id] = e.name;
      c.adapters[e.id] = e.adapter;  // an empty one too
    }
  }
  // The default first, then by lower-cased name; equal keys keep the
  // system's order.
  std::vector<std::pair<std::u32string, DeviceEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(lower_points(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.default_ != b.second.default_) return a.second.default_;
    return a.first < b.first;
  });
  std::vector<DeviceEntry> out;
  out.reserve(keyed.size());
  for (auto& [key, e] : keyed) out.push_back(std::move(e));
  return out;
}

std::optional<std::string> default_output() {
  for (const auto& e : list_devices(ERENDER))
    if (e.default_) return e.id;
  return std::nullopt;
}

std::optional<std::string> device_name(const std::string& id) { return cached(caches().names, id); }

std::optional<std::string> remember_name(const std::string& id) {
  // On a miss of the adapter cache, the system's answer also brings the name.
  if (!device_name(id)) (void)_adapter(id);
  return device_name(id);
}

std::string _adapter(const std::string& id) {
  if (auto known = cached(caches().adapters, id)) return *known;
  std::string answer;
  try {
    answer = _in_thread([id] {
      try {
        auto enumerator = _enumerator();
        ComPtr<IMMDevice> device;
        if (HRESULT hr = enumerator->GetDevice(id.c_str(), device.put()); failed(hr)) throw ComError(hr);
        ComPtr<IPropertyStore> store;
        if (HRESULT hr = device->OpenPropertyStore(STGM_READ, store.put()); failed(hr)) throw ComError(hr);
        std::string name = _prop(store.get(), _PKEY_FRIENDLY);
        {
          auto& c = caches();
          std::lock_guard lock(c.mu);
          c.names.try_emplace(id, name.empty() ? id : name);  // never over a name already known
        }
        return _prop(store.get(), _PKEY_ADAPTER);
      } catch (const ComError&) {
        return std::string();
      }
    });
  } catch (...) {
    return {};
  }
  if (!answer.empty()) {
    auto& c = caches();
    std::lock_guard lock(c.mu);
    c.adapters[id] = answer;
  }
  return answer;
}

// ---------------------------------------------------------------- tests

bool looks_virtual(const DeviceEntry& entry) {
  return looks_virtual(std::optional<std::string_view>(entry.name + " " + entry.adapter));
}

bool looks_virtual(std::optional<std::string_view> name) {
  // The blank appended lets "vac " match a name that ends in those letters.
  const std::string text = lower_utf8(name.value_or("")) + " ";
  return std::any_of(VIRTUAL_HINTS.begin(), VIRTUAL_HINTS.end(),
                     [&](std::string_view hint) { return text.find(hint) != std::string::npos; });
}

bool is_capture_id(std::optional<std::string_view> id) { return id && id->starts_with("{0.0.1."); }

bool same_device(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  if (!a || !b || a->empty() || b->empty()) return false;
  if (*a == *b) return true;
  // Two outputs (or two inputs) are never one device, even on one adapter.
  if (is_capture_id(a) == is_capture_id(b)) return false;
  const std::string adapter_a = _adapter(std::string(*a));
  const std::string adapter_b = _adapter(std::string(*b));
  return !adapter_a.empty() && adapter_a == adapter_b;
}

bool device_present(const std::string& id) {
  try {
    return _in_thread([id] {
      auto enumerator = _enumerator();
      ComPtr<IMMDevice> device;
      if (failed(enumerator->GetDevice(id.c_str(), device.put()))) return false;
      std::uint32_t state = 0;
      if (failed(device->GetState(&state))) return false;
      return state == DEVICE_STATE_ACTIVE;
    });
  } catch (...) {
    return false;
  }
}

std::optional<std::string> service_missing() {
  HRESULT hr = S_OK;
  try {
    hr = _in_thread([] {
      ComPtr<IMMDeviceEnumerator> enumerator;
      try {
        enumerator = _enumerator();
      } catch (const ComError& e) {
        return static_cast<HRESULT>(e.hr());
      }
      // Asking for the default output reaches the service; "there is none"
      // is an answer too.
      ComPtr<IMMDevice> device;
      return enumerator->GetDefaultAudioEndpoint(eRender, static_cast<ERole>(ECONSOLE), device.put());
    });
  } catch (...) {
    return std::nullopt;  // not known: the caller's own reason stands
  }
  if (hr != AUDCLNT_E_SERVICE_NOT_RUNNING) return std::nullopt;
  return explain(hr);
}

}  // namespace pellium::devcap
