#include "pellium/proccap/packet.h"

#include <cstring>

#include "platform/coreaudio/audio.h"

namespace pellium::proccap {

namespace {

// The mono sample of a frame. For 16-bit samples, held as x 2^-15, this is
// exactly 2^-16 x (left + right): the scaled samples, their sum and its half
// are all exact in 32-bit float.
float mid(const Frame& f) { return 0.5f * (f[0] + f[1]); }

}  // namespace

bool packet_is_silent(const void* data, std::uint32_t flags) {
  return data == nullptr || (flags & coreaudio::AUDCLNT_BUFFERFLAGS_SILENT) != 0;
}

PacketCopy::PacketCopy(const void* data, std::uint32_t frames, std::uint32_t flags, bool is_float)
    : frames_(frames), silent_(packet_is_silent(data, flags)), floats_(frames, Frame{0.0f, 0.0f}) {
  if (silent_) return;
  if (is_float) {
    std::memcpy(floats_.data(), data, std::size_t(frames) * sizeof(Frame));
    return;
  }
  constexpr float k = 3.0517578125e-05f;  // 2^-15: 1/32768
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::uint32_t i = 0; i < frames; ++i) {
    std::int16_t pair[2];
    std::memcpy(pair, bytes + std::size_t(i) * sizeof pair, sizeof pair);
    floats_[i] = Frame{k * static_cast<float>(pair[0]), k * static_cast<float>(pair[1])};
  }
}

MonoBlock PacketCopy::mono() const {
  MonoBlock out(frames_);
  for (std::uint32_t i = 0; i < frames_; ++i) out[i] = mid(floats_[i]);
  return out;
}

bool PacketCopy::audible() const {
  for (const Frame& f : floats_)
    if (mid(f) != 0.0f) return true;
  return false;
}

StereoBlock PacketCopy::take_stereo() { return std::move(floats_); }

bool audible(const MonoBlock& mono) {
  for (float x : mono)
    if (x != 0.0f) return true;
  return false;
}

}  // namespace pellium::proccap
