// The scripted world's devices on the virtual clock: a render device that
// takes one period of frames every period of its own clock and signals its
// client, its clock adjustment, a fed source, and a call that stalls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/coreaudio/scripted_world.h"

namespace pellium::coreaudio {
namespace {

class Devices : public ::testing::Test {
 protected:
  void SetUp() override { set_world(audio); }
  void TearDown() override { set_world(nullptr); }

  // Runs `body` on a thread in the multithreaded apartment, as streams do,
  // letting virtual time run while it waits.
  template <class F>
  void on_stream_thread(F body) {
    // The clock moves only once the thread has joined, and then in steps of 0.1 s until it is
    // done, so waits inside `body` can end. A failed ASSERT returns from `body` alone: the thread
    // still leaves its apartment and sets `done`, and this loop ends.
    std::atomic<bool> joined{false}, done{false};
    std::thread t([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      joined = true;
      body();
      CoUninitialize();
      done = true;
    });
    while (!joined) std::this_thread::yield();
    while (!done) audio->run_for(0.1);
    t.join();
  }
  // The enumerator and the device are released on return; the client is used without them.
  ComPtr<IAudioClient> client_of(const std::string& id) {
    ComPtr<IMMDeviceEnumerator> e;
    CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator, e.put_void());
    ComPtr<IMMDevice> d;
    EXPECT_EQ(e->GetDevice(id.c_str(), d.put()), S_OK);
    ComPtr<IAudioClient> c;
    EXPECT_EQ(d->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, c.put_void()), S_OK);
    return c;
  }
  static WAVEFORMATEX float_format(std::uint32_t rate) {
    // Two channels of 32-bit floats make 8 bytes a frame, so 48000 frames a second are 384000
    // bytes.
    return WAVEFORMATEX{WAVE_FORMAT_IEEE_FLOAT, 2, rate, rate * 8, 8, 32, 0};
  }

  std::shared_ptr<ScriptedWorld> audio = std::make_shared<ScriptedWorld>();
};

TEST_F(Devices, ARenderDeviceTakesAPeriodEveryPeriodOfItsClock) {
  ScriptedWorld::Endpoint fast{"{0.0.0.00000000}.fast", eRender};
  fast.ppm = 1000;  // a clock a thousandth fast
  audio->add_endpoint(fast);
  on_stream_thread([&] {
    auto c = client_of(fast.id);
    auto f = float_format(48000);
    // The duration is in units of 100 ns: 700000 is 70 ms, which at 48000 Hz gives the 3360 frames
    // expected below. The rate-adjust flag is what makes the clock adjustment available.
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED,
                            AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_RATEADJUST, 700000, 0, &f, nullptr),
              S_OK);
    // An auto-reset event, not signalled at first: each successful wait uses up one signal, so
    // each wait below stands for one period.
    HANDLE ev = CreateEventW(nullptr, false, false, nullptr);
    ASSERT_EQ(c->SetEventHandle(ev), S_OK);
    ComPtr<IAudioRenderClient> render;
    ComPtr<IAudioClockAdjustment> adj;
    ASSERT_EQ(c->GetService(IID_IAudioRenderClient, render.put_void()), S_OK);
    ASSERT_EQ(c->GetService(IID_IAudioClockAdjustment, adj.put_void()), S_OK);
    ComPtr<IAudioCaptureClient> none;
    EXPECT_EQ(c->GetService(IID_IAudioCaptureClient, none.put_void()), E_NOINTERFACE);
    std::uint32_t size = 0, padding = 0;
    c->GetBufferSize(&size);
    EXPECT_EQ(size, 3360u);

    std::uint8_t* data = nullptr;
    EXPECT_EQ(render->GetBuffer(size + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    // Two periods of 480 frames are queued before the start. Each frame holds its own index on
    // both channels, which later shows that the last one was played.
    ASSERT_EQ(render->GetBuffer(960, &data), S_OK);
    auto* frames = reinterpret_cast<float*>(data);
    for (int i = 0; i < 960; ++i) frames[2 * i] = frames[2 * i + 1] = float(i);
    ASSERT_EQ(render->ReleaseBuffer(960, 0), S_OK);
    ASSERT_EQ(c->Start(), S_OK);

    const double t0 = monotonic_now();
    EXPECT_EQ(WaitForSingleObject(ev, 1000), WAIT_OBJECT_0);  // one period of its clock
    EXPECT_NEAR(monotonic_now() - t0, 0.01 / 1.001, 1e-6);
    c->GetCurrentPadding(&padding);
    EXPECT_EQ(padding, 480u);
    // Taking the stream's frames a little faster: 528 a period.
    ASSERT_EQ(adj->SetSampleRate(52800.0f), S_OK);
    EXPECT_EQ(WaitForSingleObject(ev, 1000), WAIT_OBJECT_0);
    c->GetCurrentPadding(&padding);
    EXPECT_EQ(padding, 0u);
    EXPECT_EQ(WaitForSingleObject(ev, 1000), WAIT_OBJECT_0);  // now it starves
    CloseHandle(ev);
  });
  // The world's record of the client is still there after the client itself has been released on
  // its thread.
  auto rec = audio->clients()[0];
  EXPECT_TRUE(rec.render);
  EXPECT_EQ(rec.written, 960u);
  EXPECT_EQ(rec.played, 960u);
  EXPECT_EQ(rec.starved, 48u + 528u);  // 48 short in the second period, all 528 in the third
  EXPECT_EQ(rec.sample_rates, std::vector<float>{52800.0f});
  auto played = audio->played_samples(0);
  ASSERT_EQ(played.size(), 1920u);
  // Samples are interleaved, so the left sample of the last frame, 959, is at index 1918 of 1920.
  EXPECT_EQ(played[2 * 959], 959.0f);
}

TEST_F(Devices, WithoutRateAdjustmentThereIsNoClockAdjustment) {
  audio->add_endpoint({"{0.0.0.00000000}.plain", eRender});
  on_stream_thread([&] {
    auto c = client_of("{0.0.0.00000000}.plain");
    auto f = float_format(44100);
    // The same kind of render client, but without the rate-adjust flag, so asking for the service
    // must fail.
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM, 700000, 0, &f, nullptr), S_OK);
    ComPtr<IAudioClockAdjustment> adj;
    EXPECT_EQ(c->GetService(IID_IAudioClockAdjustment, adj.put_void()), E_NOINTERFACE);
  });
}

TEST_F(Devices, AFedSourceMakesAPacketEveryPeriodOfItsClockWhileCaptured) {
  ScriptedWorld::Endpoint slow{"{0.0.1.00000000}.slow", eCapture};
  slow.ppm = -500;
  slow.mix_rate = 44100;
  audio->add_endpoint(slow);
  // The left channel carries the frame's index in the source, so a packet's first sample tells
  // where in the sound it begins.
  audio->feed(slow.id, [](std::uint64_t i) { return ScriptedWorld::Frame{float(i), 0.0f}; });
  on_stream_thread([&] {
    auto c = client_of(slow.id);
    auto f = float_format(44100);
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 200000, 0, &f, nullptr), S_OK);
    HANDLE ev = CreateEventW(nullptr, false, false, nullptr);
    c->SetEventHandle(ev);
    ComPtr<IAudioCaptureClient> cap;
    c->GetService(IID_IAudioCaptureClient, cap.put_void());
    // This wait lets a full virtual second go by. If the source ran meanwhile, the first packet
    // would not begin at frame 0 as the loop expects.
    EXPECT_EQ(WaitForSingleObject(ev, 1000), WAIT_TIMEOUT);  // nothing is made while nobody captures
    c->Start();
    const double t0 = monotonic_now();
    std::uint64_t frames_seen = 0;
    for (int k = 1; k <= 3; ++k) {
      EXPECT_EQ(WaitForSingleObject(ev, 1000), WAIT_OBJECT_0);
      // At -500 ppm the clock runs at 0.9995 of its rate, so 441 frames take about 10.005 ms. Each
      // packet is timed from the start and not from the one before, so an error that builds up
      // would show: the third is due at about 30.015 ms.
      EXPECT_NEAR(monotonic_now() - t0, k * 441.0 / (44100.0 * 0.9995), 1e-6);
      std::uint8_t* data;
      std::uint32_t n, flags;
      ASSERT_EQ(cap->GetBuffer(&data, &n, &flags, nullptr, nullptr), S_OK);
      EXPECT_EQ(n, 441u);
      // The packets must begin at frames 0, 441 and 882, with nothing lost or repeated between
      // them.
      EXPECT_EQ(reinterpret_cast<float*>(data)[0], float(frames_seen));
      frames_seen += n;
      cap->ReleaseBuffer(n);
    }
    c->Stop();
    CloseHandle(ev);
  });
}

TEST_F(Devices, AStalledCallWaitsItsVirtualTime) {
  audio->add_endpoint({"{0.0.0.00000000}.slow", eRender});
  audio->stall("IMMDevice::GetState", 3.0);
  double waited = -1;
  // Started by hand, not through the fixture's helper, because the test has to stop the clock in
  // the middle of the call.
  std::thread t([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      // The inner scope releases both pointers before the thread leaves its apartment.
      ComPtr<IMMDeviceEnumerator> e;
      CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator, e.put_void());
      ComPtr<IMMDevice> d;
      e->GetDevice("{0.0.0.00000000}.slow", d.put());
      const double t0 = monotonic_now();
      std::uint32_t state = 0;
      EXPECT_EQ(d->GetState(&state), S_OK);
      waited = monotonic_now() - t0;
      EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
    }
    CoUninitialize();
  });
  // Time must not run before the thread is waiting inside the stalled call, or part of the first 2
  // s would pass before the call began.
  audio->await_waiters(1);
  audio->run_for(2.0);
  EXPECT_EQ(waited, -1);  // still inside the call
  // This brings the clock to 4 s, past the stall's end. The measured wait must still be 3 s: the
  // call returns at its own due time, not at the end of the run.
  audio->run_for(2.0);
  t.join();
  EXPECT_DOUBLE_EQ(waited, 3.0);
}

}  // namespace
}  // namespace pellium::coreaudio
