// The PulseAudio world's audio client and its capture, render and clock-adjustment services.

#include "platform/coreaudio/pulse_world_internal.h"

#include <cmath>

#include "pellium/base/clock.h"


namespace pellium::coreaudio {

namespace {

// Serves audio clients from PulseAudio streams: Initialize checks the format and opens a playback
// stream for plain output, while a capture is built only in Start and torn down in Stop. The
// services in front share ownership of the client and reach its streams through its own methods,
// which take mu_ for themselves. The lock order is mu_ first, then either the stream's own mutex
// or the server's lock.
class PulseCaptureClient : public ComImpl<IAudioCaptureClient> {
 public:
  explicit PulseCaptureClient(std::shared_ptr<PulseClient> client) : client_(std::move(client)) {}
  HRESULT GetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags, std::uint64_t* device_position,
                    std::uint64_t* qpc_position) override;
  HRESULT ReleaseBuffer(std::uint32_t frames) override;
  HRESULT GetNextPacketSize(std::uint32_t* frames) override;

 private:
  std::shared_ptr<PulseClient> client_;
  // Set from a successful GetBuffer until ReleaseBuffer. The packet has left the queue by then and
  // lives in held_, so the reader can use its bytes with no lock held.
  bool holding_ = false;
  Packet held_;
};

// Lends the program a buffer of its own and passes the bytes to the client on release. No lock is
// held while the program fills it.
class PulseRenderClient : public ComImpl<IAudioRenderClient> {
 public:
  explicit PulseRenderClient(std::shared_ptr<PulseClient> client) : client_(std::move(client)) {}
  HRESULT GetBuffer(std::uint32_t frames, std::uint8_t** data) override {
    if (!data) return E_POINTER;
    *data = nullptr;
    if (holding_) return AUDCLNT_E_OUT_OF_ORDER;
    std::uint32_t padding = 0, capacity = 0;
    if (HRESULT hr = client_->render_padding(&padding, &capacity); failed(hr)) return hr;
    // Padding is clamped to the capacity so that the unsigned subtraction cannot wrap. With a
    // capacity of 4800 and a padding of 960, up to 3840 frames fit; with a padding of 5000, none
    // do.
    if (frames > capacity - std::min(padding, capacity)) return AUDCLNT_E_BUFFER_TOO_LARGE;
    // The extra byte keeps the vector non-empty, so a request for 0 frames still gets a valid
    // pointer.
    bytes_.assign(std::size_t(frames) * client_->frame_bytes() + 1, 0);
    holding_ = true;
    held_ = frames;
    *data = bytes_.data();
    return S_OK;
  }
  HRESULT ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) override {
    if (!holding_) return AUDCLNT_E_OUT_OF_ORDER;
    // Fewer frames than were asked for may be released; the rest of the buffer is dropped. Too
    // large a count leaves the buffer held, so the call can be repeated.
    if (frames > held_) return AUDCLNT_E_INVALID_SIZE;
    holding_ = false;
    std::size_t n = std::size_t(frames) * client_->frame_bytes();
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT) std::fill(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n), 0);
    return n ? client_->render_write(bytes_.data(), n) : S_OK;
  }

 private:
  std::shared_ptr<PulseClient> client_;
  bool holding_ = false;
  std::uint32_t held_ = 0;
  std::vector<std::uint8_t> bytes_;
};

class PulseClockAdjustment : public ComImpl<IAudioClockAdjustment> {
 public:
  explicit PulseClockAdjustment(std::shared_ptr<PulseClient> client) : client_(std::move(client)) {}
  // The server's rates are whole numbers: 48004.8 plays as 48005.
  HRESULT SetSampleRate(float rate) override { return client_->set_rate(rate); }

 private:
  std::shared_ptr<PulseClient> client_;
};

}  // namespace

HRESULT PulseClient::Initialize(std::uint32_t share_mode, std::uint32_t flags, std::int64_t buffer_hns, std::int64_t,
                                const WAVEFORMATEX* f, const Guid*) {
  std::lock_guard lock(mu_);
  if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
  if (!f) return E_POINTER;
  if (share_mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  bool is_float = f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT && f->wBitsPerSample == 32;
  bool is_pcm16 = f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16;
  // Only stereo passes, and the derived fields must agree: float at 48000 Hz needs a block of 2 *
  // 32 / 8 = 8 bytes and 384000 bytes a second.
  if ((!is_float && !is_pcm16) || f->nChannels != 2 || f->nSamplesPerSec == 0 ||
      f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8 || f->nAvgBytesPerSec != f->nSamplesPerSec * f->nBlockAlign)
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  bool loopback = flags & AUDCLNT_STREAMFLAGS_LOOPBACK;
  // A process client can only listen, so it must ask for loopback. It has no endpoint whose
  // direction or rate could be checked.
  if (process_ && !loopback) return E_INVALIDARG;
  if (!process_) {
    if (loopback && endpoint_.flow != eRender) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (!(flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) && f->nSamplesPerSec != endpoint_.rate)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  // Durations count 100 ns units and are raised to at least 10 ms: a request of 0 at 48000 Hz
  // gives 100000 * 48000 / 10000000 = 480 frames.
  const auto buffer_frames =
      static_cast<std::uint32_t>(std::max<std::int64_t>(buffer_hns, 100000) * f->nSamplesPerSec / 10'000'000);
  if (!process_ && !loopback && endpoint_.flow == eRender) {
    // Playing out: a playback stream on the sink, at the stream's own
    // rate (the server converts to the sink's), variable when the
    // program will adjust the clock.
    auto p = std::make_unique<Playback>();
    p->sink = endpoint_.name;
    p->rate = f->nSamplesPerSec;
    p->is_float = is_float;
    p->variable_rate = flags & AUDCLNT_STREAMFLAGS_RATEADJUST;
    p->frame_bytes = f->nBlockAlign;
    p->capacity = buffer_frames;
    Server::Locked l(*server_);
    // A failure returns before any member is set, so Initialize can be tried again.
    if (HRESULT hr = server_->open_playback_locked(*p); failed(hr)) return hr;
    // The server's table and the stream's callbacks hold the Playback's raw address. Moving the
    // unique_ptr leaves the object where it is.
    playback_ = std::move(p);
  }
  initialized_ = true;
  flags_ = flags;
  rate_ = f->nSamplesPerSec;
  float_ = is_float;
  buffer_frames_ = buffer_frames;
  return S_OK;
}

HRESULT PulseClient::GetBufferSize(std::uint32_t* frames) {
  std::lock_guard lock(mu_);
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  *frames = buffer_frames_;
  return S_OK;
}

HRESULT PulseClient::GetStreamLatency(std::int64_t* hns) {
  std::lock_guard lock(mu_);
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  *hns = playback_ ? playback_->latency_hns.load() : 0;
  return S_OK;
}

HRESULT PulseClient::GetCurrentPadding(std::uint32_t* frames) {
  std::lock_guard lock(mu_);
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  *frames = 0;
  // Padding takes the playback's own mutex and not the server's lock, so this call doesn't wait
  // for the loop.
  if (playback_) return Server::padding(*playback_, frames);
  if (!capture_) return S_OK;
  std::lock_guard l2(capture_->mu);
  if (failed(capture_->failure)) return capture_->failure;
  *frames = static_cast<std::uint32_t>(capture_->queued_frames);
  return S_OK;
}

HRESULT PulseClient::GetMixFormat(WAVEFORMATEX** format) {
  if (!format) return E_POINTER;
  *format = nullptr;
  if (process_) return E_NOTIMPL;  // the process-loopback device has no mix format
  return new_float_mix_format(endpoint_.rate, endpoint_.channels, format);
}

HRESULT PulseClient::GetDevicePeriod(std::int64_t* default_hns, std::int64_t* minimum_hns) {
  if (default_hns) *default_hns = 100000;
  if (minimum_hns) *minimum_hns = 30000;
  return S_OK;
}

// Resumes the playback stream opened by Initialize, or builds a new capture from the stored
// settings. An existing capture_ means that it is already running.
HRESULT PulseClient::Start() {
  std::lock_guard lock(mu_);
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if ((flags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && !event_) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
  if (playback_) {
    {
      std::lock_guard l2(playback_->mu);
      if (playback_->started) return AUDCLNT_E_NOT_STOPPED;
      // The loop's callbacks read the event under this mutex. It is released before play_locked,
      // which takes it again.
      playback_->event = event_;
    }
    Server::Locked l(*server_);
    return server_->play_locked(*playback_, true);
  }
  if (capture_) return AUDCLNT_E_NOT_STOPPED;
  auto c = std::make_unique<Capture>();
  c->process = process_;
  c->target = target_;
  c->exclude = exclude_;
  // An output is recorded through its monitor source, named by index: monitor 3 becomes "3". An
  // input goes by its own name.
  c->source = endpoint_.flow == eRender ? std::to_string(endpoint_.monitor) : endpoint_.name;
  c->rate = rate_;
  c->is_float = float_;
  c->bus = MixBus(rate_);
  // At least a fifth of a second, however small the buffer: at 48000 Hz, 9600 frames even when
  // buffer_frames_ is 480.
  c->max_frames = std::max<std::size_t>(buffer_frames_, rate_ / 5);
  c->event = event_;
  const Server::Parents parent = process_ ? Server::parents() : Server::Parents{};
  // A process capture tries the graph first. If that gives nothing, the same Capture and parents
  // go on to start_locked below.
  if (process_ && (graph_ = server_->graph_capture(*c, parent))) {
    capture_ = std::move(c);
    return S_OK;
  }
  Server::Locked l(*server_);
  if (!server_->start_locked(*c, parent)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  capture_ = std::move(c);
  return S_OK;
}

// Playback is only corked: its stream and the frames still waiting survive for the next Start. A
// capture is taken down whole, and its unread packets go with it.
HRESULT PulseClient::Stop() {
  std::lock_guard lock(mu_);
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (playback_) {
    {
      std::lock_guard l2(playback_->mu);
      if (!playback_->started) return S_FALSE;
    }
    Server::Locked l(*server_);
    return server_->play_locked(*playback_, false);
  }
  if (!capture_) return S_FALSE;
  halt_locked();
  return S_OK;
}

HRESULT PulseClient::SetEventHandle(HANDLE event) {
  std::lock_guard lock(mu_);
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (!(flags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK)) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
  if (!event) return E_INVALIDARG;
  // Only stored here; Start copies it into the stream, so a new handle takes effect at the next
  // Start.
  event_ = event;
  return S_OK;
}

HRESULT PulseClient::GetService(const IID& riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  std::lock_guard lock(mu_);
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  // The service shares ownership, so the client outlives the program's own reference to it. Each
  // call makes a new service with its own held buffer.
  auto self = std::static_pointer_cast<PulseClient>(shared_from_this());
  if (riid == IID_IAudioCaptureClient && !playback_) {
    *ppv = hand_out<IAudioCaptureClient>(std::make_shared<PulseCaptureClient>(std::move(self)));
    return S_OK;
  }
  if (riid == IID_IAudioRenderClient && playback_) {
    *ppv = hand_out<IAudioRenderClient>(std::make_shared<PulseRenderClient>(std::move(self)));
    return S_OK;
  }
  if (riid == IID_IAudioClockAdjustment && playback_ && playback_->variable_rate) {
    *ppv = hand_out<IAudioClockAdjustment>(std::make_shared<PulseClockAdjustment>(std::move(self)));
    return S_OK;
  }
  return E_NOINTERFACE;
}

// The render side, for the render and clock-adjustment services.
HRESULT PulseClient::render_padding(std::uint32_t* frames, std::uint32_t* capacity) {
  std::lock_guard lock(mu_);
  // A service can outlast the stream: after halt it gets this error.
  if (!playback_) return AUDCLNT_E_NOT_INITIALIZED;
  *capacity = playback_->capacity;
  return Server::padding(*playback_, frames);
}

HRESULT PulseClient::render_write(const std::uint8_t* data, std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (!playback_) return AUDCLNT_E_NOT_INITIALIZED;
  // The bytes are copied into the playback's waiting queue, so the caller may reuse its buffer as
  // soon as this returns.
  return server_->write(*playback_, data, bytes);
}

std::uint32_t PulseClient::frame_bytes() {
  std::lock_guard lock(mu_);
  return playback_ ? playback_->frame_bytes : 8;
}

HRESULT PulseClient::set_rate(float rate) {
  std::lock_guard lock(mu_);
  if (!playback_) return AUDCLNT_E_NOT_INITIALIZED;
  // Written as a negation so that NaN is refused too. The lower bound also keeps 0 out, which
  // pump_locked reads as no rate change pending.
  if (!(rate >= 1.0f && rate <= float(PA_RATE_MAX))) return E_INVALIDARG;
  return server_->set_rate(*playback_, static_cast<std::uint32_t>(std::lround(rate)));
}

// The reader's side: the next packet, under the capture's lock.
template <class F>
HRESULT PulseClient::with_packets(F f) {
  // The callback runs with both mu_ and the capture's mutex held, so it must not call back into
  // the client.
  std::lock_guard lock(mu_);
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  // No capture is running, before Start or after Stop; the callback gets null and picks its own
  // answer.
  if (!capture_) return f(nullptr);
  std::lock_guard l2(capture_->mu);
  // A failure is reported ahead of any packets still queued.
  if (failed(capture_->failure)) return capture_->failure;
  return f(capture_.get());
}

void PulseClient::halt() {
  std::lock_guard lock(mu_);
  halt_locked();
}

// The caller holds mu_. Each stream is detached from the server before its object is freed, since
// callbacks on the loop's thread use its raw address.
void PulseClient::halt_locked() {
  if (playback_) {
    Server::Locked l(*server_);
    server_->close_playback_locked(*playback_);
    playback_.reset();
  }
  graph_.reset();  // it feeds capture_: it stops first
  if (!capture_) return;
  {
    Server::Locked l(*server_);
    server_->stop_locked(*capture_);
  }
  capture_.reset();
}

namespace {

HRESULT PulseCaptureClient::GetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                                      std::uint64_t* device_position, std::uint64_t* qpc_position) {
  if (!data || !frames || !flags) return E_POINTER;
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (holding_) return AUDCLNT_E_OUT_OF_ORDER;
  HRESULT hr = client_->with_packets([&](Capture* c) -> HRESULT {
    if (!c || c->packets.empty()) return AUDCLNT_S_BUFFER_EMPTY;
    held_ = std::move(c->packets.front());
    c->packets.pop_front();
    // Keeps the count equal to what is still queued, so GetCurrentPadding leaves out the packet in
    // the reader's hands.
    c->queued_frames -= held_.frames;
    return S_OK;
  });
  // An empty queue is reported with a success code, so testing for failure alone would let it
  // through with no packet held.
  if (hr != S_OK) return hr;
  holding_ = true;
  *data = held_.bytes.data();
  *frames = held_.frames;
  *flags = held_.flags;
  if (device_position) *device_position = held_.position;
  // The time of this call in 100 ns units, not the time of recording: 2.5 seconds gives 25000000.
  if (qpc_position) *qpc_position = static_cast<std::uint64_t>(monotonic_seconds() * 1e7);
  return S_OK;
}

HRESULT PulseCaptureClient::ReleaseBuffer(std::uint32_t frames) {
  if (!holding_) return AUDCLNT_E_OUT_OF_ORDER;
  // A packet can't be released in part; a wrong count leaves it held.
  if (frames != 0 && frames != held_.frames) return AUDCLNT_E_INVALID_SIZE;
  holding_ = false;
  held_.bytes.clear();
  return S_OK;
}

HRESULT PulseCaptureClient::GetNextPacketSize(std::uint32_t* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  return client_->with_packets([&](Capture* c) -> HRESULT {
    // Looks at the front packet without taking it. A packet already held has left the queue, so
    // this is the size of the one after it.
    if (c && !c->packets.empty()) *frames = c->packets.front().frames;
    return S_OK;
  });
}

}  // namespace

}  // namespace pellium::coreaudio
