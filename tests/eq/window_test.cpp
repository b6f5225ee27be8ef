// The editors beside the main window: an edit in the floating editor reaches
// the panel's compact one at every step, comes back to neither, and is saved
// and reported once when it ends. (Hiding the window mid-drag is the hub's
// own test.)
#include "pellium/app/eqwindow.h"
#include "pellium/app/mainwindow.h"
#include "tests/appwindow/act_fixture.h"
#include "tests/eq/fixture.h"

namespace pellium::testing {
namespace {

// Opening the floating window activates it, so these take their turn on the
// shared display with the other tests that focus windows ("Desktop...").
class DesktopEqWindow : public ActWindow {
 protected:
  void SetUp() override {
    ActWindow::SetUp();
    ASSERT_NE(w->eq_mini, nullptr) << "the panel's compact editor";
    w->s.set("eq_geom", Json(Json::Array{PLACE.x(), PLACE.y(), 640, 360}));
    w->toggle_equalizer();
    ASSERT_TRUE(w->eq_win);
    EXPECT_EQ(w->eq_win->pos(), PLACE);
    (void)QTest::qWaitForWindowExposed(w->eq_win, 2000);  // bounded, as for the editors alone
    full = w->eq_win->curve;
    tracker->calls.clear();
    saves = 0;
  }
  void TearDown() override {
    if (w && w->eq_win) w->eq_win->hide();
    ActWindow::TearDown();
  }

  EqCurve* full = nullptr;
};

TEST_F(DesktopEqWindow, ADragReachesTheCompactEditorAtEveryStep) {
  Signals from_full(*full), from_mini(*w->eq_mini);
  const QPointF p = at(*full, W, 1);
  press(full, p);
  for (int dy : {10, 20, 30}) {
    drag(full, p - QPointF(0, dy));
    EXPECT_EQ(w->eq_mini->points(W), full->points(W)) << "step " << dy;
    EXPECT_EQ(w->s["weq"], eq_to_json(full->points(W)));
  }
  EXPECT_EQ(saves, 0) << "saved when the edit ends";
  EXPECT_TRUE(reported().empty());
  release(full, p - QPointF(0, 30));
  EXPECT_EQ(from_full.folded(), (std::vector<std::string>{"changed weight x3", "changed weight final"}));
  EXPECT_TRUE(from_mini.log.empty()) << "mirroring sends nothing back";
  EXPECT_EQ(reported(), (std::vector<std::string>{"weq"}));
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(w->eq_mini->points(W)[1].gain, full->points(W)[1].gain);
}

TEST_F(DesktopEqWindow, ChoicesOfLinesFollowInTheOtherEditor) {
  Signals from_mini(*w->eq_mini);
  const auto chip = full->_chips()[0].second.center();
  press(full, chip);
  release(full, chip);
  EXPECT_EQ(w->eq_mini->shown(), (QStringList{S}));
  EXPECT_EQ(w->eq_mini->active(), S);
  EXPECT_EQ(w->s["eq_active"], Json("size"));
  EXPECT_TRUE(from_mini.log.empty());
}

}  // namespace
}  // namespace pellium::testing
