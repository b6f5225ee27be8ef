/*
 * Asks the system for a process-loopback audio client and turns its asynchronous answer into a
 * blocking call. _activate_client registers a completion handler, starts the activation, waits on
 * the handler's event and then fetches the result. The system's calls arrive through the _h_
 * functions, which look the raw pointer up in a registry under one lock instead of trusting it to
 * be alive. The registry's shared pointer is what keeps a handler in existence until its COM count
 * reaches zero.
 */
#include "pellium/proccap/activation.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

namespace pellium::proccap {
namespace {

std::mutex& _handlers_lock() {
  static auto* m = new std::mutex;  // the system may call a handler during exit
  return *m;
}
// Callers must hold _handlers_lock() for as long as they use the map or an iterator into it. Like
// the lock, it is never destroyed.
std::map<std::uintptr_t, std::shared_ptr<_CompletionHandler>>& _handlers() {
  static auto* h = new std::map<std::uintptr_t, std::shared_ptr<_CompletionHandler>>;
  return *h;
}

std::mutex g_bind_lock;
std::atomic<ActivateAudioInterfaceAsyncFn> _activate_fn{nullptr};

}  // namespace

// The first load avoids the lock once the function is bound. The second, under the lock, catches a
// thread that bound it while this one waited. If the loader throws, the pointer stays null and the
// next call tries again.
ActivateAudioInterfaceAsyncFn _activate_async() {
  if (auto fn = _activate_fn.load()) return fn;
  std::lock_guard lock(g_bind_lock);
  if (auto fn = _activate_fn.load()) return fn;
  auto fn = load_activate_audio_interface_async();  // raises the loader's failure, binding nothing
  _activate_fn.store(fn);
  return fn;
}

std::shared_ptr<_CompletionHandler> _CompletionHandler::create() {
  std::shared_ptr<_CompletionHandler> h(new _CompletionHandler);
  h->done = CreateEventW(nullptr, true, false, nullptr);
  if (!h->done) throw std::runtime_error("CreateEvent failed");
  // The key must be the interface pointer that com() hands out, since that is the `self` the
  // system passes back.
  h->addr = reinterpret_cast<std::uintptr_t>(static_cast<IActivateAudioInterfaceCompletionHandler*>(&h->obj));
  std::lock_guard lock(_handlers_lock());
  _handlers()[h->addr] = h;
  return h;
}

_CompletionHandler::~_CompletionHandler() {
  if (done) CloseHandle(done);
}

void _CompletionHandler::release() { (void)_h_release(reinterpret_cast<void*>(addr)); }

// A granted interface carries a new reference, as COM requires. A null `riid` or an unknown one
// clears the output and adds none.
HRESULT _h_query(void* self, const IID* riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid)
    for (const auto& ok : _OK_IIDS)
      if (*riid == ok) {
        *ppv = self;
        _h_addref(self);
        return S_OK;
      }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

std::uint32_t _h_addref(void* self) {
  std::lock_guard lock(_handlers_lock());
  auto it = _handlers().find(reinterpret_cast<std::uintptr_t>(self));
  if (it == _handlers().end()) return 1;
  return static_cast<std::uint32_t>(++it->second->refs);
}

// With a count of 2 this returns 1 and the entry stays; with 1 it erases the entry and returns 0.
// `gone` is declared before the lock, so it is destroyed after it, and the handler's destructor
// closes the event outside the lock.
std::uint32_t _h_release(void* self) {
  std::shared_ptr<_CompletionHandler> gone;  // freed after the lock is dropped
  std::lock_guard lock(_handlers_lock());
  auto it = _handlers().find(reinterpret_cast<std::uintptr_t>(self));
  if (it == _handlers().end()) return 0;
  if (--it->second->refs <= 0) {
    gone = std::move(it->second);
    _handlers().erase(it);
    return 0;
  }
  return static_cast<std::uint32_t>(it->second->refs);
}

HRESULT _h_completed(void* self, IActivateAudioInterfaceAsyncOperation*) {
  // This copy keeps the event handle open through SetEvent, even if another thread drops the last
  // reference in between.
  std::shared_ptr<_CompletionHandler> h;
  {
    std::lock_guard lock(_handlers_lock());
    auto it = _handlers().find(reinterpret_cast<std::uintptr_t>(self));
    if (it != _handlers().end()) h = it->second;
  }
  if (h) SetEvent(h->done);
  return S_OK;
}

std::size_t _handler_count() {
  std::lock_guard lock(_handlers_lock());
  return _handlers().size();
}

std::optional<int> _handler_refs(const void* com_pointer) {
  std::lock_guard lock(_handlers_lock());
  auto it = _handlers().find(reinterpret_cast<std::uintptr_t>(com_pointer));
  if (it == _handlers().end()) return std::nullopt;
  return it->second->refs;
}

ComPtr<IAudioClient> _activate_client(std::uint32_t pid, bool exclude) {
  AUDIOCLIENT_ACTIVATION_PARAMS params{};
  params.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
  params.ProcessLoopbackParams.TargetProcessId = pid;
  params.ProcessLoopbackParams.ProcessLoopbackMode =
      exclude ? PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE : PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
  PROPVARIANT pv{};
  pv.vt = VT_BLOB;
  pv.blob.cbSize = sizeof(params);
  // The blob points at `params` on this stack frame, so `params` must outlive the activation call
  // below.
  pv.blob.pBlobData = reinterpret_cast<std::uint8_t*>(&params);

  auto handler = _CompletionHandler::create();
  // Our own reference goes on every way out; the system's references keep
  // the handler registered for as long as it holds them.
  struct DropOwn {
    _CompletionHandler& h;
    ~DropOwn() { h.release(); }
  } drop{*handler};

  IActivateAudioInterfaceAsyncOperation* raw_op = nullptr;
  HRESULT hr = _activate_async()(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, IID_IAudioClient, &pv, handler->com(), &raw_op);
  if (failed(hr)) throw std::runtime_error("ActivateAudioInterfaceAsync failed (" + _hr(hr) + ")");
  auto op = ComPtr<IActivateAudioInterfaceAsyncOperation>::adopt(raw_op);

  // ACTIVATE_TIMEOUT is in seconds: 5.0 becomes 5000 ms.
  auto wait_ms = static_cast<std::uint32_t>(ACTIVATE_TIMEOUT * 1000);
  if (WaitForSingleObject(handler->done, wait_ms) != WAIT_OBJECT_0)
    throw std::runtime_error("process loopback activation timed out");

  HRESULT activated_hr = S_OK;
  ComPtr<IUnknown> activated;
  // There are two codes here: `hr` says whether the result could be fetched, `activated_hr`
  // whether the activation itself worked. A success code without an object is treated as a failure
  // too.
  hr = op->GetActivateResult(&activated_hr, activated.put());
  op.reset();  // before either value is looked at
  if (failed(hr)) throw ComError(hr);
  if (failed(activated_hr) || !activated)
    throw std::runtime_error(
        _plain_words(activated_hr).value_or("process loopback activation failed (" + _hr(activated_hr) + ")"));

  ComPtr<IAudioClient> client;
  hr = activated.as(client);
  activated.reset();
  if (failed(hr)) throw ComError(hr);
  return client;
}

}  // namespace pellium::proccap
