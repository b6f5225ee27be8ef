#pragma once
// One captured packet, copied out of the capture buffer before it is given
// back, and turned into the blocks the capture callbacks receive. Shared by
// process capture and device capture, so that both read the same silence
// rule: a packet flagged silent, or one whose data pointer is null although
// it has frames, is silence and its data is never read.

#include <array>
#include <cstdint>
#include <vector>

namespace pellium::proccap {

// A mono block: N samples.
using MonoBlock = std::vector<float>;
// A stereo block: N frames of (left, right), contiguous as N x 2 floats.
using Frame = std::array<float, 2>;
using StereoBlock = std::vector<Frame>;
static_assert(sizeof(Frame) == 2 * sizeof(float));

// True when a packet's data is not to be read: flagged
// AUDCLNT_BUFFERFLAGS_SILENT, or no data at all.
bool packet_is_silent(const void* data, std::uint32_t flags);

class PacketCopy {
 public:
  // Copies `frames` stereo frames of 32-bit float (is_float) or 16-bit PCM
  // samples from `data`, unless the packet is silent.
  PacketCopy(const void* data, std::uint32_t frames, std::uint32_t flags, bool is_float);

  std::uint32_t frames() const { return frames_; }
  bool silent() const { return silent_; }
  // 0.5 x (left + right): in 32-bit float for float samples; 2^-16 x
  // (left + right) for 16-bit ones. Zeros for silence.
  MonoBlock mono() const;
  // Some sample of mono() is not exactly zero; makes no block.
  bool audible() const;
  // The frames as floats: float samples as delivered, 16-bit samples x
  // 2^-15 (1/32768). Zeros for silence. Hands the copy over: call once,
  // after any use of mono() or audible().
  StereoBlock take_stereo();

 private:
  std::uint32_t frames_;
  bool silent_;
  // The frames as take_stereo() gives them: 16-bit samples are scaled as
  // they are copied, so every later step reads one layout.
  StereoBlock floats_;
};

// True when some sample is not exactly zero (-0.0 counts as zero).
bool audible(const MonoBlock& mono);

}  // namespace pellium::proccap
