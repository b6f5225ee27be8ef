// The main window's construction order, its frame step, caption and HDR
// flag, and its 250 ms tick, over doubles of the views, the monitor, the
// engine's lines and the title reader.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <algorithm>
#include <QLabel>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

#include "pellium/audio/engine.h"
#include "pellium/devview/devview.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/hdrview/view.h"
#include "pellium/settings/tables.h"
#include "platform/media/scripted_world.h"
#include "tests/appwindow/doubles.h"
#include "tests/appwindow/fixture.h"
#include "tests/support/sound.h"

namespace pellium {
namespace {

using testing::facts_of;
using testing::Monitor;
using testing::NotingRecording;
using testing::PlainView;

// The playing session of the default source's program.
media::ScriptedSession session(const std::string& title, const std::string& artist = {}) {
  media::ScriptedSession s;
  s.app_id = "spotify";
  s.title = title;
  // Left empty, the reader's title is the song's name alone ("One"); with an artist it reads "Song
  // - Band".
  s.artist = artist;
  return s;
}

// The doubles keep a pointer to the fixture, so a window must go before the fixture does. Windows
// local to a test body do, and so does the one Tick holds, since a derived class's members are
// destroyed first.
class Window : public ::testing::Test, public testing::WindowFixture {
 protected:
  // Parts whose views, monitor and HDR view are doubles, noting calls in `calls`.
  WindowParts doubles() {
    WindowParts p = parts();
    p.make_view = [this](StepFn s) -> View* {
      // Noted before the view is made, so the list keeps the order in which the window asked,
      // mixed with the other parts' entries.
      calls.push_back("view");
      return new PlainView(std::move(s));
    };
    p.make_hdr_view = [this](StepFn s, double level) -> HdrRingView* {
      calls.push_back("hdr view");
      auto* v = new testing::InertHdrView(std::move(s), level);
      made_hdr.push_back(v);
      return v;
    };
    p.display_of = [this](WId) {
      calls.push_back("display_of");
      // The monitor is read again at each call, so a test changes it by assigning `monitor` and
      // the window learns of it at its next view choice.
      return facts_of(monitor);
    };
    return p;
  }
  std::vector<std::string> calls;
  // Starts as an SDR monitor; a test that wants the HDR view from the start sets it before it
  // builds the window.
  std::optional<Monitor> monitor = Monitor{"\\\\.\\DISPLAY1", false};
  std::vector<QPointer<HdrRingView>> made_hdr;
};

TEST_F(Window, IsBuiltInOrderAndReportsNothingOfIt) {
  std::vector<std::string> order;
  // The fixture's saves go into the same list as the parts' own notes, which lets one comparison
  // cover both.
  log = &order;
  WindowParts p = doubles();
  p.engine = [&](RingAnalyzer&) {
    order.push_back("engine");
    // An empty pointer is a valid answer here and for the title reader below: the window must
    // build and run without either.
    return std::unique_ptr<audio::AudioEngine>();
  };
  p.now_playing = [&] {
    order.push_back("title reader");
    return std::unique_ptr<NowPlaying>();
  };
  // The double is copied out first because the wrapper replaces the very member it forwards to.
  auto base_view = p.make_view;
  p.make_view = [&](StepFn s) {
    order.push_back("view");
    return base_view(std::move(s));
  };
  auto base_display = p.display_of;
  p.display_of = [&](WId id) {
    order.push_back("display_of");
    return base_display(id);
  };
  tracker->on_finish = nullptr;
  MainWindow w(false, p);
  // Cut off before anything else can save: building the second window below would otherwise add
  // its saves to the order compared here.
  log = nullptr;
  // The engine before the title reader, the monitor asked before the first
  // view, the panel's five folds saved, then always-on-top, the report's
  // block last.
  const std::vector<std::string> want = {"engine", "title reader", "display_of", "view", "save",
                                         "save",   "save",         "save",       "save", "save"};
  // An exact match also shows that the monitor is asked once and one view is made, so no view is
  // built and then swapped during construction.
  EXPECT_EQ(order, want);
  ASSERT_FALSE(tracker->calls.empty());
  EXPECT_EQ(tracker->calls.back().op, "settings");
  EXPECT_TRUE(tracker->of("set").empty()) << "nothing the construction set is the user's";
  EXPECT_TRUE(w._usage_live);
  for (const auto& key : w._usage_keys) EXPECT_FALSE(app::contains(app::USAGE_LEFT_OUT, key)) << key;
  // The loop above shows that no key is in both lists, so the sum must equal the number of
  // settings. A setting that is neither reported nor left out makes it differ.
  EXPECT_EQ(w._usage_keys.size() + app::USAGE_LEFT_OUT.size(), w.s.keys().size());

  EXPECT_EQ(w.windowTitle(), QStringLiteral("Orvane v3.2.0"));
  EXPECT_EQ(w.dev, nullptr);
  EXPECT_TRUE(w.timer.isActive());
  EXPECT_EQ(w.timer.interval(), 250);
  EXPECT_FALSE(w.key_timer.isActive());
  ASSERT_NE(w._view_holder, nullptr);
  EXPECT_EQ(w.centralWidget(), w._view_holder);
  EXPECT_EQ(w._view_layout->count(), 1);
  EXPECT_EQ(w._view_layout->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(w._view_layout->spacing(), 0);
  EXPECT_FALSE(w.view->hdr()) << "an SDR monitor gets the 8-bit view";
  EXPECT_EQ(w.frames->hdr, false);

  MainWindow d(true, doubles());
  EXPECT_EQ(d.windowTitle(), QStringLiteral("Orvane v3.2.0 (developer)"));
  ASSERT_NE(d.dev, nullptr);
  // The view points at the window's own overlay object. The cast to the hook base makes both sides
  // the same pointer type.
  EXPECT_EQ(d.view->dev.get(), static_cast<DevOverlayHook*>(d.dev.get()));
}

TEST(WindowSize, NineTenthsOfTheFreeAreaAtMost1280By760) {
  // Each side is nine tenths, fraction dropped, then capped on its own: 1366 gives 1229.4, so
  // 1229, and 728 gives 655.2, so 655. The last case sits just over both caps: 1423 gives 1280.7
  // and 845 gives 760.5.
  const std::pair<QSize, QSize> cases[] = {
      {{1920, 1040}, {1280, 760}}, {{1366, 728}, {1229, 655}}, {{1000, 500}, {900, 450}}, {{1423, 845}, {1280, 760}}};
  for (const auto& [available, want] : cases) EXPECT_EQ(MainWindow::window_size(available), want) << available.width();
}

TEST_F(Window, CaptionAndSongFollowTheTwoBoxes) {
  auto world = std::make_shared<media::ScriptedWorld>();
  world->set_sessions({session("Song", "Band")}, 0);
  WindowParts p = doubles();
  p.now_playing = [world] { return std::make_unique<NowPlaying>(world, 0.01); };
  MainWindow w(false, p);
  // The reader finds the title in its own time, so the cases wait until it is there; read earlier,
  // the song would be empty for the wrong reason.
  ASSERT_TRUE(testing::eventually([&] { return w.now->title() == "Song - Band"; }));
  struct Case {
    bool title, song;
    QString cap_title, cap_song;
    std::string named;
  };
  // The song box counts only while the title box is on, so {false, true} gives nothing at all.
  // With the title box alone, _song() still names the song but the caption leaves it out.
  const Case cases[] = {{false, true, "", "", ""},
                        {true, false, "Orvane", "", "Song - Band"},
                        {true, true, "Orvane", "Song - Band", "Song - Band"},
                        {false, false, "", "", ""}};
  for (const auto& c : cases) {
    w.s.set("caption", c.title);
    w.s.set("caption_song", c.song);
    const Caption cap = w.caption();
    EXPECT_EQ(cap.title, c.cap_title) << c.title << c.song;
    EXPECT_EQ(cap.song, c.cap_song) << c.title << c.song;
    EXPECT_EQ(w._song(), c.named) << c.title << c.song;
  }
  // The tick puts the caption on the view.
  w.s.set("caption", true);
  // The last case left both boxes off, so the title can only have reached the view through this
  // tick.
  w._tick();
  EXPECT_EQ(w.view->caption.title, QStringLiteral("Orvane"));
}

// Floating the picture or showing a window covers the display other tests
// read back.
using DesktopWindow = Window;

TEST_F(DesktopWindow, TheFrameValuesKeepLightAboveWhiteOnlyForHdr) {
  monitor = Monitor{"A", true};
  MainWindow w(false, doubles());
  ASSERT_TRUE(w.view->hdr());
  struct Case {
    const char* name;
    bool hdr_view, floating;
    // Empty means no recording runs; otherwise it is whether the recording is an HDR one.
    std::optional<bool> rec_hdr;
    bool want;
  };
  // Light above white is kept when the HDR view shows in the window or when the recording is HDR.
  // Floating alone turns it off (second case), and an HDR recording turns it on again (third
  // case), even over an 8-bit view (last case).
  const Case cases[] = {{"HDR view shown", true, false, {}, true},
                        {"HDR view, picture floating", true, true, {}, false},
                        {"HDR recording while floating", true, true, true, true},
                        {"8-bit view", false, false, {}, false},
                        {"8-bit view, 8-bit recording", false, false, false, false},
                        {"8-bit view, HDR recording", false, false, true, true}};
  for (const auto& c : cases) {
    // The recording is set before the view change because assigning it does not update the frame
    // flag; the view change and the float do.
    w.rec = c.rec_hdr ? std::make_shared<NotingRecording>(*c.rec_hdr) : nullptr;
    w._install_view(c.hdr_view);
    // Toggled only when the state differs, and undone at the end of the loop, so each case
    // installs its view with the picture in the window.
    if (c.floating != (w.overlay != nullptr)) testing::toggle_float(w);
    EXPECT_EQ(w._frames_hdr(), c.want) << c.name;
    EXPECT_EQ(w.frames->hdr, w._frames_hdr()) << c.name << ": set by the view change and the float";
    if (w.overlay) testing::toggle_float(w);
  }
  w.rec.reset();
}

// The tick over an engine that runs no threads: its lines are set by hand.
class Tick : public Window {
 protected:
  // Ends with the window idle: first lists in, title read, and the notes made while building
  // wiped, so each test counts from zero.
  void SetUp() override {
    WindowParts p = doubles();
    p.engine = [](RingAnalyzer& an) {
      return std::make_unique<audio::AudioEngine>(an, audio::AudioEngine::Options{{}, false, {}});
    };
    world->set_sessions({session("One")}, 0);
    p.now_playing = [this] { return std::make_unique<NowPlaying>(world, 0.01); };
    // Each list refresh notes itself; it finds no programs and no outputs.
    p.poll_services = [this] {
      // Noted while the tick itself runs, which is why the pacing test can look for it as soon as
      // _tick() returns.
      calls.push_back("lists");
      app::PollServices svc;
      svc.apps = [] { return app::AppList{}; };
      svc.runs = [](const std::string&) { return false; };
      svc.outputs = [] { return app::DeviceList{}; };
      return svc;
    };
    w = std::make_unique<MainWindow>(false, p);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->_apps_busy; }, 5000)) << "the first lists, made by the window";
    for (QLabel** l : {&w->status, &w->pass_status, &w->stem_status, &w->bpm_label, &w->fps_label})
      if (!*l) *l = new QLabel(w.get());
    ASSERT_TRUE(testing::eventually([&] { return w->now->title() == "One"; }));
    tracker->calls.clear();
    calls.clear();
    saves = 0;
  }
  void title(const std::string& t) {
    world->set_sessions({session(t)}, 0);
    // Waits until the reader has the new title, so the caller's next tick is certain to see it.
    ASSERT_TRUE(testing::eventually([&] { return w->now->title() == t; }));
  }
  std::shared_ptr<media::ScriptedWorld> world = std::make_shared<media::ScriptedWorld>();
  // Declared last so that it is destroyed before the world its title reader works on.
  std::unique_ptr<MainWindow> w;
};

TEST_F(Tick, TwentyFourTicksPaceTheSlowerJobs) {
  std::vector<int> choices, usage_ticks, refreshes;
  for (int n = 1; n <= 24; ++n) {
    const auto asked = calls.size();
    const auto ticked = tracker->of("tick").size();
    if (n == 1) {
      // The reader already has "One", but the window has noted no title until its first tick. No
      // title yet is kept apart from an empty one.
      EXPECT_EQ(w->_song_title, std::nullopt);
    }
    w->_tick();
    EXPECT_EQ(w->_tick_n, n);
    // Only what this tick added: the entries from the count taken before it.
    const std::vector<std::string> made(calls.begin() + static_cast<std::ptrdiff_t>(asked), calls.end());
    if (std::find(made.begin(), made.end(), "display_of") != made.end()) choices.push_back(n);
    if (tracker->of("tick").size() > ticked) usage_ticks.push_back(n);
    // Looking at the last entry checks the order too: on tick 12 a refresh that came before the
    // view choice would not be counted.
    if (!made.empty() && made.back() == "lists") refreshes.push_back(n);
    // The refresh runs on a worker; its lists arrive before the next one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->_apps_busy; }, 5000));
  }
  const std::vector<int> every_fourth = {4, 8, 12, 16, 20, 24};
  // At 250 ms a tick, every fourth is one second and every twelfth three, so 24 ticks cover two
  // full rounds of the slowest job.
  EXPECT_EQ(choices, every_fourth) << "the view is chosen once a second";
  EXPECT_EQ(usage_ticks, every_fourth);
  EXPECT_EQ(refreshes, (std::vector<int>{12, 24})) << "the lists every three seconds, after the view choice";
  EXPECT_EQ(w->_song_title, std::optional<std::string>("One"));
}

TEST_F(Tick, SongChangesAreEveryChangeOfTitle) {
  // A stream makes the tempo tracker; nothing feeds it here, so a re-lock
  // asked for stays asked until the test feeds a block.
  w->an->reset_stream(48000.0);
  w->an->feed(std::vector<float>(2048, 0.0f));
  const auto tracker_now = w->an->tempo();
  ASSERT_TRUE(tracker_now);
  // Feeds silence so that the tracker takes up the request, then tells whether it is cleared.
  // Without this between cases, a request left from one title would pass for the next one's.
  const auto carried_out = [&] {
    w->an->feed(std::vector<float>(4096, 0.0f));
    return !tracker_now->relock_asked();
  };
  w->_tick();
  EXPECT_EQ(w->_song_title, std::optional<std::string>("One"));
  EXPECT_FALSE(tracker_now->relock_asked()) << "the first title, without a re-lock";
  // From "One", a new title, the loss of the title and a title after none each count as a change;
  // the same "Three" again does not.
  for (const auto& [t, relock] : std::vector<std::pair<std::string, bool>>{
           {"Two", true}, {"", true}, {"Three", true}, {"Three", false}}) {
    title(t);
    w->_tick();
    EXPECT_EQ(w->_song_title, std::optional<std::string>(t));
    EXPECT_EQ(tracker_now->relock_asked(), relock) << "to \"" << t << "\"";
    ASSERT_TRUE(carried_out());
  }
}

// The separator offers only "off" here, so its health is made up: the line
// a separator's (word, colour) would give, and the label shows it as rich
// text, the word coloured, never its markup.
TEST_F(Tick, TheSeparatorLineColoursItsWordAsRichText) {
  struct Case {
    std::pair<std::string, std::string> health;
    bool off;
    std::optional<double> behind_s;
    QString line;
    QString shown;
  };
  // The delay is given in seconds and shown in whole milliseconds, 0.0125 as 12 and not 13, and is
  // left out when unknown. An empty colour gives the bare word without a span, and "off" empties
  // the line whatever the health and delay say.
  const Case cases[] = {
      {{"keeping up", "#4caf50"}, false, 0.0125, QStringLiteral("<span style=\"color: #4caf50;\">keeping up</span> \u00b7 12 ms behind"),
       QStringLiteral("keeping up \u00b7 12 ms behind")},
      {{"slow", "#e53935"}, false, std::nullopt, QStringLiteral("<span style=\"color: #e53935;\">slow</span>"),
       QStringLiteral("slow")},
      {{"a <b>bold</b> & word", ""}, false, std::nullopt, QStringLiteral("a &lt;b&gt;bold&lt;/b&gt; &amp; word"),
       QStringLiteral("a <b>bold</b> & word")},
      {{"keeping up", "#4caf50"}, true, 0.5, QString(), QString()},
  };
  ASSERT_EQ(w->stem_status->textFormat(), Qt::RichText);
  for (const Case& c : cases) {
    const QString line = MainWindow::_stem_line(c.health, c.off, c.behind_s);
    EXPECT_EQ(line, c.line) << c.health.first;
    w->stem_status->setText(line);
    // Parsing the line as a rich text label would gives the text a user sees; a word whose markup
    // was not escaped would lose its tags here.
    QTextDocument shown;
    shown.setHtml(w->stem_status->text());
    EXPECT_EQ(shown.toPlainText(), c.shown) << c.health.first;
  }
}

TEST_F(Tick, TheReadOutsReadTheirOwners) {
  w->audio->set_status("Listening to Spotify <b>now</b>");
  w->view->fps = 59.9;
  w->_tick();
  EXPECT_EQ(w->status->text(), QStringLiteral("Listening to Spotify <b>now</b>")) << "shown unchanged";
  EXPECT_EQ(w->fps_label->text(), QStringLiteral("60 fps"));
  EXPECT_EQ(w->bpm_label->text(), QStringLiteral("detected 120 BPM")) << "120 while no tempo tracker runs";
  EXPECT_EQ(w->stem_status->text(), QString()) << "no split: the separator's line is empty";

  w->s.set("tempo_auto", false);
  w->_tick();
  EXPECT_EQ(w->bpm_label->text(), QString());

  // The engine followed another output: saved once, as the program's change.
  w->audio->last_real.store(std::string("{sink-b}"));
  w->_tick();
  EXPECT_EQ(w->s["last_real"], Json("{sink-b}"));
  // Counts since SetUp, so neither the earlier ticks nor setting tempo_auto directly wrote
  // anything.
  EXPECT_EQ(saves, 1);
  w->_tick();
  EXPECT_EQ(saves, 1) << "an unchanged output writes nothing";
  EXPECT_TRUE(tracker->of("set").empty());
}

TEST_F(Tick, TheHdrReadOutRoundsHalvesToEven) {
  monitor = Monitor{"A", true};
  // Chosen directly instead of waiting for the fourth tick.
  w->_choose_view();
  ASSERT_TRUE(w->view->hdr());
  auto* hv = static_cast<HdrRingView*>(w->view);
  hv->fps = 59.9;
  w->_tick();
  EXPECT_EQ(w->fps_label->text(), QStringLiteral("60 fps")) << "not showing yet: no level";
  auto info = facts_of(monitor);
  // A half between 96 and 97 goes to the even 96; rounding halves up would read 97.
  info->sdr_white_nits = 96.5;
  hv->info = info;
  hv->level = 0.5;
  w->_tick();
  EXPECT_EQ(w->fps_label->text(), QStringLiteral("60 fps, HDR 96 cd/m\u00b2"));
}

TEST_F(Tick, NoTickAfterTheShutdown) {
  w->_shutdown();
  EXPECT_FALSE(w->timer.isActive());
  monitor = Monitor{"A", true};
  // Four ticks reach the once-a-second view choice, and the monitor is HDR by now, so a choice
  // still at work would swap the view. They are called by hand because the timer has stopped.
  for (int i = 0; i < 4; ++i) w->_tick();
  EXPECT_FALSE(w->view->hdr()) << "the view is never changed once the shutdown began";
}

}  // namespace
}  // namespace pellium
