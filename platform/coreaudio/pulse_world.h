#pragma once
// The audio layer over a PulseAudio (or PipeWire-Pulse) server, through
// libpulse. Sinks are the render endpoints and sources other than monitors
// the capture endpoints; each sink input is an audio session whose process
// is its "application.process.id". Process loopback records the sink
// inputs of the chosen programs through their monitor streams and mixes
// them: include mode the target's tree, exclude mode every program outside
// it. Real time, real threads: waits are condition-variable waits.
//
// The server is asked anew whenever the connection is needed, so a server
// that starts later is found; without one, listings are empty and opening
// fails with a plain reason. A server that is not there, or that stops under
// a running stream, is AUDCLNT_E_SERVICE_NOT_RUNNING, which this world words
// as NO_SERVER for every kind of stream.
//
// A render client plays a stream on its sink; with clock adjustment the
// stream's rate is variable and the server resamples. A sink or source that
// goes away ends its streams: every call then fails with
// AUDCLNT_E_DEVICE_INVALIDATED. The scheduler's "Pro Audio" class raises
// the thread's priority as far as the system permits (platform/thread).

#include <memory>

#include "platform/coreaudio/world.h"

namespace pellium::coreaudio {

class PulseWorld : public World {
 public:
  static constexpr const char* NO_SERVER = "no sound server answers (PulseAudio or PipeWire is not running)";

  PulseWorld();
  ~PulseWorld() override;

  HANDLE create_event(bool manual_reset, bool initial_state) override;
  double now() override;
  HRESULT create_instance(const CLSID& clsid, const IID& iid, void** ppv) override;
  void load_mmdevapi() override;
  HRESULT activate_audio_interface_async(const char* path, const IID& riid, PROPVARIANT* params,
                                         IActivateAudioInterfaceCompletionHandler* handler,
                                         IActivateAudioInterfaceAsyncOperation** operation) override;
  std::uint32_t windows_build() override;
  std::optional<std::string> plain_words(HRESULT hr) override;
  bool avrt_available() override;
  AvrtHandle av_set_mm_thread_characteristics(const char* task, std::uint32_t* task_index) override;
  bool av_revert_mm_thread_characteristics(AvrtHandle handle) override;

  class Server;

 private:
  std::shared_ptr<Server> server_;
};

}  // namespace pellium::coreaudio
