// Attaching to a program or a device and the source watcher, in the
// scripted audio world with a process table: each scenario runs the
// watcher's passes by hand and compares the status line after each step,
// the captures made and the stream rates the analyser was reset to.
#include <gtest/gtest.h>

#include <functional>

#include "pellium/devcap/endpoints.h"
#include "tests/audio/fixture.h"

namespace pellium::audio {
namespace {

using coreaudio::ScriptedWorld;
using coreaudio::DEVICE_STATE_ACTIVE;
using coreaudio::DEVICE_STATE_UNPLUGGED;
using testing::SpyAnalyser;

constexpr process::Pid OWN_PID = 1000;
constexpr process::Pid PLAYER = 4242;
const Source APP = Source::app("player.exe");

// A capture stream that has ended by itself with a given error.
class EndedCapture : public CaptureStream {
 public:
  explicit EndedCapture(std::optional<std::string> e) : e_(std::move(e)) {}
  bool running() const override { return false; }
  std::optional<std::string> error() const override { return e_; }
  std::optional<int> rate() const override { return 48000; }
  void stop() override {}

 private:
  std::optional<std::string> e_;
};

struct Rig {
  std::shared_ptr<ScriptedWorld> audio;
  std::shared_ptr<process::TableWorld> procs = std::make_shared<process::TableWorld>(OWN_PID);
  pellium::testing::ManualClock clock;
  SpyAnalyser spy;
  std::unique_ptr<AudioEngine> engine;
  std::string mic;  // an input endpoint's id, unique to the scenario

  explicit Rig(const std::string& tag, std::shared_ptr<ScriptedWorld> world = std::make_shared<ScriptedWorld>())
      : audio(std::move(world)) {
    coreaudio::set_world(audio);
    process::set_world(procs);
    procs->add(1, 0, "/sbin/init", 1.0);
    procs->add(OWN_PID, 1, "/opt/pellium/Pellium", 100.0);
    audio->set_build(26100);
    ScriptedWorld::Endpoint e;
    e.id = mic = "{0.0.1.00000000}.watcher." + tag;
    e.flow = coreaudio::eCapture;
    e.name = std::string("Mic");
    e.mix_rate = 44100;
    audio->add_endpoint(e);
    engine = std::make_unique<AudioEngine>(spy, testing::by_hand(clock));
  }
  ~Rig() {
    engine.reset();
    coreaudio::set_world(nullptr);
    process::set_world(nullptr);
  }
  void player(double started = 5000.0, const std::string& path = "/opt/player/player.exe") {
    procs->add(PLAYER, 1, path, started);
  }
  // One watcher pass, a second after the last.
  void pass() {
    clock.advance(1.0);
    engine->_watch_once();
  }
  // The running capture ends by itself with `error`.
  void ends(std::optional<std::string> error) {
    if (auto c = engine->cap.load()) c->stop();
    engine->cap.store(std::make_shared<EndedCapture>(std::move(error)));
  }
  std::size_t captures() const { return audio->clients().size(); }
  // The capture clients made (play-through's render clients left out).
  std::vector<ScriptedWorld::ClientRecord> capture_clients() const {
    std::vector<ScriptedWorld::ClientRecord> out;
    for (const auto& c : audio->clients())
      if (!c.render) out.push_back(c);
    return out;
  }
};

struct Step {
  const char* what;
  std::function<void(Rig&)> act;
  std::string status;
  std::size_t captures;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::vector<double> resets;
};

TEST(Watcher, Scenarios) {
  const std::string LISTEN = "Listening to player";
  const std::string NOT_OPEN = "player is not open. Start it, or pick another app above.";
  const std::string OLD_BUILD = "per-app capture needs audio layer build 20348 or later (this is 20347)";
  const std::string MIC_GONE = "Mic is not connected. Plug it in or switch it on, or pick another source above.";
  const std::vector<Scenario> scenarios = {
      {"no source: nothing changes",
       {{"pass", [](Rig& r) { r.pass(); }, "No source", 0}},
       {}},
      {"not open, then started",
       {{"open", [](Rig& r) { r.engine->open(APP); }, NOT_OPEN, 0},
        {"pass while absent", [](Rig& r) { r.pass(); }, NOT_OPEN, 0},
        {"started", [](Rig& r) { r.player(); r.pass(); }, LISTEN, 1},
        {"pass while it runs", [](Rig& r) { r.pass(); }, LISTEN, 1}},
       {48000}},
      {"a name without .exe here",
       {{"open", [](Rig& r) { r.player(5000.0, "/usr/bin/player"); r.engine->open(Source::app("Player.exe")); },
         "Listening to Player", 1}},
       {48000}},
      {"restarted program found by its start time",
       {{"open", [](Rig& r) { r.player(); r.engine->open(APP); }, LISTEN, 1},
        {"restart", [](Rig& r) { r.procs->remove(PLAYER); r.player(6000.0); r.pass(); }, LISTEN, 2}},
       {48000, 48000}},
      {"ended with error x, shown while a retry wait runs",
       {{"open", [](Rig& r) { r.player(); r.engine->open(APP); }, LISTEN, 1},
        {"ends", [](Rig& r) { r.ends("x"); r.engine->_want_retry = r.clock.now() + 3.0; r.pass(); },
         "Stopped listening to player: x", 1},
        {"wait over", [](Rig& r) { r.clock.advance(2.0); r.pass(); }, LISTEN, 2}},
       {48000, 48000}},
      {"ended because the process ended: no text of its own",
       {{"open", [](Rig& r) { r.player(); r.engine->open(APP); }, LISTEN, 1},
        {"ends", [](Rig& r) { r.ends("process ended"); r.engine->_want_retry = r.clock.now() + 3.0; r.pass(); },
         LISTEN, 1},
        {"gone for good", [](Rig& r) { r.procs->remove(PLAYER); r.clock.advance(3.0); r.pass(); }, NOT_OPEN, 1}},
       {48000}},
      {"old build: a failing attach waits 5 s, open lifts the wait",
       {{"open", [](Rig& r) { r.player(); r.audio->set_build(20347); r.engine->open(APP); },
         "Orvane needs a newer sound server to listen to a single app. Update PulseAudio or PipeWire to use it.", 0},
        {"pass", [](Rig& r) { r.pass(); }, "Could not listen to player: " + OLD_BUILD, 0},
        {"updated, but waiting", [](Rig& r) { r.audio->set_build(26100); r.pass(); r.pass(); r.pass(); },
         "Could not listen to player: " + OLD_BUILD, 0},
        {"open again", [](Rig& r) { r.engine->open(APP); }, LISTEN, 1}},
       {48000, 48000}},
      {"old build: retried every 5 s",
       {{"open", [](Rig& r) { r.player(); r.audio->set_build(20347); r.engine->open(APP); },
         "Orvane needs a newer sound server to listen to a single app. Update PulseAudio or PipeWire to use it.", 0},
        {"pass", [](Rig& r) { r.pass(); }, "Could not listen to player: " + OLD_BUILD, 0},
        {"updated, 5 s later", [](Rig& r) { r.audio->set_build(26100); r.clock.advance(4.0); r.pass(); }, LISTEN, 1}},
       {48000, 48000}},
      {"all apps leaves this program out and is never re-checked",
       {{"open", [](Rig& r) { r.engine->open(Source::all()); }, "Listening to all apps", 1},
        {"pass", [](Rig& r) { r.pass(); }, "Listening to all apps", 1}},
       {48000}},
      {"unplugged and plugged back in",
       {{"open", [](Rig& r) { r.engine->open(Source::device(r.mic)); }, "Listening to Mic", 1},
        {"unplugged, retry wait running",
         [](Rig& r) {
           r.audio->set_endpoint_state(r.mic, DEVICE_STATE_UNPLUGGED);
           r.audio->run_for(1.0);
           r.engine->_want_retry = r.clock.now() + 3.0;
           r.pass();
         },
         "Mic was disconnected. Waiting for it…", 1},
        {"still unplugged", [](Rig& r) { r.clock.advance(3.0); r.pass(); }, MIC_GONE, 1},
        {"plugged in", [](Rig& r) { r.audio->set_endpoint_state(r.mic, DEVICE_STATE_ACTIVE); r.pass(); },
         "Listening to Mic", 2}},
       {44100, 44100}},
      {"a device stream that stopped for another reason",
       {{"open", [](Rig& r) { r.engine->open(Source::device(r.mic)); }, "Listening to Mic", 1},
        {"ends", [](Rig& r) { r.ends("0x88890004"); r.engine->_want_retry = r.clock.now() + 3.0; r.pass(); },
         "Mic stopped (0x88890004). Waiting for it…", 1}},
       {44100}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Rig r(std::to_string(&sc - scenarios.data()));
    for (const auto& step : sc.steps) {
      SCOPED_TRACE(step.what);
      step.act(r);
      EXPECT_EQ(r.engine->status(), step.status);
      EXPECT_EQ(r.captures(), step.captures);
    }
    EXPECT_EQ(r.spy.reset_rates(), sc.resets);
  }
}

TEST(Watcher, AllAppsExcludesThisProgram) {
  Rig r("all");
  r.engine->open(Source::all());
  ASSERT_EQ(r.audio->activations().size(), 1u);
  EXPECT_EQ(r.audio->activations()[0].pid, OWN_PID);
  EXPECT_EQ(r.engine->cap_pid, OWN_PID);
}

TEST(Watcher, AProcessIdIsUsedOnlyForItsOwnProgramAndDroppedOnceTheCaptureEnds) {
  Rig r("pid");
  r.player();
  r.procs->add(77, 1, "/usr/bin/other", 10.0);
  r.engine->open(Source::app("player.exe", 77));  // 77 is another program: the name decides
  EXPECT_EQ(r.engine->cap_pid, PLAYER);
  EXPECT_EQ(r.engine->cap_started, 5000.0);
  r.procs->add(4300, PLAYER, "/opt/player/player.exe", 5100.0);
  r.clock.advance(1.0);  // a later choice, not one in a quick succession
  r.engine->open(Source::app("player.exe", 4300));
  EXPECT_EQ(r.engine->cap_pid, 4300u);
  r.ends("process ended");
  r.pass();
  EXPECT_EQ(r.engine->source.load(), Source::app("player.exe"));
  EXPECT_EQ(r.engine->cap_pid, PLAYER);
}

TEST(Watcher, CloseEndsTheWatcherAndNothingIsAttachedAfter) {
  Rig r("close");
  r.engine->open(APP);
  r.engine->close();
  r.player();
  r.pass();
  EXPECT_EQ(r.captures(), 0u);
  EXPECT_FALSE(r.engine->cap.load());
}

// A user running the arrow keys over the source list: a hundred changes in
// a second start captures for the first and the last choice alone, whenever
// the watcher wakes meanwhile, and the engine ends on the last choice. A
// change that comes once the choices have settled starts at once.
TEST(Watcher, QuickSourceChangesStartOnlyTheFirstAndTheLastCapture) {
  Rig r("quick");
  r.player();
  const std::vector<Source> list = {Source::all(), Source::device(r.mic), Source::app("absent.exe"), APP};
  constexpr int CHANGES = 100;
  for (int k = 0; k < CHANGES; ++k) {
    r.clock.advance(1.0 / CHANGES);
    r.engine->open(list[k % list.size()]);
    r.engine->_watch_once();
  }
  const Source& last = list[(CHANGES - 1) % list.size()];
  ASSERT_EQ(last, APP);
  EXPECT_EQ(r.engine->source.load(), last);
  r.clock.advance(CHANGE_SETTLE);
  r.engine->_watch_once();
  auto made = r.capture_clients();
  ASSERT_EQ(made.size(), 2u) << "captures started by " << CHANGES << " changes in a second";
  EXPECT_EQ(made[0].source, ScriptedWorld::loopback_source(OWN_PID, true));
  EXPECT_EQ(made[1].source, ScriptedWorld::loopback_source(PLAYER, false));
  EXPECT_FALSE(made[0].alive) << "the first choice's capture is let go";
  EXPECT_TRUE(made[1].alive);
  ASSERT_TRUE(r.engine->cap.load());
  EXPECT_TRUE(r.engine->cap.load()->running());
  EXPECT_EQ(r.engine->cap_pid, PLAYER);
  EXPECT_EQ(r.engine->status(), "Listening to player");
  // Later passes leave the settled capture alone.
  r.pass();
  EXPECT_EQ(r.capture_clients().size(), 2u);

  // Settled: the next change starts its capture at once.
  r.clock.advance(0.5);
  r.engine->open(Source::device(r.mic));
  EXPECT_EQ(r.capture_clients().size(), 3u);
  EXPECT_EQ(r.engine->status(), "Listening to Mic");

  // Closed while a change waits: nothing starts after.
  r.clock.advance(0.01);
  r.engine->open(Source::all());
  r.engine->close();
  r.clock.advance(1.0);
  r.engine->_watch_once();
  EXPECT_EQ(r.capture_clients().size(), 3u);
  EXPECT_FALSE(r.engine->cap.load());
}

// A world whose every process-loopback activation moves the engine's
// clock on by `takes` seconds: a capture that is slow to start.
class SlowWorld : public ScriptedWorld {
 public:
  pellium::testing::ManualClock* clock = nullptr;
  double takes = 0.0;
  coreaudio::HRESULT activate_audio_interface_async(const char* path, const coreaudio::IID& riid,
                                                    coreaudio::PROPVARIANT* params,
                                                    coreaudio::IActivateAudioInterfaceCompletionHandler* handler,
                                                    coreaudio::IActivateAudioInterfaceAsyncOperation** op) override {
    if (clock) clock->advance(takes);
    return ScriptedWorld::activate_audio_interface_async(path, riid, params, handler, op);
  }
};

// Changes that come quicker than the settle time after the end of the last
// attach are coalesced however long each attach takes (one took 75 ms on a
// loaded machine): a hundred changes start captures for the first and the
// last choice alone, and the engine ends on the last choice.
TEST(Watcher, QuickChangesAreCoalescedWhenEachAttachTakesLongerThanTheSettleTime) {
  for (double takes : {0.0, CHANGE_SETTLE / 2, CHANGE_SETTLE * 1.5, CHANGE_SETTLE * 4}) {
    SCOPED_TRACE("each attach takes " + std::to_string(takes) + " s");
    auto world = std::make_shared<SlowWorld>();
    Rig r("slow", world);
    world->clock = &r.clock;
    world->takes = takes;
    r.player();
    const std::vector<Source> list = {Source::all(), APP};
    constexpr int CHANGES = 100;
    for (int k = 0; k < CHANGES; ++k) {
      r.clock.advance(0.01);
      r.engine->open(list[k % list.size()]);
      r.engine->_watch_once();
    }
    r.clock.advance(CHANGE_SETTLE);
    r.engine->_watch_once();
    EXPECT_EQ(r.capture_clients().size(), 2u) << "captures started by " << CHANGES << " quick changes";
    EXPECT_EQ(r.engine->source.load(), list[(CHANGES - 1) % list.size()]);
    ASSERT_TRUE(r.engine->cap.load());
    EXPECT_TRUE(r.engine->cap.load()->running());
    EXPECT_EQ(r.engine->cap_pid, PLAYER);
  }
}

// The scripted world without a sound server behind it: the endpoints and
// every process-loopback activation answer that the service is not
// running, which this world words as a sound server would.
class NoServerWorld : public ScriptedWorld {
 public:
  static constexpr const char* WORDS = "no sound server answers";
  NoServerWorld() {
    for (const char* call : {"IMMDeviceEnumerator::GetDevice", "IMMDeviceEnumerator::GetDefaultAudioEndpoint"})
      fail_always(call, coreaudio::AUDCLNT_E_SERVICE_NOT_RUNNING);
    for (int i = 0; i < 4; ++i) {
      Activation a;
      a.result = coreaudio::AUDCLNT_E_SERVICE_NOT_RUNNING;
      script_activation(a);
    }
  }
  std::optional<std::string> plain_words(coreaudio::HRESULT hr) override {
    if (hr == coreaudio::AUDCLNT_E_SERVICE_NOT_RUNNING) return std::string(WORDS);
    return std::nullopt;
  }
};

// With the sound server down every source says so, whether it is a device,
// all programs, or one program that runs or not, when chosen and in the
// watcher's passes after; none blames the source itself.
TEST(Watcher, WithoutASoundServerEverySourceSaysSo) {
  struct Case {
    const char* what;
    std::function<Source(Rig&)> source;
    bool player_runs;
  };
  const Case cases[] = {
      {"a device", [](Rig& r) { return Source::device(r.mic); }, false},
      {"all apps", [](Rig&) { return Source::all(); }, true},
      {"a program that runs", [](Rig&) { return APP; }, true},
      {"a program that is not open", [](Rig&) { return APP; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r(std::string("noserver.") + c.what, std::make_shared<NoServerWorld>());
    if (c.player_runs) r.player();
    const Source src = c.source(r);
    r.engine->open(src);
    const std::string label = source_label(src);
    EXPECT_EQ(r.engine->status(), "Could not open " + label + ": " + NoServerWorld::WORDS);
    r.pass();
    EXPECT_EQ(r.engine->status(), "Could not listen to " + label + ": " + NoServerWorld::WORDS);
    EXPECT_FALSE(r.engine->cap.load());
  }
}

}  // namespace
}  // namespace pellium::audio
