// The HDR view inside the real main window over the scripted display world:
// it takes over once the window's monitor is in HDR, hands over to the 8-bit
// view when HDR goes off or a frame fails, and the program runs on. And the
// simulated HDR monitor of developer mode: the main window shows the HDR view
// in a real window with its caption and panel, and F8 hides the panel at the
// next frame.
#include <QCheckBox>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <atomic>
#include <stdexcept>

#include "pellium/app/mainwindow.h"
#include "pellium/render/ringview.h"
#include "platform/display/linux_world.h"
#include "tests/appwindow/fixture.h"
#include "tests/hdrview/fixture.h"

namespace pellium::hdrview::testing {
namespace {

// The windows' place on the X display: the bottom left, off the corners the
// other HDR view tests take. The suite holds the desktop lock, since the
// floating picture of the window tests covers the whole display and a
// window covered whole draws no frames.
const QPoint PLACE{0, 380};

const QString TIP_WHEN_ON = QStringLiteral("Shown in HDR when the monitor this window is on is in HDR mode.");

class DesktopHdrWindow : public HdrViewTest, public pellium::testing::WindowFixture {
 protected:
  // A main window whose HDR views the world knows and whose steps throw
  // while `throwing` is set; its own native window lies on the HDR monitor.
  std::unique_ptr<MainWindow> window(bool dev_mode = false) {
    WindowParts p = parts();
    p.hdr_available = true;
    p.make_hdr_view = [this](StepFn s, double level) {
      auto* v = new HdrRingView(
          [this, s = std::move(s)](double dt) {
            if (throwing) throw std::runtime_error("a frame that fails");
            return s(dt);
          },
          level);
      world->set_window(static_cast<HWND>(v->winId()), {MONITOR, {0, 0, 640, 360}, {0, 0}, true});
      v->after_frame = [this](View&, const FrameValues&) { ++hdr_frames; };
      ++made;
      return v;
    };
    auto w = std::make_unique<MainWindow>(dev_mode, p);
    // The HDR box as the side panel makes it: its tip carries the reason.
    if (!w->checks.count("hdr")) w->checks["hdr"] = new QCheckBox(w.get());
    w->move(PLACE);
    world->set_window(static_cast<HWND>(w->winId()), {MONITOR, {0, 0, 900, 500}, {0, 0}, true});
    return w;
  }
  // Counts the frames of the window's 8-bit view from now on.
  void count_plain(MainWindow& w) {
    ASSERT_FALSE(w.view->hdr());
    w.view->after_frame = [this](View&, const FrameValues&) { ++plain_frames; };
  }
  static QString tip(MainWindow& w) { return w.checks.at("hdr")->toolTip(); }

  std::atomic<bool> throwing{false};
  int hdr_frames = 0, plain_frames = 0, made = 0;
};

// Waits for the window to show the HDR view and for it to draw a few frames.
::testing::AssertionResult shows_hdr(MainWindow& w, const int& frames) {
  const int from = frames;
  if (!QTest::qWaitFor([&] { return w.view->hdr() && frames >= from + 3; }, 10000))
    return ::testing::AssertionFailure() << "the HDR view did not take over and draw";
  return ::testing::AssertionSuccess();
}

TEST_F(DesktopHdrWindow, HdrSwitchedOffHandsOverToThe8BitViewWithinASecond) {
  auto w = window();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get(), 5000));
  // At the latest the once-a-second choice finds the HDR monitor.
  ASSERT_TRUE(shows_hdr(*w, hdr_frames));
  auto* hv = static_cast<HdrRingView*>(w->view);
  QSignalSpy failed(hv, &HdrRingView::failed);
  // The window's own once-a-second choice would see HDR go off too; without
  // it the view's re-read of the monitor is what finds it.
  w->timer.stop();

  auto layout = pellium::hdr::testing::one_hdr_monitor();
  layout.adapters[0].outputs[0].desc.ColorSpace = 0;
  world->set_layout(layout);
  QElapsedTimer t;
  t.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->view->hdr(); }, 10000));
  const qint64 took = t.elapsed();
  EXPECT_LT(took, 2500) << "ms until the 8-bit view took over";
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("HDR was switched off for this monitor"));
  // The monitor is no longer in HDR, so the failure is not held against it.
  EXPECT_EQ(tip(*w), TIP_WHEN_ON);
  count_plain(*w);
  ASSERT_TRUE(QTest::qWaitFor([&] { return plain_frames >= 10; }, 10000)) << "the program runs on in 8-bit";

  // HDR on again: tried again by the window's choice.
  world->set_layout(pellium::hdr::testing::one_hdr_monitor());
  w->timer.start();
  ASSERT_TRUE(shows_hdr(*w, hdr_frames));
  EXPECT_EQ(made, 2);
}

TEST_F(DesktopHdrWindow, AThrowingStepEndsInTheFallBackNeverInACrash) {
  auto w = window();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get(), 5000));
  ASSERT_TRUE(shows_hdr(*w, hdr_frames));
  throwing = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->view->hdr(); }, 5000));
  throwing = false;
  EXPECT_EQ(tip(*w), QStringLiteral("HDR could not be shown: runtime_error: a frame that fails"));
  count_plain(*w);
  ASSERT_TRUE(QTest::qWaitFor([&] { return plain_frames >= 10; }, 10000));
  // Remembered for this monitor: the once-a-second choice keeps 8-bit.
  w->_choose_view();
  w->_choose_view();
  EXPECT_FALSE(w->view->hdr());
  EXPECT_EQ(made, 1);
}

TEST(HdrDevWorld, TheSimulatedMonitorIsForDeveloperModeOnly) {
  const QByteArray dev = qgetenv("ORVANE_DEV"), hdr = qgetenv("ORVANE_DEV_HDR");
  struct Case {
    const char* dev;
    const char* hdr;
    bool simulated;
  } cases[] = {{"", "", false}, {"1", "", false}, {"", "1", false}, {"1", "1", true}};
  for (const Case& c : cases) {
    qputenv("ORVANE_DEV", c.dev);
    qputenv("ORVANE_DEV_HDR", c.hdr);
    const auto world = std::dynamic_pointer_cast<LinuxWorld>(make_linux_world());
    ASSERT_TRUE(world);
    EXPECT_EQ(world->simulated(), c.simulated) << "ORVANE_DEV=" << c.dev << " ORVANE_DEV_HDR=" << c.hdr;
  }
  qputenv("ORVANE_DEV", dev);
  qputenv("ORVANE_DEV_HDR", hdr);
}

// The panel's dark background at (20, 100) device-independent pixels, left
// of the meters' labels: lit rings never reach that corner, so it is the
// panel's colour or black.
bool panel_at(const hdr::Picture& pic, double dpr) {
  const float* p = pic.at(static_cast<int>(100 * dpr), static_cast<int>(20 * dpr));
  return p[0] > 0.0f || p[2] > 0.0f;
}

TEST_F(DesktopHdrWindow, TheSimulatedMonitorShowsCaptionAndPanelAndF8HidesItAtTheNextFrame) {
  auto sim = std::make_shared<LinuxWorld>(true);
  set_world(sim);
  WindowParts p = parts();
  p.hdr_available = true;
  p.make_hdr_view = [this](StepFn s, double level) {
    ++made;
    return new HdrRingView(std::move(s), level);
  };
  MainWindow w(true, p);
  w.resize(1100, 700);
  w.move(PLACE);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.view->hdr(); }, 5000)) << "the simulated monitor reports HDR";
  auto* hv = static_cast<HdrRingView*>(w.view);
  w.s.set("caption", Json(true));  // the title on the picture, from the next tick
  ASSERT_TRUE(QTest::qWaitFor([&] { return !hv->caption.title.isEmpty(); }, 5000));
  // Each frame notes whether the panel was in what it presented.
  std::vector<bool> panel;
  hv->after_frame = [&](View& v, const FrameValues&) {
    auto& h = static_cast<HdrRingView&>(v);
    panel.push_back(panel_at(h._presenter->read_shared_d3d(), h.devicePixelRatioF()));
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel.size() >= 3; }, 10000));
  EXPECT_TRUE(panel.back()) << "the panel is painted in developer mode";

  EXPECT_TRUE(hv->grabFramebuffer().save(QStringLiteral(PELLIUM_BINARY_DIR "/hdrview_devmode_panel.png")));

  const std::size_t before = panel.size();
  w._dev_key("dev_show");  // F8
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel.size() >= before + 2; }, 5000));
  EXPECT_FALSE(panel[before]) << "hidden at the next frame";
  // Without the panel over it, the whole caption shows in the top band.
  const QImage grab = hv->grabFramebuffer();
  ASSERT_FALSE(grab.isNull());
  EXPECT_TRUE(grab.save(QStringLiteral(PELLIUM_BINARY_DIR "/hdrview_devmode.png")));
  const double s = std::min(hv->height() / 720.0, hv->width() / 1280.0);
  const int band = static_cast<int>(69 * s * hv->devicePixelRatioF());
  int lit = 0;
  for (int y = 0; y < band; ++y)
    for (int x = 0; x < grab.width(); ++x) lit += qGray(grab.pixel(x, y)) > 100;
  EXPECT_GT(lit, 50) << "the caption lies in the top band";
  w._dev_key("dev_show");
  const std::size_t again = panel.size();
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel.size() >= again + 1; }, 5000));
  EXPECT_TRUE(panel[again]) << "shown again at the next frame";
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace pellium::hdrview::testing
