// The 8-bit ring view as a real window on the X display: it paints paced
// frames, hands them to the after-frame hook, paints the caption and the
// developer overlay, and survives a failing frame.
#include "pellium/render/ringview.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QPaintEvent>
#include <QPainter>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "tests/render/gl_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/services.h"

namespace pellium {
namespace {

using testing::TestFrame;

class CountingOverlay : public DevOverlayHook {
 public:
  void paint(QPainter& p, double w, double h, double dpr) override {
    ++calls;
    active = p.isActive();
    size = {w, h, dpr};
  }
  int calls = 0;
  bool active = false;
  std::array<double, 3> size{};
};

class RingViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLIUM_REQUIRE(testing::require_display);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
  }
};

TEST_F(RingViewTest, PaintsPacedFramesAndHandsThemOn) {
  TestFrame t(16);
  t.drive->fill(1.0f);
  std::vector<double> steps;
  RingView view([&](double dt) {
    steps.push_back(dt);
    if (steps.size() == 3) throw std::runtime_error("a frame that fails");
    return t.sync();
  });
  view.caption = {QStringLiteral("Orvane"), QStringLiteral("A song")};
  auto dev = std::make_shared<CountingOverlay>();
  view.dev = dev;

  struct Seen {
    int frames = 0;
    bool current = false;
    bool same_values = false;
    float centre_red = 0, caption_light = 0;
  } seen;
  view.after_frame = [&](View& v, const FrameValues& f) {
    ++seen.frames;
    seen.current = QOpenGLContext::currentContext() != nullptr;
    seen.same_values = f.drive == t.drive;
    QOpenGLFunctions_3_3_Core& gl = _gl33();
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, v.defaultFramebufferObject());
    const auto [w, h] = device_size(v.width(), v.height(), v.devicePixelRatioF());
    const auto place = testing::disc_place(w, h);
    float px[4] = {};
    gl.glReadPixels(static_cast<int>(place.cx + 0.05 * place.radius), h - 1 - static_cast<int>(place.cy), 1, 1,
                    GL_RGBA, GL_FLOAT, px);
    seen.centre_red = px[0];
    // The caption's title lies in the top left corner, over black.
    const double s = std::min(v.height() / 720.0, v.width() / 1280.0);
    const int top = static_cast<int>(69 * s * v.devicePixelRatioF());
    std::vector<float> band(static_cast<std::size_t>(w) * top * 4);
    gl.glReadPixels(0, h - top, w, top, GL_RGBA, GL_FLOAT, band.data());
    float light = 0;
    for (std::size_t i = 0; i < band.size(); i += 4)
      if (static_cast<int>(i / 4 % static_cast<std::size_t>(w)) < w / 3) light = std::max(light, band[i + 1]);
    seen.caption_light = light;
  };
  EXPECT_EQ(view.minimumSize(), QSize(320, 180));
  view.resize(480, 270);
  view.show();

  // Frames keep coming after the failing one, and the rate gets measured.
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.frames >= 30 && view.fps > 0; }, 10000))
      << seen.frames << " frames, " << steps.size() << " steps";
  ASSERT_NE(view.gl(), nullptr);
  EXPECT_EQ(static_cast<int>(steps.size()), seen.frames + 1);  // one frame failed before its hook
  for (double dt : steps) {
    EXPECT_GE(dt, 0.0);
    EXPECT_LE(dt, 0.25);
  }
  EXPECT_TRUE(seen.current);
  EXPECT_TRUE(seen.same_values);
  EXPECT_GT(seen.centre_red, 0.9f);    // the rings were drawn into the window
  EXPECT_GT(seen.caption_light, 0.3f);  // and the caption over them
  EXPECT_EQ(dev->calls, seen.frames);
  EXPECT_TRUE(dev->active);
  EXPECT_EQ(dev->size[0], 480);
  EXPECT_EQ(dev->size[1], 270);
  EXPECT_GT(view.fps, 0.0);
  EXPECT_LE(view.fps, view.max_fps() * 1.5);

  // A hidden overlay is not painted; without a hook nothing is handed on.
  dev->visible = false;
  const int painted = dev->calls;
  view.after_frame = nullptr;
  const std::size_t before = steps.size();
  ASSERT_TRUE(QTest::qWaitFor([&] { return steps.size() >= before + 5; }, 5000));
  EXPECT_EQ(dev->calls, painted);
  view.close();
}

TEST_F(RingViewTest, FirstFrameStepAndPacingTimer) {
  testing::ManualClock clock(50.0);
  std::vector<double> steps;
  TestFrame t(10);
  RingView view([&](double dt) {
    steps.push_back(dt);
    return t.sync();
  }, nullptr, clock.clock());
  EXPECT_TRUE(view._pace.isSingleShot());
  EXPECT_EQ(view._pace.timerType(), Qt::PreciseTimer);

  // The rate follows a running recording above the screen's.
  view.rec_fps = 300.0;
  EXPECT_EQ(view.max_fps(), 300.0);
  view.rec_fps = 0.0;
  const double rate = view.max_fps();
  EXPECT_GE(rate, 24.0);
  EXPECT_LE(rate, 240.0);

  // The swap of a frame due 7.5 ms ago schedules the next through the timer.
  const double period = 1.0 / rate;
  view._due = 50.0 - 0.0075;
  view._next_frame();
  EXPECT_NEAR(*view._due, 50.0 - 0.0075 + period, 1e-12);
  ASSERT_TRUE(view._pace.isActive());
  EXPECT_EQ(view._pace.interval(), pace_next(50.0 - 0.0075, 50.0, period).timer_ms);
  view._pace.stop();
  // Far behind: the schedule restarts now and the frame is asked for at once,
  // by the same timer with no wait.
  view._due = 40.0;
  view._next_frame();
  EXPECT_EQ(*view._due, 50.0);
  EXPECT_TRUE(view._pace.isActive());
  EXPECT_EQ(view._pace.interval(), 0);
  view._pace.stop();

  // The first frame's step is the time since construction, capped.
  clock.advance(3.0);
  view.resize(320, 180);
  view.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !steps.empty(); }, 10000));
  EXPECT_EQ(steps.front(), 0.25);
  view.close();
}

TEST_F(RingViewTest, PacedFrameStartsWithoutWaitingForTheWindowSystem) {
  int steps = 0;
  TestFrame t(10);
  RingView view([&](double) {
    ++steps;
    return t.sync();
  });
  // Not exposed: nothing is painted and the loop rests.
  paint_now(view);
  EXPECT_EQ(steps, 0);
  view.resize(320, 180);
  view.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return steps >= 3; }, 10000));
  // The frame is painted and swapped before paint_now returns, with no event
  // handled in between, and its swap schedules the next one.
  view._pace.stop();
  const int before = steps;
  paint_now(view);
  EXPECT_EQ(steps, before + 1);
  EXPECT_TRUE(view._pace.isActive());
  view.close();
}

// At the exit the window system may still send paints to a view whose
// native window is being taken down: they are dropped, as is every paint
// once painting has stopped.
TEST_F(RingViewTest, PaintsWithoutANativeWindowOrAfterTheStopDoNothing) {
  int steps = 0;
  TestFrame t(10);
  RingView view([&](double) {
    ++steps;
    return t.sync();
  });
  view.resize(320, 180);
  QPaintEvent never_shown(QRect(0, 0, 320, 180));
  QCoreApplication::sendEvent(&view, &never_shown);
  EXPECT_EQ(steps, 0) << "no native window yet";

  view.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return steps >= 2; }, 10000));
  view.stop_painting();
  EXPECT_FALSE(view._pace.isActive()) << "the paced frame is dropped";
  const int stopped_at = steps;
  paint_now(view);
  view.update();
  QPaintEvent asked(QRect(0, 0, 320, 180));
  QCoreApplication::sendEvent(&view, &asked);
  QTest::qWait(100);
  EXPECT_EQ(steps, stopped_at);

  // The native window goes; what the window system still delivers finds none.
  view.destroy();
  ASSERT_EQ(view.handle(), nullptr);
  QExposeEvent expose{QRegion(0, 0, 320, 180)};
  QCoreApplication::sendEvent(&view, &expose);
  QResizeEvent resize(QSize(400, 200), QSize(320, 180));
  QCoreApplication::sendEvent(&view, &resize);
  QPaintEvent late(QRect(0, 0, 320, 180));
  QCoreApplication::sendEvent(&view, &late);
  EXPECT_EQ(steps, stopped_at);
}

TEST_F(RingViewTest, OneContainerForLayouts) {
  auto* view = new RingView([](double) { return TestFrame(10).sync(); });
  QWidget parent, other;
  QWidget* container = view->widget(&parent);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(view->widget(&other), container);
  EXPECT_EQ(container->parentWidget(), &parent);
  EXPECT_EQ(container->minimumSize(), QSize(320, 180));
  EXPECT_EQ(container->focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(view->hdr());
  EXPECT_EQ(view->window(), view);
  // The container owns the view and takes it along.
}

}  // namespace
}  // namespace pellium
