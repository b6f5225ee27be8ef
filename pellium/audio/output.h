#pragma once
// PortAudio, held by the objects that made it: the library instance
// (initialised while one lives) and one output stream on the default output
// device that calls back on PortAudio's own thread. Linux's default output
// is ALSA's, which the pulse plugin takes to the sound server.

#include <portaudio.h>

namespace pellium::audio {

class PaInstance {
 public:
  // std::runtime_error with PortAudio's reason when it cannot start.
  PaInstance();
  ~PaInstance();
  PaInstance(const PaInstance&) = delete;
  PaInstance& operator=(const PaInstance&) = delete;
};

class PaOutput {
 public:
  // 32-bit float, `channels` at `rate`, `frames` per buffer. std::runtime_error
  // with PortAudio's reason when no output opens.
  PaOutput(int channels, double rate, unsigned long frames, PaStreamCallback* callback, void* user);
  ~PaOutput();
  PaOutput(const PaOutput&) = delete;
  PaOutput& operator=(const PaOutput&) = delete;

  void start();
  // Waits for a running callback to return. Either step may raise.
  void stop();
  void close();

 private:
  PaStream* stream_ = nullptr;
};

}  // namespace pellium::audio
