#pragma once
// Capture of one process tree's sound (include mode), or of everything the
// computer plays but one process tree (exclude mode), by process loopback.
// Packets arrive on a capture thread of the stream's own, named "proccap-"
// and the pid, and go to the callbacks as new blocks the receiver may keep:
// a mono block (0.5 x (left + right)) to on_block, or, while on_stereo is
// set, the stereo block to on_stereo instead. The callbacks are read anew
// for every packet and a failure inside them is swallowed.
//
// start() returns once samples flow, or raises std::runtime_error with a
// message fit to show. A stream that ends by itself raises nothing: running
// turns false and error says why ("process ended" when the target quit).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pellium/proccap/core.h"
#include "pellium/proccap/packet.h"

namespace pellium::proccap {

class ProcessLoopback {
 public:
  using MonoCallback = std::function<void(MonoBlock)>;
  using StereoCallback = std::function<void(StereoBlock)>;

  static constexpr std::uint32_t FLAGS = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                         AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                         AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  // The stream formats in the order they are tried: 32-bit float, 16-bit PCM.
  static constexpr bool FORMATS[2] = {true, false};

  explicit ProcessLoopback(std::uint32_t pid, bool exclude = false, MonoCallback on_block = nullptr,
                           int rate = 48000);
  // Stops the stream.
  ~ProcessLoopback();
  ProcessLoopback(const ProcessLoopback&) = delete;
  ProcessLoopback& operator=(const ProcessLoopback&) = delete;

  std::uint32_t pid() const;
  bool exclude() const;
  int rate() const;
  // The rate of the open stream (equal to rate), kept after stop.
  std::optional<int> sample_rate() const;
  std::optional<int> channels() const;
  // The open stream delivers 32-bit float (true) or 16-bit PCM samples.
  bool is_float() const;
  // Why the stream failed to open, or why it ended by itself.
  std::optional<std::string> error() const;
  // The capture thread runs and no stop has been asked for.
  bool running() const;

  // Callable from any thread, at any time; applies from the next packet.
  void set_on_block(MonoCallback cb);
  void set_on_stereo(StereoCallback cb);

  void start();
  // Safe to call more than once, and before start(). From a callback it
  // only asks the thread to end after the callback returns.
  void stop();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Stops every stream still started; run once at normal program exit.
void _stop_all();

}  // namespace pellium::proccap
