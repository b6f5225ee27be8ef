#include "platform/coreaudio/scripted_world.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/thread/named_thread.h"

namespace pellium::coreaudio {

namespace {

constexpr std::int64_t NEVER = INT64_MAX;
// How long settle() and run_for() wait in real time for the threads.
constexpr auto SETTLE_LIMIT = std::chrono::seconds(10);

std::string flow_text(EDataFlow f) { return f == eRender ? "render" : f == eCapture ? "capture" : "all"; }

// A device period in microseconds: a device that reports none still runs on 10 ms.
std::int64_t period_us(std::int64_t period_hns) { return period_hns > 0 ? period_hns / 10 : 10000; }

// The shortest text of a float, for the call log.
std::string float_text(float x) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

}  // namespace

// ------------------------------------------------------------------ events

class ScriptedWorld::Event : public EventObject {
 public:
  Event(ScriptedWorld* w, bool manual, bool initial) : w_(w), manual_(manual), signalled_(initial) {}
  ~Event() override;
  void set() override {
    auto lk = w_->lock();
    signalled_ = true;
    w_->changed_locked();
  }
  void reset() override {
    auto lk = w_->lock();
    signalled_ = false;
  }
  std::uint32_t wait(std::uint32_t ms) override {
    auto lk = w_->lock();
    std::int64_t deadline = ms == INFINITE ? NEVER : w_->now_us_ + std::int64_t(ms) * 1000;
    return w_->wait_locked(lk, this, deadline);
  }

  ScriptedWorld* w_;
  bool manual_;
  bool signalled_;
  bool counted_ = false;  // a program's event (counted in open_events)
};

// --------------------------------------------------------------- clients

struct ScriptedWorld::ClientState {
  std::string source;
  std::string endpoint_id;  // "" for process loopback
  ClientRecord rec;
  HANDLE event = nullptr;
  // The packet between GetBuffer and ReleaseBuffer.
  bool holding = false;
  std::uint32_t held_frames = 0;
  std::vector<std::uint8_t> bytes;
  // The last packet given back: kept, overwritten, so that data read after
  // ReleaseBuffer reads as garbage (NaN) rather than as the packet.
  std::vector<std::uint8_t> released;
  std::uint64_t position = 0;
  bool capture_made = false;

  // A render client: what the device has still to play, the rate at which
  // it takes the stream's frames, the frames it owes but has not taken yet
  // (less than one), and its periods since the start.
  bool render = false;
  std::deque<std::array<float, 2>> queue;
  std::uint32_t buffer_frames = 0;
  double take_rate = 0.0;
  double owed = 0.0;
  std::int64_t start_us = 0;
  std::uint64_t ticks = 0;
  std::int64_t next_tick = INT64_MAX;
  bool holding_render = false;
  std::uint32_t render_held = 0;
  std::vector<std::uint8_t> render_bytes;
  std::vector<float> kept;  // what the device played, interleaved, up to the world's limit
};

ScriptedWorld::Event::~Event() {
  auto lk = w_->lock();
  if (counted_) --w_->open_events_;
  for (auto& c : w_->clients_)
    if (c->event == this) {
      if (c->rec.alive) w_->violations_.push_back("an event was closed while an audio client still used it");
      c->event = nullptr;
    }
}

// --------------------------------------------------------------- objects

namespace {

using World_ = ScriptedWorld;

template <class... Is>
class Obj : public ComImpl<Is...> {
 public:
  explicit Obj(World_* w, std::string name) : w_(w), name_(std::move(name)) {}

 protected:
  HRESULT enter(const std::string& method, const std::string& args = {}) {
    return w_->enter_locked(this, name_ + "::" + method, args);
  }
  void releasing() override {
    auto lk = w_->lock();
    w_->thread_check_locked(this, name_ + "::Release");
  }
  World_* w_;
  std::string name_;
};

HRESULT dup_text(const std::string& s, char** out) {
  char* p = static_cast<char*>(CoTaskMemAlloc(s.size() + 1));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, s.c_str(), s.size() + 1);
  *out = p;
  return S_OK;
}

class PropertyStore : public Obj<IPropertyStore> {
 public:
  PropertyStore(World_* w, std::string id) : Obj(w, "IPropertyStore"), id_(std::move(id)) {}
  HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) override {
    auto lk = w_->lock();
    if (!value) return E_POINTER;
    *value = PROPVARIANT{};
    if (HRESULT hr = enter("GetValue"); failed(hr)) return hr;
    auto* ep = w_->endpoint_locked(id_);
    if (!ep) return AUDCLNT_E_DEVICE_INVALIDATED;
    const World_::PropertyValue* v = nullptr;
    if (key.fmtid == PKEY_Device_FriendlyName.fmtid && key.pid == PKEY_Device_FriendlyName.pid) v = &ep->desc.name;
    if (key.fmtid == PKEY_DeviceInterface_FriendlyName.fmtid && key.pid == PKEY_DeviceInterface_FriendlyName.pid)
      v = &ep->desc.adapter;
    if (!v) return S_OK;  // a property the endpoint does not have reads as VT_EMPTY
    if (auto* s = std::get_if<std::string>(v)) {
      value->vt = VT_LPWSTR;
      return dup_text(*s, &value->pszVal);
    }
    if (auto* n = std::get_if<std::uint32_t>(v)) {
      value->vt = VT_UI4;
      value->ulVal = *n;
    }
    return S_OK;
  }

 private:
  std::string id_;
};

class CaptureClient;

class AudioClient : public Obj<IAudioClient> {
 public:
  AudioClient(World_* w, std::shared_ptr<World_::ClientState> st) : Obj(w, "IAudioClient"), st_(std::move(st)) {}
  ~AudioClient() override {
    auto lk = w_->lock();
    st_->rec.alive = false;
    st_->rec.started = false;
    st_->next_tick = INT64_MAX;
    st_->event = nullptr;
    w_->update_feeds_locked();
  }

  HRESULT Initialize(std::uint32_t share_mode, std::uint32_t flags, std::int64_t buffer_hns, std::int64_t period_hns,
                     const WAVEFORMATEX* f, const Guid*) override {
    auto lk = w_->lock();
    std::string args;
    if (f)
      args = std::string(f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? "float" : "pcm") + " " +
             std::to_string(f->nSamplesPerSec);
    if (HRESULT hr = enter("Initialize", args); failed(hr)) return hr;
    if (HRESULT hr = gone(); failed(hr)) return hr;
    if (st_->rec.initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (!f) return E_POINTER;
    if (share_mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    bool is_float = f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT && f->wBitsPerSample == 32;
    bool is_pcm16 = f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16;
    if ((!is_float && !is_pcm16) || f->nChannels != 2 || f->nSamplesPerSec == 0 ||
        f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8 ||
        f->nAvgBytesPerSec != f->nSamplesPerSec * f->nBlockAlign || f->cbSize != 0)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (st_->endpoint_id.empty()) {
      // Process loopback captures, and only by loopback.
      if (!(flags & AUDCLNT_STREAMFLAGS_LOOPBACK)) return E_INVALIDARG;
    } else {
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
        st_->buffer_frames = ep->desc.buffer_frames
                                 ? ep->desc.buffer_frames
                                 : static_cast<std::uint32_t>(buffer_hns * f->nSamplesPerSec / 10'000'000);
        st_->take_rate = f->nSamplesPerSec;
      }
    }
    return S_OK;
  }
  HRESULT GetBufferSize(std::uint32_t* frames) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetBufferSize"); failed(hr)) return hr;
    if (HRESULT hr = gone(); failed(hr)) return hr;
    if (!st_->rec.initialized) return AUDCLNT_E_NOT_INITIALIZED;
    *frames = st_->render ? st_->buffer_frames
                          : static_cast<std::uint32_t>(st_->rec.buffer_hns * st_->rec.format.nSamplesPerSec / 10'000'000);
    return S_OK;
  }
  HRESULT GetStreamLatency(std::int64_t* hns) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetStreamLatency"); failed(hr)) return hr;
    if (HRESULT hr = gone(); failed(hr)) return hr;
    if (!st_->rec.initialized) return AUDCLNT_E_NOT_INITIALIZED;
    *hns = st_->endpoint_id.empty() ? 0 : w_->endpoint_locked(st_->endpoint_id)->desc.latency_hns;
    return S_OK;
  }
  HRESULT GetCurrentPadding(std::uint32_t* frames) override {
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
  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    auto lk = w_->lock();
    if (!format) return E_POINTER;
    *format = nullptr;
    if (HRESULT hr = enter("GetMixFormat"); failed(hr)) return hr;
    if (HRESULT hr = gone(); failed(hr)) return hr;
    if (st_->endpoint_id.empty()) return E_NOTIMPL;  // the process-loopback device has no mix format
    auto* ep = w_->endpoint_locked(st_->endpoint_id);
    return new_float_mix_format(ep->desc.mix_rate, ep->desc.mix_channels, format);
  }
  HRESULT GetDevicePeriod(std::int64_t* default_hns, std::int64_t* minimum_hns) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetDevicePeriod"); failed(hr)) return hr;
    if (HRESULT hr = gone(); failed(hr)) return hr;
    std::int64_t period = 100000;
    if (!st_->endpoint_id.empty()) period = w_->endpoint_locked(st_->endpoint_id)->desc.period_hns;
    if (default_hns) *default_hns = period;
    if (minimum_hns) *minimum_hns = std::min<std::int64_t>(period, 30000);
    return S_OK;
  }
  HRESULT Start() override {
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
      st_->next_tick = st_->start_us + std::llround(double(period_us(ep->desc.period_hns)) / (1.0 + ep->desc.ppm * 1e-6));
      w_->changed_locked();
      return S_OK;
    }
    w_->update_feeds_locked();
    if (st_->event && w_->ready_packet_locked(st_->source)) {
      static_cast<ScriptedWorld::Event*>(st_->event)->signalled_ = true;
    }
    w_->changed_locked();
    return S_OK;
  }
  HRESULT Stop() override {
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
    w_->update_feeds_locked();
    return S_OK;
  }
  HRESULT SetEventHandle(HANDLE event) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("SetEventHandle"); failed(hr)) return hr;
    if (HRESULT hr = gone(); failed(hr)) return hr;
    if (!st_->rec.initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (!(st_->rec.flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK)) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    if (!event) return E_INVALIDARG;
    st_->event = event;
    return S_OK;
  }
  HRESULT GetService(const IID& riid, void** ppv) override;

  std::shared_ptr<World_::ClientState> st_;

 private:
  // A device client whose endpoint went away answers nothing else.
  HRESULT gone() {
    if (st_->endpoint_id.empty()) return S_OK;
    auto* ep = w_->endpoint_locked(st_->endpoint_id);
    return ep && ep->desc.state == DEVICE_STATE_ACTIVE ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
  }
  friend class CaptureClient;
  friend class RenderClient;
  friend class ClockAdjustment;
};

class CaptureClient : public Obj<IAudioCaptureClient> {
 public:
  CaptureClient(World_* w, std::shared_ptr<AudioClient> client)
      : Obj(w, "IAudioCaptureClient"), client_(std::move(client)) {}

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
    const std::size_t n = std::size_t(p->frames) * 2;
    st.bytes.assign(n * (as_float ? 4 : 2), 0);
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
          out[i] = static_cast<std::int16_t>(std::clamp(std::lrint(x * 32768.0f), -32768L, 32767L));
        }
      }
    }
    *frames = p->frames;
    *flags = p->flags;
    *data = p->null_data ? nullptr : st.bytes.data();
    if (device_position) *device_position = st.position;
    if (qpc_position) *qpc_position = p->qpc ? *p->qpc : std::uint64_t(w_->now_us_locked()) * 10;
    st.position += p->frames;
    st.holding = true;
    st.held_frames = p->frames;
    w_->pop_packet_locked(st.source);
    return S_OK;
  }
  HRESULT ReleaseBuffer(std::uint32_t frames) override {
    auto lk = w_->lock();
    auto& st = *client_->st_;
    if (HRESULT hr = enter("ReleaseBuffer", std::to_string(frames)); failed(hr)) return hr;
    if (!st.holding) return AUDCLNT_E_OUT_OF_ORDER;
    if (frames != 0 && frames != st.held_frames) return AUDCLNT_E_INVALID_SIZE;
    st.holding = false;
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

  HRESULT GetBuffer(std::uint32_t frames, std::uint8_t** data) override {
    auto lk = w_->lock();
    if (!data) return E_POINTER;
    *data = nullptr;
    if (HRESULT hr = enter("GetBuffer", std::to_string(frames)); failed(hr)) return hr;
    if (HRESULT g = client_->gone(); failed(g)) return g;
    auto& st = *client_->st_;
    if (st.holding_render) return AUDCLNT_E_OUT_OF_ORDER;
    if (frames > st.buffer_frames - st.queue.size()) return AUDCLNT_E_BUFFER_TOO_LARGE;
    // Garbage (NaN) until the program writes: a frame it forgets shows.
    st.render_bytes.assign(std::size_t(frames) * st.rec.format.nBlockAlign + 1, std::uint8_t(0xFF));
    st.holding_render = true;
    st.render_held = frames;
    *data = st.render_bytes.data();
    return S_OK;
  }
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
    if (!(rate > 0.0f) || !std::isfinite(rate)) return E_INVALIDARG;
    auto& st = *client_->st_;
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
  bool captures = st_->endpoint_id.empty() || (st_->rec.flags & AUDCLNT_STREAMFLAGS_LOOPBACK) ||
                  w_->endpoint_locked(st_->endpoint_id)->desc.flow == eCapture;
  auto self = std::static_pointer_cast<AudioClient>(shared_from_this());
  if (riid == IID_IAudioCaptureClient && captures) {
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

class Session : public Obj<IAudioSessionControl2> {
 public:
  Session(World_* w, std::uint32_t pid, AudioSessionState state)
      : Obj(w, "IAudioSessionControl2"), pid_(pid), state_(state) {}
  HRESULT GetState(AudioSessionState* state) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetState"); failed(hr)) return hr;
    *state = state_;
    return S_OK;
  }
  HRESULT GetProcessId(std::uint32_t* pid) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetProcessId"); failed(hr)) return hr;
    *pid = pid_;
    return S_OK;
  }
  // The program asks for IAudioSessionControl2 through QueryInterface.
  HRESULT QueryInterface(const IID& riid, void** ppv) override {
    {
      auto lk = w_->lock();
      if (HRESULT hr = enter("QueryInterface"); failed(hr)) {
        if (ppv) *ppv = nullptr;
        return hr;
      }
    }
    return Obj::QueryInterface(riid, ppv);
  }

 private:
  std::uint32_t pid_;
  AudioSessionState state_;
};

class SessionEnumerator : public Obj<IAudioSessionEnumerator> {
 public:
  SessionEnumerator(World_* w, std::vector<World_::EndpointState::Session> s)
      : Obj(w, "IAudioSessionEnumerator"), sessions_(std::move(s)) {}
  HRESULT GetCount(int* count) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetCount"); failed(hr)) return hr;
    *count = static_cast<int>(sessions_.size());
    return S_OK;
  }
  HRESULT GetSession(int index, IAudioSessionControl** session) override {
    auto lk = w_->lock();
    if (!session) return E_POINTER;
    *session = nullptr;
    if (HRESULT hr = enter("GetSession", std::to_string(index)); failed(hr)) return hr;
    if (index < 0 || std::size_t(index) >= sessions_.size()) return E_INVALIDARG;
    auto s = std::make_shared<Session>(w_, sessions_[index].pid, sessions_[index].state);
    *session = hand_out<IAudioSessionControl2>(s);
    return S_OK;
  }

 private:
  std::vector<World_::EndpointState::Session> sessions_;
};

class SessionManager : public Obj<IAudioSessionManager2> {
 public:
  SessionManager(World_* w, std::string id) : Obj(w, "IAudioSessionManager2"), id_(std::move(id)) {}
  HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
    auto lk = w_->lock();
    if (!sessions) return E_POINTER;
    *sessions = nullptr;
    if (HRESULT hr = enter("GetSessionEnumerator"); failed(hr)) return hr;
    auto* ep = w_->endpoint_locked(id_);
    if (!ep || ep->desc.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    auto e = std::make_shared<SessionEnumerator>(w_, ep->sessions);
    *sessions = hand_out<IAudioSessionEnumerator>(e);
    return S_OK;
  }

 private:
  std::string id_;
};

class Device : public Obj<IMMDevice, IMMEndpoint> {
 public:
  Device(World_* w, std::string id) : Obj(w, "IMMDevice"), id_(std::move(id)) {}
  HRESULT Activate(const IID& riid, std::uint32_t, PROPVARIANT*, void** ppv) override {
    auto lk = w_->lock();
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (HRESULT hr = enter("Activate"); failed(hr)) return hr;
    auto* ep = w_->endpoint_locked(id_);
    if (!ep || ep->desc.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (riid == IID_IAudioSessionManager2) {
      auto m = std::make_shared<SessionManager>(w_, id_);
      *ppv = hand_out<IAudioSessionManager2>(m);
      return S_OK;
    }
    if (riid == IID_IAudioClient) {
      auto c = std::make_shared<AudioClient>(w_, w_->new_client_locked(id_, id_));
      *ppv = hand_out<IAudioClient>(c);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT OpenPropertyStore(std::uint32_t, IPropertyStore** store) override {
    auto lk = w_->lock();
    if (!store) return E_POINTER;
    *store = nullptr;
    if (HRESULT hr = enter("OpenPropertyStore"); failed(hr)) return hr;
    auto s = std::make_shared<PropertyStore>(w_, id_);
    *store = hand_out<IPropertyStore>(s);
    return S_OK;
  }
  HRESULT GetId(char** id) override {
    auto lk = w_->lock();
    if (!id) return E_POINTER;
    *id = nullptr;
    if (HRESULT hr = enter("GetId"); failed(hr)) return hr;
    return dup_text(id_, id);
  }
  HRESULT GetState(std::uint32_t* state) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetState"); failed(hr)) return hr;
    auto* ep = w_->endpoint_locked(id_);
    *state = ep ? ep->desc.state : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }
  HRESULT GetDataFlow(EDataFlow* flow) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetDataFlow"); failed(hr)) return hr;
    auto* ep = w_->endpoint_locked(id_);
    if (!ep) return AUDCLNT_E_DEVICE_INVALIDATED;
    *flow = ep->desc.flow;
    return S_OK;
  }

 private:
  std::string id_;
};

class Collection : public Obj<IMMDeviceCollection> {
 public:
  Collection(World_* w, std::vector<std::string> ids) : Obj(w, "IMMDeviceCollection"), ids_(std::move(ids)) {}
  HRESULT GetCount(std::uint32_t* count) override {
    auto lk = w_->lock();
    if (HRESULT hr = enter("GetCount"); failed(hr)) return hr;
    *count = static_cast<std::uint32_t>(ids_.size());
    return S_OK;
  }
  HRESULT Item(std::uint32_t index, IMMDevice** device) override {
    auto lk = w_->lock();
    if (!device) return E_POINTER;
    *device = nullptr;
    if (HRESULT hr = enter("Item", std::to_string(index)); failed(hr)) return hr;
    if (index >= ids_.size()) return E_INVALIDARG;
    auto d = std::make_shared<Device>(w_, ids_[index]);
    *device = hand_out<IMMDevice>(d);
    return S_OK;
  }

 private:
  std::vector<std::string> ids_;
};

class Enumerator : public Obj<IMMDeviceEnumerator> {
 public:
  explicit Enumerator(World_* w) : Obj(w, "IMMDeviceEnumerator") {}
  HRESULT EnumAudioEndpoints(EDataFlow flow, std::uint32_t mask, IMMDeviceCollection** devices) override {
    auto lk = w_->lock();
    if (!devices) return E_POINTER;
    *devices = nullptr;
    if (HRESULT hr = enter("EnumAudioEndpoints", flow_text(flow)); failed(hr)) return hr;
    std::vector<std::string> ids;
    for (const auto& e : w_->endpoints_locked())
      if ((flow == eAll || e.desc.flow == flow) && (e.desc.state & mask)) ids.push_back(e.desc.id);
    auto c = std::make_shared<Collection>(w_, std::move(ids));
    *devices = hand_out<IMMDeviceCollection>(c);
    return S_OK;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
    auto lk = w_->lock();
    if (!device) return E_POINTER;
    *device = nullptr;
    if (HRESULT hr = enter("GetDefaultAudioEndpoint", flow_text(flow)); failed(hr)) return hr;
    auto id = w_->default_locked(flow);
    auto* ep = id ? w_->endpoint_locked(*id) : nullptr;
    if (!ep || ep->desc.state != DEVICE_STATE_ACTIVE) return E_NOTFOUND;
    auto d = std::make_shared<Device>(w_, *id);
    *device = hand_out<IMMDevice>(d);
    return S_OK;
  }
  HRESULT GetDevice(const char* id, IMMDevice** device) override {
    auto lk = w_->lock();
    if (!device || !id) return E_POINTER;
    *device = nullptr;
    if (HRESULT hr = enter("GetDevice", id); failed(hr)) return hr;
    if (!w_->endpoint_locked(id)) return E_NOTFOUND;
    auto d = std::make_shared<Device>(w_, id);
    *device = hand_out<IMMDevice>(d);
    return S_OK;
  }
};

// What the activation made when it is no audio client.
class Plain : public Obj<IAgileObject> {
 public:
  explicit Plain(World_* w) : Obj(w, "IUnknown") {}
};

class Operation : public Obj<IActivateAudioInterfaceAsyncOperation> {
 public:
  explicit Operation(World_* w) : Obj(w, "IActivateAudioInterfaceAsyncOperation") {}
  HRESULT GetActivateResult(HRESULT* result, IUnknown** activated) override {
    auto lk = w_->lock();
    if (!result || !activated) return E_POINTER;
    *activated = nullptr;
    if (HRESULT hr = enter("GetActivateResult"); failed(hr)) return hr;
    if (!done_) return E_ILLEGAL_METHOD_CALL;
    *result = result_;
    if (made_) *activated = hand_out_unknown(made_);
    made_.reset();  // handed out once
    return S_OK;
  }
  void complete(HRESULT result, std::shared_ptr<ComObject> made) {
    auto lk = w_->lock();
    done_ = true;
    result_ = result;
    made_ = std::move(made);
  }

 private:
  bool done_ = false;
  HRESULT result_ = S_OK;
  std::shared_ptr<ComObject> made_;
};

}  // namespace

// ------------------------------------------------------------ the world

ScriptedWorld::Packet ScriptedWorld::Packet::stereo(std::vector<float> lr) {
  Packet p;
  p.frames = static_cast<std::uint32_t>(lr.size() / 2);
  p.floats = std::move(lr);
  return p;
}
ScriptedWorld::Packet ScriptedWorld::Packet::pcm(std::vector<std::int16_t> lr) {
  Packet p;
  p.frames = static_cast<std::uint32_t>(lr.size() / 2);
  p.pcm16 = std::move(lr);
  return p;
}
ScriptedWorld::Packet ScriptedWorld::Packet::silent(std::uint32_t frames) {
  Packet p;
  p.frames = frames;
  p.flags = AUDCLNT_BUFFERFLAGS_SILENT;
  return p;
}
ScriptedWorld::Packet ScriptedWorld::Packet::null(std::uint32_t frames) {
  Packet p;
  p.frames = frames;
  p.null_data = true;
  return p;
}
ScriptedWorld::Packet ScriptedWorld::Packet::empty() {
  Packet p;
  p.announced = 1;
  return p;
}

std::string ScriptedWorld::loopback_source(std::uint32_t pid, bool exclude) {
  return "loopback:" + std::to_string(pid) + (exclude ? ":exclude" : ":include");
}

ScriptedWorld::ScriptedWorld() {
  system_event_ = new Event(this, false, false);
  stall_event_ = new Event(this, false, false);
  system_ = std::thread([this] { system_thread(); });
}

ScriptedWorld::~ScriptedWorld() {
  {
    auto lk = lock();
    stopping_ = true;
    system_event_->signalled_ = true;
    cv_.notify_all();
  }
  if (system_.get_id() == std::this_thread::get_id())
    system_.detach();
  else
    system_.join();
  jobs_.clear();
  kept_.clear();  // the handlers' last references, on the test's thread
  delete system_event_;
  delete stall_event_;
}

void ScriptedWorld::system_thread() {
  auto lk = lock();
  members_.insert(std::this_thread::get_id());
  while (!stopping_) {
    if (!jobs_.empty() && jobs_.front().due <= now_us_) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job.run();
      job.run = nullptr;  // what the job held goes outside the lock
      lk.lock();
      ++jobs_done_;
      changed_locked();
      continue;
    }
    std::int64_t deadline = jobs_.empty() ? NEVER : jobs_.front().due;
    wait_locked(lk, system_event_, deadline);
  }
  members_.erase(std::this_thread::get_id());
  changed_locked();
}

std::uint64_t ScriptedWorld::post_job_locked(std::int64_t due, std::function<void()> run) {
  auto at = std::upper_bound(jobs_.begin(), jobs_.end(), due, [](std::int64_t d, const Job& j) { return d < j.due; });
  jobs_.insert(at, Job{due, std::move(run)});
  system_event_->signalled_ = true;
  changed_locked();
  return ++jobs_posted_;
}

std::uint32_t ScriptedWorld::wait_locked(std::unique_lock<std::mutex>& lk, Event* ev, std::int64_t deadline) {
  const auto me = std::this_thread::get_id();
  waiters_[me] = Waiter{ev, deadline};
  for (;;) {
    if (ev->signalled_) {
      if (!ev->manual_) ev->signalled_ = false;
      waiters_.erase(me);
      return WAIT_OBJECT_0;
    }
    if (now_us_ >= deadline) {
      waiters_.erase(me);
      return WAIT_TIMEOUT;
    }
    advance_locked();
    if (ev->signalled_ || now_us_ >= deadline) continue;
    cv_.notify_all();  // this thread now waits: settle() may be done
    cv_.wait(lk);
  }
}

bool ScriptedWorld::all_parked_locked() const {
  for (const auto& [tid, w] : waiters_)
    if (w.event->signalled_ || w.deadline <= now_us_) return false;
  for (const auto& tid : members_)
    if (!waiters_.count(tid)) return false;
  return true;
}

std::optional<std::int64_t> ScriptedWorld::next_time_locked() const {
  std::optional<std::int64_t> next;
  auto consider = [&](std::int64_t t) {
    if (t > now_us_ && t != NEVER && (!next || t < *next)) next = t;
  };
  for (const auto& [tid, w] : waiters_) consider(w.deadline);
  for (const auto& c : clients_) {
    if (!c->rec.started) continue;
    if (c->render) {
      consider(c->next_tick);
      continue;
    }
    if (!c->event) continue;
    auto it = sources_.find(c->source);
    if (it == sources_.end()) continue;
    for (const auto& q : it->second) consider(q.due);
  }
  for (const auto& [id, f] : feeds_)
    if (f.running) consider(f.next_due);
  return next;
}

void ScriptedWorld::advance_locked() {
  while (all_parked_locked() && now_us_ < horizon_us_) {
    auto next = next_time_locked();
    std::int64_t to = next && *next < horizon_us_ ? *next : horizon_us_;
    std::int64_t from = now_us_;
    now_us_ = to;
    run_devices_locked(to);
    signal_ready_locked(from, to);
    cv_.notify_all();
  }
}

std::int64_t ScriptedWorld::feed_due_locked(const std::string& id, const FeedState& f, std::uint64_t k) {
  const auto* ep = endpoint_locked(id);
  const double per = double(ep->desc.mix_rate) * double(period_us(ep->desc.period_hns)) / 1e6;
  const double frames = std::floor(per);
  const double us = double(k) * frames / (double(ep->desc.mix_rate) * (1.0 + ep->desc.ppm * 1e-6)) * 1e6;
  return f.start_us + std::llround(us);
}

void ScriptedWorld::update_feeds_locked() {
  for (auto& [id, f] : feeds_) {
    bool wanted = false;
    for (const auto& c : clients_)
      if (c->rec.started && !c->render && c->source == id) wanted = true;
    if (wanted && !f.running) {
      f.running = true;
      f.start_us = now_us_;
      f.packets = 0;
      f.next_due = feed_due_locked(id, f, 1);
    } else if (!wanted) {
      f.running = false;
    }
  }
}

void ScriptedWorld::run_devices_locked(std::int64_t to) {
  for (auto& [id, f] : feeds_) {
    if (!f.running) continue;
    const auto* ep = endpoint_locked(id);
    if (!ep) continue;
    const auto frames = static_cast<std::uint32_t>(
        std::floor(double(ep->desc.mix_rate) * double(period_us(ep->desc.period_hns)) / 1e6));
    while (f.next_due <= to) {
      Packet p;
      p.frames = frames;
      p.floats.resize(std::size_t(frames) * 2);
      const std::uint64_t first = f.packets * frames;
      for (std::uint32_t i = 0; i < frames; ++i) {
        auto v = f.sample(first + i);
        p.floats[2 * i] = v[0];
        p.floats[2 * i + 1] = v[1];
      }
      sources_[id].push_back(Queued{f.next_due, std::move(p)});
      ++f.packets;
      f.next_due = feed_due_locked(id, f, f.packets + 1);
    }
  }
  for (auto& c : clients_) {
    if (!c->render || !c->rec.started) continue;
    auto* ep = endpoint_locked(c->endpoint_id);
    while (c->next_tick <= to) {
      if (!ep || ep->desc.state != DEVICE_STATE_ACTIVE) {
        c->next_tick = INT64_MAX;  // a device that has gone plays nothing and signals nothing
        break;
      }
      const std::int64_t per = period_us(ep->desc.period_hns);
      c->owed += c->take_rate * double(per) / 1e6;
      const auto want = static_cast<std::uint64_t>(std::floor(c->owed));
      c->owed -= double(want);
      const std::uint64_t take = std::min<std::uint64_t>(want, c->queue.size());
      for (std::uint64_t i = 0; i < take; ++i) {
        if (c->kept.size() < keep_played_ * 2) {
          c->kept.push_back(c->queue.front()[0]);
          c->kept.push_back(c->queue.front()[1]);
        }
        c->queue.pop_front();
      }
      c->rec.played += take;
      if (c->rec.written > 0) c->rec.starved += want - take;
      ++c->ticks;
      c->next_tick = c->start_us + std::llround(double(c->ticks + 1) * double(per) / (1.0 + ep->desc.ppm * 1e-6));
      if (c->event) static_cast<Event*>(c->event)->signalled_ = true;
    }
  }
}

void ScriptedWorld::signal_ready_locked(std::int64_t from, std::int64_t to) {
  for (const auto& c : clients_) {
    if (!c->rec.started || !c->event || c->render) continue;
    auto it = sources_.find(c->source);
    if (it == sources_.end()) continue;
    for (const auto& q : it->second)
      if (q.due > from && q.due <= to) {
        static_cast<Event*>(c->event)->signalled_ = true;
        break;
      }
  }
}

void ScriptedWorld::changed_locked() {
  advance_locked();
  cv_.notify_all();
}

bool ScriptedWorld::quiet_locked() const {
  if (!all_parked_locked()) return false;
  if (!jobs_.empty() && jobs_.front().due <= now_us_) return false;
  return now_us_ >= horizon_us_;
}

void ScriptedWorld::wait_quiet(std::unique_lock<std::mutex>& lk) {
  advance_locked();
  if (!cv_.wait_for(lk, SETTLE_LIMIT, [&] { return quiet_locked(); })) {
    std::string busy;
    for (const auto& tid : members_)
      if (!waiters_.count(tid)) busy += " (a thread outside every wait)";
    throw std::runtime_error("the scripted world did not settle" + busy);
  }
}

void ScriptedWorld::run_for(double seconds) {
  auto lk = lock();
  horizon_us_ = std::max(horizon_us_, now_us_ + static_cast<std::int64_t>(std::llround(seconds * 1e6)));
  wait_quiet(lk);
}

void ScriptedWorld::await_waiters(std::size_t n) {
  auto lk = lock();
  auto enough = [&] {
    std::size_t parked = 0;
    for (const auto& [tid, w] : waiters_)
      if (w.event != system_event_ && !w.event->signalled_ && w.deadline > now_us_) ++parked;
    return parked >= n;
  };
  if (!cv_.wait_for(lk, SETTLE_LIMIT, enough)) throw std::runtime_error("no thread came to wait in the scripted world");
}

void ScriptedWorld::settle() {
  auto lk = lock();
  wait_quiet(lk);
}

// ------------------------------------------------------------- faults, logs

void ScriptedWorld::fail(const std::string& call, HRESULT hr, int skip) {
  auto lk = lock();
  faults_.push_back(Fault{call, skip, hr, false});
}

void ScriptedWorld::fail_always(const std::string& call, HRESULT hr) {
  auto lk = lock();
  faults_.push_back(Fault{call, 0, hr, true});
}

void ScriptedWorld::stall(const std::string& call, double seconds) {
  auto lk = lock();
  stalls_.push_back(Stall{call, static_cast<std::int64_t>(std::llround(seconds * 1e6))});
}

void ScriptedWorld::log_calls(bool on) {
  auto lk = lock();
  log_ = on;
}

void ScriptedWorld::log_locked(std::string text) {
  if (log_) calls_.push_back(std::move(text));
}

void ScriptedWorld::thread_check_locked(const ComObject* obj, const std::string& call) {
  if (obj && obj->refs() > 0 && obj->owner() != std::this_thread::get_id())
    violations_.push_back(call + " on a thread that does not own the object");
}

HRESULT ScriptedWorld::enter_locked(const ComObject* obj, const std::string& call, const std::string& args) {
  log_locked(args.empty() ? call : call + "(" + args + ")");
  thread_check_locked(obj, call);
  auto stalled = std::find_if(stalls_.begin(), stalls_.end(), [&](const Stall& st) { return st.call == call; });
  if (stalled != stalls_.end()) {
    // The caller holds the world's lock: wait on it as its own, and hand it
    // back held.
    const std::int64_t deadline = now_us_ + stalled->us;
    stalls_.erase(stalled);
    std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
    wait_locked(lk, stall_event_, deadline);
    lk.release();
  }
  HRESULT result = S_OK;
  bool fired = false;
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->call != call) {
      ++it;
      continue;
    }
    if (!fired && it->skip == 0) {
      result = it->hr;
      fired = true;
      if (!it->always) {
        it = faults_.erase(it);
        continue;
      }
    } else if (it->skip > 0) {
      --it->skip;
    }
    ++it;
  }
  return result;
}

std::vector<std::string> ScriptedWorld::calls() const {
  auto lk = lock();
  return calls_;
}

void ScriptedWorld::note(const std::string& text) {
  auto lk = lock();
  log_locked(text);
}

void ScriptedWorld::clear_calls() {
  auto lk = lock();
  calls_.clear();
}

std::vector<ScriptedWorld::ApartmentEnd> ScriptedWorld::apartment_ends() const {
  auto lk = lock();
  return ends_;
}

std::vector<std::string> ScriptedWorld::violations() const {
  auto lk = lock();
  return violations_;
}

std::size_t ScriptedWorld::open_events() const {
  auto lk = lock();
  return open_events_;
}

// ---------------------------------------------------------------- system

void ScriptedWorld::set_build(std::uint32_t build) {
  auto lk = lock();
  build_ = build;
}

void ScriptedWorld::set_mmdevapi_missing(const std::string& reason) {
  auto lk = lock();
  mmdevapi_missing_ = reason;
}

void ScriptedWorld::set_avrt(bool available) {
  auto lk = lock();
  avrt_ = available;
}

std::size_t ScriptedWorld::pro_audio_threads() const {
  auto lk = lock();
  return pro_audio_;
}

bool ScriptedWorld::avrt_available() {
  auto lk = lock();
  return avrt_;
}

AvrtHandle ScriptedWorld::av_set_mm_thread_characteristics(const char* task, std::uint32_t* task_index) {
  auto lk = lock();
  if (failed(enter_locked(nullptr, "AvSetMmThreadCharacteristicsW", task ? task : "")) || !avrt_) return nullptr;
  if (task_index) *task_index = 1;
  ++pro_audio_;
  return reinterpret_cast<AvrtHandle>(++avrt_handles_);
}

bool ScriptedWorld::av_revert_mm_thread_characteristics(AvrtHandle handle) {
  auto lk = lock();
  log_locked("AvRevertMmThreadCharacteristics");
  if (!handle || pro_audio_ == 0) return false;
  --pro_audio_;
  return true;
}

std::uint32_t ScriptedWorld::windows_build() {
  auto lk = lock();
  return build_;
}

void ScriptedWorld::load_mmdevapi() {
  auto lk = lock();
  log_locked("LoadLibrary(Mmdevapi)");
  if (!mmdevapi_missing_.empty()) throw std::runtime_error(mmdevapi_missing_);
}

HANDLE ScriptedWorld::create_event(bool manual_reset, bool initial_state) {
  auto lk = lock();
  if (failed(enter_locked(nullptr, "CreateEventW"))) return nullptr;
  auto* ev = new Event(this, manual_reset, initial_state);
  ev->counted_ = true;
  ++open_events_;
  return ev;
}

double ScriptedWorld::now() {
  auto lk = lock();
  return static_cast<double>(now_us_) / 1e6;
}

HRESULT ScriptedWorld::apartment_join() {
  auto lk = lock();
  if (HRESULT hr = enter_locked(nullptr, "CoInitializeEx"); failed(hr)) return hr;
  members_.insert(std::this_thread::get_id());
  return S_OK;
}

void ScriptedWorld::apartment_left(std::size_t live) {
  auto lk = lock();
  log_locked("CoUninitialize");
  ends_.push_back(ApartmentEnd{current_thread_name(), live});
  members_.erase(std::this_thread::get_id());
  changed_locked();
}

HRESULT ScriptedWorld::create_instance(const CLSID& clsid, const IID& iid, void** ppv) {
  auto lk = lock();
  if (HRESULT hr = enter_locked(nullptr, "CoCreateInstance"); failed(hr)) return hr;
  if (!(clsid == CLSID_MMDeviceEnumerator)) return REGDB_E_CLASSNOTREG;
  if (!IMMDeviceEnumerator::is(iid)) return E_NOINTERFACE;
  auto e = std::make_shared<Enumerator>(this);
  *ppv = hand_out<IMMDeviceEnumerator>(e);
  return S_OK;
}

// ------------------------------------------------------------- endpoints

void ScriptedWorld::add_endpoint(Endpoint e) {
  auto lk = lock();
  endpoints_.push_back(EndpointState{std::move(e), {}});
}

void ScriptedWorld::set_endpoint_state(const std::string& id, std::uint32_t state) {
  auto lk = lock();
  if (auto* ep = endpoint_locked(id)) ep->desc.state = state;
  changed_locked();
}

void ScriptedWorld::set_endpoint_latency(const std::string& id, std::int64_t hns) {
  auto lk = lock();
  if (auto* ep = endpoint_locked(id)) ep->desc.latency_hns = hns;
}

void ScriptedWorld::set_default(EDataFlow flow, std::optional<std::string> id) {
  auto lk = lock();
  (flow == eCapture ? default_capture_ : default_render_) = std::move(id);
}

void ScriptedWorld::add_session(const std::string& endpoint_id, std::uint32_t pid, AudioSessionState state) {
  auto lk = lock();
  auto* ep = endpoint_locked(endpoint_id);
  if (!ep) throw std::invalid_argument("no endpoint " + endpoint_id);
  ep->sessions.push_back({pid, state});
}

void ScriptedWorld::remove_sessions(std::uint32_t pid) {
  auto lk = lock();
  for (auto& ep : endpoints_)
    std::erase_if(ep.sessions, [pid](const EndpointState::Session& s) { return s.pid == pid; });
}

ScriptedWorld::EndpointState* ScriptedWorld::endpoint_locked(const std::string& id) {
  for (auto& e : endpoints_)
    if (e.desc.id == id) return &e;
  return nullptr;
}

std::optional<std::string> ScriptedWorld::default_locked(EDataFlow flow) const {
  return flow == eCapture ? default_capture_ : default_render_;
}

// ------------------------------------------------------------ activation

void ScriptedWorld::script_activation(Activation a) {
  auto lk = lock();
  activation_scripts_.push_back(a);
}

std::vector<ScriptedWorld::ActivationRecord> ScriptedWorld::activations() const {
  auto lk = lock();
  return activation_records_;
}

HRESULT ScriptedWorld::activate_audio_interface_async(const char* path, const IID& riid, PROPVARIANT* params,
                                                      IActivateAudioInterfaceCompletionHandler* handler,
                                                      IActivateAudioInterfaceAsyncOperation** operation) {
  Activation script;
  ActivationRecord rec{path, riid, 0, 0, -1, 0, -1};
  {
    auto lk = lock();
    HRESULT injected = enter_locked(nullptr, "ActivateAudioInterfaceAsync");
    if (!activation_scripts_.empty()) {
      script = activation_scripts_.front();
      activation_scripts_.pop_front();
    }
    if (failed(injected)) script.call_result = injected;
    if (params) {
      rec.vt = params->vt;
      if (params->vt == VT_BLOB) {
        rec.blob_size = params->blob.cbSize;
        if (params->blob.pBlobData && params->blob.cbSize >= sizeof(AUDIOCLIENT_ACTIVATION_PARAMS)) {
          AUDIOCLIENT_ACTIVATION_PARAMS ap;
          std::memcpy(&ap, params->blob.pBlobData, sizeof ap);
          rec.type = ap.ActivationType;
          rec.pid = ap.ProcessLoopbackParams.TargetProcessId;
          rec.mode = ap.ProcessLoopbackParams.ProcessLoopbackMode;
        }
      }
    }
    activation_records_.push_back(rec);
  }
  // The system holds the handler while it activates, and calls it from
  // threads of its own: it must be agile.
  ComPtr<IUnknown> held;
  if (failed(handler->QueryInterface(IID_IAgileObject, held.put_void()))) return E_ILLEGAL_METHOD_CALL;
  if (failed(script.call_result)) {
    if (script.keeps_handler_on_failure) {
      auto lk = lock();
      kept_.push_back(std::move(held));
    }
    return script.call_result;
  }
  bool valid = std::string(path) == VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK && riid == IID_IAudioClient &&
               rec.vt == VT_BLOB && rec.blob_size == sizeof(AUDIOCLIENT_ACTIVATION_PARAMS) &&
               rec.type == AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK && (rec.mode == 0 || rec.mode == 1);
  auto op = std::make_shared<Operation>(this);
  *operation = hand_out<IActivateAudioInterfaceAsyncOperation>(op);
  if (script.when == Activation::never) {
    auto lk = lock();
    kept_.push_back(std::move(held));
    return S_OK;
  }

  auto complete = [this, op, handler, held = std::move(held), script, valid,
                   source = loopback_source(rec.pid, rec.mode == 1)]() mutable {
    std::shared_ptr<ComObject> made;
    HRESULT result = valid ? script.result : E_INVALIDARG;
    if (succeeded(result) && !script.null_interface) {
      if (script.not_a_client) {
        made = std::make_shared<Plain>(this);
      } else {
        auto lk = lock();
        made = std::make_shared<AudioClient>(this, new_client_locked(source, ""));
      }
    }
    op->complete(result, std::move(made));
    handler->ActivateCompleted(op.get());
    held.reset();  // the system's last reference to the handler
  };

  if (script.when == Activation::during_call) {
    complete();
  } else {
    auto lk = lock();
    std::int64_t due = now_us_;
    if (script.when == Activation::later) due += static_cast<std::int64_t>(std::llround(script.delay * 1e6));
    auto n = post_job_locked(due, std::move(complete));
    // Completed on the system's thread, but before this call returns.
    if (script.when == Activation::before_return) cv_.wait(lk, [&] { return jobs_done_ >= n; });
  }
  return S_OK;
}

// ---------------------------------------------------------- capture data

void ScriptedWorld::push(const std::string& source, std::vector<Packet> packets, double delay) {
  auto lk = lock();
  std::int64_t due = now_us_ + static_cast<std::int64_t>(std::llround(delay * 1e6));
  auto& q = sources_[source];
  for (auto& p : packets) q.push_back(Queued{due, std::move(p)});
  if (due <= now_us_) signal_ready_locked(now_us_ - 1, now_us_);
  changed_locked();
}

std::size_t ScriptedWorld::queued(const std::string& source) const {
  auto lk = lock();
  auto it = sources_.find(source);
  return it == sources_.end() ? 0 : it->second.size();
}

std::vector<ScriptedWorld::ClientRecord> ScriptedWorld::clients() const {
  auto lk = lock();
  std::vector<ClientRecord> out;
  for (const auto& c : clients_) out.push_back(c->rec);
  return out;
}

std::vector<float> ScriptedWorld::played_samples(std::size_t index) const {
  auto lk = lock();
  if (index >= clients_.size()) throw std::out_of_range("no audio client " + std::to_string(index));
  return clients_[index]->kept;
}

void ScriptedWorld::keep_played(std::size_t frames) {
  auto lk = lock();
  keep_played_ = frames;
}

void ScriptedWorld::feed(const std::string& endpoint_id, Sample sample) {
  auto lk = lock();
  if (!endpoint_locked(endpoint_id)) throw std::invalid_argument("no endpoint " + endpoint_id);
  feeds_[endpoint_id] = FeedState{std::move(sample)};
  update_feeds_locked();
  changed_locked();
}

std::shared_ptr<ScriptedWorld::ClientState> ScriptedWorld::new_client_locked(std::string source,
                                                                             std::string endpoint_id) {
  auto st = std::make_shared<ClientState>();
  st->source = std::move(source);
  st->endpoint_id = std::move(endpoint_id);
  st->rec.source = st->source;
  clients_.push_back(st);
  return st;
}

ScriptedWorld::Packet* ScriptedWorld::ready_packet_locked(const std::string& source) {
  auto it = sources_.find(source);
  if (it == sources_.end() || it->second.empty() || it->second.front().due > now_us_) return nullptr;
  return &it->second.front().packet;
}

void ScriptedWorld::pop_packet_locked(const std::string& source) {
  auto it = sources_.find(source);
  if (it != sources_.end() && !it->second.empty()) it->second.pop_front();
}

void ScriptedWorld::discard_locked(const std::string& source) { sources_.erase(source); }

}  // namespace pellium::coreaudio
