// The mix of a process capture's monitor streams.

#include "platform/coreaudio/mix_bus.h"

#include <algorithm>
#include <climits>

namespace pellium::coreaudio {

void MixBus::add(std::uint32_t key) {
  std::int64_t at = end();
  for (const auto& [k, c] : cursor_) at = std::max(at, c);
  cursor_.emplace(key, at);
}

void MixBus::write(std::uint32_t key, const float* data, std::size_t frames) {
  auto it = cursor_.find(key);
  if (it == cursor_.end()) return;
  std::int64_t at = it->second;
  std::size_t skip = 0;
  if (at < emitted_) {  // behind what went out already: those frames are late
    skip = static_cast<std::size_t>(std::min<std::int64_t>(emitted_ - at, std::int64_t(frames)));
    at += static_cast<std::int64_t>(skip);
  }
  std::size_t need = static_cast<std::size_t>(at - emitted_ + std::int64_t(frames - skip)) * 2;
  if (acc_.size() < need) acc_.resize(need, 0.0f);
  if (data) {
    float* dst = acc_.data() + (at - emitted_) * 2;
    const float* src = data + skip * 2;
    for (std::size_t i = 0; i < (frames - skip) * 2; ++i) dst[i] += src[i];
  }
  it->second = at + std::int64_t(frames - skip);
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
