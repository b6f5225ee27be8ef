// The play-through against the scripted world's render device, which takes
// one period of frames every 10 ms of virtual time and signals each period:
// the sizes it derives, its modes and their failures, filling, underruns,
// resyncs, late wakes with the deeper and calmer output buffer, the clock
// adjustment, software stretching, the delay it reports, and its ends.
#include "pellium/devcap/passthrough.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/thread/priority.h"
#include "tests/devcap/fixture.h"

namespace pellium::devcap {
namespace {

using testing::Endpoint;
using testing::Scripted;

class Play : public Scripted {
 protected:
  // Pushes `n` frames numbered on from the last ones pushed: left is the
  // number, right its negative.
  void push(Passthrough& p, std::int64_t n) {
    StereoBlock b(static_cast<std::size_t>(n));
    for (auto& f : b) {
      f = {float(next), -float(next)};
      ++next;
    }
    p.push(b);
  }
  // Lets `periods` device periods pass.
  void wake(int periods = 1) { audio->run_for(0.01 * periods); }
  // Steady flow: one packet of `per` frames before each period.
  void flow(Passthrough& p, int periods, std::int64_t per = 480) {
    for (int i = 0; i < periods; ++i) {
      push(p, per);
      wake();
    }
  }
  // The next period's wake comes 65 ms late: the device plays on meanwhile
  // and runs dry, however deep its buffer was. Eight periods in all.
  void late_wake() {
    audio->stall("IAudioClient::GetCurrentPadding", 0.065);
    wake(8);
  }
  ScriptedWorld::ClientRecord device() { return audio->clients().back(); }
  // The numbers (left channel) of the frames the device played.
  std::vector<float> played() {
    auto s = audio->played_samples(audio->clients().size() - 1);
    std::vector<float> left;
    for (std::size_t i = 0; i < s.size(); i += 2) left.push_back(s[i]);
    return left;
  }
  // The frames numbered first .. last.
  static std::vector<float> numbers(int first, int last) {
    std::vector<float> v;
    for (int i = first; i <= last; ++i) v.push_back(float(i));
    return v;
  }
  std::int64_t next = 1;
};

TEST_F(Play, DerivedSizesAndTheFirstWrite) {
  struct Case {
    const char* what;
    double rate, buffer_ms;
    std::int64_t period_hns, latency_hns;
    std::int64_t target, ahead;
    double period_ms, first_latency_ms;
  } cases[] = {
      {"defaults at 48 kHz", 48000, 15, 100000, 0, 720, 1440, 10.0, 1000.0 * 2160 / 48000 + 5},
      {"44.1 kHz", 44100, 15, 100000, 0, 661, 1323, 10.0, 1000.0 * 1984 / 44100 + 5},
      {"a tiny ring target", 48000, 1, 100000, 0, 64, 1440, 10.0, 1000.0 * 1504 / 48000 + 5},
      {"a 20 ms period: two of them", 48000, 15, 200000, 0, 720, 1920, 20.0, 1000.0 * 2640 / 48000 + 10},
      {"no period: 10 ms", 48000, 15, 0, 0, 720, 1440, 0.0, 1000.0 * 2160 / 48000 + 5},
      {"a 40 ms period: no deeper than the buffer", 48000, 15, 400000, 0, 720, 3360, 40.0,
       1000.0 * 4080 / 48000 + 20},
      {"the stream's own delay", 48000, 15, 100000, 30000, 720, 1440, 10.0, 1000.0 * 2160 / 48000 + 5 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint e;
    e.period_hns = c.period_hns;
    e.latency_hns = c.latency_hns;
    auto out = output(c.what, e);
    Passthrough p(out, c.rate, c.buffer_ms);
    EXPECT_EQ(p.target(), c.target);
    EXPECT_EQ(p.ring().cap, std::int64_t(c.rate));  // one second
    EXPECT_EQ(p.latency_ms(), std::nullopt);
    p.start();
    EXPECT_EQ(p.mode(), "clock");
    EXPECT_EQ(p.device_rate(), 48000);
    EXPECT_EQ(p.period_ms(), c.period_ms);
    auto d = device();
    EXPECT_EQ(d.buffer_hns, 700000);
    EXPECT_EQ(d.flags, 0x88140000u);
    EXPECT_EQ(d.format.wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(d.format.nSamplesPerSec, std::uint32_t(c.rate));
    EXPECT_EQ(p.buffer_frames(), std::int64_t(c.rate) * 7 / 100);
    audio->settle();
    EXPECT_EQ(p.ahead_frames(), c.ahead);

    // The first write waits for target + ahead frames, then writes ahead of
    // them and leaves the target in the ring.
    const double period = c.period_hns ? double(c.period_hns) / 1e7 : 0.01;
    push(p, c.target + c.ahead - 1);
    audio->run_for(3 * period);
    EXPECT_EQ(device().written, 0u);
    push(p, 1);
    audio->run_for(period);
    EXPECT_EQ(device().written, std::uint64_t(c.ahead));
    EXPECT_EQ(p.ring().level(), c.target);
    ASSERT_TRUE(p.latency_ms());
    EXPECT_DOUBLE_EQ(*p.latency_ms(), c.first_latency_ms);
    EXPECT_EQ(p.late(), 0);  // the empty output before the first write was no late wake
    p.stop();
  }
}

TEST_F(Play, ModesAndTheirFailures) {
  Endpoint in_e;
  auto out = output();
  auto in = input();
  struct Case {
    std::string what, id;
    std::optional<std::string> want;
    std::function<void(ScriptedWorld&)> arrange;
    std::string message;  // "" when it opens
    std::string mode = "";
    std::size_t clients = 1;
  } cases[] = {
      {"both offered", out, std::nullopt, [](auto&) {}, "", "clock"},
      {"software asked for", out, "software", [](auto&) {}, "", "software"},
      {"another name plays as software", out, "stretch", [](auto&) {}, "", "stretch"},
      {"clock refused", out, std::nullopt,
       [](auto& a) { a.fail("IAudioClient::Initialize", AUDCLNT_E_UNSUPPORTED_FORMAT); }, "", "software", 2},
      {"both refused", out, std::nullopt,
       [](auto& a) {
         a.fail("IAudioClient::Initialize", AUDCLNT_E_UNSUPPORTED_FORMAT);
         a.fail("IAudioClient::Initialize", E_FAIL);
       },
       "the device refused the stream: clock the device refused the audio format, software 0x80004005", "", 2},
      {"clock asked for and refused", out, "clock",
       [](auto& a) { a.fail("IAudioClient::Initialize", AUDCLNT_E_DEVICE_IN_USE); },
       "the device refused the stream: clock another app is using it in exclusive mode"},
      {"rate adjustment accepted, its service refused", out, std::nullopt,
       [](auto& a) { a.fail("IAudioClient::GetService", E_NOINTERFACE, 1); }, "could not start (0x80004002)"},
      {"no render service", out, "software", [](auto& a) { a.fail("IAudioClient::GetService", E_FAIL); },
       "could not start (0x80004005)"},
      {"buffer size unknown", out, std::nullopt,
       [](auto& a) { a.fail("IAudioClient::GetBufferSize", AUDCLNT_E_DEVICE_INVALIDATED); },
       "could not start (device removed)"},
      {"period unknown", out, std::nullopt, [](auto& a) { a.fail("IAudioClient::GetDevicePeriod", E_FAIL); },
       "could not start (0x80004005)"},
      {"latency unknown", out, std::nullopt, [](auto& a) { a.fail("IAudioClient::GetStreamLatency", E_FAIL); },
       "could not start (0x80004005)"},
      {"start refused", out, std::nullopt, [](auto& a) { a.fail("IAudioClient::Start", E_FAIL); },
       "could not start (0x80004005)"},
      {"an input", in, std::nullopt, [](auto&) {}, "that is an input device, not an output"},
      {"unknown", out + ".unknown", std::nullopt, [](auto&) {}, "not connected", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = std::make_shared<ScriptedWorld>();
    a->add_endpoint(Endpoint{out, coreaudio::eRender});
    a->add_endpoint(Endpoint{in, coreaudio::eCapture});
    coreaudio::set_world(a);
    c.arrange(*a);
    Passthrough p(c.id, 48000, 15.0, 30.0, 60.0, c.want);
    try {
      p.start();
      EXPECT_EQ(c.message, "") << "opened";
      EXPECT_EQ(p.mode(), c.mode);
      const bool clock = c.mode == "clock";
      EXPECT_EQ(bool(a->clients().back().flags & AUDCLNT_STREAMFLAGS_RATEADJUST), clock);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_FALSE(p.running());
      EXPECT_EQ(p.error(), c.message);
      EXPECT_EQ(p.mode(), std::nullopt);
    }
    EXPECT_EQ(a->clients().size(), c.clients);  // the modes tried, each with its own client
    p.stop();
    EXPECT_EQ(a->open_events(), 0u);
    for (const auto& end : a->apartment_ends()) EXPECT_EQ(end.live, 0u);
  }
  coreaudio::set_world(audio);
}

TEST_F(Play, AnUnderrunPlaysSilenceAndFillsAgain) {
  // Software mode, so that the device keeps its rate; a 5 ms ring target
  // (240 frames), below one period.
  auto out = output();
  Passthrough p(out, 48000, 5.0, 30.0, 60.0, "software");
  p.start();
  push(p, 1680);
  wake();  // first write: 1 .. 1440
  EXPECT_EQ(device().written, 1440u);
  EXPECT_EQ(p.ring().level(), 240);
  push(p, 60);  // 300 frames for a period that needs 480
  wake();
  EXPECT_EQ(p.underruns(), 1);
  EXPECT_EQ(device().written, 1920u);  // 300 frames and 180 of silence
  EXPECT_EQ(p.ring().level(), 0);      // all 300 consumed
  // Filling again, while the output runs dry: no late wake, nothing written
  // until the ring holds target + room (room 1440 once the output is empty).
  wake(4);
  EXPECT_EQ(device().written, 1920u);
  EXPECT_EQ(p.late(), 0);
  push(p, 1679);
  wake();
  EXPECT_EQ(device().written, 1920u);
  push(p, 1);
  wake();
  EXPECT_EQ(device().written, 3360u);
  EXPECT_EQ(p.ring().level(), 240);
  flow(p, 3);
  EXPECT_EQ(p.underruns(), 1);
  EXPECT_EQ(p.late(), 0);
  auto expect = numbers(1, 1740);
  expect.insert(expect.end(), 180, 0.0f);
  auto more = numbers(1741, 3180);
  expect.insert(expect.end(), more.begin(), more.end());
  auto got = played();
  ASSERT_GE(got.size(), expect.size());
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + std::ptrdiff_t(expect.size())), expect);
}

TEST_F(Play, AResyncDropsTheOldestFramesDownToTheTarget) {
  struct Case {
    double rate;
    std::int64_t level;  // in the ring at the first wake that may write
    bool resync;
    std::int64_t kept;   // frames left after the write
  } cases[] = {
      {48000, 4080, false, 2640},  // 2640 above the room is not more than 720 + 1920
      {48000, 4081, true, 720},
      {48000, 5000, true, 720},
      {44100, 1323 + 2425, false, 2425},  // the threshold at 44.1 kHz: 661 + 1764
      {44100, 1323 + 2426, true, 661},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    next = 1;
    auto out = output("out" + std::to_string(c.level) + "-" + std::to_string(int(c.rate)));
    Passthrough p(out, c.rate);
    p.start();
    push(p, c.level);
    wake();
    EXPECT_EQ(p.resyncs(), c.resync ? 1 : 0);
    EXPECT_EQ(p.ring().level(), c.kept);
    wake();
    // What went is the oldest: the device plays on from the first frame kept.
    const std::int64_t ahead = p.ahead_frames().value();
    const auto first = float(c.resync ? c.level - p.target() - ahead + 1 : 1);
    ASSERT_FALSE(played().empty());
    EXPECT_EQ(played()[0], first);
    p.stop();
  }
}

TEST_F(Play, AWakeThatWritesNothingStillResyncs) {
  // A device whose clock runs at a 25th of the speed: its 10 ms periods come
  // every 250 ms, so the play-through wakes by its 200 ms time-out between
  // them, with the output still full (room 0).
  Endpoint slow;
  slow.ppm = -960000;
  auto out = output("slow", slow);
  Passthrough p(out, 48000);
  p.start();
  push(p, 2160);
  audio->run_for(0.2);  // the time-out is a wake: the first write
  EXPECT_EQ(device().written, 1440u);
  audio->run_for(0.05);  // the device's period
  EXPECT_EQ(device().written, 1920u);
  push(p, 5000);
  audio->run_for(0.2);  // the next time-out, before the next period
  EXPECT_EQ(device().written, 1920u);
  EXPECT_EQ(p.resyncs(), 1);
  EXPECT_EQ(p.ring().level(), 720);
}

TEST_F(Play, LateWakesDeepenTheOutputAfterTheWarmUpAndCalmWakesTakeItBack) {
  auto out = output();
  Passthrough p(out, 48000);
  p.start();
  flow(p, 1, 2160);
  flow(p, 1);  // ring: frames 1921 .. 2640

  // During the warm-up a late wake deepens nothing; what piled up above
  // target + ahead goes.
  EXPECT_EQ(p.late(), 0);
  push(p, 3000);
  late_wake();
  EXPECT_EQ(p.late(), 1);
  EXPECT_EQ(p.ahead_frames(), 1440);
  EXPECT_EQ(p.resyncs(), 0);
  EXPECT_GT(device().starved, 0u);  // the device ran dry meanwhile
  flow(p, 1);
  auto got = played();
  ASSERT_GT(got.size(), 1921u);
  EXPECT_EQ(got[1919], 1920.0f);
  EXPECT_EQ(got[1920], float(5640 - 2160 + 1));  // 1560 of the oldest dropped

  // After two seconds of sound each late wake adds a period, up to 60 ms.
  flow(p, 200);
  ASSERT_GT(p.frames_played(), 96000);
  const std::int64_t depths[] = {1920, 2400, 2880, 2880};
  for (std::int64_t depth : depths) {
    push(p, 4000);
    late_wake();
    EXPECT_EQ(p.ahead_frames(), depth);
    flow(p, 5);
  }
  EXPECT_EQ(p.late(), 5);
  EXPECT_EQ(p.underruns(), 0);

  // 20 s without a late wake take one period off; the next needs 20 s more.
  flow(p, 1950);
  EXPECT_EQ(p.ahead_frames(), 2880);
  flow(p, 100);
  EXPECT_EQ(p.ahead_frames(), 2400);
  flow(p, 1900);
  EXPECT_EQ(p.ahead_frames(), 2400);
  flow(p, 100);
  EXPECT_EQ(p.ahead_frames(), 1920);
  flow(p, 4100);
  EXPECT_EQ(p.ahead_frames(), 1440);  // never below where it began
  EXPECT_EQ(p.late(), 5);
  EXPECT_EQ(p.underruns(), 0);
}

TEST_F(Play, ClockModeSendsTheRateOnlyWhenTheFactorMoves) {
  auto out = output();
  Passthrough p(out, 48000);
  p.start();
  flow(p, 1, 2160);
  flow(p, 100);  // the ring stays at its target: the factor stays 1.0
  EXPECT_TRUE(device().sample_rates.empty());
  EXPECT_EQ(p.ratio(), 1.0);

  push(p, 192);  // 4 ms too much
  flow(p, 100);
  auto rates = device().sample_rates;
  ASSERT_FALSE(rates.empty());
  EXPECT_GT(rates.front(), 48000.0f);  // faster, to bring the ring down
  for (float r : rates) {
    EXPECT_NEAR(r / 48000.0, 1.0, MAX_ADJUST);
    EXPECT_EQ(r, std::round(r));  // the server takes whole rates
  }
  // What was sent last is the whole rate of the factor in use, give or take
  // the 2 parts per million the factor may move unasked.
  EXPECT_NEAR(double(rates.back()), 48000.0 * p.ratio(), 0.5 + 48000.0 * 2e-6 + 1e-3);
  EXPECT_EQ(p.underruns(), 0);
  EXPECT_EQ(device().starved, 0u);
}

TEST_F(Play, SoftwareModePlaysEveryFrameOnceAndStretchesWhenTheRingDrifts) {
  auto out = output();
  Passthrough p(out, 48000, 15.0, 30.0, 60.0, "software");
  p.start();
  flow(p, 1, 2160);
  flow(p, 20);  // at the target: factor 1.0, frames pass unchanged
  auto got = played();
  ASSERT_GE(got.size(), 9600u);
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 9600), numbers(1, 9600));

  // Too much waiting: played faster, by interpolation, never skipping or
  // repeating more than the factor allows (the numbers, as floats, are
  // good to 1/256 here).
  push(p, 150);
  flow(p, 5);
  EXPECT_GT(p.ratio(), 1.0);
  flow(p, 35);
  got = played();
  bool fractional = false;
  for (std::size_t i = 9601; i < got.size(); ++i) {
    const float step = got[i] - got[i - 1];
    EXPECT_GE(step, 1.0f - MAX_ADJUST - 0.008f) << i;
    EXPECT_LE(step, 1.0f + MAX_ADJUST + 0.008f) << i;
    fractional = fractional || got[i] != std::floor(got[i]);
  }
  EXPECT_TRUE(fractional);
  EXPECT_TRUE(device().sample_rates.empty());  // no clock adjustment in this mode
  EXPECT_EQ(p.underruns(), 0);
}

TEST_F(Play, SoftwareModeWithJustTheRoomInTheRingPlaysItUnchanged) {
  // The smallest target, and each period the ring holding exactly what the
  // period needs: fewer frames than stretching would read, no underrun.
  auto out = output();
  Passthrough p(out, 48000, 1.0, 30.0, 60.0, "software");
  p.start();
  flow(p, 1, 64 + 1440);
  for (int i = 0; i < 50; ++i) {
    push(p, 480 - p.ring().level());
    wake();
  }
  EXPECT_EQ(p.underruns(), 0);
  // Never backwards, never a frame skipped; and some periods played the
  // ring's frames as they are: 480 whole numbers in a row.
  auto got = played();
  std::size_t whole_run = 0, longest = 0;
  for (std::size_t i = 1; i < got.size(); ++i) {
    const float step = got[i] - got[i - 1];
    EXPECT_GE(step, 0.0f) << i;
    EXPECT_LE(step, 1.0f + MAX_ADJUST + 0.004f) << i;
    whole_run = got[i] == std::floor(got[i]) && step == 1.0f ? whole_run + 1 : 0;
    longest = std::max(longest, whole_run);
  }
  EXPECT_GE(longest, 479u);
}

TEST_F(Play, TheDelayIsSmoothed) {
  auto out = output();
  Passthrough p(out, 48000);
  p.start();
  wake(3);
  EXPECT_EQ(p.latency_ms(), std::nullopt);  // nothing written yet
  flow(p, 1, 2160);
  EXPECT_DOUBLE_EQ(*p.latency_ms(), 50.0);  // 720 + 0 + 1440 frames, and half a period
  wake();  // 240 left in the ring, 960 queued, 480 written: 35 ms + 5
  EXPECT_DOUBLE_EQ(*p.latency_ms(), 50.0 + 0.1 * (40.0 - 50.0));
}

TEST_F(Play, TheDelayTakesInTheOutputsOwnAsItIsReadOnceASecond) {
  // A server may know the output's own delay only once its stream plays
  // (PipeWire says 0 before): the play-through reads it again each second
  // and the reported delay moves by what it changed. A reading that fails
  // keeps the last one and the play-through plays on.
  auto out = output();
  Passthrough p(out, 48000);
  p.start();
  flow(p, 1, 2160);
  flow(p, 49);  // half a second of steady flow: the delay has settled
  ASSERT_TRUE(p.latency_ms());
  const double own_none = *p.latency_ms();
  audio->set_endpoint_latency(out, 200000);  // 20 ms
  flow(p, 40);
  EXPECT_NEAR(*p.latency_ms(), own_none, 1e-6) << "read before its second";
  flow(p, 150);
  EXPECT_NEAR(*p.latency_ms(), own_none + 20.0, 0.01);

  audio->fail("IAudioClient::GetStreamLatency", E_FAIL);
  audio->set_endpoint_latency(out, 500000);
  flow(p, 100);
  EXPECT_NEAR(*p.latency_ms(), own_none + 20.0, 0.01) << "a failed reading kept";
  EXPECT_TRUE(p.running());
  flow(p, 150);
  EXPECT_NEAR(*p.latency_ms(), own_none + 50.0, 0.01);
  EXPECT_EQ(p.underruns(), 0);
  EXPECT_FALSE(p.error());
}

TEST_F(Play, PushesBeforeTheStartAndAfterTheEndKeepTheNewestSecond) {
  auto out = output();
  Passthrough p(out, 48000);
  push(p, 30000);
  push(p, 30000);
  EXPECT_EQ(p.ring().level(), 48000);
  EXPECT_EQ(p.ring().dropped(), 12000);
  p.start();
  wake();
  EXPECT_EQ(p.resyncs(), 1);  // far above the target: cut back before the first write
  p.stop();
  push(p, 100);
  EXPECT_EQ(p.ring().level(), 720 + 100);
}

TEST_F(Play, EndsByStopOrByTheDeviceAndPutsTheSwitchIntervalBack) {
  const double before = thread_switch_interval();
  auto a = output("a");
  auto b = output("b");
  Passthrough first(a, 48000), second(b, 48000);
  first.start();
  audio->settle();
  EXPECT_EQ(thread_switch_interval(), 0.001);
  second.start();
  audio->settle();
  push(first, 2160);
  wake();
  const auto written = audio->clients()[0].written;
  audio->clear_calls();
  first.stop();  // during the wait: nothing more is written
  EXPECT_EQ(audio->clients()[0].written, written);
  EXPECT_EQ(thread_switch_interval(), 0.001);  // the other one still plays
  EXPECT_FALSE(first.running());
  EXPECT_FALSE(first.error());

  audio->set_endpoint_state(b, DEVICE_STATE_UNPLUGGED);
  audio->run_for(0.3);  // no more periods from it: the next wake is the time-out
  EXPECT_FALSE(second.running());
  EXPECT_EQ(second.error(), "device removed");
  EXPECT_EQ(thread_switch_interval(), before);
  second.stop();
  EXPECT_EQ(second.error(), "device removed");
}

}  // namespace
}  // namespace pellium::devcap
