#pragma once
// Capture of one audio endpoint: what an output plays (by loopback) or what
// an input records. The stream is shared-mode and event-driven, always
// stereo at the endpoint's mix rate (the system converts any other channel
// count or sample format), and hands every packet (about 10 ms) as a new
// stereo block of 32-bit floats to on_block, on the stream's own thread
// "devcap-capture", after the packet's buffer has gone back to the system.
//
// on_block may be set, replaced or cleared at any time; it is read anew for
// every packet, and a failure inside it is swallowed. A capture ends by
// itself only when the device fails: unplugged or disabled ("device
// removed"), the audio service gone, or another code; a removed device is
// noticed within about 0.6 s even when nothing plays, by probing the
// endpoint whenever half a second passes without a packet.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pellium/devcap/frame.h"
#include "pellium/devcap/stream.h"

namespace pellium::devcap {

// The buffer duration asked of the system (20 ms, in 100-ns units), and the
// seconds without packets after which the endpoint is probed.
inline constexpr std::int64_t CAPTURE_HNS = 200000;
inline constexpr double QUIET_CHECK = 0.5;

class DeviceCapture {
 public:
  using BlockCallback = std::function<void(StereoBlock)>;

  static constexpr const char* name = "capture";
  // The formats tried, in order: 32-bit float, then 16-bit PCM.
  static constexpr bool FORMATS[2] = {true, false};

  explicit DeviceCapture(std::string endpoint_id, BlockCallback on_block = nullptr);
  // Stops the stream.
  ~DeviceCapture();
  DeviceCapture(const DeviceCapture&) = delete;
  DeviceCapture& operator=(const DeviceCapture&) = delete;

  const std::string& endpoint_id() const;
  bool running() const;
  std::optional<std::string> error() const;
  // Returns once packets can flow (`rate` is set by then), or raises
  // std::runtime_error with a message fit to show.
  void start();
  // Safe to call more than once, and before start(); from on_block it only
  // asks for the stop, and no further block follows the current one.
  void stop();

  // Any thread, any time; applies from the next packet.
  void set_on_block(BlockCallback cb);

  // Facts of the stream, written by its thread and readable on any thread.
  // The rate of the blocks (the endpoint's mix rate), once opened.
  std::optional<int> rate() const;
  // An output captured by loopback (true) or an input (false), known as
  // soon as an open attempt has learnt the endpoint's flow.
  std::optional<bool> loopback() const;
  std::optional<int> device_rate() const;
  std::optional<int> device_channels() const;
  // Packets delivered since construction, silent ones included.
  std::int64_t packets() const;
  // When the last packet's first frame was captured, on the performance
  // counter's clock, in seconds.
  std::optional<double> qpc() const;
  // The open stream delivers 32-bit floats (else 16-bit PCM).
  bool is_float() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pellium::devcap
