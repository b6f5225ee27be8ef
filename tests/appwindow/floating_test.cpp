#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <functional>
#include <span>
#include <vector>

#include "pellium/app/overlay.h"
#include "pellium/app/store.h"
#include "pellium/devview/devview.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/frames/frames.h"
#include "pellium/render/ringview.h"
#include "tests/appwindow/fixture.h"
#include "tests/support/services.h"

namespace pellium {
namespace {

using keys::VK_CONTROL;
using keys::VK_ESCAPE;
using keys::VK_SHIFT;
constexpr int VK_L = 0x4C, VK_R = 0x52, VK_F8 = 0x77, VK_F9 = 0x78, VK_F10 = 0x79;

// A recording that only notes the views it was attached to.
class RecordingDouble : public Recording {
 public:
  void attach(View& v) override { views.push_back(&v); }
  void stop_drawing() override { stopped = true; }
  double fps() const override { return 90.0; }
  bool hdr() const override { return false; }
  bool tapped() const override { return false; }
  double seconds() const override { return 65.0; }
  std::string finish() override { return "/videos/take.mp4"; }
  std::vector<View*> views;
  bool stopped = false;
};

class Floating : public ::testing::Test, public testing::WindowFixture {
 protected:
  std::unique_ptr<MainWindow> make(bool dev = false) {
    WindowParts p = parts();
    p.start_recording = [this](View& v) {
      auto r = std::make_shared<RecordingDouble>();
      r->attach(v);
      started.push_back(r);
      return r;
    };
    return std::make_unique<MainWindow>(dev, p);
  }
  std::vector<std::shared_ptr<RecordingDouble>> started;
};

// Typing on the display's real keyboard: one such test at a time.
using DesktopFloating = Floating;

TEST_F(Floating, OneRoundTrip) {
  PELLIUM_REQUIRE(testing::require_display);
  auto w = make();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  w->toggle_recording();
  ASSERT_EQ(started.size(), 1u);
  auto rec = started[0];
  tracker->calls.clear();

  w->toggle_overlay();
  ASSERT_TRUE(w->overlay);
  RingView* fv = w->overlay->view;
  EXPECT_EQ(fv->flags(), overlay_flags());
  EXPECT_TRUE(fv->transparent);
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(w->key_timer.isActive());
  EXPECT_EQ(w->key_timer.interval(), 30);
  EXPECT_EQ(w->_down, (std::set<std::string>{"leave"}));
  ASSERT_EQ(rec->views.size(), 2u);
  EXPECT_EQ(rec->views.back(), static_cast<View*>(fv)) << "the recording follows the picture";
  EXPECT_EQ(fv->rec_fps, 90.0);
  EXPECT_EQ(w->view->rec_fps, 90.0);
  EXPECT_TRUE(w->tray_overlay->isChecked());
  EXPECT_EQ(fv->geometry(), w->screen()->geometry());

  w->toggle_overlay();
  EXPECT_FALSE(w->overlay);
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->key_timer.isActive());
  EXPECT_EQ(rec->views.back(), static_cast<View*>(w->view));
  EXPECT_FALSE(w->tray_overlay->isChecked());
  const auto actions = tracker->of("action");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].key, "overlay");
  EXPECT_EQ(actions[0].value, Json(Json::Object{{"v", true}}));
  EXPECT_EQ(actions[1].value, Json(Json::Object{{"v", false}}));
  // The tray's entry ends floating as well, its check mark following.
  w->tray_overlay->trigger();
  EXPECT_TRUE(w->overlay && w->tray_overlay->isChecked());
  w->tray_overlay->trigger();
  EXPECT_TRUE(!w->overlay && !w->tray_overlay->isChecked());
}

TEST_F(Floating, WithoutASeeThroughDesktopThePictureStaysAndTheUserIsToldWhy) {
  PELLIUM_REQUIRE(testing::require_display);
  struct Case {
    const char* name;
    bool composited;
    bool failing;
  };
  const Case cases[] = {{"no compositing manager", false, false}, {"the window system cannot be asked", true, true}};
  for (const auto& c : cases) {
    std::vector<std::string> told;
    WindowParts p = parts();
    p.warn = [&](QWidget*, const QString&, const QString& text) { told.push_back(text.toStdString()); };
    auto world = std::make_shared<desktop::ScriptedDesktop>(c.composited);
    world->set_failing(c.failing);
    p.compositor = world;
    auto w = std::make_unique<MainWindow>(false, p);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    tracker->calls.clear();
    // Both ways in: the shortcut's and the tray entry's (whose click has
    // already checked it).
    w->toggle_overlay();
    w->tray_overlay->trigger();
    EXPECT_FALSE(w->overlay) << c.name;
    EXPECT_TRUE(w->isVisible()) << c.name;
    EXPECT_FALSE(w->tray_overlay->isChecked()) << c.name;
    EXPECT_FALSE(w->key_timer.isActive()) << c.name;
    EXPECT_TRUE(tracker->of("action").empty()) << "nothing changed: " << c.name;
    ASSERT_EQ(told.size(), 2u) << c.name;
    EXPECT_NE(told[0].find("no compositing manager is running"), std::string::npos) << told[0];
    // A compositing manager started later: the picture floats.
    world->set_failing(false);
    world->set_composited(true);
    w->toggle_overlay();
    EXPECT_TRUE(w->overlay) << c.name;
    EXPECT_EQ(told.size(), 2u) << c.name;
  }
}

// A poll scenario: keys held at each poll, and what must have happened.
struct Poll {
  std::vector<int> held;
  bool floating_after;
  int recordings_toggled;  // total toggles so far
};

TEST_F(Floating, KeyPollActsOnFreshPresses) {
  PELLIUM_REQUIRE(testing::require_display);
  struct Case {
    const char* name;
    std::vector<Poll> polls;
  };
  const Case cases[] = {
      {"the combo that started floating, still held, then pressed again",
       {{{VK_CONTROL, VK_SHIFT, VK_L}, true, 0},
        {{VK_CONTROL, VK_SHIFT, VK_L}, true, 0},
        {{}, true, 0},
        {{VK_CONTROL, VK_SHIFT, VK_L}, false, 0}}},
      {"Ctrl+R held five polls: one toggle",
       {{{VK_CONTROL, VK_R}, true, 1},
        {{VK_CONTROL, VK_R}, true, 1},
        {{VK_CONTROL, VK_R}, true, 1},
        {{VK_CONTROL, VK_R}, true, 1},
        {{VK_CONTROL, VK_R}, true, 1},
        {{}, true, 1},
        {{VK_CONTROL, VK_R}, true, 2}}},
      {"Ctrl+Shift+R does nothing", {{{VK_CONTROL, VK_SHIFT, VK_R}, true, 0}}},
      {"Ctrl+R with Esc: the recording first, then back", {{{VK_CONTROL, VK_R, VK_ESCAPE}, false, 1}}},
      {"F8 outside developer mode: nothing", {{{VK_F8}, true, 0}, {{VK_ESCAPE}, false, 0}}},
  };
  for (const auto& c : cases) {
    started.clear();
    auto w = make();
    w->toggle_overlay();
    int toggles = 0;
    for (const auto& poll : c.polls) {
      keys->hold(std::set<int>(poll.held.begin(), poll.held.end()));
      const bool had = w->rec != nullptr;
      w->_poll_keys();
      if ((w->rec != nullptr) != had) ++toggles;
      EXPECT_EQ(static_cast<bool>(w->overlay), poll.floating_after) << c.name;
      EXPECT_EQ(toggles, poll.recordings_toggled) << c.name;
      if (!w->overlay) break;
    }
    if (!started.empty() && !w->overlay && c.polls.back().recordings_toggled == 1) {
      EXPECT_EQ(started[0]->views.back(), static_cast<View*>(w->view)) << "moved back with the window";
    }
  }
}

TEST_F(Floating, DeveloperKeysWhileFloating) {
  PELLIUM_REQUIRE(testing::require_display);
  auto w = make(true);
  ASSERT_TRUE(w->dev);
  w->toggle_overlay();
  EXPECT_EQ(w->overlay->view->dev, w->dev);
  keys->hold({VK_F8});
  w->_poll_keys();
  EXPECT_FALSE(w->dev->visible);
  keys->hold({VK_F10});
  w->_poll_keys();
  keys->hold({VK_F10});  // held: no second step
  w->_poll_keys();
  keys->release_all();
  w->_poll_keys();
  keys->hold({VK_F10});
  w->_poll_keys();
  EXPECT_TRUE(w->dev->rise) << "powers, weighted, rise";
  keys->hold({VK_F9});
  w->_poll_keys();
  EXPECT_FALSE(w->dev->log) << "F9 changes nothing while the rise multipliers show";
  keys->set_failing(true);
  w->_poll_keys();
  EXPECT_TRUE(w->overlay) << "an unreadable keyboard acts on nothing";
}

TEST_F(DesktopFloating, CtrlShiftLSentByXdotoolEndsFloating) {
  PELLIUM_REQUIRE(testing::require_display);
  WindowParts p = parts();
  p.keys = std::make_shared<keys::X11Keys>();
  auto w = std::make_unique<MainWindow>(false, p);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  w->toggle_overlay();
  ASSERT_TRUE(w->overlay);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->_down.empty(); }, 5000)) << "the poll saw the start's keys up";
  QProcess xdo;
  xdo.start(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QStringLiteral("ctrl+shift+l")});
  ASSERT_TRUE(xdo.waitForFinished(5000));
  EXPECT_EQ(xdo.exitCode(), 0) << xdo.readAllStandardError().toStdString();
  const bool ended = QTest::qWaitFor([&] { return !w->overlay; }, 5000);
  xdo.start(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("ctrl+shift+l")});
  xdo.waitForFinished(5000);
  EXPECT_TRUE(ended) << "the poll saw the keys go down";
}

TEST_F(DesktopFloating, PictureFloatsOverAnotherWindow) {
  PELLIUM_REQUIRE(testing::require_display);
  // A compositor, so that the see-through picture shows what lies beneath.
  QProcess compositor;
  compositor.start(QStringLiteral("xcompmgr"), {});
  const bool composited = compositor.waitForStarted(5000);
  QWidget under;
  under.setStyleSheet(QStringLiteral("background: #2060c0"));
  under.setGeometry(100, 100, 900, 600);
  under.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&under));
  auto w = make();
  w->s.set("caption", true);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  QTest::qWait(300);
  EXPECT_TRUE(QGuiApplication::primaryScreen()
                  ->grabWindow(0, w->geometry().x(), w->geometry().y(), w->width(), w->height())
                  .save(QStringLiteral(PELLIUM_BINARY_DIR "/window.png")));
  w->toggle_overlay();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w->overlay->view));
  // The compositor draws the see-through picture over the window beneath
  // in its own time, later still on a busy machine: the screen is read
  // until it shows through, for at most fifteen seconds.
  const QColor beneath(0x20, 0x60, 0xc0);
  QImage shot;
  const bool shows_through = QTest::qWaitFor(
      [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return shot.pixelColor(500, 400) == beneath;
      },
      composited ? 15000 : 800);
  EXPECT_TRUE(shot.save(QStringLiteral(PELLIUM_BINARY_DIR "/floating.png")));
  if (composited) {
    EXPECT_TRUE(shows_through) << "the window beneath shows through: "
                               << shot.pixelColor(500, 400).name().toStdString();
    compositor.terminate();
    if (!compositor.waitForFinished(5000)) compositor.kill();
    compositor.waitForFinished(5000);
  }
}

// A tone whose loudness swells and fades twice a second, fed to a window's
// analyser in 10 ms blocks while it lives, so that a picture that reaches
// the screen keeps changing there.
class SwellingTone {
 public:
  explicit SwellingTone(RingAnalyzer& an) : an_(an) {
    an_.reset_stream(RATE);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      std::vector<float> block(RATE / 100);
      for (float& x : block) {
        const double t = static_cast<double>(n_++) / RATE;
        x = static_cast<float>(0.45 * (1.0 + std::sin(2.0 * M_PI * 2.0 * t)) * std::sin(2.0 * M_PI * 440.0 * t));
      }
      an_.feed(std::span<const float>(block));
    });
    timer_.start(10);
  }

 private:
  static constexpr int RATE = 48000;
  RingAnalyzer& an_;
  QTimer timer_;
  long n_ = 0;
};

// What the screen shows where the window's picture is.
QImage picture_on_screen(MainWindow& w) {
  QWidget* box = w.view->widget();
  const QPoint at = box->mapToGlobal(QPoint(0, 0));
  return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), box->width(), box->height()).toImage();
}

// Whatever makes the main window's native window anew (a changed window
// flag before or after the first show, a round trip through the floating
// picture), the picture reaches the screen again and goes on moving there:
// two reads of the screen differ.
TEST_F(Floating, ThePictureKeepsMovingAfterTheWindowIsMadeAnew) {
  PELLIUM_REQUIRE(testing::require_display);
  struct Case {
    const char* name;
    bool saved_on_top;                         // "on_top" saved before the start
    std::function<void(MainWindow&)> change;  // done while the window shows
  };
  const Case cases[] = {
      {"nothing changed (the picture moves at all)", false, [](MainWindow&) {}},
      {"always on top ticked", false, [](MainWindow& w) { w._apply_on_top(true); }},
      {"ticked, then unticked", false,
       [](MainWindow& w) {
         w._apply_on_top(true);
         QTest::qWait(200);
         w._apply_on_top(false);
       }},
      {"started with always on top saved", true, [](MainWindow&) {}},
      {"started with it saved, then unticked", true, [](MainWindow& w) { w._apply_on_top(false); }},
      {"floated and back", false,
       [](MainWindow& w) {
         w.toggle_overlay();
         QTest::qWait(200);
         w.toggle_overlay();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowParts p = parts();
    if (c.saved_on_top) {
      Settings saved = app::load_settings(*p.paths);
      saved.set("on_top", true);
      app::save_settings(saved, *p.paths);
    }
    auto w = std::make_unique<MainWindow>(false, p);
    ASSERT_EQ(static_cast<bool>(w->windowFlags() & Qt::WindowStaysOnTopHint), c.saved_on_top);
    SwellingTone tone(*w->an);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    c.change(*w);
    ASSERT_TRUE(w->isVisible());
    // The first read once the picture shows; a busy machine may take a
    // while to bring it up, and a while longer to draw the next change.
    const QImage first = picture_on_screen(*w);
    QImage later;
    const bool moved = QTest::qWaitFor([&] { return (later = picture_on_screen(*w)) != first; }, 10000);
    EXPECT_TRUE(moved) << "the picture stands still on the screen";
    if (!moved) later.save(QStringLiteral(PELLIUM_BINARY_DIR "/frozen-picture.png"));
  }
}

TEST_F(Floating, AlwaysOnTopIsSavedAndKeepsTheWindowShown) {
  PELLIUM_REQUIRE(testing::require_display);
  auto w = make();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  const int saves_before = saves;
  w->_apply_on_top(true);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(w->s["on_top"], Json(true));
  EXPECT_GT(saves, saves_before);
  ASSERT_EQ(tracker->of("set").size(), 1u) << "a user's change";
  w->_apply_on_top(false);
  EXPECT_FALSE(w->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(w->isVisible());
}

// On native Wayland no window can float or stay on top: both are refused
// in words true there, and nothing of the compositing-manager advice.
TEST_F(Floating, OnNativeWaylandFloatingAndAlwaysOnTopAreRefusedInTrueWords) {
  PELLIUM_REQUIRE(testing::require_display);
  for (const bool saved_on_top : {false, true}) {
    SCOPED_TRACE(saved_on_top ? "\"on_top\" saved" : "nothing saved");
    std::vector<std::string> told;
    WindowParts p = parts();
    p.native_wayland = true;
    p.warn = [&](QWidget*, const QString&, const QString& text) { told.push_back(text.toStdString()); };
    if (saved_on_top) {
      Settings saved = app::load_settings(*p.paths);
      saved.set("on_top", true);
      app::save_settings(saved, *p.paths);
    }
    auto w = std::make_unique<MainWindow>(false, p);
    EXPECT_FALSE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(told.empty()) << "a start says nothing: " << (told.empty() ? "" : told[0]);
    EXPECT_FALSE(w->top_check->isChecked()) << "the box shows what holds";
    EXPECT_EQ(w->s["on_top"], Json(saved_on_top)) << "the choice stays for a session that can keep it";
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    w->toggle_overlay();
    w->tray_overlay->trigger();
    w->top_check->setChecked(true);
    EXPECT_FALSE(w->overlay);
    EXPECT_FALSE(w->tray_overlay->isChecked());
    EXPECT_FALSE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(w->top_check->isChecked());
    EXPECT_TRUE(w->isVisible());
    ASSERT_EQ(told.size(), 3u);
    for (const std::string& text : told) {
      EXPECT_NE(text.find("Wayland"), std::string::npos) << text;
      EXPECT_EQ(text.find("compositing"), std::string::npos) << text;
    }
    EXPECT_NE(told[0].find("cannot float"), std::string::npos) << told[0];
    EXPECT_NE(told[2].find("cannot stay on top"), std::string::npos) << told[2];
    // Unticking is never refused.
    w->_apply_on_top(false);
    EXPECT_EQ(w->s["on_top"], Json(false));
    EXPECT_EQ(told.size(), 3u);
  }
}

// The notice of floating names only the ways back there are: the tray icon
// where a tray host shows it, else a new start from the applications menu;
// an icon is made only once a host shows icons.
TEST_F(Floating, TheFloatingNoticeNamesOnlyTheWaysBackThereAre) {
  PELLIUM_REQUIRE(testing::require_display);
  bool host = false;
  WindowParts p = parts();
  p.tray_available = [&] { return host; };
  auto w = std::make_unique<MainWindow>(false, p);
  EXPECT_FALSE(w->tray) << "no tray host: no icon";
  ASSERT_TRUE(w->tray_overlay) << "the menu is made all the same";
  w->toggle_overlay();
  ASSERT_TRUE(w->overlay);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Floating over the desktop. Ctrl+Shift+L or Esc brings the window back, or start Orvane "
                        "again from the applications menu.");
  EXPECT_EQ(notices[0].find("tray"), std::string::npos);
  w->toggle_overlay();
  // A tray host that comes later: the next tick makes the icon, and the
  // notice goes through it.
  host = true;
  w->_tick();
  ASSERT_TRUE(w->tray);
  EXPECT_EQ(w->tray->contextMenu(), w->_tray_menu.get());
  w->toggle_overlay();
  EXPECT_EQ(notices.size(), 1u) << "the tray icon shows it";
  w->toggle_overlay();
}

// Where the floating picture has the keyboard focus, its own key events
// bring the window back: Esc and Ctrl+Shift+L, nothing else.
TEST_F(Floating, TheFloatsOwnKeysBringTheWindowBack) {
  PELLIUM_REQUIRE(testing::require_display);
  struct Case {
    const char* name;
    int key;
    Qt::KeyboardModifiers mods;
    bool autorepeat;
    bool back;
  };
  const Case cases[] = {
      {"Esc", Qt::Key_Escape, Qt::NoModifier, false, true},
      {"Ctrl+Shift+L", Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier, false, true},
      {"Ctrl+L", Qt::Key_L, Qt::ControlModifier, false, false},
      {"L", Qt::Key_L, Qt::NoModifier, false, false},
      {"Ctrl+Alt+Shift+L", Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier, false, false},
      {"Esc held (a repeat)", Qt::Key_Escape, Qt::NoModifier, true, false},
  };
  auto w = make();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!w->overlay) w->toggle_overlay();
    ASSERT_TRUE(w->overlay);
    QKeyEvent press(QEvent::KeyPress, c.key, c.mods, QString(), c.autorepeat);
    QCoreApplication::sendEvent(w->overlay->view, &press);
    EXPECT_EQ(!w->overlay, c.back);
    EXPECT_EQ(w->isVisible(), c.back);
  }
  if (w->overlay) w->toggle_overlay();
}

}  // namespace
}  // namespace pellium
