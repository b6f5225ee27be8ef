#pragma once
// The common ground of the two capture modules: the stream constants, the
// stream format record, the text of a result code, COM work on a thread of
// its own in the multithreaded apartment, and the names of failure kinds.
// The Core Audio and COM declarations themselves come from the audio layer
// (platform/coreaudio); the device-capture module takes them from here.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/coreaudio/audio.h"
#include "platform/thread/named_thread.h"

namespace pellium::proccap {

// The capture modules speak the audio layer's language throughout.
using namespace pellium::coreaudio;

inline constexpr std::uint32_t MIN_BUILD = 20348;   // first build with process loopback
inline constexpr int MIN_RATE = 8000;               // Hz
inline constexpr int MAX_RATE = 384000;             // Hz
inline constexpr std::int64_t BUFFER_HNS = 200000;  // 20 ms in 100-ns units
inline constexpr double QUIET_CHECK = 0.5;          // seconds without sound before the target is checked
inline constexpr double ACTIVATE_TIMEOUT = 5.0;     // seconds

// The interfaces the activation's completion handler answers to, in order.
inline constexpr IID _OK_IIDS[3] = {IID_IUnknown, IID_IAgileObject, IID_IActivateAudioInterfaceCompletionHandler};

// The stereo stream format for `rate` (cut to a whole number): "float",
// 32-bit IEEE float, when use_float, else "pcm16", 16-bit PCM.
WAVEFORMATEX _make_format(double rate, bool use_float);

// "0x" and the eight upper-case hexadecimal digits of the low 32 bits of v
// (a negative value in two's complement).
std::string _hr(long long v);

// The audio layer's own plain words for a failure code, where it has any
// (a sound server that does not answer, say); none where the code's usual
// text holds.
std::optional<std::string> _plain_words(long long hr);

// A fixed name for a failure's kind ("runtime_error", "ComError", ...), used
// where a message names the kind of a failure.
std::string _kind_name(const std::exception& e);

// Runs fn() on a fresh thread "proccap-list" that is in the multithreaded
// apartment for the call and returns its result, or raises its failure
// unchanged in the calling thread, after the worker has left the apartment.
// fn returns plain data: every COM object it made is released by then.
template <class F>
auto _in_thread(F fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  constexpr bool is_void = std::is_void_v<R>;
  std::optional<std::conditional_t<is_void, bool, R>> value;
  std::exception_ptr error;
  {
    NamedThread worker("proccap-list", [&] {
      HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      try {
        if constexpr (is_void) {
          fn();
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        // The failure object alone crosses over; nothing of the worker's
        // (no interface, no stack) travels with it.
        error = std::current_exception();
      }
      if (succeeded(hr)) CoUninitialize();
    });
    worker.join();
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!is_void) return std::move(*value);
}

// Scoped use of a stream: starts it, and stops it when the scope is left,
// normally or by a failure (which passes on unchanged).
template <class Stream>
class ScopedStart {
 public:
  explicit ScopedStart(Stream& s) : s_(s) { s_.start(); }
  ~ScopedStart() {
    try {
      s_.stop();
    } catch (...) {
    }
  }
  ScopedStart(const ScopedStart&) = delete;
  ScopedStart& operator=(const ScopedStart&) = delete;
  Stream& operator*() const { return s_; }
  Stream* operator->() const { return &s_; }

 private:
  Stream& s_;
};

}  // namespace pellium::proccap
