/*
 * Drives the window's reset from a table of starting states and checks what it puts back, what it
 * reports and what reaches the file. For each row `fresh` brings a window into the state, `_reset`
 * runs once, and the tracker's calls, the save count and the file are compared before the row's
 * own check looks at widgets and settings. Calls made while preparing must not count, or the row
 * that resets beforehand would see two actions.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QSlider>
#include <algorithm>

#include "pellium/dsp/eq.h"
#include "pellium/frames/frames.h"
#include "pellium/sphere/sphere.h"
#include "tests/appwindow/act_fixture.h"

namespace pellium {
namespace {

using Reset = testing::ActWindow;

QSlider* slider_of(MainWindow& w, const std::string& key) { return w.sliders.at(key).first; }

struct ResetCase {
  const char* name;
  std::function<void(MainWindow&)> prep;
  std::vector<std::string> reported;  // keys of the reset's "set" actions, any order
  std::function<void(MainWindow&, const std::vector<testing::TrackerCall>&)> check = nullptr;
};

TEST_F(Reset, Scenarios) {
  const ResetCase cases[] = {
      {"right after another reset: the action again, no change", [](MainWindow& w) { w._reset(); }, {}},
      {"a slider away from its default is reported, those at theirs are not",
       [](MainWindow& w) { slider_of(w, "decay")->setValue(700); }, {"decay"},
       [](MainWindow& w, const auto&) { EXPECT_EQ(slider_of(w, "decay")->value(), 500); }},
      {"HDR unticked: ticked, the earlier failure forgotten",
       [](MainWindow& w) {
         w.checks.at("hdr")->setChecked(false);
         // `in_place` puts a default-built value in the optional without naming its type, so the
         // check after the reset starts from a filled one.
         w._hdr_refused = decltype(w._hdr_refused)(std::in_place);
       },
       {"hdr"}, [](MainWindow& w, const auto&) { EXPECT_FALSE(w._hdr_refused.has_value()); }},
      {"Diffusion on one stem: both stems back",
       [](MainWindow& w) { w.blend_boxes.at("blend_inst")->setChecked(false); }, {"blend", "blend_inst"},
       [](MainWindow& w, const auto&) {
         EXPECT_TRUE(w.blend_boxes.at("blend_inst")->isChecked());
         EXPECT_TRUE(w.s["blend_inst"].as_bool());
         EXPECT_TRUE(w.s["blend"].as_bool());
       }},
      {"the picture dragged off centre",
       [](MainWindow& w) {
         w.s.set("posx", 0.8);
         w.s.set("posy", 0.2);
       },
       {"posx", "posy"},
       [](MainWindow& w, const auto&) {
         EXPECT_EQ(w.s["posx"], Json(0.5));
         EXPECT_EQ(w.s["posy"], Json(0.5));
       }},
      {"Orbit on: its turn folded into the yaw, then the yaw home",
       [](MainWindow& w) {
         w.checks.at("sphere")->setChecked(true);
         w.checks.at("sphere_orbit")->setChecked(true);
         w.s.set("sphere_yaw", 30.0);
         // Drops any turn gathered so far, so that what is added to the 30 comes from the frame
         // made next.
         w.frames->take_orbit();
         (*w.frames)(0.25);
       },
       {"sphere", "sphere_orbit", "sphere_yaw"},
       [](MainWindow& w, const auto& sets) {
         EXPECT_EQ(w.s["sphere_yaw"], Json(0.0));
         EXPECT_EQ(w.s["sphere_pitch"], Json(sphere::PITCH_HOME));
         for (const auto& c : sets) {
           // `was` is the value the change started from. Above 30 means the fold came first;
           // sending the yaw home before it would show 30 here.
           if (c.key == "sphere_yaw") {
             EXPECT_GT(c.info.was->as_double(), 30.0) << "from the yaw with the turn in it";
           }
         }
       }},
      {"Auto off: ticked, the typed tempo disabled and kept",
       [](MainWindow& w) {
         w.tempo_auto->setChecked(false);
         w._set("bpm", 100.0);
       },
       {"tempo_auto"},
       [](MainWindow& w, const auto&) {
         // `bpm` was set to 100 and is not among the reported keys: the reset turns Auto on but
         // leaves the number.
         EXPECT_FALSE(w.bpm_spin->isEnabled());
         EXPECT_EQ(w.s["bpm"], Json(100.0));
       }},
      {"the lines and the shown lines",
       [](MainWindow& w) {
         EqPoints bent = EQ_DEFAULT;
         bent[3].gain = 2.0;
         w.s.set("weq", eq_to_json(bent));
         w.s.set("eq_show", Json::array({"size"}));
         w.s.set("eq_active", "size");
       },
       {"weq"},
       [](MainWindow& w, const auto&) {
         // Only `weq` is expected in the report, though `eq_show` goes from one line back to two.
         EXPECT_EQ(w.s["weq"], eq_to_json(EQ_DEFAULT));
         EXPECT_EQ(w.s["eq_show"], Json::array({"weight", "size"}));
         EXPECT_EQ(w.s["eq_active"], Json("size")) << "the active line is not reset";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.prep);
    w->_reset();
    EXPECT_EQ(tracker->of("action").size(), 1u);
    ASSERT_FALSE(tracker->calls.empty());
    EXPECT_EQ(tracker->calls.front().op, "action") << "the reset is noted before anything changes";
    EXPECT_EQ(tracker->calls.front().key, "reset");
    const auto sets = tracker->of("set");
    std::vector<std::string> keys;
    // One entry per call, so a key reported twice makes the lists differ in length.
    for (const auto& s : sets) {
      keys.push_back(s.key);
      EXPECT_FALSE(s.info.merge) << s.key;
    }
    EXPECT_EQ(sorted(keys), sorted(c.reported));
    EXPECT_GT(saves, 0) << "the file is saved";
    EXPECT_EQ(on_disk()["posx"], w->s["posx"]) << "keys written straight in reach the file";
    if (c.check) c.check(*w, sets);
    // Called by hand so that each row ends as a test of its own would; gtest calls it once more
    // after the body, so it has to stand a second call.
    TearDown();
  }
}

}  // namespace
}  // namespace pellium
