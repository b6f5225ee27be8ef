#include "pellium/record/tap.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <system_error>

#include "platform/files/files.h"
#include "platform/thread/named_thread.h"

namespace pellium::record {

// One block handed over by the engine: its time, rate and frames, already
// two channels (the copy into the slot makes them so).
struct AudioTap::Slot {
  double t = 0.0;
  int rate = 0;
  std::size_t frames = 0;
  std::uint64_t breaks = 0;  // break_run calls before this block
  bool after_loss = false;   // a block before this one was dropped
  float data[SLOT_FRAMES * 2];
};


AudioTap::AudioTap(std::string path_, Clock clock, WriteFn write)
    : path(std::move(path_)),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)),
      write_(write ? std::move(write)
                   : WriteFn([](int fd, const void* data, std::size_t n) { return files::world()->write(fd, data, n); })),
      ring_(std::make_unique<Slot[]>(SLOTS)) {
  // Every page of the ring is touched now, so the engine's callback never
  // meets a first-touch page fault.
  for (std::size_t i = 0; i < SLOTS; ++i) std::fill(std::begin(ring_[i].data), std::end(ring_[i].data), 0.0f);
  if (int e = files::world()->create(path, &fd_)) {
    fd_ = -1;
    throw std::system_error(e, std::generic_category(), "could not create " + path);
  }
  t_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), os_thread_name("pellium-tap").c_str());
    run();
  });
}

AudioTap::~AudioTap() {
  try {
    close();
  } catch (...) {
  }
}

void AudioTap::write(std::span<const float> in, int channels, int rate) {
  const double t = clock_();
  if (closed.load(std::memory_order_relaxed) || channels <= 0) return;
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t frames = in.size() / ch;
  if (frames == 0) return;
  const std::uint64_t breaks = breaks_.load();
  std::size_t done = 0;
  while (done < frames) {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) >= SLOTS) {
      // No room: this block (what is left of it) is not recorded.
      dropped.fetch_add(1, std::memory_order_relaxed);
      lost_.store(true, std::memory_order_relaxed);
      return;
    }
    Slot& s = ring_[head % SLOTS];
    const std::size_t n = std::min(SLOT_FRAMES, frames - done);
    const float* src = in.data() + done * ch;
    for (std::size_t i = 0; i < n; ++i) {
      s.data[2 * i] = src[i * ch];
      s.data[2 * i + 1] = src[i * ch + (ch > 1 ? 1 : 0)];
    }
    // The pieces of a block longer than a slot follow on in time.
    s.t = t + static_cast<double>(done) / std::max(1, rate);
    s.rate = rate;
    s.frames = n;
    s.breaks = breaks;
    s.after_loss = lost_.exchange(false, std::memory_order_relaxed);
    head_.store(head + 1, std::memory_order_release);
    done += n;
  }
}

void AudioTap::break_run() { breaks_.fetch_add(1); }

void AudioTap::run() {
  for (;;) {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) {
      if (stop_.load()) {
        // One last look: a block handed over just before the stop.
        if (tail == head_.load(std::memory_order_acquire)) return;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    take(ring_[tail % SLOTS]);
    tail_.store(tail + 1, std::memory_order_release);
  }
}

std::vector<float> AudioTap::_resample(std::span<const float> b, int in) {
  const std::size_t frames = b.size() / 2;
  const double ratio = static_cast<double>(*sr) / static_cast<double>(in);
  const double want = static_cast<double>(frames) * ratio + _carry;
  const long long m = static_cast<long long>(std::floor(want));
  _carry = want - static_cast<double>(m);
  std::vector<float> out;
  if (m <= 0 || frames == 0) return out;
  out.resize(static_cast<std::size_t>(m) * 2);
  const double last = static_cast<double>(frames - 1);
  for (long long j = 0; j < m; ++j) {
    const double x = std::clamp((static_cast<double>(j) + 0.5) / ratio - 0.5, 0.0, last);
    const std::size_t i0 = static_cast<std::size_t>(std::floor(x));
    const std::size_t i1 = std::min(i0 + 1, frames - 1);
    const double w = x - static_cast<double>(i0);
    for (int c = 0; c < 2; ++c) {
      const double v0 = b[i0 * 2 + c], v1 = b[i1 * 2 + c];
      out[static_cast<std::size_t>(j) * 2 + c] = static_cast<float>(v0 + (v1 - v0) * w);
    }
  }
  return out;
}

void AudioTap::take(Slot& s) {
  std::lock_guard lock(_lock);
  if (s.breaks != seen_breaks_) {
    seen_breaks_ = s.breaks;
    _last.reset();
  }
  if (s.after_loss) _last.reset();  // the dropped block's time is a gap, not a shift
  std::span<const float> block(s.data, s.frames * 2);
  std::vector<float> resampled;
  if (!sr) {
    sr = s.rate;
  } else if (s.rate != *sr) {
    resampled = _resample(block, s.rate);
    if (resampled.empty()) return;
    block = resampled;
  }
  if (!_last || s.t - *_last > GAP || s.rate != _in_sr) {
    _runs.push_back(_log.size());
    _carry = 0.0;
  }
  _in_sr = s.rate;
  _last = s.t;
  const long long count = static_cast<long long>(block.size() / 2);
  // The record goes into the log only once its samples are in the file: a
  // failed write is cut off again, so the file stays samples x 8 bytes long
  // and the next block starts a run of its own.
  if (int e = write_(fd_, block.data(), block.size_bytes())) {
    if (!write_error) write_error = std::string("writing the song's sound failed: ") + std::strerror(e);
    if (::ftruncate(fd_, static_cast<off_t>(samples * 8)) == 0) ::lseek(fd_, static_cast<off_t>(samples * 8), SEEK_SET);
    _last.reset();
    if (_runs.back() == _log.size()) _runs.pop_back();
    return;
  }
  _log.push_back({samples, s.t, count});
  samples += count;
}

bool AudioTap::settle(double limit_s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  const std::uint64_t want = head_.load();
  while (tail_.load() < want) {
    if (std::chrono::steady_clock::now() >= until || !t_.joinable()) return tail_.load() >= want;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void AudioTap::close() {
  std::lock_guard once(close_mu_);
  if (fd_ < 0 && !t_.joinable()) return;
  closed.store(true);  // the engine's later blocks are ignored
  stop_.store(true);   // the tap thread drains the ring, then ends
  if (t_.joinable()) t_.join();
  std::lock_guard lock(_lock);
  if (fd_ >= 0) {
    const int fd = std::exchange(fd_, -1);
    if (int e = files::world()->close(fd)) throw std::system_error(e, std::generic_category(), "could not close " + path);
  }
}

std::vector<RunClock> AudioTap::_clocks() const {
  std::vector<RunClock> out;
  if (!sr) return out;
  const double nominal = static_cast<double>(*sr);
  for (std::size_t r = 0; r < _runs.size(); ++r) {
    const std::size_t b = _runs[r];
    const std::size_t e = r + 1 < _runs.size() ? _runs[r + 1] : _log.size();
    if (e <= b) continue;
    const std::size_t n = e - b;
    const double ref = _log[b].t;
    double rate = nominal;
    if (n >= 8 && _log[e - 1].t - _log[b].t > 1.0) {
      double mx = 0, my = 0;
      for (std::size_t i = b; i < e; ++i) {
        mx += _log[i].t - ref;
        my += static_cast<double>(_log[i].first);
      }
      mx /= static_cast<double>(n);
      my /= static_cast<double>(n);
      double sxy = 0, sxx = 0;
      for (std::size_t i = b; i < e; ++i) {
        const double dx = _log[i].t - ref - mx;
        sxy += dx * (static_cast<double>(_log[i].first) - my);
        sxx += dx * dx;
      }
      if (sxx > 0) {
        const double slope = sxy / sxx;
        if (std::abs(slope / nominal - 1.0) < 0.005) rate = slope;
      }
    }
    double a0 = 0;
    for (std::size_t i = b; i < e; ++i) a0 += static_cast<double>(_log[i].first) - rate * (_log[i].t - ref);
    a0 /= static_cast<double>(n);
    out.push_back({_log[b].first, _log[e - 1].first + _log[e - 1].count, a0 - rate * ref, rate});
  }
  return out;
}

}  // namespace pellium::record
