/*
 * Pulls stereo packets from one Windows audio endpoint and passes them to a replaceable callback.
 * DeviceCapture is a thin handle that forwards to Impl and turns its "unknown" marks into empty
 * optionals. Impl::_open settles a sample format, starts the client and leaves the client and
 * capture objects in the ComTable; _loop needs both there, as it looks them up by name, then
 * waits, drains packets and delivers blocks. The stream's facts cross threads as atomics, so
 * getters take no lock, while a mutex guards the callback pointer.
 */
#include "pellium/devcap/capture.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "pellium/proccap/packet.h"

namespace pellium::devcap {

class DeviceCapture::Impl : public _Stream {
 public:
  Impl(std::string endpoint_id, BlockCallback on_block)
      : _Stream(std::move(endpoint_id)), on_block_(share(std::move(on_block))) {}

  std::string name() const override { return DeviceCapture::name; }

  void set_on_block(BlockCallback cb) {
    auto p = share(std::move(cb));
    std::lock_guard lock(cb_mu_);
    on_block_ = std::move(p);
  }

  // Written by the stream's thread only; 0 (or -1, NaN) while unknown.
  std::atomic<int> rate{0};
  // Three states: -1 unknown, 0 an input, 1 an output captured by loopback.
  std::atomic<int> loopback{-1};
  std::atomic<int> device_rate{0};
  std::atomic<int> device_channels{0};
  std::atomic<std::int64_t> packets{0};
  // NaN marks "no packet yet", since 0.0 would be a valid clock reading.
  std::atomic<double> qpc{std::numeric_limits<double>::quiet_NaN()};
  // Has no unknown state: it reads true until an open settles on 16-bit PCM.
  std::atomic<bool> is_float{true};

 protected:
  void _open(ComTable& com) override;
  void _loop(ComTable& com) override;

 private:
  // An empty function becomes a null pointer, so deliver has a single test for "no receiver".
  static std::shared_ptr<const BlockCallback> share(BlockCallback cb) {
    return cb ? std::make_shared<const BlockCallback>(std::move(cb)) : nullptr;
  }
  // The pointer is copied under the lock and called after its release: a receiver may call
  // set_on_block without deadlock, and one replaced in mid-call stays alive until it returns.
  void deliver(StereoBlock block) {
    std::shared_ptr<const BlockCallback> cb;
    {
      std::lock_guard lock(cb_mu_);
      cb = on_block_;
    }
    if (!cb) return;
    try {
      (*cb)(std::move(block));
    } catch (...) {
      // A receiver's failure does not end the capture.
    }
  }

  std::mutex cb_mu_;  // held only to swap or copy the callback pointer
  std::shared_ptr<const BlockCallback> on_block_;
};

void DeviceCapture::Impl::_open(ComTable& com) {
  std::string refused;
  for (bool use_float : FORMATS) {
    // A fresh client for every format; a failure to get one ends the open.
    OpenedClient c = _open_client(endpoint_id);
    const bool is_loopback = c.flow == ERENDER;
    // Published before Initialize, so the direction is known even when every format is refused.
    _publish([&] { loopback.store(is_loopback ? 1 : 0); });
    std::uint32_t flags =
        AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    if (is_loopback) flags |= AUDCLNT_STREAMFLAGS_LOOPBACK;
    const WAVEFORMATEX format = proccap::_make_format(c.rate, use_float);
    // Only a refusal here moves on to the next format; a failure in the later steps ends the open.
    if (HRESULT hr = c.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, CAPTURE_HNS, 0, &format, nullptr);
        failed(hr)) {
      if (!refused.empty()) refused += ", ";
      refused += std::string(use_float ? "float" : "pcm16") + " " + explain(hr);
      continue;
    }
    ComPtr<IAudioCaptureClient> capture;
    HRESULT hr;
    // An event-driven client needs its event handle before Start. The chain stops at the first
    // failure, so hr holds that call's code.
    if (failed(hr = c.client->SetEventHandle(_event())) ||
        failed(hr = c.client->GetService(IID_IAudioCaptureClient, capture.put_void())) ||
        failed(hr = c.client->Start()))
      throw std::runtime_error("could not start (" + explain(hr) + ")");
    com.put("client", std::move(c.client));
    com.put("capture", std::move(capture));
    _publish([&] {
      is_float.store(use_float);
      device_rate.store(c.rate);
      device_channels.store(c.channels);
      rate.store(c.rate);  // before the open step ends: start()'s caller reads it next
    });
    return;
  }
  throw std::runtime_error("the device refused every format: " + refused);
}

void DeviceCapture::Impl::_loop(ComTable& com) {
  auto* client = com.get<IAudioClient>("client");
  auto* capture = com.get<IAudioCaptureClient>("capture");
  HANDLE ev = _event();
  const bool use_float = is_float.load();
  auto check = [](HRESULT hr) {
    if (failed(hr)) throw ComError(hr);
  };
  // Time of the last packet or the last probe, whichever is later.
  double quiet = monotonic_now();
  while (!_stopping()) {
    (void)WaitForSingleObject(ev, 100);  // a time-out counts as a wake: the loop polls too
    if (_stopping()) return;
    bool got = false;
    // One wake may find several packets waiting, so all are drained. Testing for a stop before
    // each one means a stop asked for by the callback lets no further block out.
    while (!_stopping()) {
      std::uint32_t next = 0;
      check(capture->GetNextPacketSize(&next));
      if (next == 0) break;
      std::uint8_t* data = nullptr;
      std::uint32_t frames = 0, flags = 0;
      std::uint64_t device_position = 0, qpc_position = 0;
      check(capture->GetBuffer(&data, &frames, &flags, &device_position, &qpc_position));
      if (frames == 0) {
        check(capture->ReleaseBuffer(0));
        break;
      }
      // The position comes in 100-ns units: 25,000,000 becomes 2.5 s.
      qpc.store(static_cast<double>(qpc_position) / 10000000.0);
      // Silence (flagged, or no data at all) is never read; other flags
      // change nothing.
      proccap::PacketCopy copy(data, frames, flags, use_float);
      // The packet goes back before the callback runs.
      check(capture->ReleaseBuffer(frames));
      got = true;
      // Counted whether or not a callback is set.
      packets.fetch_add(1);
      deliver(copy.take_stereo());
    }
    const double now = monotonic_now();
    if (got) {
      quiet = now;
    } else if (now - quiet > QUIET_CHECK) {
      // Nothing for a while: silence, or a device that has gone. Only the
      // second makes this call fail.
      quiet = now;
      // The padding value is ignored; only the call's result matters. With waits of at most 100
      // ms, a wake 0.48 s after the last packet does not probe, but one at 0.58 s does.
      std::uint32_t padding = 0;
      check(client->GetCurrentPadding(&padding));
    }
  }
}

// ------------------------------------------------------------- the handle

DeviceCapture::DeviceCapture(std::string endpoint_id, BlockCallback on_block)
    : impl_(std::make_shared<Impl>(std::move(endpoint_id), std::move(on_block))) {}

DeviceCapture::~DeviceCapture() {
  // An exception leaving a destructor would end the program.
  try {
    impl_->stop();
  } catch (...) {
  }
}

const std::string& DeviceCapture::endpoint_id() const { return impl_->endpoint_id; }
bool DeviceCapture::running() const { return impl_->running(); }
std::optional<std::string> DeviceCapture::error() const { return impl_->error(); }
void DeviceCapture::start() { impl_->start(); }
void DeviceCapture::stop() { impl_->stop(); }
void DeviceCapture::set_on_block(BlockCallback cb) { impl_->set_on_block(std::move(cb)); }

namespace {
std::optional<int> known(int v) { return v > 0 ? std::optional<int>(v) : std::nullopt; }
}  // namespace

std::optional<int> DeviceCapture::rate() const { return known(impl_->rate.load()); }
std::optional<bool> DeviceCapture::loopback() const {
  const int v = impl_->loopback.load();
  return v < 0 ? std::nullopt : std::optional<bool>(v == 1);
}
std::optional<int> DeviceCapture::device_rate() const { return known(impl_->device_rate.load()); }
std::optional<int> DeviceCapture::device_channels() const { return known(impl_->device_channels.load()); }
std::int64_t DeviceCapture::packets() const { return impl_->packets.load(); }
std::optional<double> DeviceCapture::qpc() const {
  const double v = impl_->qpc.load();
  return std::isnan(v) ? std::nullopt : std::optional<double>(v);
}
bool DeviceCapture::is_float() const { return impl_->is_float.load(); }

}  // namespace pellium::devcap
