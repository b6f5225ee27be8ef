// The play-through's wake-to-write time: from the moment the output device
// signals that a period has been played to the moment the play-through has
// written the next block into the device's buffer. The device here is a
// stand-in on the real clock (a thread that plays one 10 ms period every
// 10 ms and signals), fed by a stand-in capture that pushes a 10 ms block
// every 10 ms; the play-through runs as it does on a real output, with its
// thread's raised priority. Measured idle and with every processor kept
// busy by threads of normal priority. A wake-to-write time near the period
// (10 ms) would mean gaps.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "pellium/base/clock.h"
#include "pellium/devcap/passthrough.h"
#include "platform/coreaudio/world.h"
#include "platform/thread/priority.h"

namespace {

using namespace pellium::coreaudio;
using pellium::Frame;
using pellium::StereoBlock;
using pellium::devcap::Passthrough;

constexpr std::uint32_t RATE = 48000;
constexpr std::uint32_t PERIOD = 480;  // frames in 10 ms
constexpr long PERIOD_NS = 10'000'000;

void sleep_until(timespec& at, long ns) {
  at.tv_nsec += ns;
  while (at.tv_nsec >= 1'000'000'000) {
    at.tv_nsec -= 1'000'000'000;
    ++at.tv_sec;
  }
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

// The output: plays a period every period and signals; notes how long the
// play-through took to write after each signal.
struct Output {
  std::mutex mu;
  std::uint32_t queued = 0;
  HANDLE event = nullptr;
  double signalled = 0;  // when the last period was signalled
  bool answered = true;  // a write followed that signal
  std::vector<double> wake_to_write;  // seconds
  std::condition_variable measured;
  std::atomic<bool> running{false};
  std::thread clock;

  void start() {
    running = true;
    clock = std::thread([this] {
      timespec at;
      clock_gettime(CLOCK_MONOTONIC, &at);
      while (running) {
        sleep_until(at, PERIOD_NS);
        std::lock_guard lock(mu);
        queued -= std::min(queued, PERIOD);
        signalled = pellium::monotonic_seconds();
        answered = false;
        if (event) SetEvent(event);
      }
    });
  }
  void stop() {
    running = false;
    if (clock.joinable()) clock.join();
  }
  void wrote(std::uint32_t frames) {
    const double now = pellium::monotonic_seconds();
    std::lock_guard lock(mu);
    queued += frames;
    if (!answered) {
      answered = true;
      wake_to_write.push_back(now - signalled);
      measured.notify_all();
    }
  }
};

class Render : public ComImpl<IAudioRenderClient> {
 public:
  explicit Render(Output& o) : o_(o) {}
  HRESULT GetBuffer(std::uint32_t frames, std::uint8_t** data) override {
    buf_.resize(std::size_t(frames) * 8);
    *data = buf_.data();
    return S_OK;
  }
  HRESULT ReleaseBuffer(std::uint32_t frames, std::uint32_t) override {
    o_.wrote(frames);
    return S_OK;
  }

 private:
  Output& o_;
  std::vector<std::uint8_t> buf_;
};

class Adjust : public ComImpl<IAudioClockAdjustment> {
 public:
  HRESULT SetSampleRate(float) override { return S_OK; }
};

class Client : public ComImpl<IAudioClient> {
 public:
  explicit Client(Output& o) : o_(o) {}
  HRESULT Initialize(std::uint32_t, std::uint32_t, std::int64_t, std::int64_t, const WAVEFORMATEX*,
                     const Guid*) override {
    return S_OK;
  }
  HRESULT GetBufferSize(std::uint32_t* frames) override {
    *frames = 3360;
    return S_OK;
  }
  HRESULT GetStreamLatency(std::int64_t* hns) override {
    *hns = 0;
    return S_OK;
  }
  HRESULT GetCurrentPadding(std::uint32_t* frames) override {
    std::lock_guard lock(o_.mu);
    *frames = o_.queued;
    return S_OK;
  }
  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    auto* f = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
    *f = WAVEFORMATEX{WAVE_FORMAT_IEEE_FLOAT, 2, RATE, RATE * 8, 8, 32, 0};
    *format = f;
    return S_OK;
  }
  HRESULT GetDevicePeriod(std::int64_t* d, std::int64_t* m) override {
    if (d) *d = 100000;
    if (m) *m = 30000;
    return S_OK;
  }
  HRESULT Start() override {
    o_.start();
    return S_OK;
  }
  HRESULT Stop() override {
    o_.stop();
    return S_OK;
  }
  HRESULT SetEventHandle(HANDLE e) override {
    std::lock_guard lock(o_.mu);
    o_.event = e;
    return S_OK;
  }
  HRESULT GetService(const IID& riid, void** ppv) override {
    if (riid == IID_IAudioRenderClient) {
      *ppv = hand_out<IAudioRenderClient>(std::make_shared<Render>(o_));
      return S_OK;
    }
    if (riid == IID_IAudioClockAdjustment) {
      *ppv = hand_out<IAudioClockAdjustment>(std::make_shared<Adjust>());
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 private:
  Output& o_;
};

class Device : public ComImpl<IMMDevice, IMMEndpoint> {
 public:
  explicit Device(Output& o) : o_(o) {}
  HRESULT Activate(const IID&, std::uint32_t, PROPVARIANT*, void** ppv) override {
    *ppv = hand_out<IAudioClient>(std::make_shared<Client>(o_));
    return S_OK;
  }
  HRESULT OpenPropertyStore(std::uint32_t, IPropertyStore**) override { return E_NOTIMPL; }
  HRESULT GetId(char**) override { return E_NOTIMPL; }
  HRESULT GetState(std::uint32_t* state) override {
    *state = DEVICE_STATE_ACTIVE;
    return S_OK;
  }
  HRESULT GetDataFlow(EDataFlow* flow) override {
    *flow = eRender;
    return S_OK;
  }

 private:
  Output& o_;
};

class Enumerator : public ComImpl<IMMDeviceEnumerator> {
 public:
  explicit Enumerator(Output& o) : o_(o) {}
  HRESULT EnumAudioEndpoints(EDataFlow, std::uint32_t, IMMDeviceCollection**) override { return E_NOTIMPL; }
  HRESULT GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice**) override { return E_NOTIMPL; }
  HRESULT GetDevice(const char*, IMMDevice** device) override {
    *device = hand_out<IMMDevice>(std::make_shared<Device>(o_));
    return S_OK;
  }

 private:
  Output& o_;
};

// The audio layer with the one stand-in output, on the real clock, with the
// real raised priority for "Pro Audio".
class BenchWorld : public World {
 public:
  explicit BenchWorld(bool raise) : raise_(raise) {}
  Output output;
  HANDLE create_event(bool manual, bool on) override { return new_steady_event(manual, on); }
  double now() override { return pellium::monotonic_seconds(); }
  HRESULT create_instance(const CLSID&, const IID&, void** ppv) override {
    *ppv = hand_out<IMMDeviceEnumerator>(std::make_shared<Enumerator>(output));
    return S_OK;
  }
  void load_mmdevapi() override {}
  HRESULT activate_audio_interface_async(const char*, const IID&, PROPVARIANT*,
                                         IActivateAudioInterfaceCompletionHandler*,
                                         IActivateAudioInterfaceAsyncOperation**) override {
    return E_NOTIMPL;
  }
  std::uint32_t windows_build() override { return 26100; }
  bool avrt_available() override { return raise_; }
  AvrtHandle av_set_mm_thread_characteristics(const char*, std::uint32_t*) override {
    return pellium::raise_audio_priority().release();
  }
  bool av_revert_mm_thread_characteristics(AvrtHandle h) override {
    pellium::restore_priority(std::unique_ptr<pellium::SavedPriority>(static_cast<pellium::SavedPriority*>(h)));
    return true;
  }

 private:
  const bool raise_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

void BM_PassthroughWakeToWrite(benchmark::State& state) {
  const int busy = static_cast<int>(state.range(0));
  auto world = std::make_shared<BenchWorld>(state.range(1) != 0);
  set_world(world);

  std::atomic<bool> loading{true};
  std::vector<std::thread> load;
  for (int i = 0; i < busy; ++i)
    load.emplace_back([&] {
      double x = 1.0;
      while (loading.load(std::memory_order_relaxed)) x = std::sqrt(x + 1.0);
      benchmark::DoNotOptimize(x);
    });

  {
    Passthrough pass("{0.0.0.00000000}.bench", RATE);
    std::atomic<bool> feeding{true};
    std::thread capture([&] {
      const StereoBlock block(PERIOD, Frame{0.25f, -0.25f});
      for (int i = 0; i < 5; ++i) pass.push(block);  // enough to start
      timespec at;
      clock_gettime(CLOCK_MONOTONIC, &at);
      while (feeding) {
        sleep_until(at, PERIOD_NS);
        pass.push(block);
      }
    });
    pass.start();

    auto& out = world->output;
    std::size_t next = 5;  // the first wakes fill and settle
    for (auto _ : state) {
      std::unique_lock lock(out.mu);
      out.measured.wait(lock, [&] { return out.wake_to_write.size() > next; });
      state.SetIterationTime(out.wake_to_write[next++]);
    }
    pass.stop();
    feeding = false;
    capture.join();

    std::vector<double> us;
    for (std::size_t i = 5; i < next; ++i) us.push_back(out.wake_to_write[i] * 1e6);
    state.counters["p50_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["max_us"] = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
    state.counters["underruns"] = static_cast<double>(pass.underruns());
    state.counters["late"] = static_cast<double>(pass.late());
  }
  loading = false;
  for (auto& t : load) t.join();
  set_world(nullptr);
}
// Idle and with every processor busy, with the play-through thread raised
// as the system permits ("Pro Audio") and, for comparison, left as it was.
const int ALL = static_cast<int>(std::thread::hardware_concurrency());
BENCHMARK(BM_PassthroughWakeToWrite)
    ->Args({0, 1})
    ->Args({ALL, 1})
    ->Args({ALL, 0})
    ->Args({2 * ALL, 1})
    ->Args({2 * ALL, 0})
    ->ArgNames({"busy_threads", "raised"})
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
