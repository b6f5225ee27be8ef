#include "platform/coreaudio/world.h"

#include "platform/coreaudio/pulse_world.h"
#include "platform/world_slot.h"

namespace pellium::coreaudio {
namespace {

platform::WorldSlot<World>& slot() {
  static auto* s = new platform::WorldSlot<World>;  // read by threads that may outlive static destruction
  return *s;
}

std::shared_ptr<World> pulse_world() {
  // Made once and never destroyed: capture threads and the exit handler of
  // the capture modules may still use it while the program's statics go.
  static auto* w = new std::shared_ptr<World>(std::make_shared<PulseWorld>());
  return *w;
}

}  // namespace

std::shared_ptr<World> world() { return slot().get(pulse_world); }

void set_world(std::shared_ptr<World> w) { slot().set(std::move(w)); }

HRESULT PropVariantClear(PROPVARIANT* pv) {
  if (!pv) return E_POINTER;
  if (pv->vt == VT_LPWSTR) CoTaskMemFree(pv->pszVal);
  // A blob points at its owner's bytes: nothing to free here.
  *pv = PROPVARIANT{};
  return S_OK;
}

HRESULT ActivateAudioInterfaceAsync(const char* path, const IID& riid, PROPVARIANT* params,
                                    IActivateAudioInterfaceCompletionHandler* handler,
                                    IActivateAudioInterfaceAsyncOperation** operation) {
  if (!operation || !handler || !path) return E_POINTER;
  *operation = nullptr;
  if (!in_apartment()) return CO_E_NOTINITIALIZED;
  return world()->activate_audio_interface_async(path, riid, params, handler, operation);
}

ActivateAudioInterfaceAsyncFn load_activate_audio_interface_async() {
  world()->load_mmdevapi();
  return &ActivateAudioInterfaceAsync;
}

std::uint32_t windows_build() { return world()->windows_build(); }

bool avrt_available() { return world()->avrt_available(); }

AvrtHandle AvSetMmThreadCharacteristicsW(const char* task, std::uint32_t* task_index) {
  return world()->av_set_mm_thread_characteristics(task, task_index);
}

bool AvRevertMmThreadCharacteristics(AvrtHandle handle) {
  return world()->av_revert_mm_thread_characteristics(handle);
}

}  // namespace pellium::coreaudio
