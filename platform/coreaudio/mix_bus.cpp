// The mix of a process capture's monitor streams.

#include "platform/coreaudio/mix_bus.h"

#include <algorithm>
#include <climits>

namespace pellium::coreaudio {

std::int64_t MixBus::furthest() const {
  std::int64_t at = end();
  for (const auto& [k, c] : cursor_) at = std::max(at, c);
  return at;
}

void MixBus::add(std::uint32_t key) { cursor_.emplace(key, furthest()); }

void MixBus::write(std::uint32_t key, const float* data, std::size_t frames) {
  auto it = cursor_.find(key);
  if (it == cursor_.end()) return;
  std::int64_t at = it->second;
  const auto count = static_cast<std::int64_t>(frames);
  std::int64_t skip = 0;
  if (at < emitted_) skip = std::min(emitted_ - at, count);  // those frames went out without it
  if (skip == count) {
    // Nothing of the block is new: the source starts anew where the furthest
    // one is, as a new source does. Taken up at what went out, it would stay
    // LAG behind the leader, and every block of a stream the server sends in
    // bursts (PipeWire) would lose its first part.
    it->second = furthest();
    return;
  }
  at += skip;
  const std::int64_t n = count - skip;
  const std::int64_t offset = at - emitted_;  // >= 0 here
  const auto need = static_cast<std::size_t>(offset + n) * 2;
  if (acc_.size() < need) acc_.resize(need, 0.0f);
  if (data) {
    float* dst = acc_.data() + offset * 2;
    const float* src = data + skip * 2;
    for (std::int64_t i = 0; i < n * 2; ++i) dst[i] += src[i];
  }
  it->second = at + n;
}

void MixBus::take(std::vector<float>& out) {
  std::int64_t ready = end();
  if (!cursor_.empty()) {
    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const auto& [k, c] : cursor_) {
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
    ready = std::max(lo, hi - lag_);
  }
  const std::int64_t n = std::min(ready, end()) - emitted_;
  if (n <= 0) return;
  out.insert(out.end(), acc_.begin(), acc_.begin() + n * 2);
  acc_.erase(acc_.begin(), acc_.begin() + n * 2);
  emitted_ += n;
}

}  // namespace pellium::coreaudio
