// The mix of a process capture's monitor streams.

#include "platform/coreaudio/mix_bus.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace pellium::coreaudio {

MixBus::MixBus(std::uint32_t rate, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(monotonic_seconds)),
      origin_(clock_()),
      rate_(rate),
      wait_(std::int64_t(rate) * WAIT_MS / 1000),
      margin_(std::int64_t(rate) * MARGIN_MS / 1000),
      ahead_(std::int64_t(rate) * AHEAD_MS / 1000) {}

void MixBus::add(std::uint32_t key) { sources_.emplace(key, Source{false, 0, wait_ - margin_, 0}); }

std::int64_t MixBus::now() const { return std::llround((clock_() - origin_) * rate_); }

bool MixBus::due(const Source& s, std::int64_t now) const {
  return s.placed && s.at >= now - std::min(wait_, s.late + margin_);
}

void MixBus::write(std::uint32_t key, const float* data, std::size_t frames) {
  auto it = sources_.find(key);
  if (it == sources_.end() || frames == 0) return;
  Source& s = it->second;
  const auto count = static_cast<std::int64_t>(std::min<std::size_t>(frames, std::size_t(1) << 40));
  std::int64_t arrived = now();
  if (s.placed && s.at < arrived - wait_) {
    bool others = false;
    for (const auto& [k, o] : sources_) others = others || (k != key && due(o, arrived));
    if (!others) {
      // Every source is late: this thread did not run for a while (a busy
      // machine), or all were silent. Their sound comes now, all at once:
      // the timeline takes up where it stood, so that none of it is lost.
      const std::int64_t stalled = arrived - wait_ - s.at;
      origin_ += double(stalled) / rate_;
      arrived -= stalled;
    }
  }
  if (!s.placed || s.at + count < arrived - wait_) {
    // New, or silent for longer than the mix waits (paused, frozen): the
    // block ends where it arrives.
    s.at = arrived - count;
    s.placed = true;
    s.early = 0;
  } else {
    // How long after the clock has passed a frame of it the frame comes (a
    // lump's first frame comes a lump late), as the mix waits for it: the
    // longest lately, forgotten slowly so that one slow lump does not delay
    // the mix for good.
    const std::int64_t late = arrived - s.at;
    s.late = std::clamp(std::max(late, s.late - count / 16), std::int64_t(0), wait_ - margin_);
    // How soon after they were played its blocks come: the soonest lately,
    // let rise slowly.
    s.early = std::min(arrived - (s.at + count), s.early + count / 16);
  }
  // A block cannot come before it was played: one that would end further
  // ahead of its arrival than AHEAD is older sound than its place says (a
  // backlog the server hands on at once), or the clock runs slow against the
  // sound card. The timeline follows the sound card's drift, up to 0.4 % of
  // the block; the rest, the backlog's oldest frames, is dropped.
  std::int64_t skip = 0;
  const std::int64_t ahead = s.at + count - (arrived + ahead_);
  if (ahead > 0) {
    const std::int64_t drift = std::min(ahead, count / 256);
    origin_ -= double(drift) / rate_;
    skip = ahead - drift;
  } else {
    // Every source's blocks come later than they used to: the clock runs
    // fast against the sound card, and the timeline follows the sound card.
    std::int64_t soonest = INT64_MAX;
    for (const auto& [k, o] : sources_)
      if (due(o, arrived)) soonest = std::min(soonest, o.early);
    if (soonest > 0 && soonest != INT64_MAX) {
      origin_ += double(soonest) / rate_;
      for (auto& [k, o] : sources_) {
        o.early -= soonest;
        o.late = std::max<std::int64_t>(0, o.late - soonest);
      }
    }
  }
  if (acc_.empty() && (!begun_ || s.at > emitted_)) {
    // Nothing waits to go out. With no other source due, nothing played in
    // between: the mix goes on where this block begins.
    bool others = false;
    for (const auto& [k, o] : sources_) others = others || (k != key && due(o, arrived));
    if (!begun_ || !others) emitted_ = s.at;
    begun_ = true;
  }
  // Frames for what went out already are dropped; the rest go where they belong.
  const std::int64_t late = std::clamp<std::int64_t>(emitted_ - s.at, 0, count - skip);
  s.at += late;
  skip += late;
  const std::int64_t n = count - skip;
  if (n == 0) return;
  const std::int64_t offset = s.at - emitted_;  // >= 0 here
  const auto need = static_cast<std::size_t>(offset + n) * 2;
  if (acc_.size() < need) acc_.resize(need, 0.0f);
  if (data) {
    float* dst = acc_.data() + offset * 2;
    const float* src = data + skip * 2;
    for (std::int64_t i = 0; i < n * 2; ++i) dst[i] += src[i];
  }
  s.at += n;
}

void MixBus::take(std::vector<float>& out) {
  const std::int64_t at = now();
  std::int64_t ready = end();
  for (const auto& [k, s] : sources_)
    if (due(s, at)) ready = std::min(ready, s.at);
  const std::int64_t n = ready - emitted_;
  if (n <= 0) return;
  out.insert(out.end(), acc_.begin(), acc_.begin() + n * 2);
  acc_.erase(acc_.begin(), acc_.begin() + n * 2);
  emitted_ += n;
}

}  // namespace pellium::coreaudio
