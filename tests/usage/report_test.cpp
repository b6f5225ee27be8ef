// The report document, its two written forms and the fitting to MAX_BYTES.
#include "tests/usage/fixture.h"

namespace pellium::usage {
namespace {

using testing::Env;

// Checks what a tracker reports and how that report is made to fit MAX_BYTES. The first tests fill
// a tracker's fields by hand, call _report() or _fitted(), and then read the same fields back,
// because _fitted() cuts the tracker's own actions, tempo rows and media along with the report it
// returns. The later tests work on plain Json without a tracker: pairs of tempo rows merged into
// one, a "songs" list turned into media entries, and a loaded report cut in place.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (const auto& m : o.as_object()) k.push_back(m.first);
  return k;
}

// A tracker that counts as started, without its launch threads.
std::shared_ptr<Tracker> bare(Env& env) {
  auto t = env.make();
  t->_started = true;
  return t;
}

// The filler is plain ASCII, so each character adds exactly one byte to the wire form and n moves
// the report's size by n.
std::shared_ptr<Json> pad_action(std::size_t n) {
  return std::make_shared<Json>(Json::Object{{"t", 0.0}, {"a", "pad"}, {"x", std::string(n, 'p')}});
}

// Pads the report to exactly `target` wire bytes with one action.
void pad_to(Tracker& t, std::size_t target) {
  // Measured first with an empty pad, so that base already holds the action's own keys, quotes and
  // separators. With a base of 900 and a target of 1000 the pad gets 100 characters.
  t._actions.push_back(pad_action(0));
  const std::size_t base = wire_size(t._report());
  // Guards the unsigned target - base below, which would wrap round to a huge length. A failed
  // ASSERT leaves only this helper, not the test that called it.
  ASSERT_LE(base, target);
  t._actions.back() = pad_action(target - base);
  ASSERT_EQ(wire_size(t._report()), target);
}

TEST(UsageReport, MembersAndWrittenForms) {
  Env env;
  auto t = bare(env);
  const Json rep = t->_report();
  // Vectors compare in order, so a member that has merely moved fails here too.
  EXPECT_EQ(keys_of(rep), (std::vector<std::string>{"schema", "install_id", "session_id", "app", "started_at",
                                                    "ended_at", "duration_s", "end", "location_at_launch", "system",
                                                    "settings", "media", "tempo", "actions", "dropped_actions"}));
  EXPECT_EQ(keys_of(rep.at("system")), (std::vector<std::string>{"os", "cpu", "ram_gb", "gpus", "displays"}));
  EXPECT_EQ(keys_of(rep.at("tempo")), (std::vector<std::string>{"cols", "every", "estimates", "outliers", "rows"}));
  EXPECT_EQ(rep.at("app"), Json(Json::Object{{"version", "3.2.0"}, {"compiled", false}}));

  // The golden bytes of both writers: the sent line and the indented file.
  const Json doc(Json::Object{{"a", Json::array({1, 2.5, "\xc3\xa9\xf0\x9f\x98\x80"})}, {"b", Json::object()}});
  // The two-byte character becomes one escape. U+1F600 does not fit in 16 bits and becomes the
  // surrogate pair d83d, de00. The text is pure ASCII, so its length in characters is its size in
  // bytes.
  EXPECT_EQ(dump_json(doc, wire_style()), R"({"a": [1, 2.5, "\u00e9\ud83d\ude00"], "b": {}})");
  // One space of indent for each level, an empty object kept on one line, and no line break at the
  // end.
  EXPECT_EQ(dump_json(doc, file_style()), "{\n \"a\": [\n  1,\n  2.5,\n  \"\\u00e9\\ud83d\\ude00\"\n ],\n \"b\": {}\n}");
  EXPECT_EQ(wire_size(doc), std::string(R"({"a": [1, 2.5, "\u00e9\ud83d\ude00"], "b": {}})").size());
}

TEST(UsageReport, ExactlyMaxBytesStaysAndOneMoreCuts) {
  Env env;
  auto t = bare(env);
  pad_to(*t, MAX_BYTES);
  Json fitted = t->_fitted();
  EXPECT_EQ(wire_size(fitted), MAX_BYTES);
  EXPECT_EQ(t->_actions.size(), 1u);
  EXPECT_EQ(t->_dropped, 0);

  t->_actions.clear();
  // pad_to() adds to what is there, so the pad of the first half has to be cleared before this
  // one.
  pad_to(*t, MAX_BYTES + 1);
  fitted = t->_fitted();
  // Not an exact size: an action is dropped whole, so one byte too many costs the entire pad.
  EXPECT_LE(wire_size(fitted), MAX_BYTES);
  EXPECT_TRUE(t->_actions.empty());
  EXPECT_EQ(fitted.at("dropped_actions"), Json(1));
}

Json::Array rows(int n) {
  Json::Array r;
  for (int i = 0; i < n; ++i) r.push_back(Json::array({i * 1.0, 120.0, 120.0, 120.0, 0.5, 10, 8.0, 0}));
  return r;
}

TEST(UsageReport, TempoThinsOnlyAboveSixteenRowsAndWhenItCanHelp) {
  for (const int n : {16, 17}) {
    Env env;
    auto t = bare(env);
    t->_tempo = rows(n);
    t->_actions.push_back(std::make_shared<Json>(Json::Object{{"t", 0.0}, {"a", "launch"}}));
    // Has to come after the rows and the launch, since the pad is worked out from the report as it
    // stands.
    pad_to(*t, MAX_BYTES + 10);  // a little over: less than the rows' size
    t->_fitted();
    if (n == 16) {
      EXPECT_EQ(t->_tempo.size(), 16u);
      EXPECT_EQ(t->_tempo_step, 1);
      EXPECT_EQ(t->_actions.size(), 1u) << "the pad went instead";
    } else {
      // 17 rows make eight pairs and one row left over, so 9 remain, and each now stands for two
      // estimates.
      EXPECT_EQ(t->_tempo.size(), 9u);
      EXPECT_EQ(t->_tempo_step, 2);
      EXPECT_EQ(t->_actions.size(), 2u) << "thinning was enough";
    }
  }
  // An excess larger than all rows drops actions, oldest "set" first; the
  // launch and exit stay even when the report stays too large.
  Env env;
  auto t = bare(env);
  t->_tempo = rows(40);
  t->_actions.push_back(std::make_shared<Json>(Json::Object{{"t", 0.0}, {"a", "launch"}}));
  t->_actions.push_back(std::make_shared<Json>(Json::Object{{"t", 1.0}, {"a", "set"}, {"k", "gate"}}));
  // This exit alone is larger than the limit, so thinning the 40 rows could not bring the report
  // under it, and they are left whole.
  t->_actions.push_back(std::make_shared<Json>(Json::Object{{"t", 2.0}, {"a", "exit"}, {"x", std::string(MAX_BYTES, 'x')}}));
  const Json fitted = t->_fitted();
  EXPECT_GT(wire_size(fitted), MAX_BYTES);
  EXPECT_EQ(t->_tempo.size(), 40u);
  ASSERT_EQ(t->_actions.size(), 2u);
  EXPECT_EQ(t->_actions[0]->at("a"), Json("launch"));
  EXPECT_EQ(t->_actions[1]->at("a"), Json("exit"));
  EXPECT_EQ(t->_dropped, 1);
}

TEST(UsageReport, DroppingThePlayingEntryEndsItsRunningTime) {
  Env env;
  auto t = bare(env);
  t->media("Song", "spotify");
  *env.mono = *env.mono + 5.0;
  pad_to(*t, MAX_BYTES + 1);
  // A launch is not dropped, and this one fills the limit by itself, so the cut has to go on into
  // the media list.
  t->_actions.front() = std::make_shared<Json>(Json::Object{{"t", 0.0}, {"a", "launch"}, {"x", std::string(MAX_BYTES, 'x')}});
  t->_fitted();
  EXPECT_TRUE(t->_media.empty());
  // The pointer to the playing entry and the lookup table must go with the entry, or they would
  // still refer to something the report no longer holds.
  EXPECT_EQ(t->_media_cur, nullptr);
  EXPECT_TRUE(t->_media_by.empty());
}

// The last column marks outliers. A pair keeps its first row unless only the second is marked:
// {1,0} and {2,1} give {2,1}, while {1,1} and {2,0} give {1,1}. A row without a partner stays,
// with a true mark turned into 1, and a first element that is not a row is kept as it is.
TEST(UsageReport, ThinnedPairs) {
  const struct {
    Json::Array in;
    Json::Array out;
  } cases[] = {
      {{Json::array({1, 0}), Json::array({2, 1})}, {Json::array({2, 1})}},
      {{Json::array({1, 1}), Json::array({2, 0})}, {Json::array({1, 1})}},
      {{Json::array({1, 0}), Json::array({2, 0})}, {Json::array({1, 0})}},
      {{Json::array({1, true})}, {Json::array({1, 1})}},
      {{Json("x"), Json::array({2, 0})}, {Json("x")}},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(_thinned(c.in)), Json(c.out)) << dump_json(Json(c.in));
}

TEST(UsageReport, OldSongsBecomeMedia) {
  Json none(Json::Object{{"media", Json::array()}});
  EXPECT_FALSE(_old_songs(none));
  Json null_songs(Json::Object{{"songs", nullptr}});
  // False means that no songs were converted, yet the null member is still removed.
  EXPECT_FALSE(_old_songs(null_songs));
  EXPECT_FALSE(null_songs.contains("songs"));

  Json::Array media, songs;
  for (int i = 0; i < 480; ++i) media.push_back(Json(Json::Object{{"title", "m" + std::to_string(i)}}));
  for (int i = 0; i < 50; ++i)
    songs.push_back(Json(Json::Object{{"title", "C:\\s" + std::to_string(i)}, {"seconds", 1.23456}}));
  Json rep(Json::Object{{"media", Json(media)}, {"songs", Json(songs)}});
  EXPECT_TRUE(_old_songs(rep));
  const Json::Array& out = rep.at("media").as_array();
  // The 480 media entries keep their places and only the first 20 of the 50 songs are added, which
  // makes 500.
  ASSERT_EQ(out.size(), 500u);
  EXPECT_EQ(out[479].at("title"), Json("m479"));
  // A title that is a file path is replaced, fields a song never had become null, and 1.23456 is
  // rounded to four decimals.
  EXPECT_EQ(out[480], Json(Json::Object{{"title", "(path)"}, {"source", nullptr}, {"first_at", nullptr},
                                        {"seconds", 1.2346}}));
}

TEST(UsageReport, LoadedReportsAreCutInOnePass) {
  Json small_rep(Json::Object{{"session_id", "x"}, {"actions", Json::array()}});
  const Json before = small_rep;
  // A report within the limit comes back unchanged, without even a dropped_actions member added.
  EXPECT_EQ(_fit_loaded(small_rep), before);

  Json::Array actions{Json(Json::Object{{"a", "launch"}})};
  for (int i = 0; i < 10; ++i)
    actions.push_back(Json(Json::Object{{"a", "set"}, {"x", std::string(MAX_BYTES / 8, 's')}}));
  actions.push_back(Json("not a record"));
  Json rep(Json::Object{{"actions", Json(actions)}, {"tempo", Json(Json::Object{{"every", 1}, {"rows", Json(rows(8))}})}});
  _fit_loaded(rep);
  EXPECT_LE(wire_size(rep), MAX_BYTES);
  // Ten actions of an eighth of the limit each: after two drops eight are left, which with their
  // keys are still just over, so a third has to go.
  EXPECT_EQ(rep.at("dropped_actions"), Json(3));
  EXPECT_EQ(rep.at("actions").as_array().front().at("a"), Json("launch"));
  EXPECT_EQ(rep.at("actions").as_array().back(), Json("not a record"));

  Json bad = rep;
  // rep was cut to size above, so the full list is put back to make a cut, and with it the count,
  // necessary again.
  bad.set("actions", Json(actions));
  bad.set("dropped_actions", "many");
  EXPECT_THROW(_fit_loaded(bad), std::invalid_argument);
}

}  // namespace
}  // namespace pellium::usage
