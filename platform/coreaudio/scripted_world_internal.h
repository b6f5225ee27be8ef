#pragma once
// What the pieces of the scripted world share: its events, the state of each
// audio client, the base of the objects it hands out, and the audio client.

#include <climits>
#include <memory>
#include <string>

#include "platform/coreaudio/scripted_world.h"

namespace pellium::coreaudio {

constexpr std::int64_t NEVER = INT64_MAX;

// A device period in microseconds: a device that reports none still runs on 10 ms.
inline std::int64_t period_us(std::int64_t period_hns) { return period_hns > 0 ? period_hns / 10 : 10000; }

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

// --------------------------------------------------------------- objects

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

class CaptureClient;

class AudioClient : public Obj<IAudioClient> {
 public:
  AudioClient(World_* w, std::shared_ptr<World_::ClientState> st) : Obj(w, "IAudioClient"), st_(std::move(st)) {}
  ~AudioClient() override;

  HRESULT Initialize(std::uint32_t share_mode, std::uint32_t flags, std::int64_t buffer_hns, std::int64_t period_hns,
                     const WAVEFORMATEX* f, const Guid*) override;
  HRESULT GetBufferSize(std::uint32_t* frames) override;
  HRESULT GetStreamLatency(std::int64_t* hns) override;
  HRESULT GetCurrentPadding(std::uint32_t* frames) override;
  HRESULT GetMixFormat(WAVEFORMATEX** format) override;
  HRESULT GetDevicePeriod(std::int64_t* default_hns, std::int64_t* minimum_hns) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT SetEventHandle(HANDLE event) override;
  HRESULT GetService(const IID& riid, void** ppv) override;

  std::shared_ptr<World_::ClientState> st_;

 private:
  HRESULT gone();
  friend class CaptureClient;
  friend class RenderClient;
  friend class ClockAdjustment;
};

}  // namespace pellium::coreaudio
