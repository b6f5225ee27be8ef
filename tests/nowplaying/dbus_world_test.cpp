// The media controls over MPRIS: our own players on a bus of their own, the
// poller over them, and the session bus of the test run.
#include "platform/media/dbus_world.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "pellium/nowplaying/nowplaying.h"
#include "tests/nowplaying/mpris_player.h"
#include "tests/support/services.h"
#include "tests/support/sound.h"

namespace pellium {
namespace {

using media::DbusWorld;
using media::Deadline;
using media::PlaybackStatus;
using testing::MprisPlayer;
using testing::PlayerState;
using testing::PrivateBus;

PlayerState playing(std::string title, std::vector<std::string> artists, std::string status = "Playing") {
  PlayerState s;
  s.status = std::move(status);
  s.title = std::move(title);
  s.artists = std::move(artists);
  return s;
}

// A private bus with a world on it; fails the test when the bus cannot be had.
class DbusPlayers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    world = std::make_shared<DbusWorld>(bus.address());
    ASSERT_NO_THROW(world->load());
  }
  std::unique_ptr<MprisPlayer> player(const std::string& suffix, PlayerState state) {
    auto p = std::make_unique<MprisPlayer>(bus.address(), suffix, std::move(state));
    EXPECT_TRUE(p->on_bus()) << suffix;
    return p;
  }

  PrivateBus bus;
  std::shared_ptr<DbusWorld> world;
};

constexpr double WAIT_S = 15.0;
const auto WAIT = std::chrono::milliseconds(15000);

TEST_F(DbusPlayers, PlayersAreSessionsInBusNameOrder) {
  PlayerState charlie = playing("Gamma", {"Carol"});
  charlie.desktop_entry = "charlie-player";
  PlayerState alpha = playing("Alpha", {"Ann", " ", "Bob "}, "Paused");
  alpha.desktop_entry = "org.example.Alpha";
  PlayerState bravo = playing("Beta", {"Ben"}, "Playing");
  bravo.artist_as_text = true;  // no desktop entry, the artist as one string
  PlayerState delta;
  delta.status = "Stopped";  // no title, no artist
  auto c = player("charlie.instance_1_7", charlie);
  auto a = player("alpha", alpha);
  auto b = player("bravo", bravo);
  auto d = player("delta", delta);

  Deadline limit(READ_LIMIT_SECONDS);
  auto manager = world->request_manager(limit);
  auto sessions = manager->sessions(limit);
  ASSERT_EQ(sessions.size(), 4u);
  struct Expected {
    std::string id;
    PlaybackStatus status;
    std::string title, artist;
  };
  const Expected expected[] = {
      {"alpha org.example.Alpha", PlaybackStatus::paused, "Alpha", "Ann, Bob"},
      {"bravo ", PlaybackStatus::playing, "Beta", "Ben"},
      {"charlie.instance_1_7 charlie-player", PlaybackStatus::playing, "Gamma", "Carol"},
      {"delta ", PlaybackStatus::stopped, "", ""},
  };
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    EXPECT_EQ(sessions[i]->source_app_user_model_id(limit), expected[i].id) << i;
    EXPECT_EQ(sessions[i]->playback_status(limit), expected[i].status) << i;
    auto props = sessions[i]->media_properties(limit);
    EXPECT_EQ(props.title, expected[i].title) << i;
    EXPECT_EQ(props.artist, expected[i].artist) << i;
  }
  // The current session is the first that plays.
  auto current = manager->current_session(limit);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->source_app_user_model_id(limit), "bravo ");
  b->set(playing("Beta", {"Ben"}, "Paused"));
  c->set(playing("Gamma", {"Carol"}, "Paused"));
  EXPECT_EQ(world->request_manager(limit)->current_session(limit), nullptr);
}

TEST_F(DbusPlayers, NowPlayingOverSeveralPlayers) {
  PlayerState browser = playing("Video", {"Channel"});
  browser.desktop_entry = "brave-browser";
  auto a = player("alpha", playing("Quiet", {"A"}, "Paused"));
  auto b = player("chromium.instance42", browser);
  auto z = player("zeta", playing("Loud", {"Z1", "Z2"}));

  NowPlaying now(world);
  // Every program: the first playing player.
  ASSERT_TRUE(testing::eventually([&] { return now.title() == "Video - Channel"; }, WAIT));
  EXPECT_EQ(now.available(), true);
  // One program, by its bus name: paused, it still gives its title.
  now.set_exe("Alpha.exe");
  ASSERT_TRUE(testing::eventually([&] { return now.title() == "Quiet - A"; }, WAIT));
  // One program, by its desktop entry.
  now.set_exe("brave-browser");
  ASSERT_TRUE(testing::eventually([&] { return now.title() == "Video - Channel"; }, WAIT));
  now.set_exe("zeta");
  ASSERT_TRUE(testing::eventually([&] { return now.title() == "Loud - Z1, Z2"; }, WAIT));
  // A program without a player: nothing, though others play.
  now.set_exe("Spotify.exe");
  ASSERT_TRUE(testing::eventually([&] { return now.title().empty(); }, WAIT));
}

TEST_F(DbusPlayers, NoPlayersNoTitle) {
  Deadline limit(READ_LIMIT_SECONDS);
  EXPECT_EQ(read_title(*world, std::nullopt, limit), "");
  EXPECT_EQ(read_title(*world, "Spotify.exe", limit), "");
  SelfCheck r = selfcheck(*world);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.info, "0 media session(s)");

  auto p = player("late", playing("Late", {"L"}));
  EXPECT_EQ(selfcheck(*world).info, "1 media session(s)");
  EXPECT_EQ(read_title(*world, std::nullopt, limit), "Late - L");
}

TEST_F(DbusPlayers, ASlowPlayerLeavesTheOldTitle) {
  auto slow = player("slowpoke", playing("First", {"Band"}));
  NowPlaying now(world);
  now.set_exe("slowpoke");
  ASSERT_TRUE(testing::eventually([&] { return now.title() == "First - Band"; }, WAIT));

  PlayerState late = playing("Second", {"Band"});
  late.delay_s = READ_LIMIT_SECONDS + 1.0;
  slow->set(late);
  // Every question now runs out: the title cannot change, and two more
  // questions mean that a read has met the slow player and ended.
  int seen = slow->reads();
  ASSERT_TRUE(slow->wait_reads(seen + 2, 2 * WAIT_S));
  EXPECT_EQ(now.title(), "First - Band");
  // The self-check runs out as well, and says so.
  SelfCheck r = selfcheck(*world, 1.0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.info, "TimeoutError: the media controls gave no answer within 1 s");

  late.delay_s = 0.0;
  slow->set(late);
  ASSERT_TRUE(testing::eventually([&] { return now.title() == "Second - Band"; }, WAIT));
}

TEST_F(DbusPlayers, APlayerThatVanishesTakesItsTitle) {
  auto quiet = player("alpha", playing("Quiet", {"A"}, "Paused"));
  auto leaving = player("leaving", playing("Gone", {"Soon"}));
  NowPlaying now(world);
  ASSERT_TRUE(testing::eventually([&] { return now.title() == "Gone - Soon"; }, WAIT));
  leaving->vanish();
  ASSERT_TRUE(testing::eventually([&] { return now.title().empty(); }, WAIT));
  // A vanished player's session fails as a gone name does.
  auto again = player("again", playing("Back", {"B"}));
  Deadline limit(READ_LIMIT_SECONDS);
  auto sessions = world->request_manager(limit)->sessions(limit);
  ASSERT_EQ(sessions.size(), 2u);
  again->vanish();
  try {
    sessions[0]->media_properties(limit);  // "again" comes before "alpha"
    FAIL() << "no failure";
  } catch (const media::MediaError& e) {
    EXPECT_EQ(e.kind().rfind("org.freedesktop.DBus.Error.", 0), 0u) << e.kind();
  }
  // Listing gone players is no failure: they are neither current nor named.
  EXPECT_EQ(read_title(*world, std::nullopt, limit), "");
}

TEST(DbusWithoutBus, NoBusMeansNoMediaControls) {
  auto world = std::make_shared<DbusWorld>("unix:path=/nonexistent/pellium/bus");
  NowPlaying now(world);
  ASSERT_TRUE(testing::eventually([&] { return now.available().has_value(); }, WAIT));
  EXPECT_EQ(now.available(), false);
  EXPECT_EQ(now.title(), "");

  DbusWorld other("unix:path=/nonexistent/pellium/bus");
  SelfCheck r = selfcheck(other);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.info.rfind("org.freedesktop.DBus.Error.", 0), 0u) << r.info;
}

TEST(DbusWithoutBus, TheSessionBusAddress) {
  namespace fs = std::filesystem;
  fs::path empty = fs::temp_directory_path() / "pellium-no-bus-here";
  fs::create_directories(empty);
  EXPECT_EQ(media::session_bus_address("unix:path=/x", empty.c_str()), "unix:path=/x");
  EXPECT_EQ(media::session_bus_address("", empty.c_str()), std::nullopt);
  EXPECT_EQ(media::session_bus_address(nullptr, nullptr), std::nullopt);
  fs::remove_all(empty);
}

TEST(DbusSessionBus, TheSelfCheckReadsTheSessionBus) {
  PELLIUM_REQUIRE(testing::require_session_bus);
  SelfCheck r = selfcheck();
  EXPECT_TRUE(r.ok) << r.info;
  EXPECT_NE(r.info.find(" media session(s)"), std::string::npos) << r.info;
}

}  // namespace
}  // namespace pellium
