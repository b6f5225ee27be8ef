#pragma once
// The world behind the audio layer. Every call of com.h and audio.h goes to
// the current world: the PulseAudio world for real use (the default), or a
// world a test injects (the scripted world of scripted_world.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/coreaudio/audio.h"

namespace pellium::coreaudio {

class World {
 public:
  virtual ~World() = default;

  // kernel32
  virtual HANDLE create_event(bool manual_reset, bool initial_state) = 0;  // nullptr: none made
  virtual double now() = 0;                                                // monotonic seconds

  // ole32. A thread joins: S_OK lets CoInitializeEx go on, a failure code is
  // its result. A thread leaves its last apartment with `live` objects still
  // held that it owns (zero when everything was released).
  virtual HRESULT apartment_join() { return S_OK; }
  virtual void apartment_left(std::size_t live) { (void)live; }
  virtual HRESULT create_instance(const CLSID& clsid, const IID& iid, void** ppv) = 0;

  // Mmdevapi
  virtual void load_mmdevapi() = 0;  // throws std::runtime_error with the loader's reason
  virtual HRESULT activate_audio_interface_async(const char* path, const IID& riid, PROPVARIANT* params,
                                                 IActivateAudioInterfaceCompletionHandler* handler,
                                                 IActivateAudioInterfaceAsyncOperation** operation) = 0;

  // The system's build number.
  virtual std::uint32_t windows_build() = 0;

  // This world's own plain words for a failure code, where the system's
  // usual words would name something that is not there (none: the usual
  // words hold).
  virtual std::optional<std::string> plain_words(HRESULT hr) {
    (void)hr;
    return std::nullopt;
  }

  // avrt: a world without a scheduler leaves every thread at normal priority.
  virtual bool avrt_available() { return false; }
  virtual AvrtHandle av_set_mm_thread_characteristics(const char* task, std::uint32_t* task_index) {
    (void)task;
    (void)task_index;
    return nullptr;
  }
  virtual bool av_revert_mm_thread_characteristics(AvrtHandle handle) {
    (void)handle;
    return false;
  }
};

// The current world. The first call without an injected world makes the
// PulseAudio world, which lives for the rest of the run.
std::shared_ptr<World> world();
// Injects a world (tests); nullptr goes back to the PulseAudio world.
void set_world(std::shared_ptr<World> w);

}  // namespace pellium::coreaudio
