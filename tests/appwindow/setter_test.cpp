/*
 * Checks what one change of a setting sets off: the value stored, the keys that follow it, the
 * number of saves, the changes reported as the user's, and the widgets ticked or enabled. The
 * table's rows each run on a window prepared afresh and give exact save counts, so a nested change
 * shows as a second save. Two further tests take a change whose knock-on throws, which must leave
 * nothing half open for the next one, and a window showing the HDR view, which needs its own parts
 * before it is built.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <algorithm>
#include <stdexcept>

#include "pellium/frames/frames.h"
#include "pellium/hdrview/view.h"
#include "tests/appwindow/act_fixture.h"
#include "tests/appwindow/doubles.h"

namespace pellium {
namespace {

using Setter = testing::ActWindow;

struct SetCase {
  const char* name;
  std::function<void(MainWindow&)> prep;  // before anything is counted
  std::function<void(MainWindow&)> act;
  // Only the keys listed are compared; an empty list compares none.
  std::vector<std::pair<std::string, Json>> stored;
  int saves;
  std::vector<std::string> reported;  // keys of the "set" actions, any order
  std::function<void(MainWindow&)> check = nullptr;
};

TEST_F(Setter, KeysTable) {
  auto none = [](MainWindow&) {};
  // Saving and reporting go by different rules: writing 0.3 over 0.3 still saves once but reports
  // nothing, since reports follow changed values.
  const SetCase cases[] = {
      {"a slider key: stored, saved, reported", none, [](MainWindow& w) { w._set("gate", 0.3); },
       {{"gate", 0.3}}, 1, {"gate"}},
      {"the value it already has: saved again, nothing reported", [](MainWindow& w) { w.s.set("gate", 0.3); },
       [](MainWindow& w) { w._set("gate", 0.3); }, {{"gate", 0.3}}, 1, {}},
      {"Diffusion given a number: the number kept, its truth value on both stems",
       [](MainWindow& w) {
         // Both stems start false, so true afterwards has to come from the 2 written to `blend`,
         // which itself stays 2 and is not turned into true.
         w.s.set("blend_vocal", false);
         w.s.set("blend_inst", false);
       },
       [](MainWindow& w) { w._set("blend", 2); },
       {{"blend", 2}, {"blend_vocal", true}, {"blend_inst", true}}, 1, {"blend", "blend_inst", "blend_vocal"},
       [](MainWindow& w) {
         EXPECT_TRUE(w.blend_boxes.at("blend_vocal")->isChecked());
         EXPECT_TRUE(w.blend_boxes.at("blend_inst")->isChecked());
         EXPECT_TRUE(w.checks.at("blend")->isChecked());
       }},
      {"stems off leaves the last method alone", [](MainWindow& w) { w.s.set("stems_last", "split2"); },
       [](MainWindow& w) { w._set("stems", "off"); }, {{"stems", "off"}, {"stems_last", "split2"}}, 1, {},
       [](MainWindow& w) { EXPECT_FALSE(w.stem_checks.at("vocal")->isEnabled()); }},
      {"another method becomes the last one too", none, [](MainWindow& w) { w._set("stems", "split2"); },
       {{"stems", "split2"}, {"stems_last", "split2"}}, 1, {"stems"},
       [](MainWindow& w) { EXPECT_TRUE(w.stem_checks.at("vocal")->isEnabled()); }},
      {"orb over the sphere unticks the sphere in a nested call that saves too",
       [](MainWindow& w) { w.checks.at("sphere")->setChecked(true); },
       [](MainWindow& w) { w._set("orb", true); }, {{"orb", true}, {"sphere", false}, {"rect", false}}, 2,
       {"orb", "sphere"},
       [](MainWindow& w) {
         // Two saves, one for `orb` and one for the nested `sphere` change. The ball rows stay
         // usable because one of the two shapes is still on.
         EXPECT_FALSE(w.checks.at("sphere")->isChecked());
         EXPECT_TRUE(w.checks.at("sphere_room")->isEnabled()) << "the ball rows follow the orb";
       }},
      {"unticking a shape unticks nothing else, the ball rows follow",
       [](MainWindow& w) {
         w.checks.at("sphere")->setChecked(true);
         w.checks.at("sphere_room")->setChecked(true);
       },
       [](MainWindow& w) { w._set("sphere", false); }, {{"sphere", false}, {"sphere_room", true}}, 1, {"sphere"},
       [](MainWindow& w) {
         // Disabled but not cleared: `sphere_room` is still expected true in the settings while
         // its box cannot be used.
         EXPECT_FALSE(w.checks.at("sphere_room")->isEnabled());
         EXPECT_FALSE(w.ball_rows.at("sphere_sharp")->isEnabled());
       }},
      {"rect enables Fit to Window with it", [](MainWindow& w) { w.checks.at("rect_fit")->setEnabled(false); },
       [](MainWindow& w) { w._set("rect", true); }, {{"rect", true}}, 1, {"rect"},
       [](MainWindow& w) { EXPECT_TRUE(w.checks.at("rect_fit")->isEnabled()); }},
      {"Title off disables Song name", none, [](MainWindow& w) { w._set("caption", false); }, {{"caption", false}},
       1, {},
       [](MainWindow& w) { EXPECT_FALSE(w.checks.at("caption_song")->isEnabled()); }},
      {"HDR at the value it has forgets the failure all the same",
       [](MainWindow& w) { w._hdr_refused = decltype(w._hdr_refused)(std::in_place); },
       [](MainWindow& w) { w._set("hdr", w.s["hdr"]); }, {}, 1, {},
       [](MainWindow& w) { EXPECT_FALSE(w._hdr_refused.has_value()); }},
      {"the HDR level on the 8-bit view is only stored", none, [](MainWindow& w) { w._set("hdr_level", 0.8); },
       {{"hdr_level", 0.8}}, 1, {"hdr_level"}},
      {"Orbit on changes no other key", [](MainWindow& w) { w.s.set("sphere_yaw", 30.0); },
       [](MainWindow& w) { w._set("sphere_orbit", true); }, {{"sphere_orbit", true}, {"sphere_yaw", 30.0}}, 1,
       {"sphere_orbit"}},
      {"Orbit off folds the turn into the yaw as the program's change",
       [](MainWindow& w) {
         for (auto k : {"sphere", "sphere_room", "sphere_orbit"}) w.s.set(k, true);
         w.s.set("sphere_yaw", 30.0);
         // Empties the frame maker of any earlier turn; the two frames after it gather the turn
         // that has to end up in the yaw.
         w.frames->take_orbit();
         (*w.frames)(0.25);
         (*w.frames)(0.25);
       },
       [](MainWindow& w) { w._set("sphere_orbit", false); }, {{"sphere_orbit", false}}, 1, {"sphere_orbit"},
       [](MainWindow& w) {
         EXPECT_GT(w.s["sphere_yaw"].as_double(), 30.0) << "the turn is in the yaw";
         // A turn left here as well would be counted twice, once in the yaw and once in the
         // frames. The yaw is not among the reported keys, as the program moved it.
         EXPECT_EQ(w.frames->take_orbit(), 0.0) << "and taken from the frame maker";
       }},
      {"a program-made change inside a user's change stays out of its report", none,
       [](MainWindow& w) {
         // Both calls save, hence the 2, but the last argument marks the second as the program's,
         // so the enclosing user change reports `invert` alone.
         w._user_change([&] {
           w._set("invert", true);
           w._set("passthrough", "off", true);
         });
       },
       {{"invert", true}, {"passthrough", "off"}}, 2, {"invert"}},
      {"Auto off enables the typed tempo", none, [](MainWindow& w) { w._tempo_mode(false); },
       {{"tempo_auto", false}}, 1, {"tempo_auto"},
       [](MainWindow& w) { EXPECT_TRUE(w.bpm_spin->isEnabled()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.prep);
    c.act(*w);
    for (const auto& [key, value] : c.stored) EXPECT_EQ(w->s[key], value) << key;
    EXPECT_EQ(saves, c.saves);
    // Sorted on both sides because the order of a change and its knock-ons is not part of what is
    // checked; a key reported twice still fails.
    EXPECT_EQ(sorted(reported()), sorted(c.reported));
    if (c.check) c.check(*w);
    TearDown();
  }
}

TEST_F(Setter, AFailedSetKeepsItsKeyUnsavedAndClosesItsScope) {
  struct Fail {
    const char* key;
    Json value;
    bool by_app;
  };
  // Values whose knock-on fails: the engine's picks want a list, the hue
  // model a name.
  const Fail fails[] = {{"stem_picks", Json(5), false}, {"hue_model", Json(3.5), true}};
  // Both failures run on the one window, without `fresh`, so the second also shows that the first
  // left it usable.
  for (const auto& f : fails) {
    SCOPED_TRACE(f.key);
    // Taken from the file, since the failed value does get into the settings in memory and
    // comparing with those would prove nothing about saving.
    const Json before = on_disk()[f.key];
    saves = 0;
    EXPECT_ANY_THROW(w->_set(f.key, f.value, f.by_app));
    EXPECT_EQ(w->s[f.key], f.value) << "stored before the failure";
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(on_disk()[f.key], before);
    // The throw must clear both marks on its way out; one left behind could make the next change
    // look like part of this one.
    EXPECT_FALSE(w->_usage_snap.has_value());
    EXPECT_EQ(w->_app_made, 0);
    saves = 0;
    w->_set("gate", 0.7);
    EXPECT_EQ(saves, 1) << "the next call saves again";
  }
  // `gate` appears once although it is set twice: the second round writes 0.7 over 0.7, which
  // saves but changes nothing. The order counts here, as neither side is sorted.
  EXPECT_EQ(reported(), (std::vector<std::string>{"stem_picks", "gate"}))
      << "the user's failed change is reported with what it changed, the program's is not";
}

TEST(SetterHdr, TheLevelReachesTheHdrViewInUse) {
  // Declared before the window so that it is destroyed after it; the window's parts come from it.
  testing::WindowFixture f;
  WindowParts p = f.parts();
  p.make_view = [](StepFn s) -> View* { return new testing::PlainView(std::move(s)); };
  p.make_hdr_view = [](StepFn s, double level) -> HdrRingView* {
    return new testing::InertHdrView(std::move(s), level);
  };
  // With HDR available, this monitor's `true` is what brings up the HDR view; `false` would give
  // the plain one.
  p.display_of = [](WId) { return testing::facts_of(testing::Monitor{"A", true}); };
  p.hdr_available = true;
  MainWindow w(false, p);
  HdrRingView* hv = w._hdr_view();
  ASSERT_NE(hv, nullptr) << "an HDR monitor shows the HDR view";
  // Drops any saves made while the window was built, so the 1 below is the level's own.
  f.saves = 0;
  w._set("hdr_level", 0.8);
  EXPECT_EQ(hv->level, 0.8);
  EXPECT_EQ(f.saves, 1);
}

}  // namespace
}  // namespace pellium
