// The program's display world: Xvfb's screens as SDR outputs, EDID facts,
// reads on two threads while the screens change, and the simulated HDR
// monitor showing a presented picture in its window.
#include <QCoreApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/display/linux_world.h"
#include "tests/hdr/fixture.h"

namespace pellium::hdr::testing {
namespace {

// An EDID with the given primaries and name, and, with `hdr`, a CTA-861
// extension whose HDR static metadata block gives the luminance codes.
std::vector<std::uint8_t> edid(bool hdr, int max_cv = 128, int fall_cv = 96, int min_cv = 51) {
  std::vector<std::uint8_t> b(hdr ? 256 : 128, 0);
  const std::uint8_t header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  std::copy_n(header, 8, b.begin());
  const double xy[8] = {0.68, 0.32, 0.265, 0.69, 0.15, 0.06, 0.3127, 0.329};
  for (int i = 0; i < 8; ++i) {
    const int q = int(std::lround(xy[i] * 1024));
    b[27 + i] = std::uint8_t(q >> 2);
    const int shift = 6 - 2 * (i % 4);
    b[25 + i / 4] |= std::uint8_t((q & 3) << shift);
  }
  const std::uint8_t name[18] = {0, 0, 0, 0xFC, 0, 'O', 'r', 'v', 'a', 'n', 'e', ' ', 'H', 'D', 'R', '\n', ' ', ' '};
  std::copy_n(name, 18, b.begin() + 72);
  if (hdr) {
    b[126] = 1;
    std::uint8_t* x = b.data() + 128;
    x[0] = 0x02;
    x[1] = 3;
    const std::uint8_t block[] = {0x43, 0x01, 0x02, 0x03,  // a video block first
                                  (7 << 5) | 6, 6, 0x05, 0x01, std::uint8_t(max_cv), std::uint8_t(fall_cv),
                                  std::uint8_t(min_cv)};
    std::copy_n(block, sizeof block, x + 4);
    x[2] = std::uint8_t(4 + sizeof block);
  }
  return b;
}

TEST(Edid, ColoursNameAndHdrLuminances) {
  const auto sdr = parse_edid(edid(false));
  ASSERT_TRUE(sdr);
  EXPECT_EQ(sdr->name, "Orvane HDR");
  EXPECT_NEAR(sdr->red[0], 0.68, 1e-3);
  EXPECT_NEAR(sdr->green[1], 0.69, 1e-3);
  EXPECT_NEAR(sdr->white[0], 0.3127, 1e-3);
  EXPECT_FALSE(sdr->hdr_block);
  EXPECT_EQ(sdr->max_luminance, 0.0f);
  const auto hdr = parse_edid(edid(true));
  ASSERT_TRUE(hdr);
  EXPECT_TRUE(hdr->hdr_block);
  EXPECT_FLOAT_EQ(hdr->max_luminance, 800.0f);  // 50 x 2^(128/32)
  EXPECT_FLOAT_EQ(hdr->max_full_frame_luminance, 400.0f);
  EXPECT_FLOAT_EQ(hdr->min_luminance, 0.32f);  // 800 x (51/255)^2 / 100
  auto broken = edid(false);
  broken[3] = 0;
  EXPECT_FALSE(parse_edid(broken));
  EXPECT_FALSE(parse_edid({}));
}

TEST(Edid, ConnectorsFromOutputNames) {
  const struct {
    const char* name;
    const char* connector;
  } cases[] = {{"HDMI-1", "HDMI"},       {"HDMI-A-0", "HDMI"},          {"DP-2", "DisplayPort (external)"},
               {"DisplayPort-1", "DisplayPort (external)"},             {"eDP-1", "DisplayPort (embedded)"},
               {"VGA-0", "VGA"},         {"DVI-D-0", "DVI"},            {"LVDS1", "internal"},
               {"screen", "type 4294967295"}};
  for (const auto& c : cases) EXPECT_EQ(output_tech_name(connector_of(c.name)), c.connector) << c.name;
}

class Linux : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLIUM_REQUIRE(pellium::testing::require_display);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
  }
  void TearDown() override { set_world(nullptr); }
};

TEST_F(Linux, EveryScreenIsOneSdrOutput) {
  auto world = std::make_shared<LinuxWorld>(false);
  set_world(world);
  const auto infos = display_info();
  const auto screens = QGuiApplication::screens();
  ASSERT_EQ(infos.size(), std::size_t(screens.size()));
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const DisplayInfo& d = infos[i];
    QScreen* s = screens[int(i)];
    SCOPED_TRACE(d.device_name);
    EXPECT_EQ(d.device_name, s->name().toStdString());
    ASSERT_TRUE(d.hmonitor);
    EXPECT_NE(*d.hmonitor, 0u);
    EXPECT_EQ(d.primary, s == QGuiApplication::primaryScreen());
    const QRect g = s->geometry();
    EXPECT_EQ(d.desktop_rect, (std::array<std::int32_t, 4>{g.x(), g.y(), g.x() + g.width(), g.y() + g.height()}));
    EXPECT_FALSE(d.hdr_enabled);
    EXPECT_EQ(d.color_space, 0);
    // Xvfb gives no EDID: sRGB, luminances unknown.
    EXPECT_EQ(d.red_xy, (Xy{double(0.64f), double(0.33f)}));
    EXPECT_EQ(d.max_luminance, 0.0);
    EXPECT_EQ(d.connector, "type 4294967295");
    EXPECT_FALSE(d.sdr_white_nits);
    EXPECT_EQ(display_info(*d.hmonitor), d);
  }
  world->refresh();
  EXPECT_EQ(display_info(), infos);  // handles stay
  // HDR cannot be shown: the presenter fails before any Direct3D.
  QWindow win;
  win.resize(32, 32);
  win.create();
  EXPECT_EQ(monitor_from_window(win.winId()), infos.front().hmonitor);
  try {
    HdrPresenter p(win.winId());
    FAIL();
  } catch (const HdrError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("HDR is off for ", 0), 0u);
  }
}

TEST_F(Linux, DisplayInfoOnTwoThreadsWhileScreensChange) {
  auto world = std::make_shared<LinuxWorld>(false);
  set_world(world);
  const std::size_t n = display_info().size();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, wrong{0};
  std::thread reader([&] {
    while (!stop.load() || reads.load() < 20) {
      if (display_info().size() != n) ++wrong;
      if (++reads >= 2000) break;
    }
  });
  for (int i = 0; i < 200; ++i) {
    world->refresh();  // what a change of screens does on the GUI thread
    EXPECT_EQ(display_info().size(), n);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(reads.load(), 20);
}

// The usage report's thread may be the first to ask for the monitors while
// the GUI thread is still building the window: the GUI thread never waits
// for anyone, and the worker gets the screens once the GUI thread has read
// them, whether it asks itself or its event loop runs.
TEST_F(Linux, AWorldMadeFirstOnAWorkerHoldsUpNoThread) {
  using namespace std::chrono;
  const std::size_t screens = std::size_t(QGuiApplication::screens().size());
  for (const bool gui_asks : {true, false}) {
    SCOPED_TRACE(gui_asks ? "the GUI thread asks" : "the event loop runs");
    std::atomic<bool> made{false}, done{false};
    std::size_t seen = 0;
    std::thread worker([&] {
      set_world(std::make_shared<LinuxWorld>(false));
      made = true;
      try {
        seen = display_info().size();
      } catch (const HdrError&) {
      }
      done = true;
    });
    // Busy, with no events handled, until the world exists.
    const auto t0 = steady_clock::now();
    while (!made && steady_clock::now() - t0 < seconds(10)) std::this_thread::sleep_for(milliseconds(1));
    if (gui_asks) {
      const auto infos = display_info();
      // A bound far above the few milliseconds this takes, and below the
      // wait for this thread that the world once made.
      EXPECT_LT(steady_clock::now() - t0, milliseconds(1500));
      EXPECT_EQ(infos.size(), screens);
    } else {
      std::this_thread::sleep_for(milliseconds(300));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
    worker.join();
    EXPECT_EQ(seen, screens);
    set_world(nullptr);  // the world goes on this thread, with its watcher
  }
}

// The HDR view asks once a second for as long as the program runs: nothing
// of one query may stay behind in the program's world.
TEST_F(Linux, TenThousandQueriesLeaveNothingBehind) {
  auto world = std::make_shared<LinuxWorld>(false);
  set_world(world);
  const std::size_t n = display_info().size();
  ASSERT_GT(n, 0u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(display_info().size(), n);
  EXPECT_LE(world->loaded().size(), 2u);
  EXPECT_LE(world->tracked(), 2 + n);
  EXPECT_EQ(world->live(), 0u);
}

// The simulated monitor: a window, and a presenter whose context is its own.
// What it shows is read back from the screen, where another test's window
// on the shared display would cover it: these take turns with the other
// suites that show and read windows ("Desktop...").
class DesktopSimulated : public Linux {
 protected:
  void SetUp() override {
    Linux::SetUp();
    if (HasFatalFailure()) return;
    world = std::make_shared<LinuxWorld>(true);
    set_world(world);
    window.setSurfaceType(QSurface::OpenGLSurface);
    QSurfaceFormat opaque = QSurfaceFormat::defaultFormat();
    opaque.setAlphaBufferSize(0);  // a window of the screen's own depth, as a compositor-less grab reads it
    window.setFormat(opaque);
    window.resize(640, 360);
    // A place of its own on the shared X display: its picture is read back
    // from the server, and the windows of other test programs running at
    // the same time (placed where Qt puts windows by default) would cover it.
    window.setPosition(1280, 360);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 5000));
    ASSERT_TRUE(ctx.create());
    surface.setFormat(ctx.format());
    surface.create();
    ASSERT_TRUE(ctx.makeCurrent(&surface));
    gl = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(&ctx);
  }
  void TearDown() override {
    ctx.doneCurrent();
    Linux::TearDown();
  }
  void fill(int x, int y, int w, int h, float r, float g, float b) {
    gl->glEnable(GL_SCISSOR_TEST);
    gl->glScissor(x, y, w, h);
    gl->glClearColor(r, g, b, 1);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    gl->glDisable(GL_SCISSOR_TEST);
  }
  // The window's picture once the X server shows `rgb` at (x, y): the
  // picture reaches the server on the driver's own connection, so a grab may
  // come before it (bounded wait).
  QImage grab(int x, int y, QRgb rgb) {
    QImage img;
    (void)QTest::qWaitFor(  // on timeout the caller's check reports the picture
        [&] {
          img = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
          return img.pixel(x, y) == rgb;
        },
        5000);
    return img;
  }
  std::shared_ptr<LinuxWorld> world;
  QWindow window;
  QOpenGLContext ctx;
  QOffscreenSurface surface;
  QOpenGLFunctions_3_3_Core* gl = nullptr;
};

TEST_F(DesktopSimulated, ThePrimaryScreenReportsHdr) {
  const DisplayInfo d = display_info(*monitor_from_window(window.winId()));
  EXPECT_TRUE(d.hdr_enabled);
  EXPECT_EQ(d.color_space, 12);
  EXPECT_EQ(d.red_xy, (Xy{double(0.68f), double(0.32f)}));
  EXPECT_EQ(d.white_xy, (Xy{double(0.3127f), double(0.329f)}));
  EXPECT_EQ(d.min_luminance, double(0.005f));
  EXPECT_EQ(d.max_luminance, 1000.0);
  EXPECT_EQ(d.max_full_frame_luminance, 400.0);
  EXPECT_EQ(d.sdr_white_nits, 240.0);
  EXPECT_EQ(d.advanced_color_enabled, true);
}

TEST_F(DesktopSimulated, APresentedFrameShowsClampedAndSrgbEncoded) {
  HdrPresenter p(window.winId());
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.sdr_white, 3.0);
  p.begin();
  fill(0, 0, 640, 360, 2.0f, 0.5f, 0.0f);
  EXPECT_EQ(p.end_and_present(), 0);
  EXPECT_EQ(QOpenGLContext::currentContext(), &ctx);  // the caller's context again
  const QImage shown = grab(320, 180, qRgb(255, 188, 0));
  EXPECT_EQ(shown.pixel(320, 180), qRgb(255, 188, 0));

  // The test picture: a grey ramp from 0 to 8 (scRGB) above, colours beyond
  // white and beyond the sRGB gamut below; everything above 1 clips.
  p.begin();
  fill(0, 0, 640, 360, 0, 0, 0);
  const float levels[8] = {0.0f, 0.05f, 0.2f, 0.5f, 1.0f, 2.0f, 4.0f, 8.0f};
  for (int i = 0; i < 8; ++i) fill(i * 80, 180, 80, 180, levels[i], levels[i], levels[i]);
  const float colours[4][3] = {{2.0f, 0.5f, 0.0f}, {1.2f, -0.2f, 0.0f}, {0.0f, 3.0f, 0.3f}, {0.4f, 0.4f, 6.0f}};
  for (int i = 0; i < 4; ++i) fill(i * 160, 0, 160, 180, colours[i][0], colours[i][1], colours[i][2]);
  p.end_and_present();
  const QImage picture = grab(5 * 80 + 40, 90, qRgb(255, 255, 255));
  EXPECT_EQ(picture.pixel(5 * 80 + 40, 90), qRgb(255, 255, 255));  // 2.0 clips to white
  EXPECT_EQ(picture.pixel(7 * 80 + 40, 90), qRgb(255, 255, 255));
  EXPECT_EQ(picture.pixel(3 * 80 + 40, 90), qRgb(188, 188, 188));
  EXPECT_EQ(picture.pixel(160 + 80, 270), qRgb(255, 0, 0));  // the negative green clips to 0
  EXPECT_TRUE(picture.save(QStringLiteral(PELLIUM_BINARY_DIR "/hdr_present.png")));
}

}  // namespace
}  // namespace pellium::hdr::testing
