#include "pellium/audio/output.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace pellium::audio {
namespace {

void check(PaError e) {
  if (e != paNoError) throw std::runtime_error(Pa_GetErrorText(e));
}

// JACK reads this when a client opens, as PortAudio's probe does: a server
// that does not run is then not started for us (which could take the sound
// card from the sound server). Set while the program loads, before any
// thread reads the environment; a value the user gave stays.
[[maybe_unused]] const bool g_no_jack_server = [] {
  setenv("JACK_NO_START_SERVER", "1", 0);
  return true;
}();

void drop_alsa_message(const char*, int, const char*, int, const char*, ...) {}
void drop_jack_message(const char*) {}

// ALSA's messages go nowhere while the probe runs, and to ALSA's own
// handler again afterwards.
class QuietAlsa {
 public:
  QuietAlsa() { snd_lib_error_set_handler(&drop_alsa_message); }
  ~QuietAlsa() { snd_lib_error_set_handler(nullptr); }
  QuietAlsa(const QuietAlsa&) = delete;
  QuietAlsa& operator=(const QuietAlsa&) = delete;
};

// JACK speaks only through PortAudio's probe here, and only to say that no
// server runs. Its library comes with PortAudio's, so its setters are found
// among the loaded symbols; without them (a PortAudio built without JACK)
// there is nothing to quiet.
void quiet_jack() {
  using Setter = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
    if (void* found = dlsym(RTLD_DEFAULT, name)) reinterpret_cast<Setter>(found)(&drop_jack_message);
}

}  // namespace

PaInstance::PaInstance() {
  quiet_jack();
  const QuietAlsa quiet;
  check(Pa_Initialize());
}
PaInstance::~PaInstance() { Pa_Terminate(); }

PaOutput::PaOutput(int channels, double rate, unsigned long frames, PaStreamCallback* callback, void* user) {
  check(Pa_OpenDefaultStream(&stream_, 0, channels, paFloat32, rate, frames, callback, user));
}

PaOutput::~PaOutput() {
  try {
    close();
  } catch (...) {
  }
}

void PaOutput::start() { check(Pa_StartStream(stream_)); }

void PaOutput::stop() {
  if (stream_ && Pa_IsStreamStopped(stream_) == 0) check(Pa_StopStream(stream_));
}

void PaOutput::close() {
  if (!stream_) return;
  PaStream* s = stream_;
  stream_ = nullptr;
  check(Pa_CloseStream(s));
}

}  // namespace pellium::audio
