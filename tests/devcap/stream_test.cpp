// The device stream base: plain words for failures, opening an endpoint's
// client, and the life of a stream thread (start, stop from any thread, an
// open that fails or never answers, ending by itself, the scheduler class,
// the exit handler), against the scripted world.
#include "pellium/devcap/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "pellium/devcap/capture.h"
#include "pellium/devcap/passthrough.h"
#include "tests/devcap/fixture.h"

namespace pellium::devcap {
namespace {

using testing::Endpoint;
using testing::Packet;
using testing::Scripted;

// The system's own words: the scripted world adds none of its own.
class Explain : public Scripted {};

TEST_F(Explain, PlainWordsAndCodes) {
  struct Case {
    long long hr;
    const char* text;
  } cases[] = {
      {0x80070490, "not connected"},
      {0x88890004, "device removed"},
      {-2004287484, "device removed"},  // the same code, signed
      {0x88890026, "device removed"},
      {0x8889000A, "another app is using it in exclusive mode"},
      {0x88890010, "the sound server is not running"},
      {0x88890008, "the device refused the audio format"},
      {0x80004005, "0x80004005"},
      {1, "0x00000001"},
      {0x188890004LL, "device removed"},  // only the low 32 bits count
  };
  for (const auto& c : cases) EXPECT_EQ(explain(c.hr), c.text) << c.hr;
}

// A stream whose hooks the test scripts: the open step and the loop.
class TestStream : public _Stream {
 public:
  using _Stream::_Stream;
  std::function<void(ComTable&)> open = [](ComTable&) {};
  std::function<void()> loop_failure;  // raised once the loop runs, when set
  std::atomic<int> opens{0};
  HANDLE event() const { return _event(); }

 protected:
  void _open(ComTable& com) override {
    ++opens;
    open(com);
  }
  void _loop(ComTable&) override {
    if (loop_failure) loop_failure();
    while (!_stopping()) (void)WaitForSingleObject(_event(), 100);
  }
};

class Stream : public Scripted {};

std::ptrdiff_t count(const std::vector<std::string>& calls, const std::string& call) {
  return std::count(calls.begin(), calls.end(), call);
}

TEST_F(Stream, OpenClientGivesTheEndpointsFacts) {
  Endpoint six;
  six.mix_rate = 44100;
  six.mix_channels = 6;
  auto out = output("six", six);
  auto in = input();
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      auto o = _open_client(out);
      EXPECT_TRUE(o.client);
      EXPECT_EQ(o.flow, ERENDER);
      EXPECT_EQ(o.rate, 44100);
      EXPECT_EQ(o.channels, 6);
      EXPECT_EQ(_open_client(in).flow, ECAPTURE);
    }
    CoUninitialize();
  }).join();
  EXPECT_EQ(coreaudio::task_memory_outstanding(), 0u);  // the mix format was freed
}

TEST_F(Stream, OpenClientFailuresInPlainWords) {
  Endpoint off;
  off.state = DEVICE_STATE_DISABLED;
  auto disabled = output("off", off);
  auto out = output();
  struct Case {
    std::string what, id;
    std::function<void(ScriptedWorld&)> arrange;
    std::string message;
  } cases[] = {
      {"unknown id", out + ".unknown", [](auto&) {}, "not connected"},
      {"disabled", disabled, [](auto&) {}, "not connected"},
      {"no enumerator", out, [](auto& a) { a.fail("CoCreateInstance", E_OUTOFMEMORY); }, "0x8007000E"},
      {"state unreadable", out, [](auto& a) { a.fail("IMMDevice::GetState", AUDCLNT_E_SERVICE_NOT_RUNNING); },
       "the sound server is not running"},
      {"removed meanwhile", out, [](auto& a) { a.fail("IMMDevice::Activate", AUDCLNT_E_DEVICE_INVALIDATED); },
       "device removed"},
      {"no mix format", out, [](auto& a) { a.fail("IAudioClient::GetMixFormat", E_FAIL); }, "0x80004005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(*audio);
    std::thread([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      try {
        _open_client(c.id);
        ADD_FAILURE() << "opened";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), c.message);
      }
      CoUninitialize();
    }).join();
  }
  EXPECT_EQ(coreaudio::task_memory_outstanding(), 0u);
}

TEST_F(Stream, StartStopAndRestart) {
  auto s = std::make_shared<TestStream>(output());
  s->stop();  // never started: nothing happens
  EXPECT_FALSE(s->running());
  s->start();
  EXPECT_TRUE(s->running());
  EXPECT_EQ(s->opens, 1);
  s->start();  // running: returns at once
  EXPECT_EQ(s->opens, 1);
  EXPECT_EQ(audio->open_events(), 2u);  // the stream's event and its open signal
  s->stop();
  s->stop();
  EXPECT_FALSE(s->running());
  EXPECT_FALSE(s->error());
  EXPECT_EQ(audio->open_events(), 0u);
  s->start();  // an ended stream opens anew
  EXPECT_EQ(s->opens, 2);
  EXPECT_TRUE(s->running());
  s->stop();
  auto ends = audio->apartment_ends();
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].thread, "devcap-stream");
}

TEST_F(Stream, FailuresOfTheOpenStepAndOfTheLoop) {
  auto s = std::make_shared<TestStream>(output());
  struct Case {
    const char* what;
    std::function<void(ComTable&)> open;
    const char* message;
  } cases[] = {
      {"plain reason", [](ComTable&) { throw std::runtime_error("not connected"); }, "not connected"},
      {"empty message", [](ComTable&) { throw std::runtime_error(""); }, "runtime_error"},
      {"another kind", [](ComTable&) { throw std::invalid_argument(""); }, "invalid_argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s->open = c.open;
    try {
      s->start();
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(s->running());
    EXPECT_EQ(s->error(), c.message);  // kept until the next start
    EXPECT_EQ(audio->open_events(), 0u);  // the thread was joined and its events closed
  }
  // A loop that fails ends the stream by itself: a failed call in plain
  // words, anything else by its kind and message.
  s->open = [](ComTable&) {};
  struct LoopCase {
    std::function<void()> fail;
    const char* error;
  } loops[] = {{[] { throw ComError(AUDCLNT_E_DEVICE_INVALIDATED); }, "device removed"},
               {[] { throw ComError(E_FAIL); }, "0x80004005"},
               {[] { throw std::logic_error("bad state"); }, "logic_error: bad state"}};
  for (const auto& c : loops) {
    s->loop_failure = c.fail;
    s->start();  // a start clears the last error
    audio->settle();
    EXPECT_FALSE(s->running());
    EXPECT_EQ(s->error(), c.error);
  }
  s->stop();
  EXPECT_EQ(s->error(), "logic_error: bad state");  // a stop after the end keeps why it ended
}

TEST_F(Stream, TheClientIsStoppedAndEverythingReleasedBeforeTheApartmentIsLeft) {
  audio->set_avrt(true);
  auto out = output();
  auto s = std::make_shared<TestStream>(out);
  s->open = [&](ComTable& com) {
    auto c = _open_client(out);
    auto format = proccap::_make_format(c.rate, true);
    if (HRESULT hr = c.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 200000, 0,
                                          &format, nullptr);
        failed(hr))
      throw ComError(hr);
    c.client->SetEventHandle(s->event());
    c.client->Start();
    com.put("client", std::move(c.client));
  };
  s->start();
  EXPECT_EQ(audio->pro_audio_threads(), 1u);
  audio->clear_calls();
  s->stop();
  EXPECT_EQ(audio->pro_audio_threads(), 0u);
  auto calls = audio->calls();
  auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_LT(at("IAudioClient::Stop"), at("AvRevertMmThreadCharacteristics"));
  EXPECT_LT(at("AvRevertMmThreadCharacteristics"), at("CoUninitialize"));
  EXPECT_FALSE(audio->clients()[0].alive);
}

TEST_F(Stream, WithoutTheSchedulersClassTheThreadRunsAsItIs) {
  struct Case {
    bool available;
    bool refused;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    audio->set_avrt(c.available);
    if (c.refused) audio->fail("AvSetMmThreadCharacteristicsW", E_FAIL);
    audio->clear_calls();
    auto s = std::make_shared<TestStream>(output("out" + std::to_string(c.available)));
    s->start();
    EXPECT_TRUE(s->running());
    s->stop();
    auto calls = audio->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "AvRevertMmThreadCharacteristics"), 0);
    EXPECT_EQ(audio->pro_audio_threads(), 0u);
  }
}

TEST_F(Stream, NoEventNoStart) {
  audio->fail("CreateEventW", E_FAIL);
  auto s = std::make_shared<TestStream>(output());
  try {
    s->start();
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CreateEvent failed");
  }
  EXPECT_FALSE(s->running());
  EXPECT_FALSE(s->error());
  EXPECT_EQ(s->opens, 0);
  EXPECT_TRUE(audio->apartment_ends().empty());  // no thread was started
}

TEST_F(Stream, AnOpenThatNeverAnswersIsGivenUpAfterTheTimeOut) {
  Endpoint six;
  six.mix_rate = 44100;
  six.mix_channels = 6;
  auto out = output("out", six);
  audio->stall("IAudioClient::Initialize", 60.0);
  DeviceCapture capture(out);
  auto started = std::async(std::launch::async, [&] { capture.start(); });
  audio->await_waiters(2);  // start() waits for the open, the stream's thread inside Initialize
  const double t0 = audio->now();
  audio->run_for(START_TIMEOUT + 0.5);
  try {
    started.get();
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the device did not answer within 10 seconds");
  }
  EXPECT_FALSE(capture.running());
  EXPECT_EQ(capture.error(), "the device did not answer within 10 seconds");
  EXPECT_GE(audio->now() - t0, START_TIMEOUT);

  // A caller that retries every few seconds while the device still holds
  // the run given up on is refused, and no further run piles up.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    audio->run_for(5.0);
    try {
      capture.start();
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the device still has not answered the last start");
    }
    EXPECT_FALSE(capture.running());
    EXPECT_EQ(capture.error(), "the device still has not answered the last start");
  }
  EXPECT_EQ(audio->clients().size(), 1u);

  // The device answers at last: the run given up on opens late, writes none
  // of the stream's facts, and ends by itself, leaving nothing behind.
  audio->run_for(60.0);
  ASSERT_EQ(audio->clients().size(), 1u);
  EXPECT_TRUE(audio->clients()[0].initialized);
  EXPECT_EQ(count(audio->calls(), "IAudioClient::Start"), 1);  // it did open, late
  EXPECT_FALSE(audio->clients()[0].alive);
  EXPECT_EQ(audio->apartment_ends().size(), 1u);
  EXPECT_FALSE(capture.rate());
  EXPECT_FALSE(capture.device_rate());
  EXPECT_FALSE(capture.device_channels());

  // Then the stream opens again, with its own facts.
  capture.start();
  EXPECT_TRUE(capture.running());
  EXPECT_FALSE(capture.error());
  EXPECT_EQ(capture.rate(), 44100);
  EXPECT_EQ(capture.device_channels(), 6);
  capture.stop();
  EXPECT_EQ(audio->apartment_ends().size(), 2u);
  for (const auto& c : audio->clients()) EXPECT_FALSE(c.alive);
}

// A play-through given up on writes none of its facts either when its
// device answers late.
TEST_F(Stream, APlayThroughGivenUpOnWritesNoFacts) {
  auto out = output();
  audio->stall("IAudioClient::Initialize", 60.0);
  Passthrough play(out, 48000);
  auto started = std::async(std::launch::async, [&] { play.start(); });
  audio->await_waiters(2);
  audio->run_for(START_TIMEOUT + 0.5);
  EXPECT_THROW(started.get(), std::runtime_error);
  audio->run_for(60.0);
  ASSERT_EQ(audio->clients().size(), 1u);
  EXPECT_EQ(count(audio->calls(), "IAudioClient::Start"), 1);  // it did open, late
  EXPECT_FALSE(play.mode());
  EXPECT_FALSE(play.device_rate());
  EXPECT_FALSE(play.buffer_frames());
  EXPECT_FALSE(play.period_ms());
  EXPECT_FALSE(play.ahead_frames());
  play.start();
  EXPECT_EQ(play.mode(), "clock");
  EXPECT_EQ(play.buffer_frames(), 3360);
  play.stop();
}

TEST_F(Stream, TheExitHandlerStopsEveryStreamStillStarted) {
  auto a = std::make_shared<TestStream>(output("a"));
  auto b = std::make_shared<TestStream>(output("b"));
  auto never = std::make_shared<TestStream>(output("never"));
  a->start();
  b->start();
  {
    auto gone = std::make_shared<TestStream>(output("gone"));
    gone->start();
  }  // destroyed while running: its thread keeps it until it is stopped
  _stop_all();
  EXPECT_FALSE(a->running());
  EXPECT_FALSE(b->running());
  EXPECT_FALSE(never->running());
  EXPECT_EQ(audio->apartment_ends().size(), 3u);
}

}  // namespace
}  // namespace pellium::devcap
