/*
 * Builds a small display world in memory and installs it for the length of one test. The layout
 * helpers return plain values, which a test can alter and hand back to the world to replace the
 * default setup. The base fixture installs the world, and the OpenGL fixture adds a context on top
 * and takes it down in reverse order.
 */
#pragma once
// The scripted world of the HDR tests: one adapter whose output shows an HDR
// monitor at SDR white 240 cd/m2, a 1280 x 720 window on it, and a current
// OpenGL 3.3 core context on an offscreen surface.

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLVersionFunctionsFactory>

#include <gtest/gtest.h>

#include <memory>

#include "pellium/hdr/presenter.h"
#include "platform/display/scripted_world.h"
#include "tests/support/services.h"

namespace pellium::hdr::testing {

using namespace display;

inline constexpr HWND WINDOW = 0x1234;
// Equals 65537 in decimal, the form some of the tests use.
inline constexpr HMONITOR MONITOR = 0x10001;

// Describes an output with fixed primaries and luminances, so tests can compare exact numbers. The
// name must be shorter than the DeviceName array. Colour space 12 is HDR10 and 1 is scRGB.
inline ScriptedOutput hdr_output(const std::u16string& name, HMONITOR monitor, RECT rect, UINT space = 12) {
  ScriptedOutput o;
  std::copy(name.begin(), name.end(), o.desc.DeviceName);
  o.desc.Monitor = monitor;
  o.desc.DesktopCoordinates = rect;
  o.desc.ColorSpace = space;
  o.desc.BitsPerColor = 10;
  const float p[4][2] = {{0.68f, 0.32f}, {0.265f, 0.69f}, {0.15f, 0.06f}, {0.3127f, 0.329f}};
  std::copy_n(p[0], 2, o.desc.RedPrimary);
  std::copy_n(p[1], 2, o.desc.GreenPrimary);
  std::copy_n(p[2], 2, o.desc.BluePrimary);
  std::copy_n(p[3], 2, o.desc.WhitePoint);
  o.desc.MinLuminance = 0.005f;
  o.desc.MaxLuminance = 1000.0f;
  o.desc.MaxFullFrameLuminance = 400.0f;
  return o;
}

inline DisplayLayout one_hdr_monitor(UINT space = 12) {
  DisplayLayout l;
  ScriptedAdapter a;
  a.name = u"Scripted GPU";
  a.outputs.push_back(hdr_output(u"\\\\.\\DISPLAY1", MONITOR, {0, 0, 1920, 1080}, space));
  l.adapters.push_back(a);
  ScriptedPath p;
  // This must equal the output's device name, because the two descriptions are joined by it.
  p.source_name = u"\\\\.\\DISPLAY1";
  p.output_technology = 10;
  p.monitor_name = u"Scripted HDR";
  // Flags 3 mean that advanced colour is supported and enabled. Encoding 0 is RGB, at 10 bits per
  // channel.
  p.advanced = ScriptedPath::Advanced{3, 0, 10};
  p.sdr_white_level = 3000;
  l.paths.push_back(p);
  l.monitors.push_back({MONITOR, true, true});
  return l;
}

// A test in the scripted world, without OpenGL.
class WorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world->set_layout(one_hdr_monitor());
    world->set_window(WINDOW, {MONITOR, {0, 0, 1280, 720}, {100, 50}, true});
    set_world(world);
  }
  // Takes the world out again so that the next test does not inherit it.
  void TearDown() override { set_world(nullptr); }
  std::shared_ptr<ScriptedWorld> world = std::make_shared<ScriptedWorld>();
};

// A test in the scripted world with a current OpenGL context.
class GlWorldTest : public WorldTest {
 protected:
  void SetUp() override {
    // The world has to be in place before anything else, so a derived SetUp calls this one first.
    WorldTest::SetUp();
    PELLIUM_REQUIRE(pellium::testing::require_display);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "the tests need the X display's platform";
    ctx = std::make_unique<QOpenGLContext>();
    ASSERT_TRUE(ctx->create());
    surface = std::make_unique<QOffscreenSurface>();
    surface->setFormat(ctx->format());
    surface->create();
    ASSERT_TRUE(ctx->makeCurrent(surface.get()));
    gl = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(ctx.get());
    ASSERT_NE(gl, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, when there may be no context yet.
    if (ctx) ctx->doneCurrent();
    // The context goes before the surface it was current on.
    ctx.reset();
    surface.reset();
    WorldTest::TearDown();
  }
  std::unique_ptr<QOpenGLContext> ctx;
  std::unique_ptr<QOffscreenSurface> surface;
  // Belongs to the context, so it is not deleted here and must not be used after the context is
  // gone.
  QOpenGLFunctions_3_3_Core* gl = nullptr;
};

}  // namespace pellium::hdr::testing
