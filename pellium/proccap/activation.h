#pragma once
// Activating a process-loopback audio client. The system activates
// asynchronously and then calls a completion handler of ours from threads of
// its own, possibly before ActivateAudioInterfaceAsync has returned; the
// handler only sets an event, which _activate_client waits on for at most
// ACTIVATE_TIMEOUT.
//
// The handlers live in a registry keyed by their COM pointer: an entry stays
// while the system still holds its handler (after a time-out, until its late
// completion and last Release), so the system never calls a freed object.

#include <cstdint>
#include <memory>
#include <optional>

#include "pellium/proccap/core.h"

namespace pellium::proccap {

// ActivateAudioInterfaceAsync, looked up on first use and then kept; a
// failed look-up raises the loader's failure and binds nothing.
ActivateAudioInterfaceAsyncFn _activate_async();

// A new IAudioClient for the process loopback of `pid` (its tree, or
// everything but its tree when `exclude`). Runs on a thread in the
// multithreaded apartment. Raises std::runtime_error with "...failed (code)"
// or "process loopback activation timed out", or a ComError when fetching
// the result or asking for IAudioClient fails.
ComPtr<IAudioClient> _activate_client(std::uint32_t pid, bool exclude);

// The handler's four interface functions, through which the system calls it.
HRESULT _h_query(void* self, const IID* riid, void** ppv);
std::uint32_t _h_addref(void* self);
std::uint32_t _h_release(void* self);
HRESULT _h_completed(void* self, IActivateAudioInterfaceAsyncOperation* operation);

// The record whose address is the handler's COM pointer; its function table
// is the class's, one for the whole run.
class _HandlerObj final : public IActivateAudioInterfaceCompletionHandler {
 public:
  HRESULT QueryInterface(const IID& riid, void** ppv) override { return _h_query(this, &riid, ppv); }
  std::uint32_t AddRef() override { return _h_addref(this); }
  std::uint32_t Release() override { return _h_release(this); }
  HRESULT ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) override {
    return _h_completed(this, operation);
  }
};

class _CompletionHandler {
 public:
  // A handler with its own reference (count 1), registered. Raises
  // std::runtime_error when its event cannot be made.
  static std::shared_ptr<_CompletionHandler> create();
  ~_CompletionHandler();
  _CompletionHandler(const _CompletionHandler&) = delete;
  _CompletionHandler& operator=(const _CompletionHandler&) = delete;

  // Drops the handler's own reference.
  void release();
  IActivateAudioInterfaceCompletionHandler* com() { return &obj; }

  HANDLE done = nullptr;  // manual-reset: stays set once completed
  int refs = 1;           // guarded by the registry's lock
  _HandlerObj obj;
  std::uintptr_t addr = 0;

 private:
  _CompletionHandler() = default;
};

// The handlers registered now, and the count of one (nullopt: not registered).
std::size_t _handler_count();
std::optional<int> _handler_refs(const void* com_pointer);

}  // namespace pellium::proccap
