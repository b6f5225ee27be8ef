// The title rules and the poller, over a scripted media world.
#include "pellium/nowplaying/nowplaying.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/media/scripted_world.h"
#include "tests/support/sound.h"

namespace pellium {
namespace {

using media::MediaError;
using media::PlaybackStatus;
using media::ScriptedSession;
using media::ScriptedWorld;

// Failure and delay keep their defaults; tests that need them set them on the returned copy.
ScriptedSession session(std::string id, PlaybackStatus status, std::string title, std::string artist = {}) {
  ScriptedSession s;
  s.app_id = std::move(id);
  s.status = status;
  s.title = std::move(title);
  s.artist = std::move(artist);
  return s;
}

// Only the last extension goes, so "my.player.exe" keeps "my.player". Leading dots do not start an
// extension: ".exe" stays whole, while "..a.b" loses just ".b". Lowering the case must also work
// beyond ASCII, as the umlaut shows.
TEST(TitleStem, DropsTheExtensionAndLowersTheCase) {
  struct Case {
    const char* exe;
    const char* stem;
  };
  const Case cases[] = {
      {"Player.exe", "player"}, {"Spotify.EXE", "spotify"}, {"my.player.exe", "my.player"},
      {"vlc", "vlc"},           {".exe", ".exe"},          {"..a.b", "..a"},
      {"Ölspieler.exe", "ölspieler"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_stem(c.exe), c.stem) << c.exe;
}

// Two separate rules are covered. With a program name, the first session whose id contains the
// stem wins, whatever its status and whichever session is current. Without one, only the current
// session counts, and only while it plays.
TEST(ReadTitle, ChoosesTheSessionByProgramOrByWhatPlays) {
  const auto P = PlaybackStatus::playing;
  const auto U = PlaybackStatus::paused;
  const auto S = PlaybackStatus::stopped;
  struct Case {
    const char* what;
    std::vector<ScriptedSession> sessions;
    // An index into sessions; without a value the world has no current session, even if one of
    // them plays.
    std::optional<std::size_t> current;
    std::optional<std::string> exe;
    std::string title;
  };
  // In the third case "Player.exe" gives the stem "player", which is found inside
  // "org.example.REPLAYER". That paused session comes first, so "First" beats the playing, current
  // session whose id is exactly "Player".
  const std::vector<Case> cases = {
      {"the chosen program's paused song keeps its title",
       {session("Spotify.exe", U, "Song", "Band"), session("vlc", P, "Other", "Them")}, 1, "Spotify.exe",
       "Song - Band"},
      {"the chosen program has no session while another plays",
       {session("vlc", P, "Other", "Them")}, 0, "Spotify.exe", ""},
      {"the stem is found anywhere in the id, case aside, the first session winning",
       {session("org.example.REPLAYER", U, "First"), session("Player", P, "Second")}, 1, "Player.exe",
       "First"},
      {"a session without an id never matches",
       {session("", P, "Nameless"), session("x player", P, "Named")}, 0, "player", "Named"},
      {"no program: the current session while it plays",
       {session("a", U, "Paused one"), session("b", P, "Song", "Band")}, 1, std::nullopt, "Song - Band"},
      {"an empty program name counts as none", {session("b", P, "Song", "Band")}, 0, "", "Song - Band"},
      {"no program: a paused current session gives nothing", {session("a", U, "Song", "Band")}, 0,
       std::nullopt, ""},
      {"no program: a stopped current session gives nothing", {session("a", S, "Song", "Band")}, 0,
       std::nullopt, ""},
      {"no program and no current session", {session("a", P, "Song", "Band")}, std::nullopt, std::nullopt, ""},
      {"no sessions at all", {}, std::nullopt, "Spotify.exe", ""},
      {"a title without an artist stands alone", {session("a", P, "Song")}, 0, std::nullopt, "Song"},
      {"an artist without a title gives nothing", {session("a", P, "", "Band")}, 0, std::nullopt, ""},
      {"white space goes at both ends", {session("a", P, " \tSong \n", "  Band  ")}, 0, std::nullopt,
       "Song - Band"},
      {"an artist of blanks is no artist", {session("a", P, "Song", "   ")}, 0, std::nullopt, "Song"},
      {"a title of blanks is no title", {session("a", P, "  ", "Band")}, 0, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // A new world for each case keeps sessions from carrying over into the next one.
    ScriptedWorld world;
    world.set_sessions(c.sessions, c.current);
    EXPECT_EQ(read_title(world, c.exe, media::Deadline(READ_LIMIT_SECONDS)), c.title) << c.what;
  }
}

// read_title() passes the error on instead of returning an empty title. The poller depends on this
// difference: an empty title replaces the old one, while an error leaves it standing.
TEST(ReadTitle, FailsWhenTheChosenSessionFailsOrRunsOutOfTime) {
  ScriptedWorld world;
  auto broken = session("player", PlaybackStatus::playing, "Song");
  broken.failure = MediaError("org.freedesktop.DBus.Error.ServiceUnknown", "gone");
  world.set_sessions({broken}, 0);
  try {
    read_title(world, "player", media::Deadline(READ_LIMIT_SECONDS));
    FAIL() << "no failure";
  } catch (const MediaError& e) {
    EXPECT_EQ(e.kind(), "org.freedesktop.DBus.Error.ServiceUnknown");
  }

  auto slow = session("player", PlaybackStatus::playing, "Song");
  // Half a second past the limit, so the answer cannot arrive in time. No program is named this
  // time, so the current session's path is the one that runs out.
  slow.delay = READ_LIMIT_SECONDS + 0.5;
  world.set_sessions({slow}, 0);
  try {
    read_title(world, std::nullopt, media::Deadline(READ_LIMIT_SECONDS));
    FAIL() << "no failure";
  } catch (const MediaError& e) {
    EXPECT_EQ(e.kind(), "TimeoutError");
    // The limit is written into the text as a whole number, "3 s" and not "3.0 s".
    EXPECT_EQ(std::string(e.what()), "the media controls gave no answer within 3 s");
  }
}

// The self-check reports failures in its result instead of throwing. A failure is written as kind,
// colon and text, such as "org.freedesktop.DBus.Error.NoServer: no bus".
TEST(SelfCheck, CountsTheSessionsOrNamesTheFailure) {
  struct Case {
    const char* what;
    std::function<void(ScriptedWorld&)> script;
    bool ok;
    std::string info;
  };
  // The scripts below capture this session and the slow one by reference, so both must be declared
  // before the table and outlive it.
  auto failing = session("b", PlaybackStatus::paused, "x");
  failing.failure = MediaError("org.freedesktop.DBus.Error.NoReply", "no reply");
  auto slow = session("b", PlaybackStatus::paused, "x");
  // Longer than the 10 s that selfcheck() allows when the caller gives no limit, as the expected
  // text shows. The manager's 10.5 s further down passes the same limit.
  slow.delay = 11.0;
  // The failing session is paused and stands second, behind a good one. The check must therefore
  // ask beyond the first session and beyond those that play, and a single failure replaces the
  // count altogether.
  const std::vector<Case> cases = {
      {"no session at all", [](ScriptedWorld&) {}, true, "0 media session(s)"},
      {"two sessions, neither playing",
       [](ScriptedWorld& w) {
         // Neither session plays and one has no title, yet both count: the number is of sessions,
         // not of songs.
         w.set_sessions({session("a", PlaybackStatus::stopped, ""), session("b", PlaybackStatus::paused, "x")});
       },
       true, "2 media session(s)"},
      {"no bus",
       [](ScriptedWorld& w) { w.set_load_failure(MediaError("org.freedesktop.DBus.Error.NoServer", "no bus")); },
       false, "org.freedesktop.DBus.Error.NoServer: no bus"},
      {"the manager fails",
       [](ScriptedWorld& w) { w.set_manager_failure(MediaError("org.freedesktop.DBus.Error.AccessDenied", "no")); },
       false, "org.freedesktop.DBus.Error.AccessDenied: no"},
      {"a session's properties fail",
       [&](ScriptedWorld& w) { w.set_sessions({session("a", PlaybackStatus::playing, "y"), failing}); }, false,
       "org.freedesktop.DBus.Error.NoReply: no reply"},
      {"a session answers after the limit", [&](ScriptedWorld& w) { w.set_sessions({slow}); }, false,
       "TimeoutError: the media controls gave no answer within 10 s"},
      {"the manager answers after the limit", [](ScriptedWorld& w) { w.set_manager_delay(10.5); }, false,
       "TimeoutError: the media controls gave no answer within 10 s"},
  };
  for (const auto& c : cases) {
    ScriptedWorld world;
    c.script(world);
    // A fresh world is used for each script, and no limit is passed, so the default one applies.
    SelfCheck r = selfcheck(world);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.info, c.info) << c.what;
  }
}

// The poller pauses this long between reads in the tests below, so that
// reads follow each other quickly.
constexpr double QUICK_S = 0.001;
// An upper bound for waiting on requests, not a pause: the waits return as soon as the count is
// reached. It must leave room for reads that run into the 3 s limit.
constexpr double WAIT_S = 10.0;

TEST(NowPlaying, ReadsAtOnceAndFollowsTheChosenProgram) {
  auto world = std::make_shared<ScriptedWorld>();
  world->set_sessions({session("spotify", PlaybackStatus::paused, "Paused", "P"),
                       session("vlc", PlaybackStatus::playing, "Playing", "Q")},
                      1);
  // A pause far longer than the test: only the first read can happen.
  NowPlaying now(world, 3600.0);
  // The read happens on another thread, so the title has to be waited for. available() is checked
  // right afterwards without a wait, so it must be set no later than the title.
  ASSERT_TRUE(testing::eventually([&] { return now.title() == "Playing - Q"; }));
  EXPECT_EQ(now.available(), true);
  EXPECT_EQ(now.exe(), std::nullopt);
  // Exactly one request shows that the first read comes before the first pause, and that nothing
  // else asked the world meanwhile.
  EXPECT_EQ(world->requests(), 1);
  // The world is asked from the poller's own named thread, not from the thread that built the
  // object or calls title().
  EXPECT_EQ(world->request_thread(), "pellium-nowplaying");
}

TEST(NowPlaying, AProgramChosenLaterCountsFromTheNextRead) {
  auto world = std::make_shared<ScriptedWorld>();
  world->set_sessions({session("spotify", PlaybackStatus::paused, "Paused", "P"),
                       session("vlc", PlaybackStatus::playing, "Playing", "Q")},
                      1);
  NowPlaying now(world, QUICK_S);
  ASSERT_TRUE(testing::eventually([&] { return now.title() == "Playing - Q"; }));
  now.set_exe("Spotify.exe");
  // The choice can be read back at once, while the title follows only when a later read has used
  // it.
  EXPECT_EQ(now.exe(), "Spotify.exe");
  ASSERT_TRUE(testing::eventually([&] { return now.title() == "Paused - P"; }));
  // Taking the choice away brings back the rule of the current playing session, here "vlc" at
  // index 1.
  now.set_exe(std::nullopt);
  ASSERT_TRUE(testing::eventually([&] { return now.title() == "Playing - Q"; }));
}

// The title moves from "Old" to "New" only after a read succeeds. In between, first an error and
// then a timeout stand in the way, and both must leave "Old - Q" in place.
TEST(NowPlaying, AFailedOrLateReadKeepsTheTitle) {
  auto world = std::make_shared<ScriptedWorld>();
  world->set_sessions({session("vlc", PlaybackStatus::playing, "Old", "Q")}, 0);
  NowPlaying now(world, QUICK_S);
  ASSERT_TRUE(testing::eventually([&] { return now.title() == "Old - Q"; }));

  // The failure comes first: a read between the two would find the new song.
  world->set_manager_failure(MediaError("org.freedesktop.DBus.Error.Disconnected", "gone"));
  world->set_sessions({session("vlc", PlaybackStatus::playing, "New", "Q")}, 0);
  // Two further requests: the read that began before them has ended too.
  int seen = world->requests();
  // One more request would not be enough: it may have only just begun when the count is seen. The
  // second can start only after the first has ended, so by then a whole read has met the failure.
  ASSERT_TRUE(world->wait_requests(seen + 2, WAIT_S));
  EXPECT_EQ(now.title(), "Old - Q");

  // Likewise the delay comes before the failure goes.
  world->set_manager_delay(READ_LIMIT_SECONDS + 1.0);
  world->set_manager_failure(std::nullopt);
  // The count is taken again after the script has changed, so the two requests waited for both
  // fall under the delay. With each read given up at 3 s they come within about 6 s, inside the 10
  // s allowed.
  seen = world->requests();
  ASSERT_TRUE(world->wait_requests(seen + 2, WAIT_S));
  EXPECT_EQ(now.title(), "Old - Q");

  world->set_manager_delay(0.0);
  // The new song has been there since the failure was set, so its appearance now shows that
  // polling went on through the errors and recovered without a restart.
  ASSERT_TRUE(testing::eventually([&] { return now.title() == "New - Q"; }));
  // A read that finds nothing is a read like any other: the title goes.
  world->set_sessions({});
  // An empty answer is a success and clears the title, unlike the errors above.
  ASSERT_TRUE(testing::eventually([&] { return now.title().empty(); }));
}

// A song is scripted as playing, so the empty title can only come from the failed load and not
// from silence.
TEST(NowPlaying, WithoutMediaControlsTheTitleStaysEmpty) {
  auto world = std::make_shared<ScriptedWorld>();
  world->set_load_failure(MediaError("org.freedesktop.DBus.Error.NoServer", "no bus"));
  world->set_sessions({session("vlc", PlaybackStatus::playing, "Song")}, 0);
  NowPlaying now(world, QUICK_S);
  // available() has no value until the load has been tried, so the test waits for any value before
  // it checks for false.
  ASSERT_TRUE(testing::eventually([&] { return now.available().has_value(); }));
  EXPECT_EQ(now.available(), false);
  EXPECT_EQ(now.title(), "");
  // Even with a pause of 1 ms the load is tried once and the manager is not asked at all: a failed
  // load ends the matter.
  EXPECT_EQ(world->loads(), 1);
  EXPECT_EQ(world->requests(), 0);
}

TEST(NowPlaying, StopEndsThePollerWithoutWaitingOutThePause) {
  auto world = std::make_shared<ScriptedWorld>();
  auto started = std::chrono::steady_clock::now();
  {
    NowPlaying now(world, 3600.0);
    // Waiting for the first request makes sure that the poller has really started before it is
    // stopped.
    ASSERT_TRUE(world->wait_requests(1, WAIT_S));
    now.stop();
    now.stop();  // twice is harmless
  }
  // The block has closed, so the destructor's time counts too. Five seconds is generous for
  // stopping, yet far below the pause of an hour that a poller sleeping it out would need.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(world->requests(), 1);
}

TEST(NowPlaying, RefusesBadArguments) {
  EXPECT_THROW(NowPlaying(nullptr), std::invalid_argument);
  EXPECT_THROW(NowPlaying(std::make_shared<ScriptedWorld>(), -1.0), std::invalid_argument);
  // NaN compares false with every number, so a plain test for a negative limit would let it
  // through; it has to be refused explicitly.
  EXPECT_THROW(media::Deadline(std::nan("")), std::invalid_argument);
}

}  // namespace
}  // namespace pellium
