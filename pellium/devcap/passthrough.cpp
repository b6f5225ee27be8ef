/*
 * Tops up an output's buffer from a ring of captured frames, wake by wake, and steers the speed by
 * what each write leaves behind. The public class forwards to Impl: push writes the ring on the
 * caller's thread, while the stream's thread peeks, writes to the device and then consumes. _open
 * has to come first, since _play fetches the client, the render service and the clock service by
 * the keys _open stored them under. The ring's own lock and the atomic statistics are what the two
 * sides share; the mode text has a mutex of its own.
 */
#include "pellium/devcap/passthrough.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "pellium/base/numbers.h"
#include "platform/thread/priority.h"

namespace pellium::devcap {

namespace {

// Marks a double statistic as unknown. NaN never equals itself, so readers must test it with
// isnan, as known does.
constexpr double NONE = std::numeric_limits<double>::quiet_NaN();

std::int64_t floor_int(double x) { return trunc_int(std::floor(x)); }

std::optional<double> known(double v) { return std::isnan(v) ? std::nullopt : std::optional<double>(v); }
// Zero counts as a known value here; only a negative one, such as the initial -1, reads as none.
std::optional<std::int64_t> known(std::int64_t v) { return v < 0 ? std::nullopt : std::optional<std::int64_t>(v); }

void check(HRESULT hr) {
  if (failed(hr)) throw ComError(hr);
}

// How many play-throughs play, and the interval saved when the first began.
struct Fast {
  std::mutex mu;  // _fast_lock
  int n = 0;
  std::optional<double> old;
};
// The object is allocated once and never deleted, so a stream that ends during process exit still
// finds a live mutex.
Fast& fast() {
  static auto* f = new Fast;
  return *f;
}

}  // namespace

void _switch_fast(int delta) {
  auto& f = fast();
  std::lock_guard lock(f.mu);
  f.n += delta;
  // The sign of delta tells the step from 0 to 1 from the step from 2 to 1. Without it, the second
  // case would save the 1 ms setting as the old interval, and the original would be lost.
  if (f.n == 1 && delta > 0) {
    f.old = thread_switch_interval();
    set_thread_switch_interval(0.001);
  } else if (f.n == 0 && f.old) {
    set_thread_switch_interval(*f.old);
    f.old.reset();
  }
}

class Passthrough::Impl : public _Stream {
 public:
  Impl(std::string endpoint_id, double rate_, double buffer_ms_, double ahead_ms_, double max_ahead_ms_,
       std::optional<std::string> mode_)
      : _Stream(std::move(endpoint_id)),
        rate(static_cast<int>(checked_rate(rate_))),
        buffer_ms(buffer_ms_),
        ahead_ms(ahead_ms_),
        max_ahead_ms(max_ahead_ms_),
        want_mode(std::move(mode_)),
        target(std::max<std::int64_t>(64, floor_int(rate * buffer_ms / 1000.0))),
        ring(rate),
        drift(rate, static_cast<double>(target)) {}

  std::string name() const override { return Passthrough::name; }

  // Members are initialised in the order declared here: target is computed from rate and
  // buffer_ms, and ring and drift from rate and target, so these must stay above them.
  const int rate;
  const double buffer_ms, ahead_ms, max_ahead_ms;
  const std::optional<std::string> want_mode;
  // At 48000 frames per second and 15 ms this is 720 frames. At 8000 and 5 ms the product is 40,
  // which the minimum raises to 64.
  const std::int64_t target;
  Ring ring;
  DriftControl drift;  // the stream's thread alone uses it

  // Statistics: written by the stream's thread, read anywhere. -1 or NaN
  // while unknown.
  std::atomic<int> device_rate{0};
  std::atomic<std::int64_t> buffer_frames{-1};
  std::atomic<double> period_ms{NONE};
  std::atomic<std::int64_t> ahead_frames{-1};
  std::atomic<double> latency_ms{NONE};
  std::atomic<std::int64_t> underruns{0}, late{0}, resyncs{0}, frames_played{0};
  std::atomic<double> ratio{1.0};

  std::optional<std::string> mode() const {
    std::lock_guard lock(mode_mu_);
    return mode_;
  }

 protected:
  void _open(ComTable& com) override;
  // The count is given back on both ways out. If an exception skipped that, the count could not
  // return to zero and the process would keep the 1 ms interval.
  void _loop(ComTable& com) override {
    _switch_fast(+1);
    try {
      _play(com);
    } catch (...) {
      _switch_fast(-1);
      throw;
    }
    _switch_fast(-1);
  }

 private:
  static std::int64_t checked_rate(double r) {
    if (!(std::isfinite(r) && r >= 1.0))
      throw std::invalid_argument("the play-through's rate must be at least 1 frame per second");
    return trunc_int(r);
  }
  void _play(ComTable& com);

  double stream_latency_ = 0.0;  // ms; written by _open and _play, read by _play, all on the stream's thread
  mutable std::mutex mode_mu_;
  std::optional<std::string> mode_;
};

// ------------------------------------------------------------------- open

void Passthrough::Impl::_open(ComTable& com) {
  std::vector<std::string> modes;
  if (want_mode)
    modes.push_back(*want_mode);
  else
    modes = {"clock", "software"};
  std::string errors;
  for (const auto& m : modes) {
    // Each mode is tried on a newly opened client; a client whose Initialize was refused is not
    // used again.
    OpenedClient c = _open_client(endpoint_id);  // its failure ends the open at once
    if (c.flow != ERENDER) throw std::runtime_error("that is an input device, not an output");
    const bool clock = m == "clock";
    std::uint32_t flags =
        AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    // The clock adjustment service is available only on a stream initialised with this flag.
    if (clock) flags |= AUDCLNT_STREAMFLAGS_RATEADJUST;
    const WAVEFORMATEX format = proccap::_make_format(rate, true);
    // The buffer length is in units of 100 ns, with 10 ms added to the deepest fill: 60 ms gives
    // 700000, which is 70 ms. _play still limits itself to the size the device reports.
    const std::int64_t hns = floor_int((max_ahead_ms + 10.0) * 10000.0);
    if (HRESULT hr = c.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, hns, 0, &format, nullptr); failed(hr)) {
      if (!errors.empty()) errors += ", ";
      errors += m + " " + explain(hr);
      continue;
    }

    // Initialised: from here a failure ends the open, no other mode is tried.
    ComPtr<IAudioRenderClient> render;
    ComPtr<IAudioClockAdjustment> adj;
    std::uint32_t size = 0;
    std::int64_t period_hns = 0, minimum_hns = 0, latency_hns = 0;
    HRESULT hr;
    // The chain stops at the first failure, whose code stays in hr for the message. An
    // event-driven stream needs its event handle before Start, so Start comes last.
    if (failed(hr = c.client->SetEventHandle(_event())) ||
        failed(hr = c.client->GetService(IID_IAudioRenderClient, render.put_void())) ||
        (clock && failed(hr = c.client->GetService(IID_IAudioClockAdjustment, adj.put_void()))) ||
        failed(hr = c.client->GetBufferSize(&size)) ||
        failed(hr = c.client->GetDevicePeriod(&period_hns, &minimum_hns)) ||
        failed(hr = c.client->GetStreamLatency(&latency_hns)) || failed(hr = c.client->Start()))
      throw std::runtime_error("could not start (" + explain(hr) + ")");
    com.put("client", std::move(c.client));
    com.put("render", std::move(render));
    // Filled in clock mode only; _play chooses between clock adjustment and interpolation by
    // whether this pointer is set.
    com.put("adj", std::move(adj));
    _publish([&] {
      buffer_frames.store(size);
      period_ms.store(static_cast<double>(period_hns) / 10000.0);
      stream_latency_ = static_cast<double>(latency_hns) / 10000.0;
      {
        std::lock_guard lock(mode_mu_);
        mode_ = m;
      }
      device_rate.store(c.rate);
    });
    return;
  }
  throw std::runtime_error("the device refused the stream: " + errors);
}

// ------------------------------------------------------------------- play

void Passthrough::Impl::_play(ComTable& com) {
  auto* client = com.get<IAudioClient>("client");
  auto* render = com.get<IAudioRenderClient>("render");
  auto* adj = com.get<IAudioClockAdjustment>("adj");
  HANDLE ev = _event();

  const double pm = period_ms.load() == 0.0 ? 10.0 : period_ms.load();  // a device without a period runs on 10 ms
  const std::int64_t size = buffer_frames.load();
  // At 48000 with 30 ms asked and a 10 ms period this is max(1440, 960) = 1440 frames. A 20 ms
  // period raises it to 1920, so that two periods still fit.
  std::int64_t ahead =
      std::min(size, std::max(floor_int(rate * ahead_ms / 1000.0), floor_int(2.0 * rate * pm / 1000.0)));
  ahead_frames.store(ahead);
  const std::int64_t period = floor_int(rate * pm / 1000.0);
  const std::int64_t base = ahead;
  const std::int64_t most = std::min(size, std::max(ahead, floor_int(rate * max_ahead_ms / 1000.0)));
  const std::int64_t resync_above = target + floor_int(rate / 25.0);  // 40 ms over the target
  double calm_since = monotonic_now();
  Stretcher stretch;
  // While this is set nothing is written to the output, until the ring can cover a whole write and
  // keep its target.
  bool filling = true;
  double last = calm_since;
  double latency_read = calm_since;
  std::optional<double> lat;
  double applied = 1.0;
  // The rate last asked of the output: the sound server takes whole rates,
  // so a move of the factor that leaves the whole rate as it is asks for
  // nothing (it would only repeat the rate in use, many times a second).
  double asked = rate;
  // The period's block and, in software mode, the ring frames it is
  // stretched from: kept across periods so that their storage is reused.
  StereoBlock block, x;

  while (!_stopping()) {
    (void)WaitForSingleObject(ev, 200);  // a time-out counts as a wake
    if (_stopping()) return;
    std::uint32_t padding_u = 0;
    check(client->GetCurrentPadding(&padding_u));
    const std::int64_t padding = padding_u;
    const double now = monotonic_now();
    const double dt = now - last;
    last = now;
    if (now - latency_read >= LATENCY_EVERY) {
      // The delay is only reported: a reading that fails keeps the last one
      // rather than ending the play-through.
      std::int64_t hns = 0;
      if (succeeded(client->GetStreamLatency(&hns))) stream_latency_ = static_cast<double>(hns) / 10000.0;
      latency_read = now;
    }
    std::int64_t level = ring.level();

    // An empty output counts as late only once sound has played and outside a refill; during a
    // refill nothing is written, so running empty is expected.
    if (padding == 0 && !filling && frames_played.load() > 0) {
      // The output ran dry while playing: this thread was late.
      late.fetch_add(1);
      if (static_cast<double>(frames_played.load()) > WARMUP * rate) {
        // With a period of 480 and a limit of 2880, successive late wakes take 1440 to 1920, 2400
        // and 2880, where it stays.
        ahead = std::min(most, ahead + period);
        ahead_frames.store(ahead);
      }
      calm_since = now;
      // Enough to refill the emptied output and leave the target behind: 720 + 1920 = 2640 frames,
      // so a level of 3000 loses 360.
      const std::int64_t keep = target + std::min(size, ahead);
      if (level > keep) {
        // What piled up while the thread was late goes.
        ring.consume(static_cast<double>(level - keep));
        level = ring.level();
      }
      drift.avg.reset();  // the average starts afresh; the integral stays
    } else if (ahead > base && now - calm_since > CALM) {
      // Restarting the calm time below limits this to one period per calm stretch, and base keeps
      // it from going under the starting depth.
      ahead = std::max(base, ahead - period);
      ahead_frames.store(ahead);
      calm_since = now;
    }

    const std::int64_t room = std::min(size, ahead) - padding;
    // The test is on what would remain after this write. With a target of 720 the limit is 2640: a
    // level of 4000 and room of 480 leave 3520, so 2800 frames go and 1200 stay, which is the
    // write plus the target.
    if (level - std::max<std::int64_t>(room, 0) > resync_above) {
      ring.consume(static_cast<double>(level - std::max<std::int64_t>(room, 0) - target));
      resyncs.fetch_add(1);
      drift.avg.reset();
      level = ring.level();
    }
    // The output is already at its wanted depth, as can happen just after that depth was reduced;
    // it drains by playing.
    if (room <= 0) continue;
    if (filling) {
      // The first write at a depth of 1440 waits for 720 + 1440 = 2160 frames, so the ring is at
      // least at its target when the speed control begins.
      if (level < target + room) continue;
      filling = false;
      drift.reset();
    }
    // The controller sees the level left after this write, so the size of the write does not look
    // like drift: 1200 held with room for 480 reads as 720.
    const double r = drift.update(static_cast<double>(std::max<std::int64_t>(0, level - room)), dt);

    std::int64_t used = 0;
    if (adj) {
      const double whole = std::nearbyint(rate * r);
      if (std::abs(r - applied) > 2e-6 && whole != asked) {
        check(adj->SetSampleRate(static_cast<float>(whole)));
        applied = r;
        asked = whole;
      }
      // The output's clock does the speeding up or slowing down, so one ring frame is taken per
      // output frame.
      ring.peek(static_cast<double>(room), block);
      used = static_cast<std::int64_t>(block.size());
    } else {
      const std::int64_t want = stretch.need(room, r);
      ring.peek(static_cast<double>(want), x);
      if (static_cast<std::int64_t>(x.size()) >= want) {
        used = stretch.run(x, room, r, block);
      } else {
        // Too few frames to stretch, so they are played as they are. They can still exceed the
        // room: with 483 wanted, 481 held and room for 480, the block is cut to 480 and no
        // underrun is counted.
        block.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                              x.size(), static_cast<std::size_t>(room))));
        used = static_cast<std::int64_t>(block.size());
        stretch.pos = 0.0;
      }
    }
    if (static_cast<std::int64_t>(block.size()) < room) {
      // The ring ran dry: the rest is silence, and the ring fills again.
      underruns.fetch_add(1);
      filling = true;
      stretch.pos = 0.0;
      // The copy below takes room frames from the block whatever the ring held, so the block must
      // be padded to that length.
      block.resize(static_cast<std::size_t>(room), Frame{0.0f, 0.0f});
    }
    ring.consume(static_cast<double>(used));

    std::uint8_t* data = nullptr;
    // The request fits because room is at most size less padding, and padding only shrinks while
    // the device plays. Each GetBuffer must be matched by a ReleaseBuffer before the next one.
    check(render->GetBuffer(static_cast<std::uint32_t>(room), &data));
    std::memcpy(data, block.data(), static_cast<std::size_t>(room) * sizeof(Frame));
    check(render->ReleaseBuffer(static_cast<std::uint32_t>(room), 0));
    frames_played.fetch_add(room);
    ratio.store(r);

    // Counts the frames still in the ring and in the output, plus the stream's own delay and half
    // a period as the mean wait for a wake. With 720 + 960 + 480 frames at 48000 that is 45 + 5
    // ms, plus the stream's delay.
    const double ms = 1000.0 * static_cast<double>(ring.level() + padding + room) / rate + stream_latency_ + 0.5 * pm;
    // The first reading is taken whole, later ones move the value by a tenth: 50 followed by 60
    // gives 51.
    lat = lat ? *lat + 0.1 * (ms - *lat) : ms;
    latency_ms.store(*lat);
  }
}

// ------------------------------------------------------------- the handle

Passthrough::Passthrough(std::string endpoint_id, double rate, double buffer_ms, double ahead_ms,
                         double max_ahead_ms, std::optional<std::string> mode)
    : impl_(std::make_shared<Impl>(std::move(endpoint_id), rate, buffer_ms, ahead_ms, max_ahead_ms, std::move(mode))) {}

Passthrough::~Passthrough() {
  // An exception leaving a destructor would terminate the process, so a failing stop is swallowed.
  try {
    impl_->stop();
  } catch (...) {
  }
}

const std::string& Passthrough::endpoint_id() const { return impl_->endpoint_id; }
bool Passthrough::running() const { return impl_->running(); }
std::optional<std::string> Passthrough::error() const { return impl_->error(); }
void Passthrough::start() { impl_->start(); }
void Passthrough::stop() { impl_->stop(); }
void Passthrough::push(std::span<const Frame> stereo) { impl_->ring.write(stereo); }

int Passthrough::rate() const { return impl_->rate; }
double Passthrough::buffer_ms() const { return impl_->buffer_ms; }
double Passthrough::ahead_ms() const { return impl_->ahead_ms; }
double Passthrough::max_ahead_ms() const { return impl_->max_ahead_ms; }
std::optional<std::string> Passthrough::want_mode() const { return impl_->want_mode; }
std::int64_t Passthrough::target() const { return impl_->target; }
// The reference points into Impl, so it must not outlive the last owner of that object.
const Ring& Passthrough::ring() const { return impl_->ring; }

std::optional<std::string> Passthrough::mode() const { return impl_->mode(); }
std::optional<int> Passthrough::device_rate() const {
  const int v = impl_->device_rate.load();
  // Here zero is the mark for unknown, unlike the frame counts, which use -1.
  return v > 0 ? std::optional<int>(v) : std::nullopt;
}
std::optional<std::int64_t> Passthrough::buffer_frames() const { return known(impl_->buffer_frames.load()); }
std::optional<double> Passthrough::period_ms() const { return known(impl_->period_ms.load()); }
std::optional<std::int64_t> Passthrough::ahead_frames() const { return known(impl_->ahead_frames.load()); }
std::optional<double> Passthrough::latency_ms() const { return known(impl_->latency_ms.load()); }
std::int64_t Passthrough::underruns() const { return impl_->underruns.load(); }
std::int64_t Passthrough::late() const { return impl_->late.load(); }
std::int64_t Passthrough::resyncs() const { return impl_->resyncs.load(); }
double Passthrough::ratio() const { return impl_->ratio.load(); }
std::int64_t Passthrough::frames_played() const { return impl_->frames_played.load(); }

}  // namespace pellium::devcap
