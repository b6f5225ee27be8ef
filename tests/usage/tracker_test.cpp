// The tracker's launch, recording, regular writes and their order, and the
// finish at exit over a scripted service.
#include "tests/usage/fixture.h"

namespace pellium::usage {
namespace {

using testing::actions_of;
using testing::Env;
using testing::eventually;
using testing::exists;
using testing::read_all;
using testing::report_of;

// Runs whole trackers in a profile folder of the test's own, from start() through recording and
// regular writes to finish(). Recorded calls change the state in memory, _save() writes a numbered
// snapshot of it to the report file, and finish() adds the exit and then sends the report, queues
// it in the outbox or leaves it in place. Tests set the time through env.mono, make file
// operations fail through env.files, and answer requests or hold up writes through the hooks in
// TrackerArgs.
TEST(UsageTracker, LaunchInAnEmptyProfile) {
  Env env;
  auto t = env.started();
  EXPECT_TRUE(exists(env.file("outbox")));
  EXPECT_TRUE(exists(env.file("usage.lock")));
  EXPECT_TRUE(exists(env.file("install.json")));
  const auto rep = _read(env.file("usage.json"));
  ASSERT_TRUE(rep);
  // The report is on disk as "running" from the launch on, so a session that never reaches
  // finish() still leaves one behind.
  EXPECT_EQ(rep->at("end"), Json("running"));
  EXPECT_EQ(rep->at("actions").as_array().at(0).at("a"), Json("launch"));
  EXPECT_EQ(read_all(env.file("usage.json.off")), t->session_id);
  const std::string install = read_all(env.file("install.json"));
  // The id differs from run to run, so only the beginning is compared; find() giving 0 means that
  // the text starts with it.
  EXPECT_EQ(install.find("{\n \"install_id\": \""), 0u) << install;
  t->start();  // a second start does nothing
  EXPECT_EQ(actions_of(*t).size(), 1u);
}

TEST(UsageTracker, InertWhenItCannotBeMadeOrStarted) {
  Env env;
  TrackerArgs args = env.args();
  args.displays = Json::array({Json("not a record")});
  // A display that is not a record does not make start() throw. It hands back a tracker that can
  // still be called: action() records nothing, finish() gives an empty string, and the folder is
  // never created.
  auto inert = start(env.folder, std::move(args));
  inert->action("overlay", {{"v", true}});
  EXPECT_EQ(inert->finish(), "");
  EXPECT_FALSE(exists(env.folder));

  // A profile folder that cannot be made: made but never started.
  Env env2;
  testing::write_all((env2.dir.path() + "/Orvane").toStdString(), "a file where a folder should be");
  auto t = env2.started();
  // The failure shows only inside start(), which leaves _started false; finish() then has nothing
  // to do and no thread was launched.
  EXPECT_FALSE(t->_started);
  EXPECT_EQ(t->finish(), "");
  EXPECT_TRUE(env2.thread_names().empty());
}

// A kept id is exactly 32 lower-case hex digits: capitals or 31 digits bring in the id passed as
// fallback. A created_at of the wrong type does not matter.
TEST(UsageTracker, InstallIdIsKeptOnlyWhenWellFormed) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  const struct {
    const char* text;
    bool kept;
  } cases[] = {
      {"", false},
      {"not json", false},
      {"[1]", false},
      {"{\"install_id\": \"0123456789ABCDEF0123456789ABCDEF\"}", false},
      {"{\"install_id\": \"0123456789abcdef0123456789abcde\"}", false},
      {"{\"install_id\": \"0123456789abcdef0123456789abcdef\", \"created_at\": 5}", true},
  };
  for (const auto& c : cases) {
    Env env;
    std::filesystem::create_directories(env.folder);
    // The empty text stands for a profile with no install.json at all.
    if (*c.text) testing::write_all(env.file("install.json"), c.text);
    const std::string id = install_id(env.folder, *env.files, "ffffffffffffffffffffffffffffffff", "2027-01-01T00:00:00Z");
    EXPECT_EQ(id == good, c.kept) << c.text;
    // Whichever id is returned must also be the one on disk, or the next launch would report
    // another install.
    EXPECT_EQ(_read(env.file("install.json"))->at("install_id"), Json(id));
  }
}

TEST(UsageTracker, TwoTrackersInOneProcess) {
  Env env;
  auto first = env.started();
  auto second = env.started();
  EXPECT_EQ(first->path, env.file("usage.json"));
  // usage.json belongs to the first tracker, so the second puts its session id into the names of
  // its report and its lock.
  EXPECT_EQ(second->path, env.file("usage-" + second->session_id + ".json"));
  EXPECT_TRUE(exists(second->path));
  // The lock cannot be taken again while the second tracker holds it.
  EXPECT_FALSE(usage::_lock(env.file("usage-" + second->session_id + ".lock")).first);
  first->action("reset");
  first->_save();
  // Saving the first tracker leaves the other report with nothing but its launch.
  EXPECT_EQ(_read(second->path)->at("actions").size(), 1u);
  EXPECT_EQ(_read(first->path)->at("session_id"), Json(first->session_id));
}

// The play-through device's id names the device (a Bluetooth address, a
// USB serial): neither the "set" action nor the settings block keeps it.
TEST(UsageTracker, PassthroughDeviceIsReportedByItsKind) {
  Env env;
  auto t = env.started();
  const std::string sink = "{0.0.0.00000000}.bluez_output.00_1B_66_AA_BB_CC.1";
  t->settings({{"passthrough", {sink, std::nullopt}}});
  SetInfo info;
  info.was = sink;
  t->set("passthrough", "off", info);
  info.was = "off";
  t->set("passthrough", sink, info);
  const Json acts = actions_of(*t);
  // The launch and two sets: settings() gives the starting values without recording an action.
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_EQ(acts.as_array()[1].at("from"), Json("device"));
  EXPECT_EQ(acts.as_array()[1].at("v"), Json("off"));
  EXPECT_EQ(acts.as_array()[2].at("v"), Json("device"));
  EXPECT_EQ(report_of(*t).at("settings").at("passthrough").at("value"), Json("device"));
  // Searches the whole written report, so the id would be found in any member, not only in those
  // checked above.
  EXPECT_EQ(dump_json(report_of(*t)).find("bluez"), std::string::npos);
}

TEST(UsageTracker, SliderStepsMergeWithinOneSecond) {
  Env env;
  auto t = env.started();
  t->settings({{"gate", {0.25, "25 %"}}, {"posx", {0.5, std::nullopt}}, {"posy", {0.5, std::nullopt}}});
  SetInfo step;
  step.merge = true;
  step.drag_s = 0.0;
  step.was = 0.25;
  step.shown = "26 %";
  t->set("gate", 0.26, step);
  *env.mono = *env.mono + 0.4;
  step.was = 0.26;
  step.shown = "27 %";
  t->set("gate", 0.27, step);
  Json acts = actions_of(*t);
  ASSERT_EQ(acts.size(), 2u);
  // The merged action keeps the time and "from" of the first step and takes the value and text of
  // the last. drag_s is the 0.4 s between the two steps, although both passed 0.0.
  EXPECT_EQ(acts.as_array()[1], Json(Json::Object{{"t", 0.0}, {"a", "set"}, {"k", "gate"}, {"from", 0.25},
                                                  {"v", 0.27}, {"shown", "27 %"}, {"drag_s", 0.4}}));
  EXPECT_EQ(report_of(*t).at("settings").at("gate").at("changes"), Json(1));

  // Exactly 1.0 s later is a new action; so is a step after another action.
  *env.mono = *env.mono + 1.0;
  // The last step was 1.0 s ago, and the merge window does not include its end.
  t->set("gate", 0.28, step);
  *env.mono = *env.mono + 0.2;
  t->action("overlay", {{"v", true}});
  // Only 0.2 s after the last step, but the overlay action lies between them and a step merges
  // only into the latest action.
  t->set("gate", 0.29, step);
  acts = actions_of(*t);
  EXPECT_EQ(acts.size(), 5u);
  // The merged pair counts once, then 0.28 and 0.29 once each.
  EXPECT_EQ(report_of(*t).at("settings").at("gate").at("changes"), Json(3));

  // The source changes only its entry; a drag counts only the key it moved.
  t->drag({"posx", "posy"}, {0.5, 0.5}, {0.6, 0.5}, *env.mono - 0.5, 0.5);
  const Json settings = report_of(*t).at("settings");
  EXPECT_EQ(settings.at("posx").at("changes"), Json(1));
  // posy starts and ends at 0.5, so it gets no change, though the single action of the drag names
  // both keys.
  EXPECT_EQ(settings.at("posy").at("changes"), Json(0));
  EXPECT_EQ(actions_of(*t).as_array().back().at("k"), Json::array({"posx", "posy"}));
}

TEST(UsageTracker, LimitsOfActionsMediaAndTempo) {
  Env env;
  auto t = env.started();
  t->settings({{"gate", {0.25, std::nullopt}}});
  // Counts from 1 because the launch already has a place; after the loop the list is exactly full.
  for (int i = 1; i < MAX_ACTIONS; ++i) t->action("overlay", {{"v", i % 2 == 0}});
  t->action("overlay", {{"v", true}});
  t->set("gate", 0.3, {});
  t->drag({"posx", "posy"}, {0.1, 0.1}, {0.2, 0.2}, *env.mono, 0.1);
  Json rep = report_of(*t);
  EXPECT_EQ(rep.at("actions").size(), static_cast<std::size_t>(MAX_ACTIONS));
  EXPECT_EQ(rep.at("dropped_actions"), Json(3));
  // The set action was dropped, but the settings block still takes the new value.
  EXPECT_EQ(rep.at("settings").at("gate").at("value"), Json(0.3));
  EXPECT_EQ(t->finish(), "off");
  // The exit gets in although the list is full, so a finished report always shows how it ended.
  EXPECT_EQ(_read(env.file("usage.json"))->at("actions").as_array().back().at("a"), Json("exit"));

  Env env2;
  auto m = env2.started();
  m->media("Song", "spotify");
  for (int s : {11, 12}) {
    *env2.mono = 1000.0 + s - 10;
    // The title is trimmed before it is compared, so this is the same entry playing on and not a
    // second one.
    m->media("  Song \n", "spotify");
  }
  *env2.mono = 1003.0;
  m->media("", "");
  rep = report_of(*m);
  ASSERT_EQ(rep.at("media").size(), 1u);
  // Played from 1000 to 1003; the repeated calls in between neither restart the time nor count it
  // twice.
  EXPECT_EQ(rep.at("media").as_array()[0].at("seconds"), Json(3.0));

  // The 1440th row thins the record; the next row needs two estimates.
  std::vector<TempoRow> rows(TEMPO_MAX);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].t = 1000.0 + static_cast<double>(i);
  m->tempo(rows);
  // 1440 rows merged in pairs leave 720, and from here on a row takes two estimates.
  EXPECT_EQ(m->_tempo.size(), 720u);
  EXPECT_EQ(m->_tempo_step, 2);
  TempoRow out;
  out.t = 3000;
  out.outlier = 1;
  TempoRow plain;
  plain.t = 3001;
  m->tempo({out});
  // The first estimate of the pair is held back until its partner comes.
  EXPECT_EQ(m->_tempo.size(), 720u);
  m->tempo({plain});
  EXPECT_EQ(m->_tempo.size(), 721u);
  // The outlier mark of the first estimate survives into the merged row.
  EXPECT_EQ(m->_tempo.back().as_array().back(), Json(1));
  m->tempo_rows({Json::array({1, 2, 3, 4, 5, 6, 7}), Json::array({std::nan(""), 1, 1, 1, 1, 1, 1, 0})});
  // Only the 1440 rows and the two single estimates count. A row of seven columns and a row with a
  // NaN are left out entirely.
  EXPECT_EQ(m->_tempo_est, static_cast<long long>(TEMPO_MAX) + 2);
}

TEST(UsageTracker, RegularWriteAtSixtySecondsAndAfterGlFacts) {
  Env env;
  auto t = env.started();
  const auto writes = [&] {
    const auto names = env.thread_names();
    // Counts the write threads by name, so each regular write adds one to the number.
    return std::count(names.begin(), names.end(), std::string("orvane-usage-write"));
  };
  *env.mono = 1059.9;
  t->tick();
  EXPECT_EQ(writes(), 0);
  *env.mono = 1060.0;
  t->tick();
  EXPECT_EQ(writes(), 1);
  *env.mono = 1070.0;
  t->tick();
  EXPECT_EQ(writes(), 1);
  GlInfo gl{"Mesa llvmpipe/LLVM", "Mesa", "4.5", true};
  // Without a renderer name these are not yet usable facts and bring no early write.
  t->gl(GlInfo{"", "x", "y", true});
  t->tick();
  EXPECT_EQ(writes(), 1);
  t->gl(gl);
  t->tick();
  // The facts are written at the next tick, only 10 s after the last write.
  EXPECT_EQ(writes(), 2);
  *env.mono = 1129.9;
  t->tick();
  // The early write at 1070 restarted the 60 s, so the next is due at 1130 and not at 1120.
  EXPECT_EQ(writes(), 2);
  *env.mono = 1130.0;
  t->tick();
  EXPECT_EQ(writes(), 3);
  // The name is cut at the slash.
  EXPECT_EQ(report_of(*t).at("system").at("gpus").as_array().at(0).at("name"), Json("Mesa llvmpipe"));
}

TEST(UsageTracker, NewerSnapshotWinsTheRace) {
  // Snapshot 5's writer stops between numbering and writing until snapshot
  // 6 has been written.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    long long hold = -1;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  Env env;
  TrackerArgs args = env.args();
  args.hooks.numbered = [gate](long long seq) {
    std::unique_lock<std::mutex> g(gate->mu);
    // The wait has a limit, so a snapshot that is never released ends in a failed test and not in
    // a hang.
    if (seq == gate->hold) gate->cv.wait_until(g, std::chrono::system_clock::now() + std::chrono::seconds(5), [&] { return gate->open; });
  };
  auto t = env.make_with(std::move(args));
  t->start();
  const auto seq = [&] { std::lock_guard<std::recursive_mutex> lk(t->_lock); return t->_seq; };
  const auto wseq = [&] { std::lock_guard<std::mutex> lk(t->_wlock); return t->_wseq; };
  // The launch threads save too. Waiting until the system facts are in and every numbered snapshot
  // is written keeps them from taking the number meant for thread a.
  EXPECT_TRUE(eventually([&] { std::lock_guard<std::recursive_mutex> lk(t->_lock); return !t->_os.is_null(); }));
  EXPECT_TRUE(eventually([&] { return wseq() == seq(); }));
  const long long five = seq() + 1;
  {
    std::lock_guard<std::mutex> g(gate->mu);
    gate->hold = five;
  }
  t->action("overlay", {{"v", true}});
  std::thread a([&] { t->_save(); });
  // Once the number is given out, thread a holds the older snapshot and cannot write it before the
  // gate opens.
  ASSERT_TRUE(eventually([&] { return seq() == five; }));
  t->action("overlay", {{"v", false}});
  // Takes the next number and is written at once, which works only because the held writer keeps
  // no lock that this save needs.
  t->_save();
  EXPECT_EQ(wseq(), five + 1);
  {
    std::lock_guard<std::mutex> g(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  a.join();
  // The released writer finds a higher number already written and gives up its own, so the file
  // keeps the later action.
  EXPECT_EQ(wseq(), five + 1);
  EXPECT_EQ(_read(t->path)->at("actions").as_array().back().at("v"), Json(false));
}

TEST(UsageTracker, FinishOverAScriptedService) {
  // 200 and 413 both settle the report, so nothing stays on disk. 503 leaves a copy in the outbox,
  // or the report itself when the outbox cannot be written. A report that was accepted needs no
  // outbox, as the last case shows.
  const struct {
    int status;
    std::string reply;
    bool outbox_writable;
    const char* result;
    bool copy_left, report_left;
  } cases[] = {
      {200, R"({"ok": true})", true, "sent", false, false},
      {413, R"({"error": "too big"})", true, "refused", false, false},
      {503, R"({})", true, "outbox", true, false},
      {503, R"({})", false, "kept", false, true},
      {200, R"({"ok": true})", false, "sent", false, false},
  };
  for (const auto& c : cases) {
    Env env;
    TrackerArgs args = env.args(true);
    auto bodies = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    args.hooks.opener = [c, bodies, mu](const std::string& url, const std::string& body, const Headers&) {
      std::lock_guard<std::mutex> g(*mu);
      if (url.find("/start") == std::string::npos) bodies->push_back(body);
      return std::pair<int, std::string>(c.status, c.reply);
    };
    ::setenv("ORVANE_API", "http://127.0.0.1:1", 1);
    auto t = env.make_with(std::move(args));
    t->start();
    // An outbox copy is first written under its .tmp name, so failing that name fails the copy.
    if (!c.outbox_writable) env.files->fail(env.file("outbox/" + t->session_id + ".json.tmp"));
    EXPECT_EQ(t->finish(), c.result) << c.status;
    ::unsetenv("ORVANE_API");
    EXPECT_EQ(exists(env.file("outbox/" + t->session_id + ".json")), c.copy_left) << c.result;
    EXPECT_EQ(exists(env.file("usage.json")), c.report_left) << c.result;
    if (c.report_left) {
      const auto rep = _read(env.file("usage.json"));
      // What stays behind is the finished report, not the last regular write, which still said
      // "running".
      EXPECT_EQ(rep->at("end"), Json("closed"));
      EXPECT_EQ(rep->at("actions").as_array().back().at("a"), Json("exit"));
    }
    // A second finish does nothing and gives an empty string.
    EXPECT_EQ(t->finish(), "");
    EXPECT_TRUE(usage::_lock(env.file("usage.lock")).first) << "the lock file is free after the finish";
  }
}

TEST(UsageTracker, FinishWithAReportThatCannotBeDeleted) {
  Env env;
  TrackerArgs args = env.args(true);
  args.hooks.opener = [](const std::string&, const std::string&, const Headers&) {
    return std::pair<int, std::string>(503, "{}");
  };
  auto t = env.make_with(std::move(args));
  t->start();
  // The copy reaches the outbox, but the report beside it cannot be removed afterwards.
  env.files->keep_file(env.file("usage.json"));
  EXPECT_EQ(t->finish(), "outbox");
  const auto rep = _read(env.file("usage.json"));
  ASSERT_TRUE(rep);
  // The mark is added as the last member. Without it the leftover would look like a report still
  // to be sent, although its copy is already queued.
  EXPECT_EQ(rep->as_object().back(), (Json::Member{"sent_or_queued", true}));
}

TEST(UsageTracker, RefusedReplacesAreWrittenInPlace) {
  Env env;
  std::filesystem::create_directories(env.folder);
  env.files->refuse_replace = 3;
  _write(env.file("x.json"), "new", *env.files);
  EXPECT_EQ(read_all(env.file("x.json")), "new");
  EXPECT_FALSE(exists(env.file("x.json.tmp")));
  // The pause grows by 0.05 s with each refusal. Doubles are compared exactly here, and 0.05 times
  // 3 gives 0.15000000000000002, so a plain 0.15 would not match.
  EXPECT_EQ(env.files->waits, (std::vector<double>{0.05, 0.1, 0.15000000000000002}));
  // A file that is not there counts as deleted.
  EXPECT_TRUE(_delete(env.file("never-there"), *env.files));
}

}  // namespace
}  // namespace pellium::usage
