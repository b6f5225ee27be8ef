// The list of programs that play sound, from scripted endpoints and
// sessions over a process table. The display-name table lasts for the
// whole run, so every test names its programs apart.
#include "pellium/proccap/apps.h"

#include "pellium/proccap/core.h"

#include <gtest/gtest.h>

#include "tests/proccap/fixture.h"

namespace pellium::proccap {
namespace {

using testing::OWN_PID;
using testing::Scripted;

constexpr auto ACTIVE = AudioSessionStateActive;
constexpr auto INACTIVE = AudioSessionStateInactive;

// Both endpoints are render devices and are registered as speakers, then headset. Tests that
// depend on which session is met first rely on that order: a speakers session comes before a
// headset one even when the headset pid is lower.
class Apps : public Scripted {
 protected:
  void SetUp() override {
    Scripted::SetUp();
    audio->add_endpoint({"{0.0.0.00000000}.speakers", eRender});
    audio->add_endpoint({"{0.0.0.00000000}.headset", eRender});
  }
  void session(const char* endpoint, Pid pid, AudioSessionState state = ACTIVE) {
    audio->add_session(std::string("{0.0.0.00000000}.") + endpoint, pid, state);
  }
  // Lists the programs and also checks that the latest apartment to end belonged to the
  // proccap-list thread, so the COM work ran there and not on the calling test's thread.
  std::vector<AudioAppEntry> list() {
    auto out = list_audio_apps();
    auto ends = audio->apartment_ends();
    EXPECT_FALSE(ends.empty());
    // EXPECT lets the test go on after a failure, and ASSERT cannot be used in a function that
    // returns a value, so back() needs its own guard against an empty list.
    if (!ends.empty()) {
      EXPECT_EQ(ends.back().thread, "proccap-list");
    }
    return out;
  }
};

// Parents are followed while the program stays the same, ignoring case: 102 leads to 101, then to
// 100, and stops there because the parent of 100 is init. Both sessions thus share root 100 and
// merge, although they play on different endpoints.
TEST_F(Apps, OneEntryPerProgramUnderItsRoot) {
  procs->add(100, 1, "/opt/browser/Browser.exe", 1);
  procs->add(101, 100, "/opt/browser/Browser.exe", 2);
  procs->add(102, 101, "/opt/browser/browser.EXE", 3);
  session("speakers", 102);
  session("headset", 101);
  auto apps = list();
  ASSERT_EQ(apps.size(), 1u);
  // The case of the first session met; the common root.
  EXPECT_EQ(apps[0], (AudioAppEntry{"browser.EXE", "browser", 100, true}));
}

// None of these processes is a child of another of the same program, so each is its own root and
// only the session state decides the pid. For mp.exe, 200 opens the entry as inactive, 210
// replaces it as the first active one, and 220 changes nothing.
TEST_F(Apps, ALaterActiveSessionTakesOverAnInactiveEntry) {
  procs->add(200, 1, "/opt/mp/mp.exe", 1);
  procs->add(210, 1, "/opt/mp/mp.exe", 2);
  procs->add(220, 1, "/opt/mp/mp.exe", 3);
  procs->add(300, 1, "/opt/tv/tv.exe", 1);
  procs->add(310, 1, "/opt/tv/tv.exe", 2);
  session("speakers", 200, INACTIVE);
  session("speakers", 210, ACTIVE);
  session("speakers", 220, ACTIVE);
  session("speakers", 300, ACTIVE);
  session("speakers", 310, ACTIVE);
  auto apps = list();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0], (AudioAppEntry{"mp.exe", "mp", 210, true}));  // the first active session's root
  EXPECT_EQ(apps[1], (AudioAppEntry{"tv.exe", "tv", 300, true}));  // an active entry keeps its pid
}

TEST_F(Apps, LeavesOutWhatIsNotAnotherRunningProgram) {
  procs->add(OWN_PID + 1, OWN_PID, "/usr/bin/ffmpeg", 1);   // started by this program
  procs->add(OWN_PID + 2, OWN_PID + 1, "/usr/bin/sh", 1);   // and its child
  procs->add(400, process::TableWorld::Process{1, "", 1.0, true});  // its name is refused
  procs->add(500, 1, "/opt/ok/keeper.exe", 1);
  // Pid 500 comes last, so its entry also shows that a skipped session does not end the walk over
  // the ones after it.
  for (Pid pid : {Pid(0), OWN_PID, OWN_PID + 1, OWN_PID + 2, Pid(400), Pid(600) /* ended */, Pid(500)})
    session("speakers", pid);
  auto apps = list();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].exe, "keeper.exe");
}

TEST_F(Apps, DisplayNames) {
  using process::VersionResource;
  // The name is the file description with outer blanks trimmed, or the exe name without its
  // extension when there is no description or only blanks. The lookup key is a language and code
  // page pair in hex: 0x0407 and 0x04b0 give 040704b0. In odd.exe the third word has no partner,
  // and the text is still found under 040904b0.
  struct Case {
    const char* exe;
    std::optional<VersionResource> resource;
    const char* name;
  } cases[] = {
      {"plain.exe", std::nullopt, "plain"},
      {"blank.exe", VersionResource{}.describe("040904b0", u" \t\u3000"), "blank"},
      {"german.exe", VersionResource{std::vector<std::uint16_t>{0x0407, 0x04b0}, {}}.describe("040704b0", u"Spieler"),
       "Spieler"},
      {"ansi.exe", VersionResource{}.describe("040904e4", u"  Ansi Player "), "Ansi Player"},
      {"odd.exe",
       VersionResource{std::vector<std::uint16_t>{0x0407, 0x04b0, 0x0409}, {}}.describe("040904b0", u"Odd Words"),
       "Odd Words"},
      {"many.dots.exe", std::nullopt, "many.dots"},
      {"..exe", std::nullopt, "..exe"},
  };
  Pid pid = 700;
  for (const auto& c : cases) {
    std::string path = std::string("/opt/") + c.exe;
    procs->add(pid, 1, path, 1);
    if (c.resource) procs->set_version(path, *c.resource);
    session("speakers", pid++);
  }
  auto apps = list();
  ASSERT_EQ(apps.size(), std::size(cases));
  for (const auto& c : cases) {
    // The result is sorted by name, not in the order of the cases, so each entry is looked up by
    // its exe.
    auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.exe == c.exe; });
    ASSERT_NE(it, apps.end()) << c.exe;
    EXPECT_EQ(it->name, c.name) << c.exe;
  }
  // The names are known now: a second listing opens no file.
  int reads = procs->version_reads();
  list();
  EXPECT_EQ(procs->version_reads(), reads);
}

TEST_F(Apps, AnUnterminatedDescriptionIsReadOnlyToItsLength) {
  process::VersionResource r;
  // The length of 5 counts the characters of Tuner without a terminator, so a reader that looks
  // for a closing zero would run past the text.
  r.strings["\\StringFileInfo\\040904b0\\FileDescription"] = {u"Tuner", 5};  // no terminator
  procs->add(800, 1, "/opt/tuner/tuner.exe", 1);
  procs->set_version("/opt/tuner/tuner.exe", r);
  session("speakers", 800);
  EXPECT_EQ(list()[0].name, "Tuner");
}

// Lower-casing matters for beta and Gamma: a plain byte comparison puts capitals first and would
// give Alpha, Gamma, beta, zeta. The active xeno and yak lead although their names sort late.
TEST_F(Apps, PlayingFirstThenByLowerCasedName) {
  const char* names[][2] = {{"/o/zeta.exe", "inactive"}, {"/o/Gamma.exe", "inactive"}, {"/o/beta.exe", "inactive"},
                            {"/o/yak.exe", "active"}, {"/o/Alpha.exe", "inactive"}, {"/o/xeno.exe", "active"}};
  Pid pid = 900;
  for (auto& n : names) {
    procs->add(pid, 1, n[0], 1);
    session("headset", pid++, std::string(n[1]) == "active" ? ACTIVE : INACTIVE);
  }
  std::vector<std::string> order;
  for (const auto& a : list()) order.push_back(a.name);
  EXPECT_EQ(order, (std::vector<std::string>{"xeno", "yak", "Alpha", "beta", "Gamma", "zeta"}));
}

TEST_F(Apps, AFailingEndpointOrSessionDropsOnlyItself) {
  procs->add(1100, 1, "/o/first.exe", 1);
  procs->add(1101, 1, "/o/second.exe", 1);
  procs->add(1102, 1, "/o/third.exe", 1);
  procs->add(1103, 1, "/o/fourth.exe", 1);
  session("speakers", 1100);
  session("speakers", 1101);  // its process id cannot be read
  session("speakers", 1102);
  session("headset", 1103);   // on an endpoint whose sessions cannot be listed
  audio->add_endpoint({"{0.0.0.00000000}.unplugged", eRender, DEVICE_STATE_UNPLUGGED});
  audio->add_session("{0.0.0.00000000}.unplugged", 1103);
  // The last argument lets one matching call through before the failure, which then hits a single
  // call: first.exe is read, second.exe fails, third.exe is read again. In the same way the
  // speakers activate and the headset does not.
  audio->fail("IAudioSessionControl2::GetProcessId", E_FAIL, 1);
  audio->fail("IMMDevice::Activate", E_FAIL, 1);
  std::vector<std::string> exes;
  for (const auto& a : list()) exes.push_back(a.exe);
  EXPECT_EQ(exes, (std::vector<std::string>{"first.exe", "third.exe"}));
}

TEST_F(Apps, FailuresThatEndTheListing) {
  audio->fail("CoCreateInstance", REGDB_E_CLASSNOTREG);
  EXPECT_THROW(list_audio_apps(), ComError);
  // The failure scripted before was used up by one call, so this listing gets past
  // CoCreateInstance and reaches the endpoint enumeration.
  audio->fail("IMMDeviceEnumerator::EnumAudioEndpoints", AUDCLNT_E_SERVICE_NOT_RUNNING);
  EXPECT_THROW(list_audio_apps(), ComError);
  procs->set_listing_fails(true);
  EXPECT_THROW(list_audio_apps(), std::runtime_error);
}

TEST(AppNames, ExtensionRule) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"player.exe", "player"}, {"a.b.c", "a.b"}, {"noext", "noext"}, {".hidden", ".hidden"},
               {"...x", "...x"}, {"name.", "name"}, {"..a.b", "..a"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(_strip_extension(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pellium::proccap
