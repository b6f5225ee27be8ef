// The endpoint listing, its order and its caches, and the tests the source
// and play-through choices build on, against the scripted world.
#include "pellium/devcap/endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/devcap/fixture.h"

namespace pellium::devcap {
namespace {

using testing::Endpoint;
using testing::Scripted;

// Fixture for these tests. Scripted's own output() and input() overwrite the name with the tag, so
// tests that care about names or adapters add their endpoints through add_named, then check
// listings with names() and the system calls made with calls_of().
class Endpoints : public Scripted {
 protected:
  // The name and adapter are property values rather than strings, so a test can leave one unset or
  // make it a number. The id comes from the flow, the running test and the tag, not from the name:
  // tags must differ within a test and flow, while names may repeat.
  std::string add_named(int flow, const std::string& tag, ScriptedWorld::PropertyValue name,
                        ScriptedWorld::PropertyValue adapter = {}, std::uint32_t state = DEVICE_STATE_ACTIVE) {
    Endpoint e;
    e.name = std::move(name);
    e.adapter = std::move(adapter);
    e.state = state;
    return add(flow, tag, e);
  }
  // Counts logged calls that begin with the prefix, since the last clear_calls() or the start of
  // the test. A match further into the text does not count, as rfind may look at position 0 alone.
  std::size_t calls_of(const std::string& prefix) const {
    auto c = audio->calls();
    return static_cast<std::size_t>(
        std::count_if(c.begin(), c.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
  }
  // Keeps the order of the listing, so one comparison checks both which entries came back and how
  // they were sorted.
  static std::vector<std::string> names(const std::vector<DeviceEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.name);
    return out;
  }
};

// Nine endpoints go in, and seven come back from a listing of outputs: the disabled one and the
// microphone must be left out.
TEST_F(Endpoints, DefaultFirstThenByLowerCasedNameInTheSystemsOrderOnTies) {
  add_named(ERENDER, "s", std::string("Speakers"), std::string("Realtek Audio"));
  auto hdmi = add_named(ERENDER, "h", std::string("hdmi Output"));
  // Both names lower to "zeta", so the order of adding decides and Zeta stays first. Comparing the
  // raw bytes would put ZETA first, as 'E' sorts before 'e', and an unstable sort could swap the
  // two.
  add_named(ERENDER, "z1", std::string("Zeta"));
  add_named(ERENDER, "z2", std::string("ZETA"));
  auto last = add_named(ERENDER, "w", std::string("Wireless"));
  // The literal is split because a hex escape takes in every hex digit after it: joined up, \x89
  // would swallow the 'c' of "couteurs".
  add_named(ERENDER, "e-acute", std::string("\xC3\x89" "couteurs"));  // "Écouteurs": é comes after every ASCII letter
  add_named(ERENDER, "e", std::string("enceinte"));
  add_named(ERENDER, "off", std::string("Disabled one"), {}, DEVICE_STATE_DISABLED);
  add_named(ECAPTURE, "mic", std::string("Microphone"));
  audio->set_default(coreaudio::eRender, last);

  auto list = list_devices();
  EXPECT_EQ(names(list), (std::vector<std::string>{"Wireless", "enceinte", "hdmi Output", "Speakers", "Zeta", "ZETA",
                                                   "\xC3\x89" "couteurs"}));
  EXPECT_TRUE(list[0].default_);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& e) { return e.default_; }), 1);
  for (const auto& e : list) EXPECT_EQ(e.flow, ERENDER);
  EXPECT_EQ(list[3].adapter, "Realtek Audio");
  EXPECT_EQ(list[2].id, hdmi);
  EXPECT_EQ(default_output(), last);

  // Without a default (or when reading it fails) the order is by name alone.
  audio->set_default(coreaudio::eRender, std::nullopt);
  // Wireless loses its place at the head and falls between Speakers and Zeta.
  EXPECT_EQ(names(list_devices()), (std::vector<std::string>{"enceinte", "hdmi Output", "Speakers", "Wireless", "Zeta",
                                                              "ZETA", "\xC3\x89" "couteurs"}));
  EXPECT_EQ(default_output(), std::nullopt);
  audio->set_default(coreaudio::eRender, last);
  // The failure is used up by one call, so this relies on the listing reading the default's id
  // before the ids of the endpoints themselves. The listing then goes on with all seven entries
  // and marks none as default.
  audio->fail("IMMDevice::GetId", E_FAIL);  // the default's id
  auto unread = list_devices();
  EXPECT_TRUE(std::none_of(unread.begin(), unread.end(), [](const auto& e) { return e.default_; }));
  EXPECT_EQ(unread.size(), 7u);

  // No default was set for inputs, and the one set for outputs must not mark the microphone.
  auto inputs = list_devices(ECAPTURE);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].flow, ECAPTURE);
  EXPECT_FALSE(inputs[0].default_);
}

TEST_F(Endpoints, UnsetNamesAndAdaptersAndUnreadableEndpoints) {
  auto unnamed = add_named(ERENDER, "unnamed", std::monostate{});
  add_named(ERENDER, "number", std::uint32_t{7}, std::uint32_t{8});  // not text: read as empty
  add_named(ERENDER, "bad", std::string("Unreadable"));
  add_named(ERENDER, "ok", std::string("Fine"), std::string("Card"));
  // Taken after the endpoints are added, so that the comparison below covers the listing alone.
  const auto memory = coreaudio::task_memory_outstanding();
  // The 2 lets two opens through: "unnamed" and "number" are read, "bad" fails and is left out,
  // and "ok" after it must still be listed.
  audio->fail("IMMDevice::OpenPropertyStore", E_FAIL, 2);  // the third endpoint
  auto list = list_devices();
  ASSERT_EQ(list.size(), 3u);
  // "Fine" comes first because the other two sort by their ids, which begin with '{', and that
  // comes after every ASCII letter. The test takes those two in either order.
  EXPECT_EQ(list[0].name, "Fine");
  EXPECT_EQ(list[0].adapter, "Card");
  std::vector<std::string> ids{list[1].id, list[2].id};
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), unnamed) != ids.end());
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(list[i].name, list[i].id);  // no friendly name: the id stands in
    EXPECT_EQ(list[i].adapter, "");
  }
  EXPECT_EQ(coreaudio::task_memory_outstanding(), memory);  // every id and property value freed
  // The work ran on a short-lived thread that left its apartment with nothing held.
  auto ends = audio->apartment_ends();
  // ASSERT, because back() on an empty vector is undefined. That the threads held nothing when
  // they left is checked in TearDown.
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back().thread, "proccap-list");
}

// Fails one step of the enumeration at a time and expects the same HRESULT back in the ComError.
TEST_F(Endpoints, EnumerationFailuresReachTheCallerAndLeaveTheCaches) {
  auto id = add_named(ERENDER, "gone", std::string("Never Cached"));
  struct Case {
    const char* call;
    HRESULT hr;
  } cases[] = {{"CoCreateInstance", E_OUTOFMEMORY},
               {"IMMDeviceEnumerator::EnumAudioEndpoints", E_FAIL},
               {"IMMDeviceCollection::GetCount", AUDCLNT_E_SERVICE_NOT_RUNNING}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    audio->fail(c.call, c.hr);
    try {
      list_devices();
      ADD_FAILURE() << "listed";
    } catch (const ComError& e) {
      EXPECT_EQ(e.hr(), c.hr);
    }
  }
  // The endpoint is active and has a name, but none of the listings got as far as reading it, so
  // the cache must know nothing of it.
  EXPECT_EQ(device_name(id), std::nullopt);
  // No output at all is no failure.
  audio->set_endpoint_state(id, DEVICE_STATE_UNPLUGGED);
  EXPECT_TRUE(list_devices().empty());
  EXPECT_EQ(default_output(), std::nullopt);
}

TEST_F(Endpoints, NamesAreCachedAndOutliveTheirDevice) {
  auto id = add_named(ERENDER, "usb", std::string("USB Headset"), std::string("USB Audio"));
  // device_name answers from the cache alone: the endpoint exists, yet its name is unknown until a
  // listing or remember_name has read it.
  EXPECT_EQ(device_name(id), std::nullopt);  // never seen
  list_devices();
  EXPECT_EQ(device_name(id), "USB Headset");
  audio->clear_calls();
  audio->set_endpoint_state(id, DEVICE_STATE_UNPLUGGED);
  // This listing no longer contains the headset, and must not drop its cached name for that.
  list_devices();
  EXPECT_EQ(device_name(id), "USB Headset");  // the last known name stays
  EXPECT_EQ(remember_name(id), "USB Headset");
  EXPECT_EQ(calls_of("IMMDeviceEnumerator::GetDevice"), 0u);  // cached: nothing asked
}

TEST_F(Endpoints, RememberNameAsksTheSystemOnceForAnUnlistedId) {
  auto mic = add_named(ECAPTURE, "mic", std::string("Studio Mic"), std::string("Interface"));
  auto bare = add_named(ECAPTURE, "bare", std::monostate{});
  // Built on a real id, so it has the form of an input's id but matches no endpoint.
  const std::string unknown = mic + ".unknown";

  EXPECT_EQ(remember_name(mic), "Studio Mic");
  EXPECT_EQ(remember_name(mic), "Studio Mic");
  EXPECT_EQ(calls_of("IMMDeviceEnumerator::GetDevice"), 1u);
  EXPECT_EQ(device_name(mic), "Studio Mic");
  EXPECT_EQ(remember_name(bare), bare);  // no friendly name: the id itself
  EXPECT_EQ(device_name(bare), bare);

  audio->clear_calls();
  EXPECT_EQ(remember_name(unknown), std::nullopt);
  EXPECT_EQ(device_name(unknown), std::nullopt);  // nothing cached
  EXPECT_EQ(remember_name(unknown), std::nullopt);
  // One GetDevice for each of the two remember_name calls; the device_name between them asks
  // nothing. Caching the failure would hide a device that is plugged in later.
  EXPECT_EQ(calls_of("IMMDeviceEnumerator::GetDevice"), 2u);  // so it asks again
}

// Case is ignored, and "vac" counts at the end of the text or before a blank but not inside a
// longer word such as "vacation". An empty or absent name is not virtual.
TEST_F(Endpoints, LooksVirtual) {
  struct Case {
    std::optional<std::string> name;
    bool virtual_;
  } names[] = {
      {"Speakers (Realtek High Definition Audio)", false},
      {"CABLE Input (VB-Audio Virtual Cable)", true},
      {"My VirTuaL Device", true},
      {"Line 1 (Virtual Audio Cable)", true},
      {"Line 1 VAC", true},  // "vac" at the end
      {"vacation speakers", false},
      {"Pellium Loopback", true},
      {"VoiceMeeter Input", true},
      {"Ä-Ö Kopfhörer", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : names) EXPECT_EQ(looks_virtual(c.name), c.virtual_) << c.name.value_or("(none)");
  struct EntryCase {
    std::string name, adapter;
    bool virtual_;
  } entries[] = {
      {"Speakers", "Realtek Audio", false},
      {"Line 1", "Virtual Audio Cable", true},  // the adapter gives it away
      {"Out VAC", "", true},                    // "vac" before the blank joining the two
      {"Headphones", "USB Audio", false},
  };
  for (const auto& c : entries) {
    DeviceEntry e{"{0.0.0.00000000}.x", c.name, c.adapter, false, ERENDER};
    EXPECT_EQ(looks_virtual(e), c.virtual_) << c.name << " / " << c.adapter;
  }
}

// The two full ids differ in one digit of the first group, 1 for an input and 0 for an output,
// which is also the form endpoint_id builds.
TEST_F(Endpoints, IsCaptureId) {
  EXPECT_TRUE(is_capture_id("{0.0.1.00000000}.{e6327cad}"));
  EXPECT_FALSE(is_capture_id("{0.0.0.00000000}.{e6327cad}"));
  EXPECT_FALSE(is_capture_id(std::nullopt));
  EXPECT_FALSE(is_capture_id(""));
}

// Two ids are one device when they are equal, or when one is an input, the other an output, and
// both have the same non-empty adapter name.
TEST_F(Endpoints, SameDevice) {
  auto cable_in = add_named(ERENDER, "cable-in", std::string("CABLE Input"), std::string("VB-Audio Virtual Cable"));
  auto cable_out = add_named(ECAPTURE, "cable-out", std::string("CABLE Output"), std::string("VB-Audio Virtual Cable"));
  auto speakers = add_named(ERENDER, "speakers", std::string("Speakers"), std::string("VB-Audio Virtual Cable"));
  auto mic = add_named(ECAPTURE, "mic", std::string("Microphone"), std::string("Realtek"));
  auto bare_out = add_named(ERENDER, "bare-out", std::string("Bare out"));
  auto bare_in = add_named(ECAPTURE, "bare-in", std::string("Bare in"));

  audio->clear_calls();
  EXPECT_TRUE(same_device(speakers, speakers));
  // Equal ids match even when no such endpoint exists.
  EXPECT_TRUE(same_device("{0.0.0.never}", "{0.0.0.never}"));
  EXPECT_TRUE(audio->calls().empty());  // one id: the system is not asked

  struct Case {
    std::optional<std::string> a, b;
    bool same;
  } cases[] = {
      {cable_out, cable_in, true},     // an input and an output of one adapter
      {cable_in, cable_out, true},     // either order
      {cable_in, speakers, false},     // two outputs of one adapter are two devices
      {cable_out, mic, false},         // two inputs
      {mic, speakers, false},          // other adapters
      {bare_in, bare_out, false},      // no adapter names at all
      {std::string(), cable_in, false},
      {cable_in, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_device(c.a, c.b), c.same) << c.a.value_or("(none)") << " / " << c.b.value_or("(none)");
  // Non-empty adapter names came into the cache; empty ones are asked again.
  audio->clear_calls();
  // The cases above already read both cable adapters, so this answer needs no query.
  EXPECT_TRUE(same_device(cable_in, cable_out));
  EXPECT_EQ(calls_of("IMMDeviceEnumerator::GetDevice"), 0u);
  EXPECT_FALSE(same_device(bare_in, bare_out));
  EXPECT_EQ(calls_of("IMMDeviceEnumerator::GetDevice"), 2u);
  // A failing query counts as no adapter, and never raises.
  audio->fail_always("IMMDevice::OpenPropertyStore", E_FAIL);
  EXPECT_FALSE(same_device(bare_in, bare_out));
}

// Present means active: a disabled or unplugged endpoint still exists in the world but counts as
// absent, like an unknown id.
TEST_F(Endpoints, DevicePresent) {
  auto on = add_named(ERENDER, "on", std::string("On"));
  auto off = add_named(ERENDER, "off", std::string("Off"), {}, DEVICE_STATE_DISABLED);
  auto out = add_named(ECAPTURE, "unplugged", std::string("Unplugged"), {}, DEVICE_STATE_UNPLUGGED);
  EXPECT_TRUE(device_present(on));
  EXPECT_FALSE(device_present(off));
  EXPECT_FALSE(device_present(out));
  EXPECT_FALSE(device_present(on + ".unknown"));
  // Each step of the check fails once, joining the apartment included, and the answer must be
  // false rather than an exception.
  const char* calls[] = {"CoCreateInstance", "IMMDeviceEnumerator::GetDevice", "IMMDevice::GetState", "CoInitializeEx"};
  for (const char* call : calls) {
    audio->fail(call, E_FAIL);
    EXPECT_FALSE(device_present(on)) << call;
  }
  // The failures are used up and none of the false answers may have stuck.
  EXPECT_TRUE(device_present(on));
}

}  // namespace
}  // namespace pellium::devcap
