// The source value and its label, and the engine's stem-split hooks.
#include <gtest/gtest.h>

#include "pellium/proccap/proctree.h"
#include "tests/audio/fixture.h"

namespace pellium::audio {
namespace {

using testing::EngineTest;

// A registered name is found whatever the case and with or without .exe, so "player" finds
// "Player.EXE". A blank registered name counts as none, and the label falls back to the
// executable's name as the source spells it, less .exe. A file's label drops the directories,
// split at either slash, and the last extension alone: "mixed/dir\\name.tar.gz" gives "name.tar".
TEST(SourceLabel, NamesEverySource) {
  // The name table outlives a test, so it is emptied here and again at the end. Otherwise entries
  // would leak into the labels of other tests.
  NAMES().clear();
  NAMES().set("Player.EXE", "Music Player");
  NAMES().set("blank.exe", "");
  struct Case {
    std::optional<Source> source;
    std::string label;
  } cases[] = {
      {std::nullopt, "nothing"},
      {Source{}, "nothing"},
      {Source::all(), "all apps"},
      {Source::app("player.exe", 42), "Music Player"},
      {Source::app("player"), "Music Player"},
      {Source::app("Blank.exe"), "Blank"},
      {Source::app("Spotify.exe"), "Spotify"},
      {Source::app("spotify"), "spotify"},
      {Source::device("{0.0.1.00000000}.never-listed"), "the audio device"},
      {Source::file("/music/My Song.mp3"), "My Song"},
      {Source::file("C:\\music\\My.Song.flac"), "My.Song"},
      {Source::file("mixed/dir\\name.tar.gz"), "name.tar"},
  };
  for (const auto& c : cases) EXPECT_EQ(source_label(c.source), c.label);
  NAMES().clear();
}

// At most one .exe is ignored, which keeps "player.exe.exe" apart from "player.exe". A bare ".exe"
// does not match an empty name.
TEST(ExecutableNames, MatchWithOrWithoutExe) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Spotify.exe", "spotify", true}, {"SPOTIFY.EXE", "Spotify.exe", true}, {"pacat.exe", "pacat", true},
      {"player", "player", true},       {"player.exe.exe", "player.exe", false}, {"player.ex", "player", false},
      {".exe", "", false},              {"a.exe", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proccap::same_exe(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// A pid is accepted as the third item on reading but left out on writing, since it means nothing
// once the process has ended.
TEST(SourceValue, ListFormRoundTripsWithoutThePid) {
  struct Case {
    Json list;
    Source source;
    Json stored;
  } cases[] = {
      {Json::array({"app", "Spotify.exe"}), Source::app("Spotify.exe"), Json::array({"app", "Spotify.exe"})},
      {Json::array({"app", "x.exe", 77}), Source::app("x.exe", 77), Json::array({"app", "x.exe"})},
      {Json::array({"all"}), Source::all(), Json::array({"all"})},
      {Json::array({"device", "{0.0.0.1}.a"}), Source::device("{0.0.0.1}.a"), Json::array({"device", "{0.0.0.1}.a"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Source::from_json(c.list), c.source);
    EXPECT_EQ(c.source.to_json(), c.stored);
  }
  EXPECT_NE(Source::app("x.exe", 77), Source::app("x.exe"));  // equality compares every item
  // Rejected in turn: null, an empty list, an app without a name, an unknown kind, an extra item
  // after "all", and a device id that is not a string.
  for (const Json& bad : {Json(), Json::array({}), Json::array({"app"}), Json::array({"tv", "x"}),
                          Json::array({"all", "x"}), Json::array({"device", 3})})
    EXPECT_THROW(Source::from_json(bad), std::invalid_argument) << dump_json(bad);
}

// 20347 is one below the lowest build that can capture. The choice is still recorded, so a later
// watcher pass can attach it once the build is new enough.
TEST_F(EngineTest, OldWindowsBuildRecordsTheSourceAndStartsNothing) {
  audio->set_build(20347);
  engine->open(Source::all());
  EXPECT_EQ(engine->status(), "Orvane needs a newer sound server to listen to a single app. Update PulseAudio or PipeWire to use it.");
  EXPECT_EQ(engine->source.load(), Source::all());
  EXPECT_FALSE(engine->cap.load());
  EXPECT_TRUE(audio->activations().empty());
}

TEST_F(EngineTest, ASourceWithoutItemsCapturesNothing) {
  procs->add(50, 1, "", 10.0);  // a process whose name cannot be read
  engine->open(Source{});
  EXPECT_FALSE(engine->cap.load());
  EXPECT_EQ(engine->status(), "No source");
  // The watcher's pass is a second way to start a capture, so it too must not match the empty
  // source to the nameless process.
  engine->_watch_once();
  EXPECT_FALSE(engine->cap.load());
}

TEST_F(EngineTest, RouterStartsOffListeningAndTheFirstChoiceStopsListening) {
  EXPECT_EQ(engine->stems.method(), "off");
  EXPECT_TRUE(engine->stems.listen.load());
  EXPECT_EQ(*engine->stems.picks(), (stems::Picks{"vocal", "inst"}));
  EXPECT_FALSE(engine->stems.on());
  EXPECT_EQ(engine->stems.health(), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(engine->stems.status(), "");
  EXPECT_EQ(engine->stem_delay(), 0.0);

  // These are the values the router already holds, yet making the choice still ends listening.
  engine->set_stems(std::string(stems::OFF), stems::Picks{"vocal", "inst"});
  EXPECT_FALSE(engine->stems.listen.load());
  EXPECT_FALSE(engine->source.load());  // nothing was opened

  // With a source: an unchanged choice does not reopen it.
  engine->open(Source::app("nothing-runs.exe"));
  const auto before = engine->status();
  // Opening a source writes the status line, so the marker survives only if none of the calls
  // below reopens it.
  engine->set_status("marker");
  engine->set_stems(std::string(stems::OFF));
  engine->set_shadow(std::string(stems::OFF));
  EXPECT_EQ(engine->status(), "marker");
  // New picks are stored at once, and while the method is off they need no reopen.
  engine->set_stems(std::nullopt, stems::Picks{"inst"});
  EXPECT_EQ(*engine->stems.picks(), (stems::Picks{"inst"}));
  EXPECT_EQ(engine->status(), "marker");
  EXPECT_EQ(before, "nothing-runs is not open. Start it, or pick another app above.");
}

// Of 30 queued blocks, 29 are counted as dropped and one is still taken, leaving the queue empty.
TEST_F(EngineTest, TheSplitThreadDropsABacklogOfMoreThan25) {
  for (int i = 0; i < 30; ++i) engine->sq.put(testing::stems_block(4));
  EXPECT_TRUE(engine->_split_step(0.0));
  EXPECT_EQ(engine->stems.dropped.load(), 29);
  EXPECT_TRUE(engine->sq.empty());
  EXPECT_TRUE(engine->q.empty());
  // A short backlog goes to the router, which gives nothing here.
  for (int i = 0; i < 3; ++i) engine->sq.put(testing::stems_block(4));
  // Three blocks are under the limit, so all are consumed in one step and the dropped count stays
  // at 29.
  EXPECT_TRUE(engine->_split_step(0.0));
  EXPECT_TRUE(engine->sq.empty());
  EXPECT_TRUE(engine->q.empty());
  EXPECT_EQ(engine->stems.dropped.load(), 29);
  // False tells the caller that no block was waiting.
  EXPECT_FALSE(engine->_split_step(0.0));
}

// A new rate reaches both the analyser and the stem router, and levels measured before it no
// longer count as available.
TEST_F(EngineTest, StreamRateResetsTheAnalyserAndTheLevels) {
  engine->_stream_rate(44100.0);
  EXPECT_EQ(spy.reset_rates(), (std::vector<double>{44100.0}));
  EXPECT_EQ(engine->stems.rate.load(), 44100);
  EXPECT_FALSE(engine->levels.available.load());
}

}  // namespace
}  // namespace pellium::audio
