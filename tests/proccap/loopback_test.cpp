// The process-loopback capture stream against the scripted world: opening
// and its failures, packets and their conversion, the quiet check that
// notices a target that quit, and start/stop from every thread.
#include "pellium/proccap/loopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>

#include "tests/proccap/fixture.h"

namespace pellium::proccap {
namespace {

using testing::Packet;
using testing::Scripted;
using Activation = ScriptedWorld::Activation;

constexpr std::uint32_t PLAYER = 4242;

// What the callbacks received.
struct Received {
  std::mutex mu;
  std::vector<MonoBlock> mono;
  std::vector<StereoBlock> stereo;
  std::size_t count() {
    std::lock_guard lock(mu);
    return mono.size() + stereo.size();
  }
};

class Loopback : public Scripted {
 protected:
  void SetUp() override {
    Scripted::SetUp();
    procs->add(PLAYER, 1, "/opt/player/player.exe", 5000.0);
  }
  // A stream of PLAYER whose blocks land in `got` (and note themselves in the log).
  std::unique_ptr<ProcessLoopback> stream(bool exclude = false, int rate = 48000) {
    auto s = std::make_unique<ProcessLoopback>(PLAYER, exclude, nullptr, rate);
    s->set_on_block([this](MonoBlock b) {
      audio->note("on_block");
      std::lock_guard lock(got.mu);
      got.mono.push_back(std::move(b));
    });
    return s;
  }
  std::string source(bool exclude = false) { return ScriptedWorld::loopback_source(PLAYER, exclude); }
  void push(std::vector<Packet> p, bool exclude = false) {
    audio->push(source(exclude), std::move(p));
    audio->settle();
  }
  Received got;
};

TEST_F(Loopback, DeliversMonoBlocksAfterGivingEachPacketBack) {
  auto s = stream();
  s->start();
  EXPECT_TRUE(s->running());
  EXPECT_EQ(s->sample_rate(), 48000);
  EXPECT_EQ(s->channels(), 2);
  EXPECT_TRUE(s->is_float());
  push({Packet::stereo({0.5f, 0.25f, -0.5f, -0.25f})});
  ASSERT_EQ(got.count(), 1u);
  EXPECT_EQ(got.mono[0], (MonoBlock{0.375f, -0.375f}));
  auto calls = audio->calls();
  auto release = std::find(calls.begin(), calls.end(), "IAudioCaptureClient::ReleaseBuffer(2)");
  auto callback = std::find(calls.begin(), calls.end(), "on_block");
  EXPECT_LT(release, callback);  // the buffer went back before the callback ran
  ASSERT_EQ(audio->clients().size(), 1u);
  auto c = audio->clients()[0];
  EXPECT_EQ(c.flags, 0x88060000u);
  EXPECT_EQ(c.buffer_hns, 200000);
  EXPECT_EQ(c.period_hns, 0);
  EXPECT_EQ(c.format.wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
  EXPECT_EQ(c.format.nSamplesPerSec, 48000u);
  s->stop();
  EXPECT_FALSE(s->running());
  EXPECT_FALSE(s->error());
  EXPECT_EQ(audio->open_events(), 0u);
  auto ends = audio->apartment_ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].thread, "proccap-4242");
}

TEST_F(Loopback, RateBounds) {
  for (int rate : {8000, 384000}) {
    auto s = stream(false, rate);
    s->start();
    EXPECT_EQ(s->sample_rate(), rate);
  }
  struct Case {
    int rate;
    const char* message;
  } cases[] = {{7999, "sample rate 7999 Hz is outside 8000-384000 Hz"},
               {384001, "sample rate 384001 Hz is outside 8000-384000 Hz"}};
  for (const auto& c : cases) {
    auto s = stream(false, c.rate);
    try {
      s->start();
      ADD_FAILURE() << c.rate << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(s->running());
  }
}

TEST_F(Loopback, OpenFailuresGiveTheirMessages) {
  struct Case {
    const char* what;
    std::function<void(ScriptedWorld&, process::TableWorld&)> arrange;
    std::string message;
    bool exclude = false;
  } cases[] = {
      {"old build", [](auto& a, auto&) { a.set_build(19045); },
       "per-app capture needs audio layer build 20348 or later (this is 19045)"},
      {"target gone", [](auto&, auto& p) { p.remove(PLAYER); }, "process 4242 is not running"},
      {"no start time", [](auto&, auto& p) { p.add(PLAYER, 1, "/opt/player/player.exe", std::nullopt); },
       "process 4242 is not running"},
      {"no event", [](auto& a, auto&) { a.fail("CreateEventW", E_FAIL); }, "CreateEvent failed"},
      {"activation call fails", [](auto& a, auto&) { a.fail("ActivateAudioInterfaceAsync", E_FAIL); },
       "ActivateAudioInterfaceAsync failed (0x80004005)"},
      {"activation result unreadable",
       [](auto& a, auto&) { a.fail("IActivateAudioInterfaceAsyncOperation::GetActivateResult", E_FAIL); },
       "process loopback activation failed (0x80004005)"},
      {"both formats refused",
       [](auto& a, auto&) {
         a.fail("IAudioClient::Initialize", AUDCLNT_E_UNSUPPORTED_FORMAT);
         a.fail("IAudioClient::Initialize", E_INVALIDARG);
       },
       "process loopback Initialize failed: float 0x88890008, pcm16 0x80070057"},
      {"event refused", [](auto& a, auto&) { a.fail("IAudioClient::SetEventHandle", E_FAIL); },
       "process loopback start failed (0x80004005)"},
      {"no capture service", [](auto& a, auto&) { a.fail("IAudioClient::GetService", E_NOINTERFACE); },
       "process loopback start failed (0x80004002)"},
      {"start refused", [](auto& a, auto&) { a.fail("IAudioClient::Start", AUDCLNT_E_DEVICE_IN_USE); },
       "process loopback start failed (0x8889000A)"},
      {"exclude mode asks nothing about the pid", [](auto& a, auto& p) {
         p.remove(PLAYER);
         a.fail("IAudioClient::Start", E_FAIL);
       },
       "process loopback start failed (0x80004005)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = std::make_shared<ScriptedWorld>();
    auto p = std::make_shared<process::TableWorld>(testing::OWN_PID);
    p->add(PLAYER, 1, "/opt/player/player.exe", 5000.0);
    coreaudio::set_world(a);
    process::set_world(p);
    c.arrange(*a, *p);
    ProcessLoopback s(PLAYER, c.exclude);
    try {
      s.start();
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(s.running());
    EXPECT_EQ(a->open_events(), 0u);
    for (const auto& end : a->apartment_ends()) EXPECT_EQ(end.live, 0u);
    // An open failure is kept as the stream's error until the next start.
    if (s.error()) {
      EXPECT_EQ(*s.error(), c.message);
    }
  }
  coreaudio::set_world(audio);
  process::set_world(procs);
}

TEST_F(Loopback, FallsBackTo16BitSamples) {
  audio->fail("IAudioClient::Initialize", AUDCLNT_E_UNSUPPORTED_FORMAT);
  auto s = stream();
  s->start();
  EXPECT_FALSE(s->is_float());
  EXPECT_EQ(s->sample_rate(), 48000);
  EXPECT_EQ(audio->clients().back().format.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(audio->activations().size(), 2u);  // a fresh activation for each format
  push({Packet::pcm({-32768, -32768, 32767, 32767, 16384, 0})});
  ASSERT_EQ(got.count(), 1u);
  EXPECT_EQ(got.mono[0], (MonoBlock{-1.0f, 0.999969482421875f, 0.25f}));
  std::vector<StereoBlock> stereo;
  s->set_on_stereo([&](StereoBlock b) { stereo.push_back(std::move(b)); });
  push({Packet::pcm({-32768, 32767})});
  ASSERT_EQ(stereo.size(), 1u);
  EXPECT_EQ(stereo[0], (StereoBlock{{-1.0f, 0.999969482421875f}}));
}

TEST_F(Loopback, SilenceNullDataAndEmptyPackets) {
  auto s = stream();
  s->start();
  push({Packet::silent(3), Packet::null(2), Packet::stereo({0.25f, -0.25f}), Packet::empty(),
        Packet::stereo({1.0f, 1.0f})});
  // An empty packet is given back with 0 frames and ends the drain: the
  // packet after it waits for the next wake.
  ASSERT_EQ(got.count(), 3u);
  EXPECT_EQ(got.mono[0], MonoBlock(3, 0.0f));
  EXPECT_EQ(got.mono[1], MonoBlock(2, 0.0f));
  EXPECT_EQ(got.mono[2], MonoBlock(1, 0.0f));
  auto calls = audio->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "IAudioCaptureClient::ReleaseBuffer(0)"), calls.end());
  audio->run_for(0.1);
  ASSERT_EQ(got.count(), 4u);
  EXPECT_EQ(got.mono[3], MonoBlock{1.0f});
}

TEST_F(Loopback, StereoReplacesMonoWhileSet) {
  auto s = stream();
  std::vector<StereoBlock> stereo;
  s->set_on_stereo([&](StereoBlock b) { stereo.push_back(std::move(b)); });
  s->start();
  push({Packet::stereo({0.5f, -0.25f}), Packet::silent(2)});
  EXPECT_EQ(got.count(), 0u);
  ASSERT_EQ(stereo.size(), 2u);
  EXPECT_EQ(stereo[0], (StereoBlock{{0.5f, -0.25f}}));
  EXPECT_EQ(stereo[1], StereoBlock(2, Frame{0.0f, 0.0f}));
  s->set_on_stereo(nullptr);
  push({Packet::stereo({0.5f, -0.25f})});
  EXPECT_EQ(stereo.size(), 2u);
  EXPECT_EQ(got.count(), 1u);
}

TEST_F(Loopback, FailingOrMissingCallbacksDoNotStopTheStream) {
  ProcessLoopback s(PLAYER, false, [](MonoBlock) { throw std::runtime_error("receiver broke"); });
  s.start();
  push({Packet::stereo({0.5f, 0.5f}), Packet::stereo({0.5f, 0.5f})});
  EXPECT_TRUE(s.running());
  s.set_on_block(nullptr);
  push({Packet::stereo({0.5f, 0.5f})});
  EXPECT_TRUE(s.running());
  EXPECT_EQ(audio->queued(source()), 0u);  // still read and given back
  EXPECT_FALSE(s.error());
}

TEST_F(Loopback, NoticesATargetThatQuitOnlyAfterHalfASecondOfQuiet) {
  struct Case {
    const char* what;
    std::function<void(process::TableWorld&)> end;
    bool silent_packets;  // the system keeps sending silence instead of nothing
  } cases[] = {
      {"ended", [](auto& p) { p.remove(PLAYER); }, false},
      {"ended, silence goes on", [](auto& p) { p.remove(PLAYER); }, true},
      {"pid reused", [](auto& p) { p.add(PLAYER, 1, "/usr/bin/other", 9000.0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    procs->add(PLAYER, 1, "/opt/player/player.exe", 5000.0);
    auto s = stream();
    s->start();
    audio->run_for(0.5);
    push({Packet::stereo({0.5f, 0.5f})});  // heard: the quiet starts now
    c.end(*procs);
    if (c.silent_packets)
      for (int i = 1; i <= 100; ++i) audio->push(source(), {Packet::silent(480)}, 0.01 * i);
    audio->run_for(0.5);
    EXPECT_TRUE(s->running());  // exactly 0.5 s is not yet more than 0.5 s
    audio->run_for(0.1);
    EXPECT_FALSE(s->running());
    EXPECT_EQ(s->error(), "process ended");
    if (!procs->has(PLAYER)) {
      // Started again: the creation-time check fails and the reason stays.
      EXPECT_THROW(s->start(), std::runtime_error);
      EXPECT_EQ(s->error(), "process ended");
    }
    s->stop();
  }
}

TEST_F(Loopback, ExcludeModeNeverEndsForQuiet) {
  auto s = stream(true);
  s->start();
  procs->remove(PLAYER);
  audio->run_for(5.0);
  EXPECT_TRUE(s->running());
  EXPECT_EQ(audio->activations().back().mode, 1);
}

TEST_F(Loopback, FailuresWhileCapturing) {
  struct Case {
    const char* what;
    bool exclude, target_gone;
    std::string error;
  } cases[] = {
      {"target runs", false, false, "capture failed (0x88890004)"},
      {"target gone", false, true, "process ended"},
      {"exclude mode", true, true, "capture failed (0x88890004)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    procs->add(PLAYER, 1, "/opt/player/player.exe", 5000.0);
    auto s = stream(c.exclude);
    s->start();
    if (c.target_gone) procs->remove(PLAYER);
    audio->fail("IAudioCaptureClient::GetBuffer", AUDCLNT_E_DEVICE_INVALIDATED);
    push({Packet::stereo({0.5f, 0.5f})}, c.exclude);
    EXPECT_FALSE(s->running());
    EXPECT_EQ(s->error(), c.error);
    s->stop();
  }
}

TEST_F(Loopback, StopAndStartFromInsideACallback) {
  auto s = stream();
  std::string refused;
  int calls = 0;
  s->set_on_block([&](MonoBlock) {
    ++calls;
    try {
      s->start();
    } catch (const std::runtime_error& e) {
      refused = e.what();
    }
    s->stop();  // only asks: the thread ends after this callback
    EXPECT_FALSE(s->running());
  });
  s->start();
  push({Packet::stereo({0.5f, 0.5f}), Packet::stereo({0.5f, 0.5f})});
  EXPECT_EQ(refused, "ProcessLoopback.start() cannot be called from on_block");
  EXPECT_EQ(calls, 1);  // the callback in progress was the last one
  EXPECT_FALSE(s->running());
  EXPECT_FALSE(s->error());
  EXPECT_EQ(audio->open_events(), 1u);  // the ended thread is still recorded
  s->stop();
  EXPECT_EQ(audio->open_events(), 0u);
}

// The owner drops the stream from inside its own callback (the engine
// closing a source from a block it receives): the capture thread must still
// finish on a live object, stop and release its client, and the event goes
// with the stream.
TEST_F(Loopback, DestroyedFromInsideItsOwnCallback) {
  std::promise<void> released;
  auto gone = released.get_future();
  // Fires when the last copy of the callback goes, that is with the stream.
  auto notifier = std::shared_ptr<void>(nullptr, [&](void*) { released.set_value(); });
  auto s = stream();
  s->set_on_block([&, notifier](MonoBlock) {
    audio->note("on_block");
    s.reset();
  });
  notifier.reset();
  s->start();
  push({Packet::stereo({0.5f, 0.5f}), Packet::stereo({0.5f, 0.5f})});
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto calls = audio->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "on_block"), 1);  // the callback in progress was the last one
  auto callback = std::find(calls.begin(), calls.end(), "on_block");
  EXPECT_NE(std::find(callback, calls.end(), "IAudioClient::Stop"), calls.end());
  ASSERT_EQ(audio->apartment_ends().size(), 1u);
  EXPECT_FALSE(audio->clients()[0].alive);
  EXPECT_EQ(audio->open_events(), 0u);
}

// A loop that fails at its first packet, right after a good open: start()
// reports the open, which succeeded, and the stream then ends by itself.
// Repeated, since the failure races with start() reading the outcome.
TEST_F(Loopback, ALoopThatFailsAtOnceDoesNotFailTheStart) {
  auto s = stream();
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    audio->push(source(), {Packet::stereo({0.5f, 0.5f})});  // ready when the client starts
    audio->fail("IAudioCaptureClient::GetNextPacketSize", AUDCLNT_E_DEVICE_INVALIDATED);
    ASSERT_NO_THROW(s->start());
    audio->settle();
    EXPECT_FALSE(s->running());
    EXPECT_EQ(s->error(), "capture failed (0x88890004)");
    s->stop();
  }
}

TEST_F(Loopback, StartAndStopAreIdempotent) {
  auto s = stream();
  s->stop();  // never started
  s->start();
  s->start();  // running: nothing changes
  EXPECT_EQ(audio->clients().size(), 1u);
  push({Packet::stereo({0.5f, 0.5f})});
  EXPECT_EQ(got.count(), 1u);
  s->stop();
  s->stop();
  // An ended stream opens anew.
  s->start();
  EXPECT_EQ(audio->clients().size(), 2u);
  push({Packet::stereo({0.5f, 0.5f})});
  EXPECT_EQ(got.count(), 2u);
}

TEST_F(Loopback, ScopedUseStopsOnTheWayOut) {
  auto s = stream();
  try {
    ScopedStart<ProcessLoopback> started(*s);
    EXPECT_TRUE(started->running());
    throw std::logic_error("left early");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "left early");  // the failure passes on unchanged
  }
  EXPECT_FALSE(s->running());
  EXPECT_EQ(audio->open_events(), 0u);
}

TEST_F(Loopback, StopWaitsForAnOpeningStart) {
  audio->script_activation({Activation::later, 2.0});
  auto s = stream();
  const double t0 = audio->now();
  auto starting = std::async(std::launch::async, [&] { s->start(); });
  audio->await_waiters(1);
  EXPECT_TRUE(s->running());  // running from the moment the thread exists
  // The virtual clock reads when stop() is done: the opening start holds the
  // stream until its activation completes two virtual seconds on, and a stop
  // that got in before would be done earlier. (A flag set after start()
  // returns would race with stop() taking the stream the moment it is let go.)
  auto stopping = std::async(std::launch::async, [&] {
    s->stop();
    return audio->now() - t0;
  });
  audio->run_for(2.0);
  starting.get();
  EXPECT_GE(stopping.get(), 2.0);
  EXPECT_FALSE(s->running());
}

TEST_F(Loopback, TheExitHandlerStopsEveryStartedStream) {
  auto a = stream();
  auto b = stream(true);
  a->start();
  b->start();
  _stop_all();
  EXPECT_FALSE(a->running());
  EXPECT_FALSE(b->running());
  EXPECT_EQ(audio->open_events(), 0u);
}

}  // namespace
}  // namespace pellium::proccap
