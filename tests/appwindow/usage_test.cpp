/*
 * Checks what the main window reports to the usage tracker when settings change. Each test drives
 * the window's own methods or widgets, then reads the calls a recording tracker collected. Time
 * comes from a clock the tests move by hand, so drag lengths are exact. Changes made by the
 * program are marked as such and must stay out of the report, and several tests use them to
 * prepare a starting value unseen.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QSlider>
#include <QStyle>
#include <QTest>
#include <stdexcept>

#include "pellium/settings/tables.h"
#include "tests/appwindow/fixture.h"
#include "tests/support/services.h"

namespace pellium {
namespace {

using testing::TrackerCall;

// The fixture is a base class, so the tracker and clock are built before the window in `w` and
// outlive it.
class Usage : public ::testing::Test, public testing::WindowFixture {
 protected:
  // Also called by hand to get a fresh window within one test. It does not reset the clock.
  void SetUp() override {
    w = std::make_unique<MainWindow>(false, parts());
    // Cleared after the window is built, so calls made while building or replacing it are not
    // counted.
    tracker->calls.clear();
  }
  std::vector<TrackerCall> sets() const { return tracker->of("set"); }
  std::unique_ptr<MainWindow> w;
};

// One scenario: what the user (or the program) does, and the "set" calls
// the report must get: key, value, was, merge, drag_s (absent < 0), began.
struct Want {
  std::string key;
  Json value;
  Json was;
  // True for small steps that may be joined with their neighbours, such as key presses on a
  // slider.
  bool merge = false;
  double drag_s = -1.0;  // < 0: none
  // False when a change only updates the settings block and is not an action of its own, as for
  // "source".
  bool act = true;
};
struct Scenario {
  const char* name;
  // Receives the clock as well, since some scenarios need time to pass between steps.
  std::function<void(MainWindow&, testing::ManualClock&)> act;
  std::vector<Want> want;
};

TEST_F(Usage, ScenariosOfUserAndProgramChanges) {
  const Scenario scenarios[] = {
      {"slider dragged 0.30 to 0.55 over 2.4 s: one set at the let-go",
       [](MainWindow& w, auto& c) {
         // The third argument marks the change as the program's. It sets the start to 0.30 without
         // a report.
         w._set("gate", 0.30, true);
         w._slider_hold("gate");
         w._set("gate", 0.40);
         w._slider_moved("gate");
         w._set("gate", 0.55);
         c.advance(2.4);
         // One report covers the whole drag: from 0.30 at the press to 0.55 now, over 2.4 seconds.
         // The 0.40 on the way is never reported.
         w._slider_let_go("gate");
       },
       {{"gate", 0.55, 0.30, false, 2.4}}},
      {"a press on the handle let go without moving: nothing",
       [](MainWindow& w, auto&) {
         w._slider_hold("gate");
         w._slider_let_go("gate");
       },
       {}},
      {"three key steps: merging steps with drag_s 0",
       [](MainWindow& w, auto& c) {
         // No press came first, so each step reports by itself. The first starts from the default
         // 0.25, and each later `was` is the value before it.
         for (double v : {0.26, 0.27, 0.28}) {
           w._set("gate", v);
           c.advance(0.4);
         }
       },
       {{"gate", 0.26, 0.25, true, 0.0}, {"gate", 0.27, 0.26, true, 0.0}, {"gate", 0.28, 0.27, true, 0.0}}},
      {"tempo box steps merge without drag_s",
       [](MainWindow& w, auto&) {
         w._set("bpm", 121.0);
         w._set("bpm", 122.0);
       },
       {{"bpm", 121.0, 120.0, true}, {"bpm", 122.0, 121.0, true}}},
      {"Reset of four settings: four plain actions",
       [](MainWindow& w, auto&) {
         // Moves the four settings off their defaults unreported, as a reset that changes nothing
         // would have nothing to report.
         w._by_app([&] {
           for (auto k : {"gate", "decay", "alpha", "size"}) w._set_value(k, 0.9);
         });
         // The settings are compared when the outer call ends, giving one action per changed key.
         // The order is not that of the loop: "decay" is reported before "gate".
         w._user_change(
             [&] {
               for (auto k : {"gate", "decay", "alpha", "size"}) w._set_value(k, app::find_param(k)->def);
             },
             "reset");
       },
       {{"decay", 0.5, 0.9}, {"gate", 0.25, 0.9}, {"alpha", 0.1, 0.9}, {"size", 0.5, 0.9}}},
      {"ticking a shape unticks the other: two actions in key order",
       [](MainWindow& w, auto&) {
         // Through the boxes, as the other shape's box is what unticks it.
         w._by_app([&] { w.checks.at("rect")->setChecked(true); });
         w.checks.at("sphere")->setChecked(true);
       },
       {{"rect", false, true}, {"sphere", true, false}}},
      {"the program following a device inside a user change: only the box",
       [](MainWindow& w, auto&) {
         w._user_change([&] {
           // Both changes happen inside one user change, but only this one is the user's. The
           // marked "passthrough" change must drop out.
           w._set("waveform", false);
           w._set("passthrough", "off", true);
         });
       },
       {{"waveform", false, true}}},
      {"a program change after the user's of the same key hides it",
       [](MainWindow& w, auto&) {
         w._user_change([&] {
           w._set("invert", true);
           w._set("invert", false, true);
         });
       },
       {}},
      {"the source: only the settings block",
       [](MainWindow& w, auto&) { w._set("source", Json::array({"all"})); },
       {{"source", Json::array({"all"}), Json::array({"app", "Spotify.exe"}), false, -1.0, false}}},
      {"keys left out are never reported",
       [](MainWindow& w, auto&) {
         w._set("folded", Json::array({"blend"}));
         w._set("eq_show", Json::array({"size"}));
       },
       {}},
      {"numbers compare by value: 60.0 is no change from 60",
       [](MainWindow& w, auto&) { w._set("rec_fps", 60.0); },
       {}},
      {"changes before the hooks are live report nothing",
       [](MainWindow& w, auto&) {
         // Switches reporting off around one change. Turning it on again must not report that
         // change afterwards.
         w._usage_live = false;
         w._set("invert", true);
         w._usage_live = true;
       },
       {}},
  };
  for (const auto& sc : scenarios) {
    // A fresh window for each scenario, so no setting or recorded call carries over from the one
    // before.
    SetUp();
    sc.act(*w, clock);
    const auto got = sets();
    // Stops on a wrong count, since the loop below uses the same index for both lists.
    ASSERT_EQ(got.size(), sc.want.size()) << sc.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& g = got[i];
      const auto& want = sc.want[i];
      EXPECT_EQ(g.key, want.key) << sc.name;
      EXPECT_TRUE(usage::same_value(g.value, want.value)) << sc.name << " " << g.key;
      ASSERT_TRUE(g.info.was.has_value()) << sc.name;
      EXPECT_TRUE(usage::same_value(*g.info.was, want.was)) << sc.name << " " << g.key;
      EXPECT_EQ(g.info.merge, want.merge) << sc.name;
      EXPECT_EQ(g.info.act, want.act) << sc.name;
      // Absent and zero differ: key steps carry a drag time of 0, while the tempo box carries
      // none.
      if (want.drag_s < 0) {
        EXPECT_FALSE(g.info.drag_s.has_value()) << sc.name;
      } else {
        ASSERT_TRUE(g.info.drag_s.has_value()) << sc.name;
        EXPECT_NEAR(*g.info.drag_s, want.drag_s, 1e-9) << sc.name;
      }
    }
  }
}

// The report is made at the let-go, yet `began` must be the time of the press, 2.4 seconds
// earlier. The text shown must belong to the final value 0.55.
TEST_F(Usage, ADragCarriesTheTimeOfThePressAndTheShownText) {
  w->_set("gate", 0.30, true);
  const double t0 = clock.now();
  w->_slider_hold("gate");
  w->_set("gate", 0.55);
  w->_slider_moved("gate");
  clock.advance(2.4);
  w->_slider_let_go("gate");
  const auto got = sets();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].info.began, t0);
  EXPECT_EQ(got[0].info.shown, app::find_param("gate")->text(0.55));
}

TEST_F(Usage, AClickOnTheTrackIsOneChangeWithoutDragTime) {
  PELLIUM_REQUIRE(testing::require_display);
  QSlider* slider = w->sliders.at("gate").first;
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  const int page_button = slider->style()->styleHint(QStyle::SH_Slider_PageSetButtons);
  const int abs_button = slider->style()->styleHint(QStyle::SH_Slider_AbsoluteSetButtons);
  // Which button moves a slider to a click depends on the style. The left one is used if either
  // hint allows it, otherwise the middle one if that sets the position directly.
  const Qt::MouseButton button = (page_button & Qt::LeftButton) || (abs_button & Qt::LeftButton) ? Qt::LeftButton
                                 : (abs_button & Qt::MiddleButton)                               ? Qt::MiddleButton
                                                                                                 : Qt::LeftButton;
  const Json before = w->s["gate"];
  // Clicks three pixels from the right end, away from the handle, which rests near a quarter of
  // the track. A click on the handle would be a press without movement.
  QTest::mouseClick(slider, button, {}, QPoint(slider->width() - 3, slider->height() / 2));
  ASSERT_FALSE(usage::same_value(w->s["gate"], before)) << "the click moved the slider";
  const auto got = sets();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, "gate");
  EXPECT_FALSE(got[0].info.drag_s.has_value());
  EXPECT_FALSE(got[0].info.merge);
  EXPECT_TRUE(usage::same_value(*got[0].info.was, before));
}

// Places the grab state by hand instead of moving the mouse, then ends the grab twice: once with
// the position unchanged and once after a move.
TEST_F(Usage, DragsOnThePictureReportBothKeysOnceMoved) {
  const double t0 = clock.now();
  w->_drag = MainWindow::Grab{10.0, 10.0, Json(0.5), Json(0.5)};
  w->_grab_t = t0;
  w->_grab_end();
  EXPECT_TRUE(tracker->of("drag").empty()) << "ended where it began";
  w->_drag = MainWindow::Grab{10.0, 10.0, Json(0.5), Json(0.5)};
  w->_grab_t = t0;
  // Only "posx" moves, but the report names both keys and gives both values, 0.7 and the unchanged
  // 0.5.
  w->s.set("posx", 0.7);
  clock.advance(1.5);
  w->_grab_end();
  const auto drags = tracker->of("drag");
  ASSERT_EQ(drags.size(), 1u);
  EXPECT_EQ(drags[0].keys, (std::vector<std::string>{"posx", "posy"}));
  EXPECT_EQ(drags[0].value, Json::array({0.7, 0.5}));
  EXPECT_EQ(drags[0].info.began, t0);
  EXPECT_NEAR(drags[0].drag_s, 1.5, 1e-9);
  // Both must be empty again, or the next drag would start from old values.
  EXPECT_FALSE(w->_drag || w->_grab_t);
}

TEST_F(Usage, GuardsActOnAThrowAndPassTheErrorOn) {
  EXPECT_THROW(w->_user_change([&] {
    w->_set_value("invert", true);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  ASSERT_EQ(sets().size(), 1u) << "reported on leaving all the same";
  // A snapshot left behind after the throw would make later changes compare against old settings.
  EXPECT_FALSE(w->_usage_snap.has_value());
  EXPECT_THROW(w->_by_app([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // The count of running program changes must return to 0, or later changes by the user would be
  // taken for the program's and go unreported.
  EXPECT_EQ(w->_app_made, 0);
}

TEST_F(Usage, TheStartingBlockLeavesOutSevenKeysAndShowsTexts) {
  // A second window is built because the block under test is the one handed over at construction.
  auto fresh = std::make_unique<MainWindow>(false, parts());
  const auto& block = tracker->block;
  // The expected size is worked out from the list of keys left out: with seven of them, 51
  // settings leave 44 entries.
  EXPECT_EQ(block.size(), 51u - app::USAGE_LEFT_OUT.size());
  for (const auto& [key, entry] : block) EXPECT_FALSE(app::contains(app::USAGE_LEFT_OUT, key)) << key;
  // Tells three cases apart: a text, an entry without a text, and "missing" for a key that is not
  // in the block at all.
  auto shown = [&](const std::string& key) {
    for (const auto& [k, e] : block)
      if (k == key) return e.second;
    return std::optional<std::string>("missing");
  };
  EXPECT_EQ(shown("rings"), "90");
  EXPECT_EQ(shown("passthrough"), "Automatic (your usual speakers)");
  EXPECT_EQ(shown("rec_res"), "1920 x 1080 (1080p)");
  EXPECT_EQ(shown("hue_model"), "ICtCp");
  EXPECT_EQ(shown("stems"), "Off");
  EXPECT_EQ(shown("invert"), std::nullopt);
  // A value with no readable text, such as a device id or a string where a number belongs, gives
  // no text instead of the raw value.
  EXPECT_EQ(fresh->_usage_shown("passthrough", "{0.0.0}.{id}"), std::nullopt);
  EXPECT_EQ(fresh->_usage_shown("source", Json::array({"all"})), "All apps");
  EXPECT_EQ(fresh->_usage_shown("gate", "not a number"), std::nullopt);
}

}  // namespace
}  // namespace pellium
