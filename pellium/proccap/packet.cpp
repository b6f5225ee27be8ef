#include "pellium/proccap/packet.h"

#include <cstring>

#include "platform/coreaudio/audio.h"

namespace pellium::proccap {

bool packet_is_silent(const void* data, std::uint32_t flags) {
  return data == nullptr || (flags & coreaudio::AUDCLNT_BUFFERFLAGS_SILENT) != 0;
}

PacketCopy::PacketCopy(const void* data, std::uint32_t frames, std::uint32_t flags, bool is_float)
    : frames_(frames), silent_(packet_is_silent(data, flags)), float_(is_float) {
  if (silent_) return;
  if (float_) {
    floats_.resize(frames);
    std::memcpy(floats_.data(), data, std::size_t(frames) * sizeof(Frame));
  } else {
    pcm_.resize(std::size_t(frames) * 2);
    std::memcpy(pcm_.data(), data, pcm_.size() * sizeof(std::int16_t));
  }
}

MonoBlock PacketCopy::mono() const {
  MonoBlock out(frames_, 0.0f);
  if (silent_) return out;
  if (float_) {
    for (std::uint32_t i = 0; i < frames_; ++i) out[i] = 0.5f * (floats_[i][0] + floats_[i][1]);
  } else {
    constexpr float k = 1.52587890625e-05f;  // 2^-16: 0.5 x (left + right) / 32768
    for (std::uint32_t i = 0; i < frames_; ++i)
      out[i] = k * (static_cast<float>(pcm_[2 * i]) + static_cast<float>(pcm_[2 * i + 1]));
  }
  return out;
}

StereoBlock PacketCopy::take_stereo() {
  if (silent_) return StereoBlock(frames_, Frame{0.0f, 0.0f});
  if (float_) return std::move(floats_);
  constexpr float k = 3.0517578125e-05f;  // 2^-15: 1/32768
  StereoBlock out(frames_);
  for (std::uint32_t i = 0; i < frames_; ++i)
    out[i] = Frame{k * static_cast<float>(pcm_[2 * i]), k * static_cast<float>(pcm_[2 * i + 1])};
  return out;
}

bool audible(const MonoBlock& mono) {
  for (float x : mono)
    if (x != 0.0f) return true;
  return false;
}

}  // namespace pellium::proccap
