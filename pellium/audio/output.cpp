#include "pellium/audio/output.h"

#include <stdexcept>
#include <string>

namespace pellium::audio {
namespace {

void check(PaError e) {
  if (e != paNoError) throw std::runtime_error(Pa_GetErrorText(e));
}

}  // namespace

PaInstance::PaInstance() { check(Pa_Initialize()); }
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
