// The scripted world's audio client and its capture, render and clock-adjustment services (the streams).

#include "platform/coreaudio/scripted_world_internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace pellium::coreaudio {

namespace {

// The shortest text of a float, for the call log.
std::string float_text(float x) {
  // The 32 bytes are ample for the shortest form of a float, so the error code of to_chars is not
  // looked at. Nothing terminates the text, hence the end taken from r.ptr.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

}  // namespace

// The world can still walk this stream's state after the client is gone, so the state is made
// inert here. A started stream would keep its feed running, a finite next_tick would keep drawing
// the clock to it, and an event left set would still be signalled. The feeds are updated last
// because they look at rec.started.
AudioClient::~AudioClient() {
  auto lk = w_->lock();
  st_->rec.alive = false;
  st_->rec.started = false;
  st_->next_tick = INT64_MAX;
  st_->event = nullptr;
  w_->update_feeds_locked();
}

HRESULT AudioClient::Initialize(std::uint32_t share_mode, std::uint32_t flags, std::int64_t buffer_hns,
                                std::int64_t period_hns, const WAVEFORMATEX* f, const Guid*) {
  auto lk = w_->lock();
  std::string args;
  if (f)
    args = std::string(f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? "float" : "pcm") + " " +
           std::to_string(f->nSamplesPerSec);
  // A failure from enter() wins over every other answer, then a lost endpoint, then the checks of
  // state and arguments. Nothing is recorded until all of them pass, so a refused call leaves the
  // client uninitialized and it can be tried again.
  if (HRESULT hr = enter("Initialize", args); failed(hr)) return hr;
  if (HRESULT hr = gone(); failed(hr)) return hr;
  if (st_->rec.initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
  if (!f) return E_POINTER;
  if (share_mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  bool is_float = f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT && f->wBitsPerSample == 32;
  bool is_pcm16 = f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16;
  // Only plain stereo is taken, and the derived fields must agree with the others. Float at 48000
  // Hz needs nBlockAlign 2 * 32 / 8 = 8 and nAvgBytesPerSec 384000. The rest of the code relies on
  // two channels when it sizes and copies frames.
  if ((!is_float && !is_pcm16) || f->nChannels != 2 || f->nSamplesPerSec == 0 ||
      f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8 ||
      f->nAvgBytesPerSec != f->nSamplesPerSec * f->nBlockAlign || f->cbSize != 0)
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  if (st_->endpoint_id.empty()) {
    // Process loopback captures, and only by loopback.
    if (!(flags & AUDCLNT_STREAMFLAGS_LOOPBACK)) return E_INVALIDARG;
  } else {
    // The pointer needs no null check: gone() has just found this endpoint active, under the same
    // lock. Loopback listens to a render endpoint, and without AUTOCONVERTPCM the client must ask
    // for the mix rate itself.
    auto* ep = w_->endpoint_locked(st_->endpoint_id);
    if ((flags & AUDCLNT_STREAMFLAGS_LOOPBACK) && ep->desc.flow != eRender) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (!(flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) && f->nSamplesPerSec != ep->desc.mix_rate)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  auto& r = st_->rec;
  r.initialized = true;
  r.share_mode = share_mode;
  r.flags = flags;
  r.buffer_hns = buffer_hns;
  r.period_hns = period_hns;
  r.format = *f;
  if (!st_->endpoint_id.empty() && !(flags & AUDCLNT_STREAMFLAGS_LOOPBACK)) {
    auto* ep = w_->endpoint_locked(st_->endpoint_id);
    if (ep->desc.flow == eRender) {
      st_->render = r.render = true;
      // A buffer size set on the endpoint overrides the duration asked for. Otherwise 200000 hns
      // at 48000 Hz gives 200000 * 48000 / 10000000 = 960 frames, with any fraction dropped.
      st_->buffer_frames = ep->desc.buffer_frames
                               ? ep->desc.buffer_frames
                               : static_cast<std::uint32_t>(buffer_hns * f->nSamplesPerSec / 10'000'000);
      st_->take_rate = f->nSamplesPerSec;
    }
  }
  return S_OK;
}

// For a capturing stream the size comes from the requested duration alone; the endpoint's own
// buffer_frames applies to render streams.
HRESULT AudioClient::GetBufferSize(std::uint32_t* frames) {
  auto lk = w_->lock();
  if (HRESULT hr = enter("GetBufferSize"); failed(hr)) return hr;
  if (HRESULT hr = gone(); failed(hr)) return hr;
  if (!st_->rec.initialized) return AUDCLNT_E_NOT_INITIALIZED;
  *frames = st_->render ? st_->buffer_frames
                        : static_cast<std::uint32_t>(st_->rec.buffer_hns * st_->rec.format.nSamplesPerSec / 10'000'000);
  return S_OK;
}

HRESULT AudioClient::GetStreamLatency(std::int64_t* hns) {
  auto lk = w_->lock();
  if (HRESULT hr = enter("GetStreamLatency"); failed(hr)) return hr;
  if (HRESULT hr = gone(); failed(hr)) return hr;
  if (!st_->rec.initialized) return AUDCLNT_E_NOT_INITIALIZED;
  *hns = st_->endpoint_id.empty() ? 0 : w_->endpoint_locked(st_->endpoint_id)->desc.latency_hns;
  return S_OK;
}

// For render this is what the device has not yet taken, without frames handed out by GetBuffer and
// not yet released. For capture it is the size of the next ready packet, not the sum of those
// waiting.
HRESULT AudioClient::GetCurrentPadding(std::uint32_t* frames) {
  auto lk = w_->lock();
  if (HRESULT hr = enter("GetCurrentPadding"); failed(hr)) return hr;
  if (HRESULT hr = gone(); failed(hr)) return hr;
  if (!st_->rec.initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (st_->render) {
    *frames = static_cast<std::uint32_t>(st_->queue.size());
    return S_OK;
  }
  auto* p = w_->ready_packet_locked(st_->source);
  *frames = p ? p->frames : 0;
  return S_OK;
}

HRESULT AudioClient::GetMixFormat(WAVEFORMATEX** format) {
  auto lk = w_->lock();
  if (!format) return E_POINTER;
  *format = nullptr;
  if (HRESULT hr = enter("GetMixFormat"); failed(hr)) return hr;
  if (HRESULT hr = gone(); failed(hr)) return hr;
  if (st_->endpoint_id.empty()) return E_NOTIMPL;  // the process-loopback device has no mix format
  auto* ep = w_->endpoint_locked(st_->endpoint_id);
  return new_float_mix_format(ep->desc.mix_rate, ep->desc.mix_channels, format);
}

HRESULT AudioClient::GetDevicePeriod(std::int64_t* default_hns, std::int64_t* minimum_hns) {
  auto lk = w_->lock();
  if (HRESULT hr = enter("GetDevicePeriod"); failed(hr)) return hr;
  if (HRESULT hr = gone(); failed(hr)) return hr;
  std::int64_t period = 100000;
  if (!st_->endpoint_id.empty()) period = w_->endpoint_locked(st_->endpoint_id)->desc.period_hns;
  if (default_hns) *default_hns = period;
  // Both periods are in units of 100 ns. The default of 100000 (10 ms) gives a minimum of 30000 (3
  // ms), while an endpoint with a period of 20000 reports 20000 for both.
  if (minimum_hns) *minimum_hns = std::min<std::int64_t>(period, 30000);
  return S_OK;
}

HRESULT AudioClient::Start() {
  auto lk = w_->lock();
  if (HRESULT hr = enter("Start"); failed(hr)) return hr;
  if (HRESULT hr = gone(); failed(hr)) return hr;
  auto& r = st_->rec;
  if (!r.initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if ((r.flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && !st_->event) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
  if (r.started) return AUDCLNT_E_NOT_STOPPED;
  r.started = true;
  if (st_->render) {
    // The device's periods begin now.
    auto* ep = w_->endpoint_locked(st_->endpoint_id);
    st_->start_us = w_->now_us_locked();
    st_->ticks = 0;
    // The first tick falls one period after the start, as the device's own clock measures it. A
    // period of 10000 us at +100 ppm lasts 10000 / 1.0001, rounded to 9999 us of virtual time.
    st_->next_tick = st_->start_us + std::llround(double(period_us(ep->desc.period_hns)) / (1.0 + ep->desc.ppm * 1e-6));
    w_->changed_locked();
    return S_OK;
  }
  // This may start the feed of the source, so it has to follow rec.started being set: a stream
  // that is not started does not count as wanting one.
  w_->update_feeds_locked();
  // signal_ready_locked() signals only packets whose due time the clock passes from now on. One
  // that was ready before the start would go unannounced, and an event-driven client could wait
  // forever, so it is signalled here.
  if (st_->event && w_->ready_packet_locked(st_->source)) {
    static_cast<ScriptedWorld::Event*>(st_->event)->signalled_ = true;
  }
  w_->changed_locked();
  return S_OK;
}

HRESULT AudioClient::Stop() {
  auto lk = w_->lock();
  if (HRESULT hr = enter("Stop"); failed(hr)) return hr;
  if (HRESULT hr = gone(); failed(hr)) return hr;
  if (!st_->rec.initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (!st_->rec.started) return S_FALSE;
  st_->rec.started = false;
  if (st_->render) {
    st_->next_tick = INT64_MAX;  // what is queued stays, unplayed
    return S_OK;
  }
  // What the client had not read yet is gone with the stream.
  w_->discard_locked(st_->source);
  // The feed goes on if another started stream reads the same source; otherwise it stops and
  // produces no more packets.
  w_->update_feeds_locked();
  return S_OK;
}

HRESULT AudioClient::SetEventHandle(HANDLE event) {
  auto lk = w_->lock();
  if (HRESULT hr = enter("SetEventHandle"); failed(hr)) return hr;
  if (HRESULT hr = gone(); failed(hr)) return hr;
  if (!st_->rec.initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (!(st_->rec.flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK)) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
  if (!event) return E_INVALIDARG;
  // The handle is later cast to ScriptedWorld::Event, so it must be one of this world's events.
  // The stream does not own it: the event's destructor clears the pointer here if it goes first.
  st_->event = event;
  return S_OK;
}

// A device client whose endpoint went away answers nothing else.
HRESULT AudioClient::gone() {
  // An empty id stands for process loopback, which has no endpoint to lose. For any other id, S_OK
  // also tells the caller that endpoint_locked() gives a non-null pointer while the lock is held.
  if (st_->endpoint_id.empty()) return S_OK;
  auto* ep = w_->endpoint_locked(st_->endpoint_id);
  return ep && ep->desc.state == DEVICE_STATE_ACTIVE ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
}

class CaptureClient : public Obj<IAudioCaptureClient> {
 public:
  CaptureClient(World_* w, std::shared_ptr<AudioClient> client)
      : Obj(w, "IAudioCaptureClient"), client_(std::move(client)) {}

  // Copies the next ready packet into the stream's own bytes in the client's format, then takes it
  // off the source. Only one packet can be out at a time: until ReleaseBuffer a second call gets
  // AUDCLNT_E_OUT_OF_ORDER. The outputs are cleared first, so an empty or failed call leaves a
  // null pointer and zero frames.
  HRESULT GetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags, std::uint64_t* device_position,
                    std::uint64_t* qpc_position) override {
    auto lk = w_->lock();
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    auto& st = *client_->st_;
    auto* ready = w_->ready_packet_locked(st.source);
    HRESULT hr = enter("GetBuffer", std::to_string(ready ? ready->frames : 0));
    if (failed(hr)) return hr;
    if (HRESULT g = client_->gone(); failed(g)) return g;
    if (st.holding) return AUDCLNT_E_OUT_OF_ORDER;
    auto* p = w_->ready_packet_locked(st.source);
    if (!p) return AUDCLNT_S_BUFFER_EMPTY;
    const bool as_float = st.rec.format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    // Samples, not frames: 480 stereo frames make 960 samples, so 3840 bytes as float or 1920 as
    // 16-bit PCM.
    const std::size_t n = std::size_t(p->frames) * 2;
    st.bytes.assign(n * (as_float ? 4 : 2), 0);
    // Four bytes of 0x3F read as a float of about 0.75, and two as the PCM value 16191, so a
    // client that ignores the silent flag plays something plainly audible.
    if (p->flags & AUDCLNT_BUFFERFLAGS_SILENT) {
      // Data of a silent packet is to be ignored: make it loud garbage.
      std::fill(st.bytes.begin(), st.bytes.end(), std::uint8_t(0x3F));
    } else if (as_float) {
      auto* out = reinterpret_cast<float*>(st.bytes.data());
      for (std::size_t i = 0; i < n; ++i)
        out[i] = !p->pcm16.empty() ? p->pcm16[i] / 32768.0f : i < p->floats.size() ? p->floats[i] : 0.0f;
    } else {
      auto* out = reinterpret_cast<std::int16_t*>(st.bytes.data());
      for (std::size_t i = 0; i < n; ++i) {
        if (!p->pcm16.empty()) {
          out[i] = p->pcm16[i];
        } else {
          float x = i < p->floats.size() ? p->floats[i] : 0.0f;
          // Full scale does not fit on the positive side: 1.0 becomes 32768 and is clamped to
          // 32767, while -1.0 gives exactly -32768.
          out[i] = static_cast<std::int16_t>(std::clamp(std::lrint(x * 32768.0f), -32768L, 32767L));
        }
      }
    }
    *frames = p->frames;
    *flags = p->flags;
    *data = p->null_data ? nullptr : st.bytes.data();
    // The position reported is that of the packet's first frame, so it is read before the advance
    // below. The time is in units of 100 ns: without a scripted value, 2500 us on the virtual
    // clock is given as 25000.
    if (device_position) *device_position = st.position;
    if (qpc_position) *qpc_position = p->qpc ? *p->qpc : std::uint64_t(w_->now_us_locked()) * 10;
    st.position += p->frames;
    st.holding = true;
    st.held_frames = p->frames;
    // The packet leaves the queue only now because p points at it and is read up to the line
    // before. The client's data is a copy in st.bytes and is not touched by this.
    w_->pop_packet_locked(st.source);
    return S_OK;
  }
  HRESULT ReleaseBuffer(std::uint32_t frames) override {
    auto lk = w_->lock();
    auto& st = *client_->st_;
    if (HRESULT hr = enter("ReleaseBuffer", std::to_string(frames)); failed(hr)) return hr;
    if (!st.holding) return AUDCLNT_E_OUT_OF_ORDER;
    // A packet is released whole or as 0 frames; a part of it is refused, and the stream then goes
    // on holding it.
    if (frames != 0 && frames != st.held_frames) return AUDCLNT_E_INVALID_SIZE;
    st.holding = false;
    // Moving keeps the memory the client was given alive until the next release, now filled with
    // 0xFF. A client that reads it too late sees NaN as float or -1 as PCM instead of plausible
    // old samples.
    st.released = std::move(st.bytes);
    std::fill(st.released.begin(), st.released.end(), std::uint8_t(0xFF));
    st.bytes.clear();
    return S_OK;
  }
  HRESULT GetNextPacketSize(std::uint32_t* frames) override {
    auto lk = w_->lock();
    if (!frames) return E_POINTER;
    *frames = 0;
    if (HRESULT hr = enter("GetNextPacketSize"); failed(hr)) return hr;
    if (HRESULT g = client_->gone(); failed(g)) return g;
    auto* p = w_->ready_packet_locked(client_->st_->source);
    // A script can announce a size that differs from what GetBuffer will deliver. GetBuffer uses
    // p->frames and never the announced number.
    if (p) *frames = p->announced ? *p->announced : p->frames;
    return S_OK;
  }

 private:
  std::shared_ptr<AudioClient> client_;  // a service keeps its client
};

class RenderClient : public Obj<IAudioRenderClient> {
 public:
  RenderClient(World_* w, std::shared_ptr<AudioClient> client)
      : Obj(w, "IAudioRenderClient"), client_(std::move(client)) {}

  // Lends out memory for frames to be queued by ReleaseBuffer, one request at a time. The extra
  // byte in the allocation keeps the pointer valid even for a request of 0 frames.
  HRESULT GetBuffer(std::uint32_t frames, std::uint8_t** data) override {
    auto lk = w_->lock();
    if (!data) return E_POINTER;
    *data = nullptr;
    if (HRESULT hr = enter("GetBuffer", std::to_string(frames)); failed(hr)) return hr;
    if (HRESULT g = client_->gone(); failed(g)) return g;
    auto& st = *client_->st_;
    if (st.holding_render) return AUDCLNT_E_OUT_OF_ORDER;
    // With a buffer of 960 frames and 480 still queued, up to 480 may be asked for. The
    // subtraction cannot wrap: a release never adds more than was granted here, and in between the
    // device only shortens the queue.
    if (frames > st.buffer_frames - st.queue.size()) return AUDCLNT_E_BUFFER_TOO_LARGE;
    // Garbage (NaN) until the program writes: a frame it forgets shows.
    st.render_bytes.assign(std::size_t(frames) * st.rec.format.nBlockAlign + 1, std::uint8_t(0xFF));
    st.holding_render = true;
    st.render_held = frames;
    *data = st.render_bytes.data();
    return S_OK;
  }
  // Queues the first frames of the lent memory as float pairs, whatever the client's format. Fewer
  // than were granted may be released, and the rest is dropped. With the silent flag the memory is
  // not read at all and zeros are queued, so unwritten garbage does no harm there.
  HRESULT ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) override {
    auto lk = w_->lock();
    auto& st = *client_->st_;
    if (HRESULT hr = enter("ReleaseBuffer", std::to_string(frames) + (flags ? "," + std::to_string(flags) : ""));
        failed(hr))
      return hr;
    if (HRESULT g = client_->gone(); failed(g)) return g;
    if (!st.holding_render) return AUDCLNT_E_OUT_OF_ORDER;
    if (frames > st.render_held) return AUDCLNT_E_INVALID_SIZE;
    const bool as_float = st.rec.format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    for (std::uint32_t i = 0; i < frames; ++i) {
      std::array<float, 2> f{0.0f, 0.0f};
      if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT)) {
        if (as_float) {
          std::memcpy(f.data(), st.render_bytes.data() + std::size_t(i) * 8, 8);
        } else {
          std::int16_t pcm[2];
          std::memcpy(pcm, st.render_bytes.data() + std::size_t(i) * 4, 4);
          f = {pcm[0] / 32768.0f, pcm[1] / 32768.0f};
        }
      }
      st.queue.push_back(f);
    }
    // Once this is above zero the device starts counting missing frames as starved, so the time
    // before the first write is not counted.
    st.rec.written += frames;
    st.holding_render = false;
    st.render_bytes.clear();
    return S_OK;
  }

 private:
  std::shared_ptr<AudioClient> client_;
};

class ClockAdjustment : public Obj<IAudioClockAdjustment> {
 public:
  ClockAdjustment(World_* w, std::shared_ptr<AudioClient> client)
      : Obj(w, "IAudioClockAdjustment"), client_(std::move(client)) {}
  HRESULT SetSampleRate(float rate) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("SetSampleRate", float_text(rate)); failed(hr)) return hr;
    if (HRESULT g = client_->gone(); failed(g)) return g;
    // Written as a negation so that NaN, for which each comparison is false, is refused along with
    // zero and negative rates.
    if (!(rate > 0.0f) || !std::isfinite(rate)) return E_INVALIDARG;
    auto& st = *client_->st_;
    // The new rate applies from the next tick. It changes how many frames a period takes from the
    // queue, not when the periods fall.
    st.take_rate = rate;
    st.rec.sample_rates.push_back(rate);
    return S_OK;
  }

 private:
  std::shared_ptr<AudioClient> client_;
};

HRESULT AudioClient::GetService(const IID& riid, void** ppv) {
  auto lk = w_->lock();
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (HRESULT hr = enter("GetService"); failed(hr)) return hr;
  if (HRESULT hr = gone(); failed(hr)) return hr;
  if (!st_->rec.initialized) return AUDCLNT_E_NOT_INITIALIZED;
  // Process loopback, loopback on a render endpoint and a capture endpoint can all be read. The
  // order matters: the endpoint is looked up only when the id is not empty.
  bool captures = st_->endpoint_id.empty() || (st_->rec.flags & AUDCLNT_STREAMFLAGS_LOOPBACK) ||
                  w_->endpoint_locked(st_->endpoint_id)->desc.flow == eCapture;
  auto self = std::static_pointer_cast<AudioClient>(shared_from_this());
  if (riid == IID_IAudioCaptureClient && captures) {
    // Each request makes a new service object, but what is held or queued lives in the client's
    // shared state. Two capture services of one client therefore share a single outstanding
    // packet.
    auto cap = std::make_shared<CaptureClient>(w_, std::move(self));
    *ppv = hand_out<IAudioCaptureClient>(cap);
    return S_OK;
  }
  if (riid == IID_IAudioRenderClient && st_->render) {
    *ppv = hand_out<IAudioRenderClient>(std::make_shared<RenderClient>(w_, std::move(self)));
    return S_OK;
  }
  if (riid == IID_IAudioClockAdjustment && st_->render && (st_->rec.flags & AUDCLNT_STREAMFLAGS_RATEADJUST)) {
    *ppv = hand_out<IAudioClockAdjustment>(std::make_shared<ClockAdjustment>(w_, std::move(self)));
    return S_OK;
  }
  return E_NOINTERFACE;
}

}  // namespace pellium::coreaudio
