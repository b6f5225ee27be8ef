#pragma once
// Sums the sound of several sources frame by frame, for a process capture
// that records the monitor streams of several programs at once. Used on the
// sound server's loop thread only, under the capture's lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace pellium::coreaudio {

// Each source writes at its own cursor; frames go out once every source has
// written them, or once a source has fallen LAG (50 ms) behind the leader:
// it is then taken as silent there. What a late source writes for frames
// that went out already is dropped; a source whose whole block came too late
// starts anew where the furthest source is: a stream the server did not feed
// for a while (PipeWire sends a paused stream nothing) is heard again from
// its next block on.
class MixBus {
 public:
  explicit MixBus(std::uint32_t rate) : lag_(rate / 20) {}
  // A new source starts where the furthest one is.
  void add(std::uint32_t key);
  void remove(std::uint32_t key) { cursor_.erase(key); }
  bool empty() const { return cursor_.empty(); }
  // `frames` stereo frames (interleaved) from `key`; nullptr stands for silence.
  void write(std::uint32_t key, const float* data, std::size_t frames);
  // Appends the frames that are complete to `out` (interleaved).
  void take(std::vector<float>& out);

 private:
  std::int64_t end() const { return emitted_ + static_cast<std::int64_t>(acc_.size() / 2); }
  std::int64_t furthest() const;  // where the source furthest ahead stands
  std::int64_t lag_;
  std::int64_t emitted_ = 0;  // frames gone out since the bus began
  std::vector<float> acc_;    // the frames from emitted_ on that are not out yet
  std::map<std::uint32_t, std::int64_t> cursor_;
};

}  // namespace pellium::coreaudio
