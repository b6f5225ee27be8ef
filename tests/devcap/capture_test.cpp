// Capture of an output's loopback or of an input against the scripted
// world: the stream it asks for, the blocks and their conversion, silence
// and empty packets, the callback swapped or failing, stop and start from
// the callback, and the endpoint going away while it plays or is silent.
#include "pellium/devcap/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "tests/devcap/fixture.h"

namespace pellium::devcap {
namespace {

using testing::Endpoint;
using testing::Packet;
using testing::Scripted;

class Capture : public Scripted {
 protected:
  // A capture whose blocks land in `got`, noting each in the call log.
  std::unique_ptr<DeviceCapture> capture(const std::string& id) {
    auto c = std::make_unique<DeviceCapture>(id);
    c->set_on_block([this](StereoBlock b) { keep(std::move(b)); });
    return c;
  }
  void keep(StereoBlock b) {
    audio->note("on_block");
    std::lock_guard lock(mu);
    got.push_back(std::move(b));
  }
  std::size_t blocks() {
    std::lock_guard lock(mu);
    return got.size();
  }
  void push(const std::string& id, std::vector<Packet> p) {
    audio->push(id, std::move(p));
    audio->settle();
  }
  std::mutex mu;
  std::vector<StereoBlock> got;
};

TEST_F(Capture, LoopbackOfAnOutputAndCaptureOfAnInput) {
  Endpoint six;
  six.mix_channels = 6;
  auto out = output("out", six);
  auto in = input();
  struct Case {
    std::string id;
    bool loopback;
    std::uint32_t flags;
    int channels;
  } cases[] = {{out, true, 0x88060000u, 6}, {in, false, 0x88040000u, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    got.clear();
    audio->clear_calls();
    auto s = capture(c.id);
    EXPECT_EQ(s->rate(), std::nullopt);
    EXPECT_EQ(s->loopback(), std::nullopt);
    s->start();
    EXPECT_TRUE(s->running());
    EXPECT_EQ(s->rate(), 48000);
    EXPECT_EQ(s->device_rate(), 48000);
    EXPECT_EQ(s->device_channels(), c.channels);  // the stream itself is stereo
    EXPECT_EQ(s->loopback(), c.loopback);
    EXPECT_TRUE(s->is_float());
    auto rec = audio->clients().back();
    EXPECT_EQ(rec.flags, c.flags);
    EXPECT_EQ(rec.buffer_hns, 200000);
    EXPECT_EQ(rec.period_hns, 0);
    EXPECT_EQ(rec.format.wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(rec.format.nChannels, 2);
    EXPECT_EQ(rec.format.nSamplesPerSec, 48000u);

    Packet p = Packet::stereo({0.5f, -0.25f, 1.0f, -1.0f});
    p.qpc = 123456789;
    push(c.id, {std::move(p)});
    ASSERT_EQ(blocks(), 1u);
    EXPECT_EQ(got[0], (StereoBlock{{0.5f, -0.25f}, {1.0f, -1.0f}}));
    EXPECT_EQ(s->packets(), 1);
    EXPECT_DOUBLE_EQ(*s->qpc(), 12.3456789);
    auto calls = audio->calls();
    auto release = std::find(calls.begin(), calls.end(), "IAudioCaptureClient::ReleaseBuffer(2)");
    EXPECT_LT(release, std::find(calls.begin(), calls.end(), "on_block"));  // given back before the callback
    s->stop();
    EXPECT_FALSE(s->running());
    EXPECT_FALSE(s->error());
    EXPECT_EQ(audio->apartment_ends().back().thread, "devcap-capture");
  }
}

TEST_F(Capture, FallsBackTo16BitSamples) {
  auto in = input();
  audio->fail("IAudioClient::Initialize", AUDCLNT_E_UNSUPPORTED_FORMAT);
  auto s = capture(in);
  s->start();
  EXPECT_FALSE(s->is_float());
  EXPECT_EQ(audio->clients().size(), 2u);  // a fresh client for each format
  EXPECT_EQ(audio->clients().back().format.wFormatTag, WAVE_FORMAT_PCM);
  push(in, {Packet::pcm({-32768, 16384, 32767, 0})});
  ASSERT_EQ(blocks(), 1u);
  EXPECT_EQ(got[0], (StereoBlock{{-1.0f, 0.5f}, {32767.0f / 32768.0f, 0.0f}}));
}

TEST_F(Capture, OpenFailures) {
  auto out = output();
  Endpoint off;
  off.state = DEVICE_STATE_UNPLUGGED;
  auto unplugged = output("unplugged", off);
  struct Case {
    std::string what, id;
    std::function<void(ScriptedWorld&)> arrange;
    std::string message;
    std::optional<bool> loopback;
  } cases[] = {
      {"unknown", out + ".unknown", [](auto&) {}, "not connected", std::nullopt},
      {"unplugged", unplugged, [](auto&) {}, "not connected", std::nullopt},
      {"no client", out, [](auto& a) { a.fail("IMMDevice::Activate", E_FAIL); }, "0x80004005", std::nullopt},
      {"both formats refused",
       out,
       [](auto& a) { a.fail_always("IAudioClient::Initialize", AUDCLNT_E_UNSUPPORTED_FORMAT); },
       "the device refused every format: float the device refused the audio format, pcm16 the device refused the "
       "audio format",
       true},
      {"held in exclusive mode",
       out,
       [](auto& a) { a.fail_always("IAudioClient::Initialize", AUDCLNT_E_DEVICE_IN_USE); },
       "the device refused every format: float another app is using it in exclusive mode, pcm16 another app is "
       "using it in exclusive mode",
       true},
      {"second client refused", out,
       [](auto& a) {
         a.fail("IAudioClient::Initialize", AUDCLNT_E_UNSUPPORTED_FORMAT);
         a.fail("IMMDevice::Activate", AUDCLNT_E_DEVICE_INVALIDATED, 1);
       },
       "device removed", true},
      {"event refused", out, [](auto& a) { a.fail("IAudioClient::SetEventHandle", E_FAIL); },
       "could not start (0x80004005)", true},
      {"no capture service", out, [](auto& a) { a.fail("IAudioClient::GetService", E_NOINTERFACE); },
       "could not start (0x80004002)", true},
      {"start refused", out, [](auto& a) { a.fail("IAudioClient::Start", AUDCLNT_E_SERVICE_NOT_RUNNING); },
       "could not start (the sound server is not running)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = std::make_shared<ScriptedWorld>();
    a->add_endpoint(Endpoint{out, coreaudio::eRender});
    a->add_endpoint(Endpoint{unplugged, coreaudio::eRender, DEVICE_STATE_UNPLUGGED});
    coreaudio::set_world(a);
    c.arrange(*a);
    DeviceCapture s(c.id);
    try {
      s.start();
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(s.running());
    EXPECT_EQ(s.error(), c.message);
    EXPECT_EQ(s.loopback(), c.loopback);  // known as soon as the flow was
    EXPECT_EQ(s.rate(), std::nullopt);
    EXPECT_EQ(a->open_events(), 0u);
    for (const auto& end : a->apartment_ends()) EXPECT_EQ(end.live, 0u);
    for (const auto& client : a->clients()) EXPECT_FALSE(client.alive);
  }
  coreaudio::set_world(audio);
}

TEST_F(Capture, SilenceNullDataAndEmptyPackets) {
  auto in = input();
  auto s = capture(in);
  s->start();
  Packet silent = Packet::silent(3);
  silent.qpc = 50'000'000;
  push(in, {std::move(silent), Packet::null(2), Packet::stereo({0.25f, -0.25f}), Packet::empty(),
            Packet::stereo({1.0f, 1.0f})});
  // A packet of 0 frames is given back with 0, not counted, and ends the
  // drain: the packet after it waits for the next wake.
  ASSERT_EQ(blocks(), 3u);
  EXPECT_EQ(got[0], StereoBlock(3, Frame{0.0f, 0.0f}));  // flagged silent: its data is not read
  EXPECT_EQ(got[1], StereoBlock(2, Frame{0.0f, 0.0f}));  // no data at all
  EXPECT_EQ(got[2], (StereoBlock{{0.25f, -0.25f}}));
  EXPECT_EQ(s->packets(), 3);
  auto calls = audio->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "IAudioCaptureClient::ReleaseBuffer(0)"), 1);
  audio->run_for(0.1);  // the next wake, by time-out
  ASSERT_EQ(blocks(), 4u);
  EXPECT_EQ(s->packets(), 4);
}

TEST_F(Capture, ASilentOutputGivesNothingAndIsProbedTwiceASecond) {
  auto out = output();
  auto s = capture(out);
  s->start();
  audio->clear_calls();
  audio->run_for(5.0);
  EXPECT_TRUE(s->running());
  EXPECT_FALSE(s->error());
  EXPECT_EQ(blocks(), 0u);
  EXPECT_EQ(s->packets(), 0);
  EXPECT_EQ(s->qpc(), std::nullopt);
  auto calls = audio->calls();
  auto probes = std::count(calls.begin(), calls.end(), "IAudioClient::GetCurrentPadding");
  EXPECT_GE(probes, 7);  // about every 0.6 s: 0.5 s of quiet, then the next wake
  EXPECT_LE(probes, 10);
  // While packets flow the endpoint is not probed.
  audio->clear_calls();
  for (int i = 0; i < 20; ++i) {
    audio->push(out, {Packet::stereo({0.1f, 0.1f})});
    audio->run_for(0.1);
  }
  calls = audio->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "IAudioClient::GetCurrentPadding"), 0);
}

TEST_F(Capture, AnUnpluggedDeviceEndsTheCaptureWithinAboutHalfASecond) {
  for (bool playing : {true, false}) {
    SCOPED_TRACE(playing ? "playing" : "silent");
    auto out = output(playing ? "playing" : "silent");
    auto s = capture(out);
    s->start();
    audio->run_for(2.0);
    audio->set_endpoint_state(out, DEVICE_STATE_UNPLUGGED);
    if (playing) audio->push(out, {Packet::stereo({0.1f, 0.1f})});
    const double t0 = audio->now();
    while (s->running() && audio->now() - t0 < 2.0) audio->run_for(0.05);
    EXPECT_FALSE(s->running());
    EXPECT_LE(audio->now() - t0, playing ? 0.15 : 0.65);
    EXPECT_EQ(s->error(), "device removed");
    s->stop();
    EXPECT_EQ(s->error(), "device removed");
  }
}

TEST_F(Capture, TheCallbackCanBeSwappedClearedOrFail) {
  auto in = input();
  DeviceCapture s(in);
  s.start();
  push(in, {Packet::stereo({0.1f, 0.1f})});  // nobody listens yet: dropped, but counted
  EXPECT_EQ(s.packets(), 1);
  int failures = 0;
  s.set_on_block([&](StereoBlock) {
    ++failures;
    throw std::runtime_error("receiver broke");
  });
  push(in, {Packet::stereo({0.2f, 0.2f}), Packet::stereo({0.3f, 0.3f})});
  EXPECT_EQ(failures, 2);
  EXPECT_TRUE(s.running());
  EXPECT_FALSE(s.error());
  s.set_on_block([this](StereoBlock b) { keep(std::move(b)); });
  push(in, {Packet::stereo({0.4f, 0.4f})});
  ASSERT_EQ(blocks(), 1u);
  EXPECT_EQ(got[0], (StereoBlock{{0.4f, 0.4f}}));
  s.set_on_block(nullptr);
  push(in, {Packet::stereo({0.5f, 0.5f})});
  EXPECT_EQ(blocks(), 1u);
  EXPECT_EQ(s.packets(), 5);
}

TEST_F(Capture, StopAndStartFromTheCallback) {
  auto in = input();
  DeviceCapture s(in);
  std::string start_error;
  int calls = 0;
  s.set_on_block([&](StereoBlock) {
    ++calls;
    try {
      s.start();
    } catch (const std::runtime_error& e) {
      start_error = e.what();
    }
    if (calls == 2) s.stop();
  });
  s.start();
  push(in, {Packet::stereo({0.1f, 0.1f})});
  EXPECT_EQ(start_error, "start() cannot be called from the stream's own thread");
  EXPECT_TRUE(s.running());  // and it goes on
  push(in, {Packet::stereo({0.2f, 0.2f}), Packet::stereo({0.3f, 0.3f})});
  EXPECT_EQ(calls, 2);  // nothing after the block whose callback stopped it
  EXPECT_FALSE(s.running());
  EXPECT_FALSE(s.error());
  EXPECT_EQ(audio->open_events(), 2u);  // not reaped yet: the thread could not join itself
  s.stop();
  EXPECT_EQ(audio->open_events(), 0u);
  s.start();  // and it starts again
  EXPECT_TRUE(s.running());
}

// The owner drops the capture from inside its callback: the thread finishes
// on a live stream, stops and releases its client, and its events go with
// the stream.
TEST_F(Capture, DestroyedFromInsideItsOwnCallback) {
  auto in = input();
  std::promise<void> released;
  auto gone = released.get_future();
  // Fires when the last copy of the callback goes, that is with the stream.
  auto notifier = std::shared_ptr<void>(nullptr, [&](void*) { released.set_value(); });
  auto s = std::make_unique<DeviceCapture>(in);
  s->set_on_block([&, notifier](StereoBlock) {
    audio->note("on_block");
    s.reset();
  });
  notifier.reset();
  s->start();
  push(in, {Packet::stereo({0.1f, 0.1f}), Packet::stereo({0.2f, 0.2f})});
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The callback goes with the capture's own part; the thread's run, and its
  // events, go a moment later with the base. Bounded, in real time: no
  // virtual clock covers a thread's last steps.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (audio->open_events() > 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto calls = audio->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "on_block"), 1);
  EXPECT_NE(std::find(std::find(calls.begin(), calls.end(), "on_block"), calls.end(), "IAudioClient::Stop"),
            calls.end());
  EXPECT_EQ(audio->apartment_ends().size(), 1u);
  EXPECT_FALSE(audio->clients()[0].alive);
  EXPECT_EQ(audio->open_events(), 0u);
}

TEST_F(Capture, AFeedDeliversEveryFrameInOrder) {
  Endpoint e;
  e.mix_rate = 44100;
  auto in = input("in", e);
  audio->feed(in, [](std::uint64_t i) { return ScriptedWorld::Frame{float(i), -float(i)}; });
  auto s = capture(in);
  s->start();
  audio->run_for(1.0);
  s->stop();
  std::size_t n = 0;
  bool in_order = true;
  for (const auto& b : got)
    for (const auto& f : b) {
      in_order = in_order && f[0] == float(n) && f[1] == -float(n);
      ++n;
    }
  EXPECT_EQ(n, 44100u);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(got.size(), 100u);  // one 10 ms packet each period
}

}  // namespace
}  // namespace pellium::devcap
