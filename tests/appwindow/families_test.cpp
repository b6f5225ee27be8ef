/*
 * Checks the panel's options that depend on a parent option: folding their rows away, the blend
 * box with its two stem boxes, the stem picks, and the ball's controls. The tests click the real
 * boxes and buttons, or set the settings and call the handler, then compare the settings with what
 * the widgets show. Folding and disabling change just what can be seen or used; the options' own
 * values must stay.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFormLayout>
#include <QToolButton>

#include "tests/appwindow/act_fixture.h"

namespace pellium {
namespace {

using Families = testing::ActWindow;

struct FoldCase {
  const char* name;
  Json start;  // "folded" before
  // The family's key and the state asked for; without a state the call flips the present one, as a
  // click does.
  std::vector<std::pair<std::string, std::optional<bool>>> calls;
  Json folded;  // after
};

// The stored list is rebuilt at every call, even one that changes nothing: unfolding "rect", which
// was not folded, still turns zzz, caption, caption, 4, rise into rise, caption. The order comes
// from the program's table, so the same set is stored alike however it was clicked.
TEST_F(Families, FoldKeepsOnlyFoldingKeysInTheirOrderAndSavesEachTime) {
  const FoldCase cases[] = {
      {"a click folds", Json::array(), {{"blend", std::nullopt}}, Json::array({"blend"})},
      {"the table's order, not the clicks'", Json::array(),
       {{"caption", std::nullopt}, {"blend", std::nullopt}}, Json::array({"blend", "caption"})},
      {"a second click unfolds", Json::array({"blend", "caption"}), {{"blend", std::nullopt}},
       Json::array({"caption"})},
      {"strangers and repeats drop out", Json::array({"zzz", "caption", "caption", 4, "rise"}),
       {{"rect", false}}, Json::array({"rise", "caption"})},
      {"folding what is folded keeps it once", Json::array({"sphere"}), {{"sphere", true}},
       Json::array({"sphere"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w->s.set("folded", c.start);
    saves = 0;
    for (const auto& [key, folded] : c.calls) w->_fold(key, folded);
    EXPECT_EQ(w->s["folded"], c.folded);
    EXPECT_EQ(saves, static_cast<int>(c.calls.size()));
    EXPECT_EQ(on_disk()["folded"], c.folded);
    for (const auto& [key, how] : c.calls) {
      bool is_folded = false;
      for (const auto& f : c.folded.as_array()) is_folded = is_folded || f.as_text() == key;
      // Asks the form and not the row's widget, whose isVisible would be false whenever the window
      // itself is not shown.
      for (QWidget* row : w->fold_rows.at(key)) EXPECT_EQ(w->fold_form->isRowVisible(row), !is_folded) << key;
    }
  }
  EXPECT_TRUE(reported().empty()) << "folding is not reported";
}

TEST_F(Families, TheFoldButtonNamesWhatItDoes) {
  w->s.set("blend_vocal", true);
  w->fold_btns.at("blend")->click();
  // The arrow shows the present state, while the tooltip tells what the next click will do.
  EXPECT_EQ(w->fold_btns.at("blend")->text(), QStringLiteral("▸"));
  EXPECT_EQ(w->fold_btns.at("blend")->toolTip(), QStringLiteral("Show the options under this"));
  EXPECT_TRUE(w->s["blend_vocal"].as_bool()) << "a folded row keeps acting";
  w->fold_btns.at("blend")->click();
  EXPECT_EQ(w->fold_btns.at("blend")->text(), QStringLiteral("▾"));
  EXPECT_EQ(w->fold_btns.at("blend")->toolTip(), QStringLiteral("Hide the options under this"));
}

// The stored "blend" is true when both stems are on, but the parent box stays ticked while either
// is. With vocal on and inst off, "blend" is false and the box is still ticked, so neither can be
// worked out from the other.
TEST_F(Families, DiffusionTruthTable) {
  struct Row {
    bool vocal, inst;  // the stem boxes after the clicks
    bool blend, parent;
  };
  const Row rows[] = {{true, true, true, true}, {true, false, false, true}, {false, true, false, true},
                      {false, false, false, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.vocal << r.inst);
    // Each row starts from here because setChecked signals nothing when the state stays the same;
    // the clicks that count are the ones that untick a box.
    w->_set("blend", true);  // all three on, both boxes ticked
    tracker->calls.clear();
    w->blend_boxes.at("blend_vocal")->setChecked(r.vocal);
    w->blend_boxes.at("blend_inst")->setChecked(r.inst);
    EXPECT_EQ(w->s["blend_vocal"], Json(r.vocal));
    EXPECT_EQ(w->s["blend_inst"], Json(r.inst));
    EXPECT_EQ(w->s["blend"], Json(r.blend));
    EXPECT_EQ(w->checks.at("blend")->isChecked(), r.parent);
    for (const auto& c : tracker->of("set"))
      EXPECT_TRUE(c.key == "blend" || c.key == "blend_vocal" || c.key == "blend_inst") << c.key;
  }
  // Ticking the parent while both stems are off ticks both, without the
  // stem boxes' handler running (which would save once more).
  saves = 0;
  // Relies on the table's last row having left both stems and the parent off; otherwise this would
  // be no change and the handler would not run.
  w->checks.at("blend")->setChecked(true);
  EXPECT_TRUE(w->blend_boxes.at("blend_vocal")->isChecked());
  EXPECT_TRUE(w->blend_boxes.at("blend_inst")->isChecked());
  for (auto k : {"blend", "blend_vocal", "blend_inst"}) EXPECT_EQ(w->s[k], Json(true)) << k;
  EXPECT_EQ(saves, 1);
}

TEST_F(Families, StemPicksFollowTheBoxes) {
  w->stem_checks.at("vocal")->setChecked(false);
  EXPECT_EQ(w->s["stem_picks"], Json::array({"inst"}));
  w->stem_checks.at("inst")->setChecked(false);
  // An empty list is stored as it is and does not stand for both stems.
  EXPECT_EQ(w->s["stem_picks"], Json::array());
  EXPECT_FALSE(w->stem_checks.at("vocal")->isEnabled()) << "no split is chosen";
}

// The ball's controls work when sphere or orb is on, and the room's need sphere_room as well. With
// sphere_room on but neither ball, both groups are disabled; with orb alone, just the ball's are
// enabled.
TEST_F(Families, BallControlsAreEnabledOnlyWhileTheyMatter) {
  struct Row {
    bool sphere, orb, room;
    bool ball_on, room_on;
  };
  const Row rows[] = {{false, false, true, false, false},
                      {false, true, false, true, false},
                      {false, true, true, true, true},
                      {true, false, true, true, true},
                      {true, false, false, true, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.sphere << r.orb << r.room);
    // Written straight into the settings, so the widgets follow when _ball_controls is called and
    // not through the boxes' own handlers.
    w->s.set("sphere", r.sphere);
    w->s.set("orb", r.orb);
    w->s.set("sphere_room", r.room);
    w->_ball_controls();
    EXPECT_EQ(w->checks.at("sphere_room")->isEnabled(), r.ball_on);
    EXPECT_EQ(w->checks.at("sphere_orbit")->isEnabled(), r.ball_on);
    EXPECT_EQ(w->ball_rows.at("sphere_sharp")->isEnabled(), r.ball_on);
    EXPECT_EQ(w->checks.at("sphere_reflect")->isEnabled(), r.room_on);
    EXPECT_EQ(w->ball_rows.at("sphere_smoke")->isEnabled(), r.room_on);
    EXPECT_EQ(w->s["sphere_room"], Json(r.room)) << "disabling changes no setting";
  }
}

}  // namespace
}  // namespace pellium
