#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTest>

#include "pellium/devview/devview.h"
#include "pellium/dsp/tempo.h"
#include "tests/appwindow/fixture.h"
#include "tests/support/services.h"

namespace pellium {
namespace {

class WindowKeys : public ::testing::Test, public testing::WindowFixture {};

TEST_F(WindowKeys, FullScreenAndEscapeRestoreThePanelAsItWas) {
  PELLIUM_REQUIRE(testing::require_display);
  MainWindow w(false, parts());
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  ASSERT_TRUE(w.dock->isVisible());
  w.toggle_fullscreen();
  EXPECT_TRUE(w.isFullScreen());
  EXPECT_FALSE(w.dock->isVisible());
  w.toggle_panel();  // H during full screen
  EXPECT_TRUE(w.dock->isVisible());
  w._escape();
  EXPECT_FALSE(w.isFullScreen());
  EXPECT_TRUE(w.dock->isVisible()) << "it showed before full screen";
  // Hidden before full screen: hidden after.
  w.toggle_panel();
  w.toggle_fullscreen();
  w.toggle_fullscreen();
  EXPECT_FALSE(w.dock->isVisible());
  // Esc with nothing to leave does nothing.
  w._escape();
  EXPECT_FALSE(w.isFullScreen());
  EXPECT_FALSE(w.overlay);
  // Esc while floating comes back first.
  w.toggle_overlay();
  w._escape();
  EXPECT_FALSE(w.overlay);
}

// These focus windows and cover the display: one such test at a time.
using DesktopWindowKeys = WindowKeys;

// Leaving full screen, by F11 or by Esc, gives the window back the state it
// had before: maximized stays maximized, a normal window is normal again.
TEST_F(DesktopWindowKeys, LeavingFullScreenRestoresTheStateBefore) {
  PELLIUM_REQUIRE(testing::require_display);
  struct Case {
    const char* name;
    bool maximized;
    bool by_escape;
  } cases[] = {
      {"maximized, F11", true, false},
      {"maximized, Esc", true, true},
      {"normal, F11", false, false},
      {"normal, Esc", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainWindow w(false, parts());
    if (c.maximized)
      w.showMaximized();
    else
      w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isMaximized() == c.maximized; }, 5000));
    for (int round = 0; round < 2; ++round) {
      w.toggle_fullscreen();
      ASSERT_TRUE(QTest::qWaitFor([&] { return w.isFullScreen(); }, 5000));
      if (c.by_escape)
        w._escape();
      else
        w.toggle_fullscreen();
      EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isFullScreen() && w.isMaximized() == c.maximized; }, 5000))
          << "round " << round << ": full screen " << w.isFullScreen() << ", maximized " << w.isMaximized();
      // It stays so once the window system has answered.
      QTest::qWait(200);
      EXPECT_EQ(w.isMaximized(), c.maximized) << "round " << round;
      EXPECT_FALSE(w.isFullScreen());
    }
  }
}

// Makes `win` the active window and waits until it has stayed so for a
// moment: a window manager still busy with the full screen may give the
// focus back to the main window after it first went to `win`.
bool keep_active(QWidget* win) {
  for (int tries = 0; tries < 20; ++tries) {
    win->activateWindow();
    if (!QTest::qWaitForWindowActive(win)) continue;
    QTest::qWait(300);
    if (win->isActiveWindow()) return true;
  }
  return false;
}

TEST_F(DesktopWindowKeys, EscapeFirstHidesTheActiveEqualiserAndNothingElse) {
  PELLIUM_REQUIRE(testing::require_display);
  MainWindow w(false, parts());
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  w.toggle_fullscreen();
  w.toggle_equalizer();
  ASSERT_TRUE(w.eq_win && w.eq_win->isVisible());
  ASSERT_TRUE(keep_active(w.eq_win.data()));
  w._escape();
  EXPECT_FALSE(w.eq_win && w.eq_win->isVisible()) << "the active equaliser window is hidden";
  EXPECT_TRUE(w.isFullScreen()) << "and nothing else is undone";
  // Shown but not the active window: Esc goes on to the next rule.
  w.toggle_equalizer();
  ASSERT_TRUE(w.eq_win && w.eq_win->isVisible());
  ASSERT_TRUE(keep_active(&w));
  w._escape();
  EXPECT_FALSE(w.isFullScreen());
  EXPECT_TRUE(w.eq_win && w.eq_win->isVisible());
}

TEST_F(DesktopWindowKeys, ShowOrvaneEndsFloatingAndBringsTheWindowBackNormal) {
  PELLIUM_REQUIRE(testing::require_display);
  MainWindow w(false, parts());
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  ASSERT_TRUE(w._tray_menu);
  QAction* show_action = w._tray_menu->actions().value(0);
  ASSERT_TRUE(show_action);
  ASSERT_EQ(show_action->text(), QStringLiteral("Show Orvane"));

  w.toggle_fullscreen();  // the panel hides with it
  w.toggle_overlay();
  show_action->trigger();
  EXPECT_FALSE(w.overlay) << "the picture is back in the window";
  EXPECT_FALSE(w.isFullScreen());
  EXPECT_FALSE(w.dock->isVisible()) << "out of full screen without touching the panel";
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(QTest::qWaitForWindowActive(&w));

  w.showMinimized();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.isMinimized(); }, 5000));
  show_action->trigger();
  EXPECT_FALSE(w.isMinimized());
  EXPECT_TRUE(QTest::qWaitForWindowActive(&w));
}

TEST_F(WindowKeys, OneClickOrADoubleClickOnTheTrayBringsTheWindowBack) {
  PELLIUM_REQUIRE(testing::require_display);
  MainWindow w(false, parts());
  for (auto r : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick}) {
    w.toggle_overlay();
    ASSERT_TRUE(w.overlay);
    for (auto other : {QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Context}) {
      w._tray_clicked(static_cast<int>(other));
      EXPECT_TRUE(w.overlay) << "the middle click and the menu's own click do nothing";
    }
    w._tray_clicked(static_cast<int>(r));
    EXPECT_FALSE(w.overlay) << r;
    EXPECT_TRUE(w.isVisible()) << r;
  }
  // Hidden without floating: one click shows it again.
  w.hide();
  w._tray_clicked(static_cast<int>(QSystemTrayIcon::Trigger));
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.tray->toolTip(), QStringLiteral("Orvane"));
  ASSERT_TRUE(w._tray_menu);
  QStringList entries;
  for (QAction* a : w._tray_menu->actions()) entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
  EXPECT_EQ(entries, (QStringList{"Show Orvane", "Float over desktop", "Start recording", "-", "Quit"}));
}

TEST_F(WindowKeys, DeveloperShortcutsExistOnlyInDeveloperMode) {
  auto keys_of = [](MainWindow& w) {
    QStringList out;
    for (auto* sc : w.findChildren<QShortcut*>()) {
      out << sc->key().toString();
      EXPECT_EQ(sc->context(), Qt::ApplicationShortcut);
    }
    return out;
  };
  MainWindow plain(false, parts());
  EXPECT_EQ(keys_of(plain), (QStringList{"H", "E", "F11", "Esc", "Ctrl+Shift+L", "Ctrl+R"}));
  MainWindow dev(true, parts());
  EXPECT_EQ(keys_of(dev).size(), 9);
  plain._dev_key("dev_show");  // no overlay: nothing happens
  dev._dev_key("dev_log");
  EXPECT_TRUE(dev.dev->log);
  dev._dev_key("dev_what");
  dev._dev_key("dev_what");
  dev._dev_key("dev_log");
  EXPECT_TRUE(dev.dev->log) << "F9 changes nothing while the rise multipliers show";
  dev._dev_key("dev_what");
  dev._dev_key("dev_log");
  EXPECT_FALSE(dev.dev->log) << "back to band powers, F9 works again";
}

TEST_F(WindowKeys, TheUsageTickFeedsWhatPlaysAndWrites) {
  MainWindow w(false, parts());
  tracker->calls.clear();
  w._usage_tick();
  ASSERT_FALSE(tracker->of("media").empty());
  EXPECT_EQ(tracker->of("media")[0].key, "spotify") << "the source's name, as the engine compares it";
  EXPECT_EQ(tracker->of("media")[0].value, Json("")) << "nothing plays";
  EXPECT_EQ(tracker->of("tick").size(), 1u);
  EXPECT_TRUE(tracker->of("tempo").empty()) << "no rows, no call";
}

}  // namespace
}  // namespace pellium
