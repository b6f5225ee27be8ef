// The scripted world's endpoints and sessions, and the devices, collections and enumerator over them.

#include "platform/coreaudio/scripted_world_internal.h"

#include <cstring>
#include <stdexcept>

namespace pellium::coreaudio {

namespace {

// Answers the program's device, property and session calls from the endpoint list a test builds in
// the world. Control starts in create_instance, which hands out an enumerator; that makes devices
// and collections, and a device in turn makes property stores, session managers and audio clients.
// Devices, stores and managers keep just an endpoint id and look it up under the world's lock when
// they need it, so they see later changes by the test. Collections, session enumerators and
// sessions hold copies taken when they were made. The setters at the end change the shared list
// under the same lock.
std::string flow_text(EDataFlow f) { return f == eRender ? "render" : f == eCapture ? "capture" : "all"; }

class PropertyStore : public Obj<IPropertyStore> {
 public:
  PropertyStore(World_* w, std::string id) : Obj(w, "IPropertyStore"), id_(std::move(id)) {}
  HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) override {
    auto lk = w_->lock();
    if (!value) return E_POINTER;
    *value = PROPVARIANT{};
    if (HRESULT hr = enter("GetValue"); failed(hr)) return hr;
    // Looked up after enter rather than before, because a scripted stall can let the world change
    // while a call waits. The pointer is good only while the lock is held.
    auto* ep = w_->endpoint_locked(id_);
    if (!ep) return AUDCLNT_E_DEVICE_INVALIDATED;
    const World_::PropertyValue* v = nullptr;
    // A property key is the pair of fmtid and pid. Several properties can share one fmtid, so both
    // parts have to match.
    if (key.fmtid == PKEY_Device_FriendlyName.fmtid && key.pid == PKEY_Device_FriendlyName.pid) v = &ep->desc.name;
    if (key.fmtid == PKEY_DeviceInterface_FriendlyName.fmtid && key.pid == PKEY_DeviceInterface_FriendlyName.pid)
      v = &ep->desc.adapter;
    if (!v) return S_OK;  // a property the endpoint does not have reads as VT_EMPTY
    if (auto* s = std::get_if<std::string>(v)) {
      value->vt = VT_LPWSTR;
      return dup_text(*s, &value->pszVal);
    }
    // Lets a test give a name the wrong type: with the number 7 as name the caller gets VT_UI4 and
    // 7 instead of text, and has to check vt before it reads pszVal.
    if (auto* n = std::get_if<std::uint32_t>(v)) {
      value->vt = VT_UI4;
      value->ulVal = *n;
    }
    // Also reached when the endpoint has the property but its value is std::monostate; vt then
    // keeps the VT_EMPTY set at the top.
    return S_OK;
  }

 private:
  std::string id_;
};

class Session : public Obj<IAudioSessionControl2> {
 public:
  Session(World_* w, std::uint32_t pid, AudioSessionState state)
      : Obj(w, "IAudioSessionControl2"), pid_(pid), state_(state) {}
  HRESULT GetState(AudioSessionState* state) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetState"); failed(hr)) return hr;
    *state = state_;
    return S_OK;
  }
  HRESULT GetProcessId(std::uint32_t* pid) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetProcessId"); failed(hr)) return hr;
    *pid = pid_;
    return S_OK;
  }
  // The program asks for IAudioSessionControl2 through QueryInterface.
  HRESULT QueryInterface(const IID& riid, void** ppv) override {
    {
      // The inner scope drops the lock before the base class runs. The mutex is not recursive, so
      // nothing called with it held may lock it again.
      auto lk = w_->lock();
      if (HRESULT hr = enter("QueryInterface"); failed(hr)) {
        if (ppv) *ppv = nullptr;
        return hr;
      }
    }
    return Obj::QueryInterface(riid, ppv);
  }

 private:
  std::uint32_t pid_;
  AudioSessionState state_;
};

class SessionEnumerator : public Obj<IAudioSessionEnumerator> {
 public:
  // Takes the sessions by value: the count and the valid indexes stay fixed while a caller walks
  // them, even if the test adds or removes sessions meanwhile.
  SessionEnumerator(World_* w, std::vector<World_::EndpointState::Session> s)
      : Obj(w, "IAudioSessionEnumerator"), sessions_(std::move(s)) {}
  HRESULT GetCount(int* count) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetCount"); failed(hr)) return hr;
    *count = static_cast<int>(sessions_.size());
    return S_OK;
  }
  HRESULT GetSession(int index, IAudioSessionControl** session) override {
    auto lk = w_->lock();
    if (!session) return E_POINTER;
    *session = nullptr;
    if (HRESULT hr = enter("GetSession", std::to_string(index)); failed(hr)) return hr;
    // The index is signed, so negative values are refused before the conversion to size_t. With
    // two sessions, 0 and 1 are accepted, while -1 and 2 give E_INVALIDARG.
    if (index < 0 || std::size_t(index) >= sessions_.size()) return E_INVALIDARG;
    // A new object for each call: asking twice for index 0 gives two controls with the same pid
    // and the state recorded when the enumerator was made.
    auto s = std::make_shared<Session>(w_, sessions_[index].pid, sessions_[index].state);
    *session = hand_out<IAudioSessionControl2>(s);
    return S_OK;
  }

 private:
  std::vector<World_::EndpointState::Session> sessions_;
};

class SessionManager : public Obj<IAudioSessionManager2> {
 public:
  SessionManager(World_* w, std::string id) : Obj(w, "IAudioSessionManager2"), id_(std::move(id)) {}
  HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
    auto lk = w_->lock();
    if (!sessions) return E_POINTER;
    *sessions = nullptr;
    if (HRESULT hr = enter("GetSessionEnumerator"); failed(hr)) return hr;
    auto* ep = w_->endpoint_locked(id_);
    // Checked again on each call, since a manager can outlive the moment its device was active.
    // After set_endpoint_state to another state, a manager obtained earlier starts to fail here.
    if (!ep || ep->desc.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    auto e = std::make_shared<SessionEnumerator>(w_, ep->sessions);
    *sessions = hand_out<IAudioSessionEnumerator>(e);
    return S_OK;
  }

 private:
  std::string id_;
};

// A handle by id, not the endpoint itself: two Device objects for one id report the same state,
// and creating or dropping one leaves the endpoint as it is.
class Device : public Obj<IMMDevice, IMMEndpoint> {
 public:
  Device(World_* w, std::string id) : Obj(w, "IMMDevice"), id_(std::move(id)) {}
  HRESULT Activate(const IID& riid, std::uint32_t, PROPVARIANT*, void** ppv) override {
    auto lk = w_->lock();
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (HRESULT hr = enter("Activate"); failed(hr)) return hr;
    auto* ep = w_->endpoint_locked(id_);
    // Comes before the interface is looked at, so an inactive endpoint answers
    // AUDCLNT_E_DEVICE_INVALIDATED even for an interface that is not offered.
    if (!ep || ep->desc.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (riid == IID_IAudioSessionManager2) {
      auto m = std::make_shared<SessionManager>(w_, id_);
      *ppv = hand_out<IAudioSessionManager2>(m);
      return S_OK;
    }
    if (riid == IID_IAudioClient) {
      // The id serves both as the source the client reads and as its endpoint. A process-loopback
      // client, by contrast, gets a "loopback:" source and an empty endpoint id.
      auto c = std::make_shared<AudioClient>(w_, w_->new_client_locked(id_, id_));
      *ppv = hand_out<IAudioClient>(c);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT OpenPropertyStore(std::uint32_t, IPropertyStore** store) override {
    auto lk = w_->lock();
    if (!store) return E_POINTER;
    *store = nullptr;
    if (HRESULT hr = enter("OpenPropertyStore"); failed(hr)) return hr;
    // Needs no active endpoint. The store looks up the id on each GetValue, so the names of a
    // disabled or unplugged device can still be read.
    auto s = std::make_shared<PropertyStore>(w_, id_);
    *store = hand_out<IPropertyStore>(s);
    return S_OK;
  }
  HRESULT GetId(char** id) override {
    auto lk = w_->lock();
    if (!id) return E_POINTER;
    *id = nullptr;
    if (HRESULT hr = enter("GetId"); failed(hr)) return hr;
    return dup_text(id_, id);
  }
  HRESULT GetState(std::uint32_t* state) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetState"); failed(hr)) return hr;
    // An unknown id is reported as a state, not as an error, unlike in GetDataFlow, which has no
    // value to give for it.
    auto* ep = w_->endpoint_locked(id_);
    *state = ep ? ep->desc.state : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }
  HRESULT GetDataFlow(EDataFlow* flow) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetDataFlow"); failed(hr)) return hr;
    auto* ep = w_->endpoint_locked(id_);
    if (!ep) return AUDCLNT_E_DEVICE_INVALIDATED;
    *flow = ep->desc.flow;
    return S_OK;
  }

 private:
  std::string id_;
};

class Collection : public Obj<IMMDeviceCollection> {
 public:
  Collection(World_* w, std::vector<std::string> ids) : Obj(w, "IMMDeviceCollection"), ids_(std::move(ids)) {}
  HRESULT GetCount(std::uint32_t* count) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetCount"); failed(hr)) return hr;
    *count = static_cast<std::uint32_t>(ids_.size());
    return S_OK;
  }
  HRESULT Item(std::uint32_t index, IMMDevice** device) override {
    auto lk = w_->lock();
    if (!device) return E_POINTER;
    *device = nullptr;
    if (HRESULT hr = enter("Item", std::to_string(index)); failed(hr)) return hr;
    // Checks only the position in the copied list. The endpoint may have gone inactive since the
    // enumeration, and its device is still handed out.
    if (index >= ids_.size()) return E_INVALIDARG;
    auto d = std::make_shared<Device>(w_, ids_[index]);
    *device = hand_out<IMMDevice>(d);
    return S_OK;
  }

 private:
  std::vector<std::string> ids_;
};

class Enumerator : public Obj<IMMDeviceEnumerator> {
 public:
  explicit Enumerator(World_* w) : Obj(w, "IMMDeviceEnumerator") {}
  HRESULT EnumAudioEndpoints(EDataFlow flow, std::uint32_t mask, IMMDeviceCollection** devices) override {
    auto lk = w_->lock();
    if (!devices) return E_POINTER;
    *devices = nullptr;
    if (HRESULT hr = enter("EnumAudioEndpoints", flow_text(flow)); failed(hr)) return hr;
    std::vector<std::string> ids;
    // The mask is a set of state bits: DEVICE_STATE_ACTIVE | DEVICE_STATE_UNPLUGGED is 1 | 8 = 9,
    // which keeps states 1 and 8 and skips a disabled endpoint, 2. No match is still a success,
    // with a collection of count 0.
    for (const auto& e : w_->endpoints_locked())
      if ((flow == eAll || e.desc.flow == flow) && (e.desc.state & mask)) ids.push_back(e.desc.id);
    auto c = std::make_shared<Collection>(w_, std::move(ids));
    *devices = hand_out<IMMDeviceCollection>(c);
    return S_OK;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
    auto lk = w_->lock();
    if (!device) return E_POINTER;
    *device = nullptr;
    if (HRESULT hr = enter("GetDefaultAudioEndpoint", flow_text(flow)); failed(hr)) return hr;
    auto id = w_->default_locked(flow);
    auto* ep = id ? w_->endpoint_locked(*id) : nullptr;
    // One answer for three cases: no default set, a default whose id is unknown, and a default
    // that is not active. The role plays no part in the choice.
    if (!ep || ep->desc.state != DEVICE_STATE_ACTIVE) return E_NOTFOUND;
    auto d = std::make_shared<Device>(w_, *id);
    *device = hand_out<IMMDevice>(d);
    return S_OK;
  }
  HRESULT GetDevice(const char* id, IMMDevice** device) override {
    auto lk = w_->lock();
    if (!device || !id) return E_POINTER;
    *device = nullptr;
    if (HRESULT hr = enter("GetDevice", id); failed(hr)) return hr;
    // Only existence counts here, so the program can fetch an inactive device by id and ask for
    // its state.
    if (!w_->endpoint_locked(id)) return E_NOTFOUND;
    auto d = std::make_shared<Device>(w_, id);
    *device = hand_out<IMMDevice>(d);
    return S_OK;
  }
};

}  // namespace

HRESULT ScriptedWorld::create_instance(const CLSID& clsid, const IID& iid, void** ppv) {
  auto lk = lock();
  // The null object means there is no owning thread to check; the call is still logged and can be
  // made to fail or stall as "CoCreateInstance".
  if (HRESULT hr = enter_locked(nullptr, "CoCreateInstance"); failed(hr)) return hr;
  if (!(clsid == CLSID_MMDeviceEnumerator)) return REGDB_E_CLASSNOTREG;
  if (!IMMDeviceEnumerator::is(iid)) return E_NOINTERFACE;
  auto e = std::make_shared<Enumerator>(this);
  *ppv = hand_out<IMMDeviceEnumerator>(e);
  return S_OK;
}

// ------------------------------------------------------------- endpoints

void ScriptedWorld::add_endpoint(Endpoint e) {
  auto lk = lock();
  // Growing the vector can move its elements, which is why no EndpointState pointer may be kept
  // once the lock is released.
  endpoints_.push_back(EndpointState{std::move(e), {}});
}

void ScriptedWorld::set_endpoint_state(const std::string& id, std::uint32_t state) {
  auto lk = lock();
  // An unknown id is ignored here, whereas add_session throws for one. Devices already handed out
  // report the new state on their next call.
  if (auto* ep = endpoint_locked(id)) ep->desc.state = state;
  changed_locked();
}

void ScriptedWorld::set_endpoint_latency(const std::string& id, std::int64_t hns) {
  auto lk = lock();
  if (auto* ep = endpoint_locked(id)) ep->desc.latency_hns = hns;
}

// Flows other than eCapture, eAll included, set the render default; default_locked reads by the
// same rule. The id is not checked here but when the default is asked for, and nullopt leaves the
// flow without a default.
void ScriptedWorld::set_default(EDataFlow flow, std::optional<std::string> id) {
  auto lk = lock();
  (flow == eCapture ? default_capture_ : default_render_) = std::move(id);
}

void ScriptedWorld::add_session(const std::string& endpoint_id, std::uint32_t pid, AudioSessionState state) {
  auto lk = lock();
  auto* ep = endpoint_locked(endpoint_id);
  if (!ep) throw std::invalid_argument("no endpoint " + endpoint_id);
  ep->sessions.push_back({pid, state});
}

// Removes the pid's sessions on each endpoint. Enumerators made earlier go on listing them from
// their copies.
void ScriptedWorld::remove_sessions(std::uint32_t pid) {
  auto lk = lock();
  for (auto& ep : endpoints_)
    std::erase_if(ep.sessions, [pid](const EndpointState::Session& s) { return s.pid == pid; });
}

// A linear search in which the first match wins: of two endpoints added with the same id, the
// second is listed by enumeration but cannot be reached by lookup.
ScriptedWorld::EndpointState* ScriptedWorld::endpoint_locked(const std::string& id) {
  for (auto& e : endpoints_)
    if (e.desc.id == id) return &e;
  return nullptr;
}

std::optional<std::string> ScriptedWorld::default_locked(EDataFlow flow) const {
  return flow == eCapture ? default_capture_ : default_render_;
}

}  // namespace pellium::coreaudio
