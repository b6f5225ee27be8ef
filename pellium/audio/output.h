#pragma once
// PortAudio, held by the objects that made it: the library instance
// (initialised while one lives) and one output stream on the default output
// device that calls back on PortAudio's own thread. Linux's default output
// is ALSA's, which the pulse plugin takes to the sound server.
//
// Starting the library probes every sound system it knows: each ALSA card
// and plugin, and a JACK server. On a desktop without those most of the
// probe fails, and ALSA and JACK say so on standard error, some eighty
// lines a start. That probe is no failure of this program, so its messages
// are kept off standard error; what fails afterwards is the stream's own
// business and is reported as ALSA reports it. JACK never starts a server
// for us (JACK_NO_START_SERVER, set when the program loads).
//
// Threads: make, use and drop both on one thread at a time (the engine does
// so under its lock); the stream's callback runs on PortAudio's thread.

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
