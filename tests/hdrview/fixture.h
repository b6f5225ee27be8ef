#pragma once
// HDR views in the scripted display world: one HDR monitor (SDR white 240
// cd/m2, peak 1000) under every window the tests make, frame values with the
// rings at full drive, and the reasons a view reported.

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pellium/hdrview/view.h"
#include "tests/hdr/fixture.h"
#include "tests/render/gl_support.h"
#include "tests/support/services.h"

namespace pellium::hdrview::testing {

using namespace pellium::display;
using pellium::hdr::testing::MONITOR;

// A view whose start can be made to fail at the steps the scripted world
// cannot refuse: the context, making it current (from a given call on), the
// layer shader.
class TestView : public HdrRingView {
 public:
  using HdrRingView::HdrRingView;
  bool no_context = false;
  int current_fails_from = -1;  // the number of the first make_current that fails
  std::string layer_fragment;
  int current_calls = 0;

  bool make_current() override {
    ++current_calls;
    if (current_fails_from >= 0 && current_calls >= current_fails_from) return false;
    return HdrRingView::make_current();
  }

 protected:
  bool _create_context() override { return no_context ? false : HdrRingView::_create_context(); }
  std::string _layer_fragment() const override {
    return layer_fragment.empty() ? HdrRingView::_layer_fragment() : layer_fragment;
  }
};

// The facts of an HDR monitor with the scripted primaries, made by hand.
inline hdr::DisplayInfo facts(std::optional<double> white, double peak) {
  hdr::DisplayInfo i;
  i.hdr_enabled = true;
  i.red_xy = {0.68, 0.32};
  i.green_xy = {0.265, 0.69};
  i.blue_xy = {0.15, 0.06};
  i.white_xy = {0.3127, 0.329};
  i.sdr_white_nits = white;
  i.max_luminance = peak;
  return i;
}

// The one reason reported: `reason` whole, or its beginning with `prefix`.
inline void expect_one_reason(const std::vector<std::string>& reasons, const std::string& reason, bool prefix) {
  ASSERT_EQ(reasons.size(), 1u);
  if (prefix)
    EXPECT_EQ(reasons[0].substr(0, reason.size()), reason) << reasons[0];
  else
    EXPECT_EQ(reasons[0], reason);
}

inline const QPoint CORNER{1280, 720};

class HdrViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLIUM_REQUIRE(pellium::testing::require_display);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    world->set_layout(pellium::hdr::testing::one_hdr_monitor());
    set_world(world);
    frame.drive->fill(1.0f);
  }
  void TearDown() override {
    views.clear();
    set_world(nullptr);
  }

  // A view of 640 x 360 whose native window the world knows, its reasons
  // gathered through a queued connection as the owner's are.
  TestView& make(double level = 0.5) {
    auto v = std::make_unique<TestView>([this](double dt) { return step(dt); }, level);
    v->resize(640, 360);
    // In the bottom-right corner, away from where windows without a place
    // of their own go: other test programs read their pictures back from
    // the X server.
    v->setPosition(CORNER);
    world->set_window(static_cast<HWND>(v->winId()), {MONITOR, {0, 0, 640, 360}, {0, 0}, true});
    QObject::connect(
        v.get(), &HdrRingView::failed, v.get(), [this](const QString& r) { reasons.push_back(r.toStdString()); },
        Qt::QueuedConnection);
    v->after_frame = [this](View&, const FrameValues&) { ++frames; };
    views.push_back(std::move(v));
    return *views.back();
  }
  // Shows the view and waits until it drew `n` frames (or failed).
  bool show_until(TestView& v, int n) {
    v.show();
    if (!QTest::qWaitForWindowExposed(&v, 5000)) return false;
    return QTest::qWaitFor([&] { return frames >= n || !reasons.empty(); }, 10000) && frames >= n;
  }
  FrameValues step(double dt) {
    steps.push_back(dt);
    if (throw_at >= 0 && static_cast<int>(steps.size()) > throw_at) throw std::runtime_error("a frame that fails");
    return frame.sync();
  }


 public:
  std::shared_ptr<ScriptedWorld> world = std::make_shared<ScriptedWorld>();
  pellium::testing::TestFrame frame{32};
  std::vector<std::unique_ptr<TestView>> views;
  std::vector<std::string> reasons;
  std::vector<double> steps;
  int throw_at = -1;
  int frames = 0;
};

}  // namespace pellium::hdrview::testing
