// The program's window in developer mode with a tone playing into the
// default output: the 8-bit view paints the developer panel over every frame
// with lit meters and histogram bars, and F8 hides it at the next frame.
// It plays on the one sound server and reads the display back, so it holds
// both of their locks.
#include <QOpenGLFunctions_3_3_Core>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pellium/app/mainwindow.h"
#include "pellium/app/store.h"
#include "pellium/render/ringview.h"
#include "tests/appwindow/fixture.h"
#include "tests/support/services.h"
#include "tests/support/sound.h"

namespace pellium {
namespace {

// What one frame showed of the panel, read from the view's framebuffer.
struct PanelSeen {
  bool panel = false;  // the panel's background in its corner
  bool meter = false;  // the input meter's bar lit (not its empty track)
  int bars = 0;        // lit pixels in the histogram
};

// The panel's geometry for a view of w x h device-independent pixels.
struct PanelBox {
  double hx, hy, hw, hh;
};
PanelBox panel_box(double w, double h) {
  const double pw = std::min({std::max(0.36 * w, 330.0), 600.0, w - 24.0});
  const double ph = std::min({std::max(0.42 * h, 250.0), 380.0, h - 24.0});
  return {48.0, 158.0, pw - 46.0, ph - 190.0};
}

PanelSeen read_panel(View& v) {
  QOpenGLFunctions_3_3_Core& gl = _gl33();
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, v.defaultFramebufferObject());
  const double dpr = v.devicePixelRatioF();
  const auto [w, h] = device_size(v.width(), v.height(), dpr);
  const auto pixel = [&](double x, double y) {
    unsigned char px[4] = {};
    gl.glReadPixels(static_cast<int>(x * dpr), h - 1 - static_cast<int>(y * dpr), 1, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                    px);
    return std::vector<int>{px[0], px[1], px[2]};
  };
  PanelSeen seen;
  const auto corner = pixel(16, 100);
  seen.panel = corner[0] > 0 || corner[2] > 0;
  const auto bar = pixel(91, 51);  // the input meter: its bar begins at 88, rows 46 to 56
  seen.meter = bar[1] > 150;
  const PanelBox b = panel_box(v.width(), v.height());
  const int x0 = static_cast<int>(b.hx * dpr), cols = static_cast<int>(b.hw * dpr);
  const int rows = static_cast<int>(b.hh * dpr) - 2;
  std::vector<unsigned char> block(static_cast<std::size_t>(cols) * rows * 4);
  gl.glReadPixels(x0, h - static_cast<int>((b.hy + b.hh) * dpr) + 1, cols, rows, GL_RGBA, GL_UNSIGNED_BYTE,
                  block.data());
  for (std::size_t i = 0; i < block.size(); i += 4)
    seen.bars += std::max({block[i], block[i + 1], block[i + 2]}) > 100;
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, v.defaultFramebufferObject());
  return seen;
}

class PulseDesktopDevPanel : public ::testing::Test, public testing::WindowFixture {
 protected:
  void SetUp() override {
    PELLIUM_REQUIRE(testing::require_display);
    PELLIUM_REQUIRE(testing::require_pulse);
  }
};

TEST_F(PulseDesktopDevPanel, AToneLightsMetersAndBarsAndF8HidesThePanelAtTheNextFrame) {
  QProcess pactl;
  pactl.start(QStringLiteral("pactl"), {QStringLiteral("get-default-sink")});
  ASSERT_TRUE(pactl.waitForFinished(5000));
  const std::string sink = QString::fromUtf8(pactl.readAllStandardOutput()).trimmed().toStdString();
  ASSERT_FALSE(sink.empty()) << "no default output on the test's sound server";

  WindowParts p = parts();
  p.engine = nullptr;  // the real audio engine, listening to the default output
  p.hdr_available = false;
  Settings start = app::load_settings(*p.paths);
  start.set("source", Json::array({Json("device"), Json("{0.0.0.00000000}." + sink)}));
  start.set("passthrough", Json("off"));
  app::save_settings(start, *p.paths);

  testing::ToneFile tone(1000.0, 0.5, 48000, 30.0);
  testing::DetachedPlayer player(tone.path);
  MainWindow w(true, p);
  w.resize(1100, 700);
  w.move(0, 0);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 5000));
  ASSERT_FALSE(w.view->hdr());
  std::vector<PanelSeen> frames;
  w.view->after_frame = [&](View& v, const FrameValues&) { frames.push_back(read_panel(v)); };

  // The tone reaches the meters and the histogram within a few seconds.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !frames.empty() && frames.back().panel && frames.back().meter && frames.back().bars > 20; },
      15000))
      << (frames.empty() ? "no frame" : "meter " + std::to_string(frames.back().meter) + ", bars " +
                                            std::to_string(frames.back().bars));
  // The window as the X server shows it, once the panel's numbers (held
  // for 0.1 s at a time) have caught up with the sound.
  const std::size_t lit_at = frames.size();
  ASSERT_TRUE(QTest::qWaitFor([&] { return frames.size() >= lit_at + 20; }, 5000));
  QImage shot;
  const QPoint at = w.view->widget()->mapTo(&w, QPoint(0, 0));
  (void)QTest::qWaitFor(
      [&] {
        shot = w.screen()->grabWindow(w.winId()).toImage();
        const qreal r = shot.devicePixelRatio();
        return qGreen(shot.pixel(static_cast<int>((at.x() + 91) * r), static_cast<int>((at.y() + 51) * r))) > 150;
      },
      5000);
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(QStringLiteral(PELLIUM_BINARY_DIR "/devpanel_tone.png")));
  const qreal r = shot.devicePixelRatio();
  EXPECT_GT(qGreen(shot.pixel(static_cast<int>((at.x() + 91) * r), static_cast<int>((at.y() + 51) * r))), 150)
      << "the lit input meter in the screenshot";

  const std::size_t before = frames.size();
  w._dev_key("dev_show");  // F8
  ASSERT_TRUE(QTest::qWaitFor([&] { return frames.size() >= before + 3; }, 5000));
  EXPECT_FALSE(frames[before].panel) << "hidden at the next frame";
  w._dev_key("dev_show");
  const std::size_t again = frames.size();
  ASSERT_TRUE(QTest::qWaitFor([&] { return frames.size() >= again + 1; }, 5000));
  EXPECT_TRUE(frames[again].panel) << "shown again at the next frame";
}

}  // namespace
}  // namespace pellium
