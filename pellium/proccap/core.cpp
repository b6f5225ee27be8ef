/*
 * Small helpers for the capture code: they fill in a stereo stream format, turn result codes into
 * text and name the kind of an exception.
 */
#include "pellium/proccap/core.h"

#include <new>
#include <stdexcept>
#include <system_error>

#include "pellium/base/numbers.h"
#include "platform/coreaudio/world.h"

namespace pellium::proccap {

WAVEFORMATEX _make_format(double rate, bool use_float) {
  WAVEFORMATEX f{};
  f.wFormatTag = use_float ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  f.nChannels = 2;
  f.nSamplesPerSec = static_cast<std::uint32_t>(trunc_int(rate));
  f.wBitsPerSample = use_float ? 32 : 16;
  // Bytes per frame: 2 * 32 / 8 = 8 for float, 4 for 16-bit. At 48000 Hz, float makes 384000 bytes
  // a second.
  f.nBlockAlign = static_cast<std::uint16_t>(f.nChannels * f.wBitsPerSample / 8);
  f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
  f.cbSize = 0;
  return f;
}

// The unsigned casts keep the low 32 bits, so -1 becomes 0xFFFFFFFF.
std::string _hr(long long v) { return hresult_text(static_cast<std::uint32_t>(static_cast<unsigned long long>(v))); }

std::optional<std::string> _plain_words(long long hr) {
  return coreaudio::world()->plain_words(static_cast<HRESULT>(static_cast<std::uint32_t>(hr)));
}

// The first match wins, so derived types must be tested before their bases: invalid_argument
// before logic_error, system_error before runtime_error.
std::string _kind_name(const std::exception& e) {
  if (dynamic_cast<const ComError*>(&e)) return "ComError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "invalid_argument";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "out_of_range";
  if (dynamic_cast<const std::logic_error*>(&e)) return "logic_error";
  if (dynamic_cast<const std::system_error*>(&e)) return "system_error";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "runtime_error";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "bad_alloc";
  return "exception";
}

}  // namespace pellium::proccap
