// The mix of a process capture's monitor streams.

#include "platform/coreaudio/mix_bus.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace pellium::coreaudio {

MixBus::MixBus(std::uint32_t rate, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(monotonic_seconds)), rate_(rate) {}

void MixBus::add(std::uint32_t key) {
  auto [it, made] = sources_.try_emplace(key);
  if (made) it->second.window = std::int64_t(rate_) * WINDOW_MS / 1000;
}

void MixBus::Source::pop(std::int64_t n) {
  head += std::size_t(n) * 2;
  // The consumed front is let go of once it is the larger part, so that a
  // queue costs no more than twice what it holds.
  if (head * 2 >= queue.size()) {
    queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(head));
    head = 0;
  }
}

double MixBus::bus_time() const { return clock_() - stalled_; }

bool MixBus::waited(const Source& s, double now) const {
  return s.heard && now - s.seen <= double(WAIT_MS) / 1000.0;
}

void MixBus::write(std::uint32_t key, const float* data, std::size_t frames) {
  auto it = sources_.find(key);
  if (it == sources_.end() || frames == 0) return;
  const double now = clock_();
  // A gap in which no source wrote, beyond what a lump or a pause of the
  // server's delivery takes, may be the feeding thread held up: it does not
  // count towards any source's wait.
  const double stall = double(STALL_MS) / 1000.0;
  if (last_ >= 0.0 && now - last_ > stall) stalled_ += now - last_ - stall;
  last_ = now;
  Source& s = it->second;
  if (s.heard && !waited(s, now - stalled_)) s.back = std::int64_t(rate_) * WINDOW_MS / 1000;
  s.heard = true;
  s.seen = now - stalled_;
  const std::size_t count = std::min<std::size_t>(frames, std::size_t(1) << 32);
  const std::size_t at = s.queue.size();
  s.queue.resize(at + count * 2, 0.0f);
  if (data) std::copy(data, data + count * 2, s.queue.begin() + std::ptrdiff_t(at));
  // The source's card runs fast: single frames are left out, spread over
  // what it writes.
  std::size_t kept = at;
  for (std::size_t f = 0; f < count; ++f) {
    if (s.to_drop > 0 && ++s.since_drop >= SPREAD) {
      s.since_drop = 0;
      --s.to_drop;
      continue;
    }
    if (kept != at + f * 2) {
      s.queue[kept] = s.queue[at + f * 2];
      s.queue[kept + 1] = s.queue[at + f * 2 + 1];
    }
    kept += 2;
  }
  s.queue.resize(kept);
}

// At the end of a window: a queue that held more than MOST all along loses
// its oldest frames at once; one that holds more than SLACK above the least
// it held before loses single frames, spread out, until it is back.
void MixBus::end_window(Source& s) {
  const std::int64_t most = std::int64_t(rate_) * MOST_MS / 1000;
  const std::int64_t slack = std::int64_t(rate_) * SLACK_MS / 1000;
  std::int64_t low = std::max<std::int64_t>(s.low, 0);
  if (low > most) {
    const std::int64_t cut = std::min(low - slack / 2, s.held());
    s.pop(cut);
    low -= cut;
    s.to_drop = 0;
  }
  if (s.age >= std::int64_t(rate_)) {
    s.base = s.base < 0 ? low : std::min(s.base, low);
    const std::int64_t excess = low - s.base;
    if (excess > slack)
      s.to_drop = excess - slack / 2;
    else if (excess <= slack / 2)
      s.to_drop = 0;
  }
  s.low = -1;
  s.window = std::int64_t(rate_) * WINDOW_MS / 1000;
}

void MixBus::take(std::vector<float>& out) {
  const double now = bus_time();
  std::int64_t n = std::numeric_limits<std::int64_t>::max(), most = 0;
  bool any = false;
  const std::int64_t slack = std::int64_t(rate_) * SLACK_MS / 1000;
  for (auto& [k, s] : sources_) {
    if (s.back <= 0 || !waited(s, now)) continue;
    std::int64_t ahead = 0;  // the most another waited-for source holds
    for (const auto& [k2, o] : sources_)
      if (k2 != k && waited(o, now)) ahead = std::max(ahead, o.held());
    ahead = std::min(ahead, std::int64_t(rate_) * MOST_MS / 1000);
    if (s.held() + slack < ahead) {
      const std::int64_t pad = ahead - s.held();
      s.queue.insert(s.queue.begin() + std::ptrdiff_t(s.head), std::size_t(pad) * 2, 0.0f);
    }
  }
  for (const auto& [k, s] : sources_) {
    most = std::max(most, s.held());
    if (waited(s, now)) {
      n = std::min(n, s.held());
      any = true;
    }
  }
  if (!any) n = most;
  if (n <= 0) return;
  const std::size_t at = out.size();
  out.resize(at + std::size_t(n) * 2, 0.0f);
  for (auto& [k, s] : sources_) {
    const bool w = waited(s, now);
    const std::int64_t m = std::min(n, s.held());
    const float* src = s.queue.data() + s.head;
    float* dst = out.data() + at;
    for (std::int64_t i = 0; i < m * 2; ++i) dst[i] += src[i];
    s.pop(m);
    if (!w) continue;  // a source's drift is measured while it plays
    s.age += n;
    s.back = std::max<std::int64_t>(0, s.back - n);
    s.low = s.low < 0 ? s.held() : std::min(s.low, s.held());
    s.window -= n;
    if (s.window <= 0) end_window(s);
  }
}

}  // namespace pellium::coreaudio
