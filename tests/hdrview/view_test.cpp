// The HDR view's life over the scripted world: starting, failing once at
// every step of the start and of the frame loop, shutting down, and the
// picture's Output with its cache of colour tables.
#include <QOpenGLContext>
#include <QWidget>

#include <algorithm>
#include <functional>

#include "pellium/hdrview/level.h"
#include "pellium/spectrum/hue.h"
#include "tests/hdrview/fixture.h"
#include "tests/support/manual_clock.h"

namespace pellium::hdrview::testing {
namespace {

// Drives a view over a scripted display world and checks what each path leaves behind: a normal
// start, an injected fault, a shutdown, a stop or a restart. The window tests share the fixture's
// frames, steps and reasons, which fill while the Qt event loop runs, so loops over cases reset
// frames and reasons before each new view. Faults go into the world or the view, and world->live()
// at zero marks a full close. A second group shows no window: it sets info and level by hand and
// calls _output() to check the cache of tables. Two of the last tests run on a manual clock, so
// that intervals and time steps can be checked by exact numbers.
TEST_F(HdrViewTest, StartsOnExposeAndDrawsPacedFrames) {
  TestView& v = make(0.5);
  EXPECT_FALSE(v._ctx->isValid()) << "nothing on the graphics side before the first expose";
  EXPECT_TRUE(v.hdr());
  ASSERT_TRUE(show_until(v, 3)) << (reasons.empty() ? "" : reasons[0]);
  EXPECT_TRUE(reasons.empty());
  ASSERT_TRUE(v.started());
  EXPECT_FALSE(v._presenter->tearing);
  EXPECT_EQ(v._presenter->width, 640);
  EXPECT_EQ(v._presenter->height, 360);
  ASSERT_TRUE(v.nits());
  EXPECT_DOUBLE_EQ(v.nits()->first, 240.0);
  EXPECT_DOUBLE_EQ(v.nits()->second, 1000.0);
  ASSERT_TRUE(v.output);
  EXPECT_TRUE(v.output->linear);
  // In scRGB 1.0 stands for 80 cd/m2, so a white of 240 cd/m2 needs a scale of 240 / 80 = 3.
  EXPECT_DOUBLE_EQ(v.output->scale, 3.0);
  EXPECT_EQ(v.output->name, "HDR scRGB, 240 cd/m2, peak 1000");
  EXPECT_EQ(v.defaultFramebufferObject(), 0u) << "no frame in hand between frames";
  // A step is capped at a quarter second, so a slow start cannot hand the first frame a longer
  // jump.
  EXPECT_LE(steps.front(), 0.25);
  QWidget* c = v.widget();
  QWidget other_parent;
  EXPECT_EQ(v.widget(&other_parent), c) << "made once";
}

// One fault and the reason it must yield. inject runs after the view is built and before it is
// shown, so it can change the world's script or the view's own switches before the start meets
// them. prefix is set where the test does not pin the tail of the message.
struct StartFailure {
  const char* name;
  std::function<void(ScriptedWorld&, TestView&)> inject;
  std::string reason;  // the whole reason, or its start when prefix is set
  bool prefix;
};

TEST_F(HdrViewTest, AFailedStartReportsOnceAndLeavesNothingOpen) {
  const StartFailure cases[] = {
      {"context", [](ScriptedWorld&, TestView& v) { v.no_context = true; }, "an OpenGL 3.3 context could not be made",
       false},
      {"current", [](ScriptedWorld&, TestView& v) { v.current_fails_from = 1; },
       "the OpenGL context could not be made current", false},
      {"presenter", [](ScriptedWorld& w, TestView&) { w.fail("D3D11CreateDevice", coreaudio::E_FAIL); },
       "D3D11CreateDevice failed", true},
      {"no peak",
       [](ScriptedWorld& w, TestView&) {
         // A peak of zero counts as not reported, although the rest of the monitor's description
         // is intact.
         auto l = pellium::hdr::testing::one_hdr_monitor();
         l.adapters[0].outputs[0].desc.MaxLuminance = 0.0f;
         w.set_layout(l);
       },
       "the monitor does not report its primaries or peak luminance", false},
      {"link",
       [](ScriptedWorld&, TestView& v) {
         // This shader compiles but has no main(), so the fault shows up at the link and not in
         // the compile step, which has a case of its own.
         v.layer_fragment = "#version 330 core\nout vec4 c;\nvoid paint() { c = vec4(1.0); }\n";
       },
       "overlay shader: ", true},
      {"compile", [](ScriptedWorld&, TestView& v) { v.layer_fragment = "#version 330 core\nnot glsl"; },
       "runtime_error: ", true},
  };
  for (const StartFailure& c : cases) {
    SCOPED_TRACE(c.name);
    reasons.clear();
    frames = 0;
    // The previous case's script is undone first: a fault left set could end this start before it
    // reached its own step.
    world->set_layout(pellium::hdr::testing::one_hdr_monitor());
    world->clear_failures();
    TestView& v = make();
    c.inject(*world, v);
    v.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&v, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reasons.empty(); }, 5000));
    // Gives a second report, had one been queued, time to arrive before the reasons are counted.
    QTest::qWait(50);
    expect_one_reason(reasons, c.reason, c.prefix);
    EXPECT_FALSE(v.started());
    EXPECT_TRUE(v._failed && v._closed);
    EXPECT_FALSE(v._pace.isActive());
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(world->live(), 0u) << "the presenter is closed";
    // A repaint is asked for in two ways, and then events must run: requestUpdate() delivers its
    // request later through the event loop, so a count taken at once would prove nothing.
    v.update();
    v.requestUpdate();
    QTest::qWait(30);
    EXPECT_EQ(frames, 0) << "a failed view stays inert";
    // Destroys this case's view before the next case resets the world it was using; the reference
    // v dangles from here on.
    views.clear();
  }
}

// Like StartFailure, but the fault is set once the view is drawing. inject gets the fixture in
// place of the view, because the throwing step is armed through throw_at.
struct LoopFailure {
  const char* name;
  std::function<void(HdrViewTest&, ScriptedWorld&)> inject;
  std::string reason;
  bool prefix;
};

TEST_F(HdrViewTest, AFailingFrameEndsTheViewWithTheFirstReason) {
  const LoopFailure cases[] = {
      {"present",
       [](HdrViewTest&, ScriptedWorld& w) { w.fail("IDXGISwapChain::Present", coreaudio::hresult(0x887A0005)); },
       "IDXGISwapChain::Present failed: 0x887A0005 (DXGI_ERROR_DEVICE_REMOVED)", false},
      {"refresh", [](HdrViewTest&, ScriptedWorld& w) { w.fail("CreateDXGIFactory1", coreaudio::E_FAIL); },
       "the monitor could not be read: ", true},
      {"hdr off",
       [](HdrViewTest&, ScriptedWorld& w) {
         auto l = pellium::hdr::testing::one_hdr_monitor();
         l.adapters[0].outputs[0].desc.ColorSpace = 0;
         l.paths[0].advanced = ScriptedPath::Advanced{1, 0, 8};
         w.set_layout(l);
       },
       "HDR was switched off for this monitor", false},
      {"step throws", [](HdrViewTest& t, ScriptedWorld&) { t.throw_at = static_cast<int>(t.steps.size()); },
       "runtime_error: a frame that fails", false},
  };
  for (const LoopFailure& c : cases) {
    SCOPED_TRACE(c.name);
    reasons.clear();
    frames = 0;
    // Disarms the throwing step. steps is not cleared along with frames, so the last case takes
    // its size at the moment of injection as the index of the step to fail.
    throw_at = -1;
    world->set_layout(pellium::hdr::testing::one_hdr_monitor());
    world->clear_failures();
    TestView& v = make();
    ASSERT_TRUE(show_until(v, 2));
    c.inject(*this, *world);
    // Reads are held to one a second, so without this the refresh and hdr off cases could go on
    // drawing for up to a second before they met the changed script.
    v._info_t = -1e9;  // the next frame re-reads the monitor
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reasons.empty(); }, 5000));
    // More frames may have been drawn between the injection and the report, so the count to
    // compare with is taken here and not assumed to be 2.
    const int seen = frames;
    QTest::qWait(50);
    expect_one_reason(reasons, c.reason, c.prefix);
    EXPECT_FALSE(v.started());
    EXPECT_FALSE(v._pace.isActive());
    EXPECT_EQ(v.defaultFramebufferObject(), 0u);
    EXPECT_EQ(frames, seen) << "no frame after the failure";
    EXPECT_EQ(world->live(), 0u);
    // Called directly on a view that has already failed: the later reason must be dropped, and the
    // short wait would let a queued report come through.
    v._fail("a second reason");
    QTest::qWait(10);
    EXPECT_EQ(reasons.size(), 1u) << "failed is emitted once";
    views.clear();
  }
}

TEST_F(HdrViewTest, ShutdownBeforeExposeTouchesNoGl) {
  TestView& v = make();
  v.shutdown();
  EXPECT_TRUE(v._closed);
  EXPECT_FALSE(v._ctx->isValid());
  // A second shutdown must be harmless, since the view may be closed by hand and again when its
  // surface or container goes.
  v.shutdown();
  v.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&v, 5000));
  QTest::qWait(50);
  EXPECT_FALSE(v.started()) << "a closed view does not start";
  EXPECT_EQ(frames, 0);
  EXPECT_TRUE(reasons.empty());
  // The window is already on screen, so after the restart it is hidden and shown again to bring
  // the new expose that starts the view.
  v.restart();
  v.hide();
  v.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return frames >= 1; }, 5000)) << "restart and an expose start it again";
}

TEST_F(HdrViewTest, DeletingTheContainerShutsTheViewDown) {
  auto v = std::make_unique<TestView>([this](double dt) { return step(dt); });
  v->after_frame = [this](View&, const FrameValues&) { ++frames; };
  // The container made by widget() takes the view over and deletes it, so the unique_ptr has to
  // let go first; otherwise the view would be deleted twice. That is also why it is not put into
  // views.
  TestView* view = v.release();
  QWidget* holder = view->widget();
  holder->setGeometry(QRect(CORNER, QSize(640, 360)));
  holder->show();
  world->set_window(static_cast<HWND>(view->winId()), {MONITOR, {0, 0, 640, 360}, {0, 0}, true});
  ASSERT_TRUE(QTest::qWaitFor([&] { return frames >= 2; }, 10000));
  // Something must be open at this point, or the zero after the delete would prove nothing. Both
  // holder and view dangle after that delete.
  EXPECT_GT(world->live(), 0u);
  delete holder;
  EXPECT_EQ(world->live(), 0u);
}

TEST_F(HdrViewTest, SurfaceAboutToBeDestroyedShutsDown) {
  TestView& v = make();
  ASSERT_TRUE(show_until(v, 1));
  // QWindow::destroy() takes the native surface away while the view object lives on, so the view
  // has to let go of its graphics objects during this call. It is an orderly end and no failure,
  // hence no reason.
  v.destroy();
  EXPECT_TRUE(v._closed);
  EXPECT_FALSE(v.started());
  EXPECT_EQ(world->live(), 0u);
  EXPECT_TRUE(reasons.empty());
}

TEST_F(HdrViewTest, AfterTheStopNoFrameIsDrawnAndARestartDoesNotUndoIt) {
  TestView& v = make();
  ASSERT_TRUE(show_until(v, 2));
  v.stop_painting();
  EXPECT_FALSE(v._pace.isActive());
  const int drawn = frames;
  // Four routes to a frame are tried in turn: an update request, a direct call, a restart and a
  // new expose. The stop has to outrank them all, unlike a shutdown, which a restart does undo.
  v.update();
  v._frame();
  v.restart();
  v.hide();
  v.show();
  QTest::qWait(150);
  EXPECT_EQ(frames, drawn);
  EXPECT_TRUE(v.started()) << "what it holds waits for the shutdown";
  v.shutdown();
  EXPECT_EQ(world->live(), 0u);
}

TEST_F(HdrViewTest, AZeroAreaWindowGetsAOnePixelPresenter) {
  TestView& v = make();
  // A minimum size would hold the window above zero, so it is lifted before the resize.
  v.setMinimumSize(QSize(0, 0));
  v.resize(0, 0);
  ASSERT_EQ(std::get<0>(v._size()), 0) << "the window manager kept a size";
  // Started by hand, since a window without area cannot be counted on to get an expose.
  v._start();
  ASSERT_TRUE(v.started()) << (reasons.empty() ? "" : reasons[0]);
  // A texture needs at least one pixel each way, so a size of 0 x 0 is raised to 1 x 1.
  EXPECT_EQ(v._presenter->width, 1);
  EXPECT_EQ(v._presenter->height, 1);
  v.shutdown();
}

// ---- Output

class HdrOutputTest : public ::testing::Test {
 protected:
  HdrOutputTest() : view([](double) { return FrameValues{}; }) {}
  // The peak stays at 1000 cd/m2, so the monitors in these tests differ in their white alone, and
  // that is what tells their tables apart.
  static hdr::DisplayInfo monitor(double white) { return facts(white, 1000); }
  HdrRingView view;
};

TEST_F(HdrOutputTest, ALevelWithinItsRoundingMakesNoNewOutput) {
  EXPECT_FALSE(view.nits()) << "no facts yet";
  view.info = monitor(200);
  view.level = 0.5;
  const auto first = view._output();
  EXPECT_DOUBLE_EQ(first->scale, 2.5);
  view.level = 0.5 + 1e-6;  // 200.0003 cd/m2: the same to 2 decimals
  // Compares pointers, not contents: a change too small to alter the rounded luminance must hand
  // back the very same Output object.
  EXPECT_EQ(view._output(), first);
  view.level = 1.0;
  const auto brighter = view._output();
  EXPECT_NE(brighter, first);
  // Going from level 0.5 to 1.0 doubles the white from 200 to 400 cd/m2. The scale is then 400 /
  // 80 = 5, and the peak, counted in units of that white, is 1000 / 400 = 2.5.
  EXPECT_DOUBLE_EQ(brighter->scale, 5.0);
  EXPECT_DOUBLE_EQ(brighter->peak, 2.5);
  EXPECT_EQ(brighter->name, "HDR scRGB, 400 cd/m2, peak 1000");
  // The table depends on the monitor and not on the level, so a change of brightness makes a new
  // Output around the same table and adds no entry to the cache.
  EXPECT_EQ(brighter->table, first->table) << "the table object survives level changes";
  EXPECT_EQ(brighter->bounds, first->bounds);
  EXPECT_EQ(view._tables.size(), 1u);
}

// The table made ahead at the start is the one the first frame gets, the
// same as one made then; made for another monitor, it is left.
TEST_F(HdrOutputTest, TheTableMadeAheadServesOnlyItsOwnMonitor) {
  view.level = 0.5;
  view.info = monitor(200);
  view._make_table_ahead();
  ASSERT_TRUE(view._ahead.valid());
  const auto first = view._output();
  EXPECT_FALSE(view._ahead.valid()) << "taken by the first frame";
  // The reference is computed afresh, so the values are compared and not the pointers.
  EXPECT_EQ(first->table->values(), hdr_output(gamut_of(*view.info), 200.0, 1000.0).table->values());
  EXPECT_DOUBLE_EQ(first->scale, 2.5);
  ASSERT_EQ(view._tables.size(), 1u);

  view.info = monitor(300);
  view._make_table_ahead();
  // The monitor changes between ordering the table and asking for an output, as when a window is
  // moved during its start. The view must notice the mismatch and make a table for 250 cd/m2
  // itself.
  view.info = monitor(250);
  const auto other = view._output();
  EXPECT_TRUE(view._ahead.valid()) << "made for 300 cd/m2, not taken for 250";
  // New entries go to the back, and the second part of the key is the monitor's white.
  EXPECT_DOUBLE_EQ(std::get<1>(view._tables.back().first), 250.0);
  EXPECT_EQ(other->table->values(), hdr_output(gamut_of(*view.info), 250.0, 1000.0).table->values());
}

// Facts of a monitor that cannot show HDR start no table; asked again for
// the table already under way or kept, the view makes none.
TEST_F(HdrOutputTest, OnlyAMonitorInHdrHasATableMadeAhead) {
  hdr::DisplayInfo off = monitor(200);
  off.hdr_enabled = false;
  view.make_table_ahead(off);
  EXPECT_FALSE(view._ahead.valid());
  // The facts come in as an argument and view.info is still empty, so a table can be ordered
  // before the view has read its monitor.
  view.make_table_ahead(monitor(200));
  ASSERT_TRUE(view._ahead.valid());
  view.info = monitor(200);
  view._make_table_ahead();  // the start, finding the same monitor
  ASSERT_TRUE(view._ahead.valid());
  view.level = 0.5;
  EXPECT_EQ(view._output()->table->values(), hdr_output(gamut_of(*view.info), 200.0, 1000.0).table->values());
  EXPECT_FALSE(view._ahead.valid());
  view._make_table_ahead();  // a start again after a failure, on the same monitor
  EXPECT_FALSE(view._ahead.valid()) << "the kept table is not made again";
}

// Whites 100 to 150 fill the six places. Asking for 100 again finds it but does not move it, so
// 170 pushes out 100 and leaves 110 in front. Asking for 100 once more stores it at the back and
// pushes out 110, which leaves 120 in front.
TEST_F(HdrOutputTest, TheSeventhTableEvictsTheFirstEvenWhenUsedSince) {
  view.level = 0.5;
  // Holding the tables keeps their addresses from being reused, so an equal pointer further down
  // really means the same table.
  std::vector<std::shared_ptr<const FloatArray>> tables;
  for (int i = 0; i < 6; ++i) {
    view.info = monitor(100 + 10 * i);
    tables.push_back(view._output()->table);
  }
  view.info = monitor(100);  // the first, used again: still stored first
  EXPECT_EQ(view._output()->table, tables[0]);
  view.info = monitor(170);
  view._output();
  ASSERT_EQ(view._tables.size(), 6u);
  EXPECT_DOUBLE_EQ(std::get<1>(view._tables.front().first), 110.0);
  view.info = monitor(100);
  view._output();
  EXPECT_DOUBLE_EQ(std::get<1>(view._tables.back().first), 100.0) << "stored again, as the newest";
  EXPECT_DOUBLE_EQ(std::get<1>(view._tables.front().first), 120.0);
  EXPECT_EQ(std::get<2>(view._tables.back().first), MODEL());
}

}  // namespace
}  // namespace pellium::hdrview::testing

namespace pellium::hdrview::testing {
namespace {

// Counts the calls that begin with the name. rfind with position 0 can match only at the very
// start, so text after the name is allowed and an empty name would count every call.
int count(const std::vector<std::string>& calls, const std::string& name) {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
    return c.rfind(name, 0) == 0;
  }));
}

TEST_F(HdrViewTest, TheMonitorIsReadAgainAtMostOnceASecondUnlessForced) {
  pellium::testing::ManualClock clock(50.0);
  auto v = std::make_unique<TestView>([this](double dt) { return step(dt); }, 0.5, clock.clock());
  v->resize(640, 360);
  world->set_window(static_cast<HWND>(v->winId()), {MONITOR, {0, 0, 640, 360}, {0, 0}, true});
  // Started without being shown, so no frame should come in between and read the monitor on its
  // own.
  v->_start();
  ASSERT_TRUE(v->started());
  // Drops the start's own calls from the log, so that the counts cover just the reads below.
  world->clear_calls();
  v->_read_display(true);
  v->_read_display(true);
  EXPECT_EQ(count(world->calls(), "CreateDXGIFactory1"), 2) << "forced twice reads twice";
  world->clear_calls();
  clock.advance(0.5);
  v->_read_display();
  EXPECT_EQ(count(world->calls(), "CreateDXGIFactory1"), 0) << "within the second of the last read";
  // The forced reads were at 50.0, so 50.5 is too early and 51.0 is due: exactly one second is
  // enough. The second call at 51.0 finds the read just made and does nothing.
  clock.advance(0.5);
  v->_read_display();
  v->_read_display();
  EXPECT_EQ(count(world->calls(), "CreateDXGIFactory1"), 1);
  // A failed read is not repeated within the second either: the time is
  // taken before the read.
  EXPECT_DOUBLE_EQ(v->_info_t, 51.0);
  v->shutdown();
}

TEST_F(HdrViewTest, AScreenChangeRereadsTheMonitorAtOnce) {
  TestView& v = make();
  emit v.screenChanged(v.screen());
  EXPECT_FALSE(v._failed) << "nothing to read before the first expose";
  ASSERT_TRUE(show_until(v, 1));
  auto l = pellium::hdr::testing::one_hdr_monitor();
  l.adapters[0].outputs[0].desc.ColorSpace = 0;
  l.paths[0].advanced = ScriptedPath::Advanced{1, 0, 8};
  world->set_layout(l);
  emit v.screenChanged(v.screen());
  // _failed is set inside the emit itself, while the reason is waited for, as it may arrive later
  // through the event loop.
  EXPECT_TRUE(v._failed) << "at once, not at the next once-a-second read";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !reasons.empty(); }, 2000));
  EXPECT_EQ(reasons[0], "HDR was switched off for this monitor");
}

TEST_F(HdrViewTest, TimeStepsAndTheRateFollowTheClock) {
  pellium::testing::ManualClock clock(10.0);
  auto owned = std::make_unique<TestView>([this](double dt) { return step(dt); }, 0.5, clock.clock());
  TestView& v = *owned;
  v.setGeometry(QRect(CORNER, QSize(640, 360)));
  world->set_window(static_cast<HWND>(v.winId()), {MONITOR, {0, 0, 640, 360}, {0, 0}, true});
  v.after_frame = [this](View&, const FrameValues&) { ++frames; };
  views.push_back(std::move(owned));
  v.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return frames >= 1; }, 5000));
  // The pacing timer would draw frames of its own. It is stopped after each _frame() too, since a
  // frame can start it again, which leaves the direct calls as the source of frames.
  v._pace.stop();
  // The clock moves only here, so however many frames were drawn while waiting, they all fell at
  // 10.0 and the next step is 0.1. The tolerance is for 10.1 - 10.0, which is not exact in binary.
  clock.advance(0.1);
  v._frame();
  v._pace.stop();
  EXPECT_NEAR(steps.back(), 0.1, 1e-9);
  EXPECT_EQ(v.fps, 0.0) << "no rate before half a second";
  // The gap is now 2 seconds: the step is cut to 0.25, while the time gathered for the rate has
  // passed half a second, so fps gets a value.
  clock.advance(2.0);
  v._frame();
  v._pace.stop();
  EXPECT_DOUBLE_EQ(steps.back(), 0.25) << "a long gap is held to a quarter second";
  EXPECT_GT(v.fps, 0.0);
}

}  // namespace
}  // namespace pellium::hdrview::testing
