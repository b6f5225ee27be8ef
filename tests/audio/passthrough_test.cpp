// Play-through of a device source: the output choice, starting and
// stopping, the follower of the watcher's passes and the panel's line.
#include <gtest/gtest.h>

#include <cstdio>

#include "pellium/devcap/endpoints.h"
#include "pellium/devcap/passthrough.h"
#include "tests/audio/fixture.h"

namespace pellium::audio {
namespace {

using coreaudio::DEVICE_STATE_ACTIVE;
using coreaudio::ScriptedWorld;
using coreaudio::DEVICE_STATE_UNPLUGGED;
using devcap::DeviceEntry;
using testing::EngineTest;

// Goes with an empty output id: a chosen device that leads back into the source is refused
// outright, even when another output is listed that could be used.
const char* const ECHO =
    "Not passing the sound on: that is the device Orvane listens to, so it would echo for ever. Pick another output.";

class PassThrough : public EngineTest {
 protected:
  // The prefix tells outputs from inputs. The running test's name is part of the id, so a name
  // remembered for a device in one test cannot turn up in another.
  std::string id(int flow, const std::string& tag) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(flow == devcap::ERENDER ? "{0.0.0.00000000}." : "{0.0.1.00000000}.") + info->name() + "." + tag;
  }
  std::string add(int flow, const std::string& tag, const std::string& name, const std::string& adapter) {
    ScriptedWorld::Endpoint e;
    e.id = id(flow, tag);
    e.flow = static_cast<coreaudio::EDataFlow>(flow);
    e.name = name;
    e.adapter = adapter;
    audio->add_endpoint(e);
    // This call gets the id alone, so the endpoint goes into the world first.
    devcap::remember_name(e.id);
    return e.id;
  }
  // The id stands in where no name is known. The flow is fixed to ERENDER because these entries
  // make up lists of outputs.
  DeviceEntry entry(const std::string& id, bool is_default = false) {
    return DeviceEntry{id, devcap::device_name(id).value_or(id), devcap::_adapter(id), is_default, devcap::ERENDER};
  }
  // Empty both when there is no player and when it is not running, so one comparison with an id
  // checks that sound is passed on and where.
  std::string running_on() {
    auto p = engine->pt.get();
    return p && p->running() ? p->endpoint_id() : std::string();
  }
};

// The automatic order is the default output, the last real one, the first that does not look
// virtual, then any listed one. The source's other end is passed over, even as the default.
TEST_F(PassThrough, ResolveOutputTable) {
  const std::string src = add(devcap::ECAPTURE, "src", "Cable Output", "VB Cable");
  // Shares the adapter VB Cable with src and counts as its other end: what is played here would
  // come back through the source.
  const std::string cable_in = add(devcap::ERENDER, "cable", "Cable Input", "VB Cable");
  const std::string spk = add(devcap::ERENDER, "spk", "Speakers", "Realtek");
  const std::string hp = add(devcap::ERENDER, "hp", "Headphones", "USB Audio");
  const std::string virt = add(devcap::ERENDER, "virt", "Virtual Out", "Virtual Sound");
  // No endpoint is added under this id, so there is no name to show and the note says "The chosen
  // output" instead.
  const std::string never = id(devcap::ERENDER, "never-seen");
  engine->source.store(Source::device(src));
  struct Case {
    const char* what;
    std::string choice;
    std::optional<std::string> last_real;
    // This list, not the world, decides what is connected in a case: hp stays active in the world,
    // yet leaving it out here makes it count as unplugged.
    std::vector<DeviceEntry> listed;
    AudioEngine::OutputChoice want;
  } cases[] = {
      {"auto: the default", "auto", std::nullopt, {entry(spk, true), entry(hp)}, {spk, ""}},
      {"auto: default is the cable's other end, last real next", "auto", hp,
       {entry(cable_in, true), entry(spk), entry(hp)}, {hp, ""}},
      {"auto: then the first that does not look virtual", "auto", std::nullopt,
       {entry(cable_in, true), entry(virt), entry(hp), entry(spk)}, {hp, ""}},
      {"auto: then any listed", "auto", std::nullopt, {entry(cable_in, true), entry(virt)}, {virt, ""}},
      {"auto: last real not listed is passed over", "auto", spk, {entry(cable_in, true), entry(hp)}, {hp, ""}},
      {"auto: nothing but the source's other end", "auto", std::nullopt, {entry(cable_in, true)},
       {std::nullopt, "No other output to play the sound on."}},
      {"off counts as auto here", "off", std::nullopt, {entry(spk, true)}, {spk, ""}},
      {"chosen and listed", hp, std::nullopt, {entry(spk, true), entry(hp)}, {hp, ""}},
      {"chosen: the cable's other end", cable_in, std::nullopt, {entry(cable_in), entry(spk, true)},
       {std::nullopt, ECHO}},
      {"chosen: the source itself", src, std::nullopt, {entry(spk, true)}, {std::nullopt, ECHO}},
      {"chosen but unplugged", hp, std::nullopt, {entry(spk, true)}, {spk, "Headphones is not connected."}},
      {"chosen, never seen, and nothing else", never, std::nullopt, {entry(cable_in, true)},
       {std::nullopt, "The chosen output is not connected. No other output to play the sound on."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stored directly, since set_passthrough would also apply the choice and start a player; here
    // the resolving is checked by itself.
    engine->passthrough.store(c.choice);
    engine->last_real.store(c.last_real);
    EXPECT_EQ(engine->_resolve_output(c.listed), c.want);
  }
}

TEST_F(PassThrough, FollowsTheChosenOutputAwayAndBack) {
  const std::string mic = add(devcap::ECAPTURE, "mic", "Mic", "USB Mic");
  const std::string desk = add(devcap::ERENDER, "desk", "Desk Speakers", "Onboard");
  const std::string hp = add(devcap::ERENDER, "hp", "Headphones", "USB Audio");
  // The default differs from the chosen desk, so playing on desk shows that the choice was
  // followed, and playing on hp later shows the automatic one.
  audio->set_default(coreaudio::eRender, hp);
  audio->feed(mic, [](std::uint64_t) { return ScriptedWorld::Frame{0.25f, -0.25f}; });
  engine->passthrough.store(desk);
  engine->open(Source::device(mic));
  EXPECT_EQ(running_on(), desk);
  EXPECT_EQ(engine->last_real.load(), desk);
  EXPECT_EQ(engine->pass_status(), "Playing on Desk Speakers");

  // Unplugged while playing: the next pass moves to the automatic choice.
  audio->set_endpoint_state(desk, DEVICE_STATE_UNPLUGGED);
  // The scripted world and the manual clock are moved separately: the first runs the audio, the
  // second is the time the engine reads.
  audio->run_for(1.0);
  clock.advance(1.0);
  engine->_watch_once();
  EXPECT_EQ(running_on(), hp);
  audio->run_for(0.5);  // long enough to measure the delay
  auto p = engine->pt.get();
  ASSERT_TRUE(p && p->latency_ms());
  char ms[32];
  // The delay is measured, so the expected text is built from the player's own value, rounded to
  // whole milliseconds as the panel's line shows it.
  std::snprintf(ms, sizeof ms, "%.0f", *p->latency_ms());
  EXPECT_EQ(engine->pass_status(),
            std::string("Desk Speakers is not connected. Playing on Headphones · ") + ms + " ms delay");

  // Back again: the next pass returns to it and the note goes.
  audio->set_endpoint_state(desk, DEVICE_STATE_ACTIVE);
  clock.advance(1.0);
  engine->_watch_once();
  EXPECT_EQ(running_on(), desk);
  // No audio has run since playing on desk resumed, so there is no measured delay to show, just as
  // right after open.
  EXPECT_EQ(engine->pass_status(), "Playing on Desk Speakers");
}

TEST_F(PassThrough, ChoiceChangesApplyAtOnceAndTheSameChoiceDoesNotRestart) {
  const std::string mic = add(devcap::ECAPTURE, "mic", "Mic", "USB Mic");
  const std::string spk = add(devcap::ERENDER, "spk", "Speakers", "Onboard");
  audio->set_default(coreaudio::eRender, spk);
  engine->set_passthrough("auto");  // no device source yet: only stored
  EXPECT_EQ(engine->pass_status(), "");
  engine->open(Source::device(mic));
  EXPECT_EQ(running_on(), spk);
  // Starting a player makes new audio clients, so an unchanged count shows that choosing "auto"
  // again left the running one alone.
  const auto clients = audio->clients().size();
  engine->set_passthrough("auto");
  EXPECT_EQ(audio->clients().size(), clients);  // no restart
  engine->set_passthrough("off");
  EXPECT_FALSE(engine->pt.get());
  EXPECT_EQ(engine->pass_status(), "Not passing the sound on (Play through: Off).");
  clock.advance(1.0);
  // A pass of the watcher must not bring the player back once the choice is off, nor change the
  // line.
  engine->_watch_once();
  EXPECT_EQ(engine->pass_status(), "Not passing the sound on (Play through: Off).");
  engine->set_passthrough("auto");
  EXPECT_EQ(running_on(), spk);
  // A program source has no play-through line.
  engine->open(Source::app("none.exe"));
  EXPECT_EQ(engine->pass_status(), "");
  EXPECT_FALSE(engine->pt.get());
}

TEST_F(PassThrough, AFailedStartWaitsFiveSeconds) {
  const std::string mic = add(devcap::ECAPTURE, "mic", "Mic", "USB Mic");
  const std::string spk = add(devcap::ERENDER, "spk", "Speakers", "Onboard");
  audio->set_default(coreaudio::eRender, spk);
  // With play-through off, open starts the capture alone. The failure set up afterwards then hits
  // the start of the output and not the source.
  engine->passthrough.store("off");
  engine->open(Source::device(mic));
  ASSERT_EQ(engine->status(), "Listening to Mic");
  audio->fail_always("IAudioClient::Initialize", coreaudio::E_FAIL);
  engine->set_passthrough("auto");
  const std::string failed = engine->pass_status();
  EXPECT_EQ(failed.rfind("Could not play on Speakers: ", 0), 0u) << failed;
  const auto tries = audio->clients().size();
  // Passes 1, 2, 3 and 4 s after the failure must make no attempt; the one at 5 s must. A client
  // is counted even if its Initialize fails, so the count shows each attempt.
  for (int i = 0; i < 4; ++i) {
    clock.advance(1.0);
    engine->_watch_once();
  }
  EXPECT_EQ(audio->clients().size(), tries);
  EXPECT_EQ(engine->pass_status(), failed);
  clock.advance(1.0);
  engine->_watch_once();
  EXPECT_GT(audio->clients().size(), tries);
}

// Here the outputs cannot even be listed, so there is none to name in the line. It says it is
// waiting, and the retry is set 2 s ahead instead of the 5 s after a failed start.
TEST_F(PassThrough, AnAudioServiceThatDoesNotAnswerIsWaitedForTwoSeconds) {
  const std::string mic = add(devcap::ECAPTURE, "mic", "Mic", "USB Mic");
  add(devcap::ERENDER, "spk", "Speakers", "Onboard");
  engine->passthrough.store("off");
  engine->open(Source::device(mic));
  audio->fail_always("IMMDeviceEnumerator::EnumAudioEndpoints", coreaudio::E_FAIL);
  engine->set_passthrough("auto");
  EXPECT_EQ(engine->pass_status(), "Waiting for the sound server…");
  EXPECT_EQ(engine->_pt_retry, clock.now() + 2.0);
  // Listing failures while following change nothing.
  for (int i = 0; i < 3; ++i) {
    // Passes at 1, 2 and 3 s fall before, at and after the first retry time. The listing still
    // fails, so the line stays and no player appears.
    clock.advance(1.0);
    engine->_watch_once();
    EXPECT_EQ(engine->pass_status(), "Waiting for the sound server…");
  }
  EXPECT_FALSE(engine->pt.get());
}

}  // namespace
}  // namespace pellium::audio
