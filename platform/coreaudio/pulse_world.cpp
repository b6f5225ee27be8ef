// The PulseAudio world itself, and the devices, sessions and enumerator it hands out.

#include "platform/coreaudio/pulse_world_internal.h"

#include <stdexcept>

#include "pellium/base/clock.h"
#include "platform/thread/priority.h"


namespace pellium::coreaudio {

namespace {

// The build this layer stands for: it offers process loopback.
constexpr std::uint32_t LAYER_BUILD = 26100;

// Answers from a copy of the endpoint's facts, so it works on after the device has gone and never
// needs the server's lock.
class PulsePropertyStore : public ComImpl<IPropertyStore> {
 public:
  explicit PulsePropertyStore(EndpointFacts e) : e_(std::move(e)) {}
  // Clearing the value first makes every key but the two names below, and a name that is empty,
  // read as VT_EMPTY with S_OK. A sink without a card takes that path for its adapter name.
  HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    *value = PROPVARIANT{};
    const std::string* text = nullptr;
    if (key.fmtid == PKEY_Device_FriendlyName.fmtid && key.pid == PKEY_Device_FriendlyName.pid) text = &e_.description;
    if (key.fmtid == PKEY_DeviceInterface_FriendlyName.fmtid && key.pid == PKEY_DeviceInterface_FriendlyName.pid)
      text = &e_.adapter;
    if (!text || text->empty()) return S_OK;  // unset: VT_EMPTY
    value->vt = VT_LPWSTR;
    return dup_text(*text, &value->pszVal);
  }

 private:
  EndpointFacts e_;
};

// One sink input as it was when the sessions were listed. The state is not asked for again: a
// stream corked later still reads as active here until a new enumerator is made.
class PulseSession : public ComImpl<IAudioSessionControl2> {
 public:
  explicit PulseSession(SinkInputFacts f) : f_(f) {}
  HRESULT GetState(AudioSessionState* state) override {
    *state = f_.corked ? AudioSessionStateInactive : AudioSessionStateActive;
    return S_OK;
  }
  // The process id may be 0, when neither the stream nor its client told it.
  HRESULT GetProcessId(std::uint32_t* pid) override {
    *pid = f_.pid;
    return S_OK;
  }

 private:
  SinkInputFacts f_;
};

// Holds its own list, so the count and the indices stay the same however the sink inputs change
// meanwhile.
class PulseSessionEnumerator : public ComImpl<IAudioSessionEnumerator> {
 public:
  explicit PulseSessionEnumerator(std::vector<SinkInputFacts> s) : s_(std::move(s)) {}
  HRESULT GetCount(int* count) override {
    *count = static_cast<int>(s_.size());
    return S_OK;
  }
  HRESULT GetSession(int index, IAudioSessionControl** session) override {
    if (!session) return E_POINTER;
    *session = nullptr;
    // The sign is tested before the cast to an unsigned size. With three sessions, 0 to 2 are
    // valid, and -1 and 3 are refused with the pointer left null.
    if (index < 0 || std::size_t(index) >= s_.size()) return E_INVALIDARG;
    *session = hand_out<IAudioSessionControl2>(std::make_shared<PulseSession>(s_[index]));
    return S_OK;
  }

 private:
  std::vector<SinkInputFacts> s_;
};

class PulseSessionManager : public ComImpl<IAudioSessionManager2> {
 public:
  PulseSessionManager(std::shared_ptr<Server> server, std::uint32_t sink) : server_(std::move(server)), sink_(sink) {}
  // Lists the server's sink inputs afresh on each call and keeps those on this sink. Without a
  // server the call fails instead of giving an empty list.
  HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
    if (!sessions) return E_POINTER;
    std::vector<SinkInputFacts> mine;
    {
      Server::Locked l(*server_);
      if (!server_->connect_locked()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
      // A stream not linked to a sink yet carries PA_INVALID_INDEX and so matches no real sink; it
      // shows up in a later listing, once it is linked.
      for (const auto& si : server_->sink_inputs_locked())
        if (si.sink == sink_) mine.push_back(si);
    }
    *sessions = hand_out<IAudioSessionEnumerator>(std::make_shared<PulseSessionEnumerator>(std::move(mine)));
    return S_OK;
  }

 private:
  std::shared_ptr<Server> server_;
  std::uint32_t sink_;
};

// An endpoint as it was when looked up. The id, the flow and the names come from that copy; only
// GetState asks the server again.
class PulseDevice : public ComImpl<IMMDevice, IMMEndpoint> {
 public:
  PulseDevice(std::shared_ptr<Server> server, EndpointFacts e) : server_(std::move(server)), e_(std::move(e)) {}
  HRESULT Activate(const IID& riid, std::uint32_t, PROPVARIANT*, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Sessions exist for render endpoints only: a source asked for its session manager falls
    // through to E_NOINTERFACE.
    if (riid == IID_IAudioSessionManager2 && e_.flow == eRender) {
      *ppv = hand_out<IAudioSessionManager2>(std::make_shared<PulseSessionManager>(server_, e_.index));
      return S_OK;
    }
    // Each activation makes a new client with a stream of its own; nothing is shared between two
    // of them but the server.
    if (riid == IID_IAudioClient) {
      *ppv = hand_out<IAudioClient>(std::make_shared<PulseClient>(server_, e_));
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT OpenPropertyStore(std::uint32_t, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    *store = hand_out<IPropertyStore>(std::make_shared<PulsePropertyStore>(e_));
    return S_OK;
  }
  HRESULT GetId(char** id) override {
    if (!id) return E_POINTER;
    return dup_text(e_.id, id);
  }
  HRESULT GetState(std::uint32_t* state) override {
    // Looked up by id under the loop's lock, so a device unplugged since the listing reads as not
    // present while this object lives on.
    Server::Locked l(*server_);
    *state = server_->endpoint_locked(e_.id) ? DEVICE_STATE_ACTIVE : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }
  HRESULT GetDataFlow(EDataFlow* flow) override {
    *flow = e_.flow;
    return S_OK;
  }

 private:
  std::shared_ptr<Server> server_;
  EndpointFacts e_;
};

class PulseCollection : public ComImpl<IMMDeviceCollection> {
 public:
  PulseCollection(std::shared_ptr<Server> server, std::vector<EndpointFacts> e)
      : server_(std::move(server)), e_(std::move(e)) {}
  HRESULT GetCount(std::uint32_t* count) override {
    *count = static_cast<std::uint32_t>(e_.size());
    return S_OK;
  }
  HRESULT Item(std::uint32_t index, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (index >= e_.size()) return E_INVALIDARG;
    *device = hand_out<IMMDevice>(std::make_shared<PulseDevice>(server_, e_[index]));
    return S_OK;
  }

 private:
  std::shared_ptr<Server> server_;
  std::vector<EndpointFacts> e_;
};

class PulseEnumerator : public ComImpl<IMMDeviceEnumerator> {
 public:
  explicit PulseEnumerator(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  // Only active endpoints are known here, so a mask without DEVICE_STATE_ACTIVE gives an empty
  // collection and S_OK, and the server is not asked. For eAll the render endpoints come first,
  // then the capture ones.
  HRESULT EnumAudioEndpoints(EDataFlow flow, std::uint32_t mask, IMMDeviceCollection** devices) override {
    if (!devices) return E_POINTER;
    std::vector<EndpointFacts> list;
    if (mask & DEVICE_STATE_ACTIVE) {
      Server::Locked l(*server_);
      if (flow == eRender || flow == eAll) list = server_->endpoints_locked(eRender);
      if (flow == eCapture || flow == eAll) {
        auto in = server_->endpoints_locked(eCapture);
        list.insert(list.end(), in.begin(), in.end());
      }
    }
    *devices = hand_out<IMMDeviceCollection>(std::make_shared<PulseCollection>(server_, std::move(list)));
    return S_OK;
  }
  // The role is ignored: each flow has one default. E_NOTFOUND covers both a server that names no
  // default and a default whose id finds no endpoint.
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    Server::Locked l(*server_);
    if (!server_->connect_locked()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    auto id = server_->default_id_locked(flow);
    auto e = id ? server_->endpoint_locked(*id) : std::nullopt;
    if (!e) return E_NOTFOUND;
    *device = hand_out<IMMDevice>(std::make_shared<PulseDevice>(server_, *e));
    return S_OK;
  }
  HRESULT GetDevice(const char* id, IMMDevice** device) override {
    // The id must be tested here, since a std::string is built from it below and cannot be made
    // from null.
    if (!device || !id) return E_POINTER;
    *device = nullptr;
    Server::Locked l(*server_);
    if (!server_->connect_locked()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    auto e = server_->endpoint_locked(id);
    if (!e) return E_NOTFOUND;
    *device = hand_out<IMMDevice>(std::make_shared<PulseDevice>(server_, *e));
    return S_OK;
  }

 private:
  std::shared_ptr<Server> server_;
};

// Carries the outcome of an activation to whoever asks for it. The lock lets the handler and the
// caller ask from different threads.
class PulseOperation : public ComImpl<IActivateAudioInterfaceAsyncOperation> {
 public:
  PulseOperation(HRESULT result, std::shared_ptr<ComObject> made) : result_(result), made_(std::move(made)) {}
  HRESULT GetActivateResult(HRESULT* result, IUnknown** activated) override {
    if (!result || !activated) return E_POINTER;
    std::lock_guard lock(mu_);
    *result = result_;
    *activated = made_ ? hand_out_unknown(made_) : nullptr;
    // The operation gives up its share once the object is handed out, so it does not keep the
    // client alive. A second call gets the same result code but a null object.
    made_.reset();
    return S_OK;
  }

 private:
  std::mutex mu_;
  HRESULT result_;
  std::shared_ptr<ComObject> made_;
};

}  // namespace

// -------------------------------------------------------------------- world

PulseWorld::PulseWorld() : server_(std::make_shared<Server>()) {}
// Drops only this world's share of the server. Devices, session managers and clients hold their
// own, so the loop thread and the watcher run until the last of them is gone.
PulseWorld::~PulseWorld() = default;

HANDLE PulseWorld::create_event(bool manual_reset, bool initial_state) {
  return new_steady_event(manual_reset, initial_state);
}

double PulseWorld::now() { return monotonic_seconds(); }

// Does not contact the server: the enumerator connects when it is asked for something.
HRESULT PulseWorld::create_instance(const CLSID& clsid, const IID& iid, void** ppv) {
  if (!(clsid == CLSID_MMDeviceEnumerator)) return REGDB_E_CLASSNOTREG;
  if (!IMMDeviceEnumerator::is(iid)) return E_NOINTERFACE;
  *ppv = hand_out<IMMDeviceEnumerator>(std::make_shared<PulseEnumerator>(server_));
  return S_OK;
}

// Tests that a server answers and throws if not; the lock is released as the exception leaves.
// Soon after a refusal this fails at once without a new attempt: the wait is 0.1 s at first, then
// 0.2 s, 0.4 s and so on up to 3.2 s.
void PulseWorld::load_mmdevapi() {
  Server::Locked l(*server_);
  if (!server_->connect_locked())
    throw std::runtime_error(NO_SERVER);
}

HRESULT PulseWorld::activate_audio_interface_async(const char* path, const IID& riid, PROPVARIANT* params,
                                                   IActivateAudioInterfaceCompletionHandler* handler,
                                                   IActivateAudioInterfaceAsyncOperation** operation) {
  ComPtr<IUnknown> held;
  // As on Windows, a handler that is not agile is refused before anything else is looked at. The
  // reference is taken only for this test and goes when the function returns.
  if (failed(handler->QueryInterface(IID_IAgileObject, held.put_void()))) return E_ILLEGAL_METHOD_CALL;
  AUDIOCLIENT_ACTIVATION_PARAMS ap{};
  // The order matters: the parameters are tested for null before they are read, and the blob's
  // size must match exactly before it is copied below.
  bool valid = std::string(path) == VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK && riid == IID_IAudioClient && params &&
               params->vt == VT_BLOB && params->blob.cbSize == sizeof ap && params->blob.pBlobData;
  if (valid) {
    std::memcpy(&ap, params->blob.pBlobData, sizeof ap);
    valid = ap.ActivationType == AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK &&
            (ap.ProcessLoopbackParams.ProcessLoopbackMode == PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE ||
             ap.ProcessLoopbackParams.ProcessLoopbackMode == PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE);
  }
  if (!valid) return E_INVALIDARG;
  HRESULT result = S_OK;
  std::shared_ptr<ComObject> client;
  {
    // A missing server does not fail the call itself: the code travels in the operation, and the
    // handler is still called. The lock ends with this block, so the handler runs without it.
    Server::Locked l(*server_);
    if (!server_->connect_locked()) result = AUDCLNT_E_SERVICE_NOT_RUNNING;
  }
  if (succeeded(result))
    client = std::make_shared<PulseClient>(
        server_, ap.ProcessLoopbackParams.TargetProcessId,
        ap.ProcessLoopbackParams.ProcessLoopbackMode == PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE);
  // With a failed result the client is null, and so is the object the operation gives. The local
  // reference keeps the operation alive through the callback, and the caller's pointer is set
  // before the handler runs.
  auto op = std::make_shared<PulseOperation>(result, std::move(client));
  *operation = hand_out<IActivateAudioInterfaceAsyncOperation>(op);
  // Nothing is slow here: the activation completes before the call returns.
  handler->ActivateCompleted(op.get());
  return S_OK;
}

std::uint32_t PulseWorld::windows_build() { return LAYER_BUILD; }

// Words only the one failure this world knows better than the caller; for other codes the empty
// result leaves the wording to the caller.
std::optional<std::string> PulseWorld::plain_words(HRESULT hr) {
  if (hr == AUDCLNT_E_SERVICE_NOT_RUNNING) return std::string(NO_SERVER);
  return std::nullopt;
}

bool PulseWorld::avrt_available() { return true; }

AvrtHandle PulseWorld::av_set_mm_thread_characteristics(const char* task, std::uint32_t* task_index) {
  // Every audio class the program asks for is the one it uses, "Pro Audio".
  (void)task;
  if (task_index) *task_index = 0;
  // The saved priority is now owned by the handle, and is freed only when the handle is given back
  // to av_revert_mm_thread_characteristics.
  return raise_audio_priority().release();  // nullptr: the thread stays as it was
}

// Takes back ownership of what the handle points to, so a handle may be given back only once and
// must come from the call above. Null, which that call returns when nothing was raised, gives
// false.
bool PulseWorld::av_revert_mm_thread_characteristics(AvrtHandle handle) {
  if (!handle) return false;
  restore_priority(std::unique_ptr<SavedPriority>(static_cast<SavedPriority*>(handle)));
  return true;
}

}  // namespace pellium::coreaudio
