// The window's source list and play-through list over a scripted poll.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <mutex>

#include "tests/appcontrols/widgets.h"
#include "tests/appwindow/fixture.h"
#include "tests/support/services.h"

namespace pellium {
namespace {

// Builds one output device for a scripted world that stands in for the real programs and devices,
// so the tests can check how the window's source and play-through lists follow it. The window's
// poll reads World through services(), and a change to World reaches the lists with the next poll,
// which settle() runs to its end. Tests therefore change World under its lock, call settle(), then
// read the combos or emit activated as a user's pick would. Reported actions are read back from
// the tracker.
devcap::DeviceEntry dev(std::string id, std::string name) {
  devcap::DeviceEntry d;
  d.id = std::move(id);
  d.name = std::move(name);
  return d;
}

// What the poll finds, changed by the test between polls.
struct World {
  // The poll's callbacks take this lock, and so must a test that changes the lists or the flag
  // once a window exists.
  std::mutex mu;
  app::AppList apps;
  app::DeviceList outs{dev("{0.0.0.s}", "Speakers"), dev("{0.0.0.c}", "Pellium-Null-A")};
  bool check_fails = false;
  // The callbacks keep a pointer to this World, so it must outlive the window. It does: World is a
  // fixture member, and the window is a local of the test body.
  app::PollServices services() {
    app::PollServices s;
    s.apps = [this] {
      std::lock_guard lock(mu);
      return apps;
    };
    s.runs = [this](const std::string&) -> bool {
      std::lock_guard lock(mu);
      // Just this check fails; apps and outputs still answer, so a test can see whether one
      // failure costs the window the rest of the poll.
      if (check_fails) throw std::runtime_error("process walk failed");
      return false;
    };
    s.outputs = [this] {
      std::lock_guard lock(mu);
      return outs;
    };
    return s;
  }
};

class WindowSources : public ::testing::Test, public testing::WindowFixture {
 protected:
  World world;
  std::unique_ptr<MainWindow> make(Json source) {
    WindowParts p = parts();
    p.poll_services = [this] { return world.services(); };
    auto w = std::make_unique<MainWindow>(false, p);
    testing::wire_source_widgets(*w);
    // Written to the settings after construction, so the poll that follows is what brings the
    // lists in line with this source.
    w->s.set("source", std::move(source));
    settle(*w);
    return w;
  }
  // One poll, to its arrival.
  void settle(MainWindow& w) {
    // Lets a poll already under way finish first, as it may have read World before the test's
    // change. The second wait relies on _poll_apps having set _apps_busy by the time it returns.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w._apps_busy; }, 5000));
    w._poll_apps();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w._apps_busy; }, 5000));
  }
  static std::vector<std::string> items(QComboBox* c) {
    std::vector<std::string> out;
    // A separator has no text and shows up as an empty string, hence the "" in the expected lists.
    for (int i = 0; i < c->count(); ++i) out.push_back(c->itemText(i).toStdString());
    return out;
  }
};

// Shows a window and its open list on the one X display, where other tests
// read the screen back: one such test at a time.
using DesktopWindowSources = WindowSources;

TEST_F(DesktopWindowSources, RefreshesRebuildOnlyOnChangeAndNeverUnderAnOpenList) {
  PELLIUM_REQUIRE(testing::require_display);
  auto w = make(Json::array({Json("device"), Json("{0.0.0.s}")}));
  // World lists Speakers first, but the combo shows Pellium-Null-A before it, so the order is the
  // window's and not the poll's.
  EXPECT_EQ(items(w->src_combo), (std::vector<std::string>{"All apps", "", "Output device: Pellium-Null-A",
                                                            "Output device: Speakers"}));
  EXPECT_EQ(w->src_combo->currentText(), QStringLiteral("Output device: Speakers"));

  // Two signals, because currentIndexChanged also fires for changes made by code, while activated
  // stands for a user's choice. Both spies start after make(), so the first fill is not counted.
  QSignalSpy changed(w->src_combo, &QComboBox::currentIndexChanged);
  QSignalSpy activated(w->src_combo, &QComboBox::activated);
  settle(*w);
  EXPECT_EQ(changed.count(), 0) << "the same lists leave the combo alone";
  EXPECT_EQ(activated.count(), 0);

  w->show();
  w->src_combo->showPopup();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->src_combo->view()->isVisible(); }, 5000));
  {
    std::lock_guard lock(world.mu);
    world.outs.push_back(dev("{0.0.0.h}", "Headphones"));
  }
  settle(*w);
  EXPECT_EQ(w->src_combo->count(), 4) << "no rebuild under the user's pointer";
  w->src_combo->hidePopup();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->src_combo->view()->isVisible(); }, 5000));
  // The list held back while the popup was open comes in with a poll after it closes: All apps,
  // the separator and now three devices make 5.
  settle(*w);
  EXPECT_EQ(w->src_combo->count(), 5);
  // Compared by text, as the index of Speakers can move when Headphones joins the list.
  EXPECT_EQ(w->src_combo->currentText(), QStringLiteral("Output device: Speakers"));
  EXPECT_EQ(activated.count(), 0) << "a refill never applies a source";
}

TEST_F(WindowSources, AFailedRunningCheckKeepsTheDevices) {
  auto w = make(Json::array({Json("app"), Json("spotify")}));
  EXPECT_EQ(items(w->src_combo), (std::vector<std::string>{"All apps", "spotify  (not running)", "",
                                                            "Output device: Pellium-Null-A",
                                                            "Output device: Speakers"}));
  {
    std::lock_guard lock(world.mu);
    world.check_fails = true;
  }
  // The failing check must still end the poll: settle() waits for _apps_busy to clear and reports
  // a failure if the exception leaves it set.
  settle(*w);
  EXPECT_EQ(w->src_combo->count(), 5) << "the outputs stay as last listed";
  EXPECT_EQ(w->src_combo->currentIndex(), 1);
}

TEST_F(WindowSources, PicksSaveReportAndChoosePlayThrough) {
  auto w = make(Json::array({Json("app"), Json("mpv")}));
  {
    std::lock_guard lock(world.mu);
    proccap::AudioAppEntry a{};
    a.exe = "firefox";
    a.name = "Firefox";
    a.pid = 4242;
    a.active = true;
    world.apps = {a};
  }
  w->_set("passthrough", "{0.0.0.s}");
  settle(*w);
  // Drops what the setup reported, so the later checks see the picks alone.
  tracker->calls.clear();
  auto pick = [&](const QString& text) {
    const int i = w->src_combo->findText(text);
    ASSERT_GE(i, 0) << text.toStdString();
    // Emitting the signal does not move the combo's own index; the window has to act on the index
    // it is handed.
    emit w->src_combo->activated(i);
  };
  auto last_source_action = [&] {
    const auto acts = tracker->of("action");
    // Searched from the newest back. With no source action at all the result is a null Json, which
    // matches none of the expected objects.
    for (auto it = acts.rbegin(); it != acts.rend(); ++it)
      if (it->key == "source") return it->value;
    return Json();
  };

  pick(QStringLiteral("Firefox  \u266A"));
  EXPECT_EQ(w->s["source"], Json::array({Json("app"), Json("firefox")})) << "saved without the process id";
  EXPECT_EQ(last_source_action(), Json(Json::Object{{"from", "mpv"}, {"v", "firefox"}}));
  EXPECT_EQ(w->s["passthrough"], Json("{0.0.0.s}")) << "a program leaves the play-through choice";

  pick(QStringLiteral("Output device: Pellium-Null-A"));
  // The pick moves the choice from "{0.0.0.s}" to "auto", though the earlier pick of a program had
  // left it alone.
  EXPECT_EQ(w->s["passthrough"], Json("auto")) << "a device without speakers is played on";
  EXPECT_EQ(last_source_action(), Json(Json::Object{{"from", "firefox"}, {"v", "device"}}));
  // Has to come before the _set below, which stands for the user's own change of the same key.
  for (const auto& c : tracker->of("set")) EXPECT_NE(c.key, "passthrough") << "the program's own choice";

  w->_set("passthrough", "off");
  pick(QStringLiteral("Output device: Pellium-Null-A"));
  EXPECT_EQ(w->s["passthrough"], Json("off")) << "the same device keeps the user's choice";
  // Picking the same device again is still reported, as "device" to "device"; neither the id nor
  // the name is sent.
  EXPECT_EQ(last_source_action(), Json(Json::Object{{"from", "device"}, {"v", "device"}}));

  pick(QStringLiteral("Output device: Speakers"));
  EXPECT_EQ(w->s["passthrough"], Json("off"));
  EXPECT_EQ(w->pass_combo->currentText(), QStringLiteral("Off (only listen)"));
  // The play-through list leaves out the source's own output.
  EXPECT_EQ(w->pass_combo->findText(QStringLiteral("Speakers")), -1);
  EXPECT_GE(w->pass_combo->findText(QStringLiteral("Pellium-Null-A")), 0);

  pick(QStringLiteral("All apps"));
  EXPECT_EQ(w->s["source"], Json::array({Json("all")}));
  ASSERT_TRUE(w->pass_row);
  EXPECT_TRUE(w->pass_row->isHidden());

  // The separator and the song entry are no picks.
  const std::size_t before = tracker->of("action").size();
  // Compared with the count taken just before, because the earlier picks have already filled the
  // list.
  emit w->src_combo->activated(w->src_combo->findText(QString()));
  EXPECT_EQ(tracker->of("action").size(), before);

  // A play-through pick is the user's change.
  const int b = w->pass_combo->findText(QStringLiteral("Pellium-Null-A"));
  ASSERT_GE(b, 0);
  emit w->pass_combo->activated(b);
  // The setting holds the device's id, not the name shown. The combo keeps its entries even though
  // All apps has hidden its row.
  EXPECT_EQ(w->s["passthrough"], Json("{0.0.0.c}"));
}

}  // namespace
}  // namespace pellium
