// Which view the window shows as the monitor, the HDR box and failures
// change, what a swap carries over, and the HDR box's tip and level text.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <atomic>

#include "pellium/hdrview/level.h"
#include "pellium/hdrview/view.h"
#include "pellium/render/ringview.h"
#include "pellium/settings/tables.h"
#include "tests/appwindow/doubles.h"
#include "tests/appwindow/fixture.h"

namespace pellium {
namespace {

using testing::facts_of;
using testing::Monitor;
using testing::PlainView;

const QString TIP_SHOWING =
    QStringLiteral("Showing in HDR: the monitor's own primaries, light above white for rising rings.");
const QString TIP_WHEN_ON = QStringLiteral("Shown in HDR when the monitor this window is on is in HDR mode.");
const QString TIP_NONE = QStringLiteral("HDR output is not available on this computer.");

class ViewChoice : public ::testing::Test, public testing::WindowFixture {
 protected:
  std::unique_ptr<MainWindow> make(bool hdr_available = true) {
    WindowParts p = parts();
    p.make_view = [](StepFn s) -> View* { return new PlainView(std::move(s)); };
    p.make_hdr_view = [this](StepFn s, double level) -> HdrRingView* {
      auto* v = new testing::InertHdrView(std::move(s), level);
      levels.push_back(level);
      return v;
    };
    p.display_of = [this](WId) { return facts_of(monitor); };
    p.hdr_available = hdr_available;
    auto w = std::make_unique<MainWindow>(false, p);
    // The HDR box and the level's read-out as the panel makes them.
    if (!w->checks.count("hdr")) w->checks["hdr"] = new QCheckBox(w.get());
    if (!w->slider_labels.count("hdr_level"))
      w->slider_labels["hdr_level"] = {new QLabel(w.get()), app::_hdr_level_text};
    w->_hdr_labels();
    return w;
  }
  QString tip(MainWindow& w) { return w.checks.at("hdr")->toolTip(); }
  std::optional<Monitor> monitor = Monitor{"A", false};
  std::vector<double> levels;
};

// One step of the window's life and what it must show after it.
struct Step {
  const char* what;
  std::function<void(MainWindow&, std::optional<Monitor>&)> act;
  bool hdr;     // the HDR view is the window's view
  QString tip;  // the HDR box's tool tip
};

// The HDR view reports a failure, delivered from the event loop.
void fail(MainWindow& w, const QString& reason) {
  auto* hv = w._hdr_view();
  ASSERT_NE(hv, nullptr);
  emit hv->failed(reason);
  EXPECT_TRUE(w.view->hdr()) << "queued: nothing is swapped inside the view's own code";
  QCoreApplication::processEvents();
}

void move_to(std::optional<Monitor>& m, std::optional<Monitor> to) { m = std::move(to); }

TEST_F(ViewChoice, TheViewFollowsMonitorBoxAndFailures) {
  const QString FAILED_A = QStringLiteral("HDR could not be shown: the swap chain was lost");
  const Step steps[] = {
      {"built on an SDR monitor", [](auto&, auto&) {}, false, TIP_WHEN_ON},
      {"HDR turned on for A: within a second the HDR view",
       [](MainWindow& w, auto& m) {
         move_to(m, Monitor{"A", true});
         for (int i = 0; i < 4; ++i) w._tick();
       },
       true, TIP_SHOWING},
      {"it fails on A: 8-bit at once, the reason in the tip",
       [](MainWindow& w, auto&) { fail(w, QStringLiteral("the swap chain was lost")); }, false, FAILED_A},
      {"the once-a-second choice keeps 8-bit on A", [](MainWindow& w, auto&) { w._choose_view(); }, false,
       FAILED_A},
      {"moved to HDR monitor B: tried there",
       [](MainWindow& w, auto& m) {
         move_to(m, Monitor{"B", true});
         w._choose_view();
       },
       true, TIP_SHOWING},
      {"back on A: the key changed twice, HDR is tried again",
       [](MainWindow& w, auto& m) {
         move_to(m, Monitor{"A", true});
         w._choose_view();
       },
       true, TIP_SHOWING},
      {"fails on A again", [](MainWindow& w, auto&) { fail(w, QStringLiteral("the swap chain was lost")); }, false,
       FAILED_A},
      {"HDR mode off and on for A forgets the failure",
       [](MainWindow& w, auto& m) {
         move_to(m, Monitor{"A", false});
         w._choose_view();
         move_to(m, Monitor{"A", true});
         w._choose_view();
       },
       true, TIP_SHOWING},
      {"fails with a reason that looks like markup: shown as text",
       [](MainWindow& w, auto&) { fail(w, QStringLiteral("<b>lost</b> & gone")); }, false,
       Qt::convertFromPlainText(QStringLiteral("HDR could not be shown: <b>lost</b> & gone"))},
      {"the HDR box unticked and ticked: tried again at once",
       [](MainWindow& w, auto&) {
         w.s.set("hdr", false);
         w._hdr_refused.reset();
         w._choose_view();
         w.s.set("hdr", true);
         w._hdr_refused.reset();
         w._choose_view();
       },
       true, TIP_SHOWING},
      {"no facts for the monitor: 8-bit, a failure there is not remembered",
       [](MainWindow& w, auto& m) {
         move_to(m, std::nullopt);
         w._choose_view();
       },
       false, TIP_WHEN_ON},
      {"the shutdown began: the choice never swaps again",
       [](MainWindow& w, auto& m) {
         w._shutdown();
         move_to(m, Monitor{"A", true});
         w._choose_view();
       },
       false, TIP_WHEN_ON},
  };
  auto w = make();
  for (const auto& st : steps) {
    st.act(*w, monitor);
    EXPECT_EQ(w->view->hdr(), st.hdr) << st.what;
    EXPECT_EQ(tip(*w), st.tip) << st.what;
    EXPECT_EQ(w->_view_layout->count(), 1) << st.what << ": one view in the holder";
    EXPECT_EQ(w->frames->hdr, st.hdr) << st.what;
  }
}

TEST_F(ViewChoice, AFailureOfAReplacedViewChangesNothing) {
  monitor = Monitor{"A", true};
  auto w = make();
  QPointer<HdrRingView> first = w->_hdr_view();
  ASSERT_NE(first, nullptr);
  // Replaced before its report arrives.
  w->_install_view(true);
  ASSERT_NE(w->_hdr_view(), first.data());
  View* current = w->view;
  emit first->failed(QStringLiteral("late"));
  QCoreApplication::processEvents();
  EXPECT_EQ(w->view, current);
  EXPECT_EQ(w->_hdr_refused, std::nullopt);
  EXPECT_EQ(tip(*w), TIP_SHOWING);
  // A failure on a monitor that is not HDR-ready is not remembered.
  monitor = Monitor{"A", false};
  emit w->_hdr_view()->failed(QStringLiteral("gone"));
  QCoreApplication::processEvents();
  EXPECT_FALSE(w->view->hdr());
  EXPECT_EQ(w->_hdr_refused, std::nullopt);
  EXPECT_EQ(w->_hdr_note, QString());
}

// The window that chooses the HDR view has its monitor's colour table made
// while it is built, before the view starts: the first frame takes that
// table, the same as one made then.
TEST_F(ViewChoice, TheHdrViewsTableIsUnderWayBeforeItStarts) {
  monitor = Monitor{"A", true};
  auto w = make();
  HdrRingView* hv = w->_hdr_view();
  ASSERT_NE(hv, nullptr);
  EXPECT_FALSE(hv->started());
  ASSERT_TRUE(hv->_ahead.valid()) << "made ahead from the window's facts";
  hv->info = facts_of(monitor);
  const auto first = hv->_output();
  EXPECT_FALSE(hv->_ahead.valid()) << "taken by the first frame";
  EXPECT_EQ(first->table->values(), hdr_output(gamut_of(*hv->info), 240.0, 400.0).table->values());
}

TEST_F(ViewChoice, WithoutTheHdrViewItIsNeverMade) {
  monitor = Monitor{"A", true};
  auto w = make(false);
  for (int i = 0; i < 8; ++i) w->_tick();
  EXPECT_FALSE(w->view->hdr());
  EXPECT_TRUE(levels.empty());
  EXPECT_EQ(tip(*w), TIP_NONE);
}

// The program's own usage report asks for the monitors' HDR facts only in
// a run that can show the HDR view (ORVANE_NO_HDR off).
TEST_F(ViewChoice, TheUsageReportGathersHdrFactsOnlyWithTheHdrView) {
  QTemporaryDir appdata;
  const QByteArray old_appdata = qgetenv("APPDATA"), old_off = qgetenv("ORVANE_USAGE_OFF");
  qputenv("APPDATA", appdata.path().toUtf8());
  qputenv("ORVANE_USAGE_OFF", "1");
  for (bool hdr : {false, true}) {
    WindowParts p = parts();
    p.usage = nullptr;  // the window starts the program's own
    p.make_view = [](StepFn s) -> View* { return new PlainView(std::move(s)); };
    p.make_hdr_view = [](StepFn s, double level) -> HdrRingView* { return new testing::InertHdrView(std::move(s), level); };
    p.display_of = [](WId) { return std::optional<hdr::DisplayInfo>(); };
    p.hdr_available = hdr;
    MainWindow w(false, p);
    ASSERT_TRUE(w.usage);
    EXPECT_EQ(w.usage->_hdr_facts, hdr);
    w.usage->finish();
  }
  for (const auto& [name, old] : {std::pair{"APPDATA", old_appdata}, std::pair{"ORVANE_USAGE_OFF", old_off}}) {
    if (old.isNull())
      qunsetenv(name);
    else
      qputenv(name, old);
  }
}

// Floating the picture, or showing a window, covers the display other tests
// read back.
using DesktopViewChoice = ViewChoice;

TEST_F(DesktopViewChoice, TheLevelReadOutNamesTheMonitorOnlyWhileHdrShowsInTheWindow) {
  monitor = Monitor{"A", true};
  auto w = make();
  QLabel* level = w->slider_labels.at("hdr_level").first;
  ASSERT_TRUE(w->view->hdr());
  EXPECT_EQ(levels, std::vector<double>{w->s["hdr_level"].as_double()}) << "made at the saved level";
  // Before the view has read its monitor, the window's own facts count.
  ASSERT_TRUE(app::HDR_NOW().info.has_value());
  EXPECT_EQ(level->text(), QStringLiteral("240 cd/m\u00b2"));
  testing::toggle_float(*w);
  w->_choose_view();
  EXPECT_TRUE(w->view->hdr()) << "the window keeps its HDR view while the picture floats";
  EXPECT_FALSE(app::HDR_NOW().info.has_value()) << "floating: not in the window";
  EXPECT_EQ(level->text(), QStringLiteral("not in HDR"));
  testing::toggle_float(*w);
  w->_choose_view();
  EXPECT_EQ(level->text(), QStringLiteral("240 cd/m\u00b2"));
  w->_install_view(false);
  EXPECT_FALSE(app::HDR_NOW().info.has_value());
  EXPECT_EQ(level->text(), QStringLiteral("not in HDR"));
}

TEST_F(DesktopViewChoice, ASwapWhileFloatingLeavesTheRecordingOnTheFloatingView) {
  auto w = make();
  auto rec = std::make_shared<testing::NotingRecording>();
  testing::toggle_float(*w);
  w->rec = rec;
  monitor = Monitor{"A", true};
  w->_choose_view();
  ASSERT_TRUE(w->view->hdr());
  EXPECT_TRUE(rec->log.empty()) << "neither let go of nor moved";
  EXPECT_FALSE(w->frames->hdr) << "the floating picture is 8-bit";
  w->rec.reset();
  testing::toggle_float(*w);
}

// Two real 8-bit views on the software renderer: the new one draws in the
// old one's place, with the caption, the recording and the holder kept.
TEST_F(DesktopViewChoice, ASwapBetweenRealRingViews) {
  std::atomic<int> frames{0};
  WindowParts p = parts();
  p.hdr_available = false;
  MainWindow w(false, p);
  w.setGeometry(40, 40, 900, 560);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  auto* old = dynamic_cast<RingView*>(w.view);
  ASSERT_NE(old, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(old, 10000));
  QPointer<QWidget> old_box = old->widget();
  QWidget* holder = w._view_holder;
  old->caption = {QStringLiteral("Orvane"), QStringLiteral("Song")};
  auto rec = std::make_shared<testing::NotingRecording>();
  w.rec = rec;

  w._install_view(false);
  auto* fresh = dynamic_cast<RingView*>(w.view);
  ASSERT_NE(fresh, nullptr);
  ASSERT_NE(fresh, old);
  EXPECT_EQ(w._view_holder, holder);
  EXPECT_EQ(w.centralWidget(), holder);
  EXPECT_EQ(fresh->caption.title, QStringLiteral("Orvane"));
  EXPECT_EQ(fresh->caption.song, QStringLiteral("Song"));
  ASSERT_EQ(rec->log.size(), 2u);
  EXPECT_EQ(rec->log[0], (std::pair<std::string, View*>{"detach", old}));
  EXPECT_EQ(rec->log[1], (std::pair<std::string, View*>{"attach", fresh}));
  EXPECT_EQ(fresh->rec_fps, 50.0) << "the new view draws at least as fast as the recording";
  ASSERT_TRUE(old_box);
  EXPECT_TRUE(old_box->isHidden());
  // The old container goes with the event loop, not inside the swap.
  EXPECT_TRUE(QTest::qWaitFor([&] { return old_box.isNull(); }, 5000));

  fresh->step = [&, inner = fresh->step](double dt) {
    ++frames;
    return inner(dt);
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return frames.load() >= 3; }, 10000)) << "the new view draws";
  w.rec.reset();
}

}  // namespace
}  // namespace pellium
