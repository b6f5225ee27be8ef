// The frame cycle and the shutdown by the call log, and the real-GL round
// trip: drawn in OpenGL, handed to Direct3D, presented and read back.
#include <QFloat16>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tests/hdr/fixture.h"

namespace pellium::hdr::testing {
namespace {

// Drives an HdrPresenter through frames, resizes and closing, and checks both the calls it makes
// on a scripted display world and the pixels that come back. A usual test builds a presenter,
// clears the call log so that the set-up calls drop out, runs begin() and end_and_present(), and
// compares what was logged. Failures are scripted into the world by call name ahead of the step
// that should meet them. The picture tests go round the log: they draw with OpenGL or write texels
// straight into the shared texture, then read it back through Direct3D. Where a presenter is
// closed, live() at zero shows that it kept no reference or interop handle.
class Frames : public GlWorldTest {
 protected:
  // Matching by prefix lets one query cover a family: "ID3D11" counts device and context calls
  // alike. The log is held in a local so that both iterators belong to the same container.
  std::size_t count(const std::string& prefix) const {
    auto c = world->calls();
    return std::count_if(c.begin(), c.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }
  std::vector<std::string> presents() const {
    std::vector<std::string> out;
    // The name is 23 characters long, so substr(24) also drops the separator and leaves the
    // arguments: the interval and the flags, such as "4 0".
    for (auto& c : world->calls())
      if (c.rfind("IDXGISwapChain::Present", 0) == 0) out.push_back(c.substr(24));
    return out;
  }
  // Turns a throw into a value that EXPECT_EQ can compare, with "no error" for a call that
  // returns. An exception of another type is not caught here and fails the test.
  template <class F>
  static std::string message(F f) {
    try {
      f();
    } catch (const HdrError& e) {
      return e.what();
    }
    return "no error";
  }
  // The texture registered with OpenGL is told from the others by its non-zero GL name. The first
  // match wins, so this suits tests with one live presenter; null means that none is registered.
  std::shared_ptr<SimTexture> shared_texture() const {
    for (auto& t : world->gpu().textures())
      if (t->gl_name()) return t;
    return nullptr;
  }
};

TEST_F(Frames, SyncIntervalsAreCutTowardZeroAndHeldToFour) {
  HdrPresenter p(WINDOW, 32, 32);
  ASSERT_TRUE(p.tearing);
  // The interval is cut first and tearing decided on the result: 0.9 becomes 0, 2.9 becomes 2, 7
  // is held to 4 and -2 to 0. The flag 512 is expected just where the interval is 0 and tearing is
  // on, because DXGI accepts a tearing present with interval 0 alone; hence {1, true} gives "1 0".
  const struct {
    double sync;
    bool tearing;
    const char* present;
  } cases[] = {{7, true, "4 0"}, {-2, true, "0 512"}, {-2, false, "0 0"}, {2.9, true, "2 0"}, {1, true, "1 0"},
               {0, true, "0 512"}, {0.9, false, "0 0"}};
  for (const auto& c : cases) {
    // The present step reads this public field afresh, so one presenter serves both kinds of case.
    p.tearing = c.tearing;
    world->clear_calls();
    p.begin();
    EXPECT_EQ(p.end_and_present(c.sync), 0);
    EXPECT_EQ(presents(), std::vector<std::string>{c.present}) << c.sync;
  }
}

TEST_F(Frames, PresentStatusesAndFailures) {
  HdrPresenter p(WINDOW, 32, 32);
  // The last argument limits the failure to one call. Occlusion is a success status in DXGI, so it
  // comes back as the return value, while the removed device below is a failure code and throws.
  world->fail("IDXGISwapChain::Present", DXGI_STATUS_OCCLUDED, 1);
  p.begin();
  EXPECT_EQ(p.end_and_present(), DXGI_STATUS_OCCLUDED);
  world->fail("IDXGISwapChain::Present", coreaudio::hresult(0x887A0005), 1);
  p.begin();
  EXPECT_EQ(message([&] { p.end_and_present(); }),
            "IDXGISwapChain::Present failed: 0x887A0005 (DXGI_ERROR_DEVICE_REMOVED)");
  // The throw must not leave the shared framebuffer bound, or the caller's next drawing would land
  // in it. The new lock further down shows that the failed present still ended its frame.
  GLint bound = -1;
  gl->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);
  world->clear_calls();
  p.begin();  // locks again
  EXPECT_EQ(count("wglDXLockObjectsNV"), 1u);
  p.end_and_present();
}

TEST_F(Frames, BeginAndEndKeepTheirOrder) {
  HdrPresenter p(WINDOW, 32, 32);
  world->clear_calls();
  // The check for an open frame comes before any call, so a misplaced end leaves the log empty.
  EXPECT_EQ(message([&] { p.end_and_present(); }), "end_and_present() without begin()");
  EXPECT_TRUE(world->calls().empty());  // nothing unlocked, copied or presented
  const std::uint32_t fb = p.begin();
  EXPECT_NE(fb, 0u);
  // A second begin() inside a frame hands out the same framebuffer and takes no second lock, so
  // one end_and_present() still balances it.
  EXPECT_EQ(p.begin(), fb);
  EXPECT_EQ(count("wglDXLockObjectsNV"), 1u);
  // While OpenGL holds the lock, Direct3D may not touch the texture, so the read is refused before
  // it makes a Direct3D call.
  EXPECT_EQ(message([&] { p.read_shared_d3d(); }), "read_shared_d3d() between begin() and end_and_present()");
  EXPECT_EQ(count("ID3D11"), 0u);
  p.end_and_present();
  // A failed unlock ends the frame all the same: the next end_and_present() complains of a missing
  // begin() and does not try to unlock again. The code 158 is printed in hexadecimal, as 0x9e.
  world->fail("wglDXUnlockObjectsNV", 158, 1);
  p.begin();
  EXPECT_EQ(message([&] { p.end_and_present(); }), "wglDXUnlockObjectsNV failed (error 0x9e)");
  EXPECT_EQ(message([&] { p.end_and_present(); }), "end_and_present() without begin()");
  world->fail("wglDXLockObjectsNV", 170, 1);
  EXPECT_EQ(message([&] { p.begin(); }), "wglDXLockObjectsNV failed (error 0xaa)");
}

TEST_F(Frames, ResizeRebuildsOnlyForANewSize) {
  HdrPresenter p(WINDOW, 32, 32);
  world->clear_calls();
  // Sizes are cut to whole pixels before they are compared, so 32.7 x 32.2 is still 32x32 and
  // nothing is rebuilt. Below, 0 and -4 are both raised to 1.
  p.resize(32.7, 32.2);
  EXPECT_TRUE(world->calls().empty());
  p.resize(0, -4);
  EXPECT_EQ(p.width, 1);
  EXPECT_EQ(p.height, 1);
  EXPECT_EQ(p.log.back(), (std::pair<std::string, std::string>{"wglDXRegisterObjectNV", "ok, 1x1"}));
  // After set-up alone this entry would be fourth from the end. Finding it third from the end
  // shows that the resize checked the colour space again before it registered the new texture.
  EXPECT_EQ(p.log[p.log.size() - 3].first, "CheckColorSpaceSupport(scRGB)");
  p.begin();
  p.resize(48, 40);  // inside a frame: the frame is lost
  EXPECT_EQ(message([&] { p.end_and_present(); }), "end_and_present() without begin()");
  EXPECT_EQ(p.width, 48);
  // The one scripted failure is used up by the 64x64 attempt; the width of 1e12, far beyond a
  // 32-bit int, is refused without it. The stored size changes after success, so both attempts
  // leave the width at 48.
  world->fail("IDXGISwapChain::ResizeBuffers", DXGI_ERROR_INVALID_CALL, 1);
  EXPECT_EQ(message([&] { p.resize(64, 64); }), "IDXGISwapChain::ResizeBuffers failed: 0x887A0001 (DXGI_ERROR_INVALID_CALL)");
  EXPECT_EQ(message([&] { p.resize(1e12, 64); }), "IDXGISwapChain::ResizeBuffers failed: 0x887A0001 (DXGI_ERROR_INVALID_CALL)");
  EXPECT_EQ(p.width, 48);  // still the old size
  p.close();
  EXPECT_EQ(message([&] { p.resize(10, 10); }), "the HDR presenter is closed");
  EXPECT_EQ(world->live(), 0u);
}

TEST_F(Frames, AnIncompleteSharedFramebufferLeavesTheBuffersHalfMade) {
  HdrPresenter p(WINDOW, 32, 32);
  // Registration now gives the GL texture no storage, so the framebuffer built on it has an
  // incomplete attachment, which is what status 0x8cd6 means.
  world->gpu().storage_on_register = false;
  EXPECT_EQ(message([&] { p.resize(64, 48); }),
            "the shared texture is not a complete OpenGL framebuffer (status 0x8cd6)");
  EXPECT_EQ(p.width, 32);  // the old size
  GLint bound = -1;
  gl->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);
  // The read may succeed or fail in another way here. What it must not do is report an open frame,
  // which would mean that the failed resize left its lock state behind.
  EXPECT_NE(message([&] { p.read_shared_d3d(); }), "read_shared_d3d() between begin() and end_and_present()");
  p.close();
  EXPECT_EQ(world->live(), 0u);
}

TEST_F(Frames, CloseGivesEverythingBackOnceInOrder) {
  auto p = std::make_unique<HdrPresenter>(WINDOW, 32, 32);
  p->begin();  // closed in a frame: unlocked first
  world->clear_calls();
  p->close();
  // The order matters: an object is unlocked before it is unregistered, and unregistered before
  // the interop device closes. Direct3D 11 puts off destroying objects, so the context is cleared
  // and then flushed to let the swap chain really leave the window.
  const std::vector<std::string> want = {"wglDXUnlockObjectsNV",          "wglDXUnregisterObjectNV",
                                         "wglDXCloseDeviceNV",            "ID3D11DeviceContext::ClearState",
                                         "ID3D11DeviceContext::Flush"};
  EXPECT_EQ(world->calls(), want);
  EXPECT_EQ(world->live(), 0u);
  world->clear_calls();
  // Neither a second close() nor the destructor after it may repeat a release, so the log stays
  // empty.
  p->close();
  p.reset();
  EXPECT_TRUE(world->calls().empty());
  // A presenter that failed before any device: nothing but the output and adapter to give back.
  world->set_layout(one_hdr_monitor(0));
  world->clear_calls();
  EXPECT_THROW(HdrPresenter(WINDOW, 8, 8), HdrError);
  for (auto& c : world->calls()) EXPECT_TRUE(c.find("wgl") == std::string::npos && c.find("ID3D11") == std::string::npos) << c;
  // One that failed after the device and before the swap chain: its context is cleared and flushed.
  world->set_layout(one_hdr_monitor());
  world->fail("IDXGIObject::GetParent", coreaudio::E_FAIL, 1);
  world->clear_calls();
  EXPECT_THROW(HdrPresenter(WINDOW, 8, 8), HdrError);
  auto calls = world->calls();
  // Set-up calls come earlier in this log, so just its last two entries are compared.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"ID3D11DeviceContext::ClearState", "ID3D11DeviceContext::Flush"}));
  EXPECT_EQ(world->live(), 0u);
}

TEST_F(Frames, AFailedUnlockWhileClosingInAFrameStillGivesEverythingBack) {
  HdrPresenter p(WINDOW, 32, 32);
  p.begin();
  // With no count the failure lasts until clear_failures(). close() has to swallow it and go on to
  // the remaining releases, which live() at zero confirms.
  world->fail("wglDXUnlockObjectsNV", 158);
  p.close();
  EXPECT_EQ(world->live(), 0u);
  world->clear_failures();
}

TEST_F(Frames, AfterCloseTheFrameCycleRefuses) {
  HdrPresenter p(WINDOW, 32, 32);
  p.close();
  EXPECT_EQ(message([&] { p.begin(); }), "the HDR presenter is closed");
  // Closing also ends the frame, so this call reports a missing begin(), while the other two name
  // the closed presenter.
  EXPECT_EQ(message([&] { p.end_and_present(); }), "end_and_present() without begin()");
  EXPECT_EQ(message([&] { p.read_shared_d3d(); }), "read_shared_d3d() on a closed HDR presenter");
}

TEST_F(Frames, NamesAreDeletedWithTheirContextEvenWhenAnotherIsCurrent) {
  auto p = std::make_unique<HdrPresenter>(WINDOW, 16, 16);
  GLuint tex = shared_texture()->gl_name();
  ASSERT_TRUE(gl->glIsTexture(tex));
  QOpenGLContext other;
  // GL names belong to a context and those it shares with. Deleting the presenter's names while
  // this one is current would miss them or hit unrelated objects, so close() has to switch to its
  // own context and back.
  ASSERT_TRUE(other.create());  // shares nothing with the presenter's
  ASSERT_TRUE(other.makeCurrent(surface.get()));
  p->close();
  EXPECT_EQ(QOpenGLContext::currentContext(), &other);  // the caller's context is current again
  // glIsTexture answers for the current context, so the presenter's must be current again before
  // the name is looked up.
  ASSERT_TRUE(ctx->makeCurrent(surface.get()));
  EXPECT_FALSE(gl->glIsTexture(tex));
  EXPECT_EQ(world->live(), 0u);
  // A context that is gone took its names with it: closing needs no context.
  auto q = std::make_unique<HdrPresenter>(WINDOW, 16, 16);
  ctx->doneCurrent();
  ctx.reset();
  q->close();
  EXPECT_EQ(world->live(), 0u);
}

TEST_F(Frames, MonitorFactsAreReadAgainOnRequest) {
  HdrPresenter p(WINDOW, 32, 32);
  DisplayLayout l = one_hdr_monitor();
  l.paths[0].sdr_white_level.reset();
  world->set_layout(l);
  EXPECT_EQ(p.refresh_display_info().sdr_white_nits, std::nullopt);
  EXPECT_EQ(p.sdr_white, 1.0);
  // A level of 0 is known, unlike a missing one: the facts keep 0.0 nits, yet the white factor
  // falls back to 1.0 in both cases and never becomes 0 here.
  l.paths[0].sdr_white_level = 0;
  world->set_layout(l);
  p.refresh_display_info();
  EXPECT_EQ(p.sdr_white, 1.0);
  world->set_window(WINDOW, {0, {0, 0, 32, 32}, {}, true});  // on no monitor now
  // The refresh throws before it replaces the stored facts, so the last good ones stay readable.
  EXPECT_EQ(message([&] { p.refresh_display_info(); }), "the window is on no monitor");
  EXPECT_EQ(p.info->sdr_white_nits, 0.0);  // kept
  world->set_window(WINDOW, {MONITOR, {0, 0, 32, 32}, {2020, 50}, true});
  l.adapters[0].outputs[0].desc.DesktopCoordinates = {1920, 0, 3840, 1080};
  world->set_layout(l);
  p.refresh_display_info();
  // The client area starts at desktop (2020, 50) and the output at (1920, 0), so the origin on the
  // output is (100, 50).
  EXPECT_EQ(p.client_origin_on_output(), (std::pair<long long, long long>{100, 50}));
}

// ------------------------------------------------------------------ real GL

void clear_rows(QOpenGLFunctions_3_3_Core* gl, int w, int y0, int rows, float r, float g, float b) {
  // glClear ignores the viewport but obeys the scissor box, which is how single rows are filled.
  // The test is switched off again so that it does not cut later drawing.
  gl->glEnable(GL_SCISSOR_TEST);
  gl->glScissor(0, y0, w, rows);
  gl->glClearColor(r, g, b, 1);
  gl->glClear(GL_COLOR_BUFFER_BIT);
  gl->glDisable(GL_SCISSOR_TEST);
}

TEST_F(Frames, GlRowZeroReachesTheWindowUprightWithFlipAndAsDrawnWithout) {
  for (bool flip : {true, false}) {
    HdrPresenter p(WINDOW, 40, 30, {.flip_y = flip});
    p.begin();
    clear_rows(gl, 40, 0, 30, 0, 0, 0);
    clear_rows(gl, 40, 0, 1, 1, 0, 0);  // OpenGL row 0 red
    p.end_and_present();
    const Picture pic = p.read_shared_d3d();
    ASSERT_EQ(pic.rows, 30);
    ASSERT_EQ(pic.cols, 40);
    // OpenGL counts rows from the bottom and Direct3D from the top. With the flip, GL row 0 lands
    // in the last of the 30 rows, 29; without it, the row number stays as drawn.
    const int red_row = flip ? 29 : 0, black_row = flip ? 0 : 29;
    for (int c = 0; c < 40; ++c) {
      EXPECT_EQ(pic.at(red_row, c)[0], 1.0f);
      EXPECT_EQ(pic.at(black_row, c)[0], 0.0f);
      EXPECT_EQ(pic.at(red_row, c)[3], 1.0f);
    }
  }
}

TEST_F(Frames, ABoxIsReadRowByRowWithoutThePadding) {
  HdrPresenter p(WINDOW, 64, 32, {.flip_y = false});
  p.begin();
  p.end_and_present();
  // Direct3D's texels: pixel (row, col) holds (col, row, -0.5, 3).
  auto tex = shared_texture();
  std::uint16_t* t = tex->write();
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 64; ++c) {
      const qfloat16 v[4] = {qfloat16(float(c)), qfloat16(float(r)), qfloat16(-0.5f), qfloat16(3.0f)};
      // The pitch is in bytes and t counts 16-bit units, hence pitch / 2 for a row. A pixel is
      // four halves, 8 bytes.
      std::memcpy(t + r * (tex->pitch() / 2) + c * 4, v, 8);
    }
  // Without padding beyond the 512 bytes of a row, a reader that ignored the pitch would pass as
  // well.
  ASSERT_GT(tex->pitch(), 64u * 8);
  // The box is left, top, right, bottom with the far edges left out: 30 - 10 gives 20 columns and
  // 25 - 20 gives 5 rows.
  const Picture pic = p.read_shared_d3d(Box{10, 20, 30, 25});
  ASSERT_EQ(pic.rows, 5);
  ASSERT_EQ(pic.cols, 20);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 20; ++c) {
      const float* px = pic.at(r, c);
      EXPECT_EQ(px[0], float(10 + c));
      EXPECT_EQ(px[1], float(20 + r));
      EXPECT_EQ(px[2], -0.5f);
      EXPECT_EQ(px[3], 3.0f);
    }
  // One column too wide, a negative left edge, an empty width and a bottom above the top. They are
  // refused before any Direct3D call.
  for (const Box& bad : {Box{0, 0, 65, 32}, Box{-1, 0, 10, 10}, Box{5, 5, 5, 9}, Box{0, 9, 4, 3}}) {
    world->clear_calls();
    EXPECT_EQ(message([&] { p.read_shared_d3d(bad); }).find("read_shared_d3d: the box ("), 0u);
    EXPECT_EQ(count("ID3D11"), 0u);
  }
  EXPECT_EQ(message([&] { p.read_shared_d3d(Box{0, 0, 65, 32}); }),
            "read_shared_d3d: the box (0, 0, 65, 32) is not an area inside the 64x32 picture");
}

// Works out a half float from its bits, independently of the conversion under test. Exponent 0 is
// subnormal, so code 1 is 2^-24; 31 is infinity or NaN; otherwise the hidden bit is added, so
// 0x3C00 has exponent 15 and gives 1024 x 2^-10 = 1.
float half_reference(std::uint16_t h) {
  const int sign = h >> 15, exp = (h >> 10) & 31, mant = h & 1023;
  float v = exp == 0 ? std::ldexp(float(mant), -24)
            : exp == 31 ? (mant ? NAN : INFINITY)
                        : std::ldexp(float(mant | 1024), exp - 25);
  return sign ? -v : v;
}

TEST_F(Frames, EveryHalfCodeComesBackAsItsFloat) {
  HdrPresenter p(WINDOW, 128, 128, {.flip_y = false});
  auto tex = shared_texture();
  std::uint16_t* t = tex->write();
  // A 128x128 picture of four channels has exactly 65536 values, one for each code. Code 517, for
  // example, goes to pixel 129, channel 1, which is row 1, column 1.
  for (int i = 0; i < 65536; ++i) {
    const int pixel = i / 4, ch = i % 4;
    t[(pixel / 128) * (tex->pitch() / 2) + (pixel % 128) * 4 + ch] = static_cast<std::uint16_t>(i);
  }
  const Picture pic = p.read_shared_d3d();
  for (int i = 0; i < 65536; ++i) {
    // The picture read back is packed without padding, so the code is also its index.
    const float got = pic.data[std::size_t(i)], want = half_reference(static_cast<std::uint16_t>(i));
    // NaN compares unequal even to itself, so it needs a check of its own.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << i;
    } else {
      EXPECT_EQ(got, want) << i;
    }
  }
}

// --------------------------------------------------------- desktop copies

TEST_F(Frames, GrabsReadNewPicturesCutToTheDesktop) {
  HdrPresenter p(WINDOW, 16, 16);
  DesktopDuplicator d(p);
  EXPECT_EQ(d.width, 1920u);
  EXPECT_EQ(d.format, 10u);
  // Makes an 8x6 picture whose first channel holds r * 8 + c, so a value tells which pixel it came
  // from.
  auto frame = [&](UINT format) {
    D3D11_TEXTURE2D_DESC desc{8, 6, 1, 1, format, 1, 0, 0, 0, 0, 0};
    auto t = world->gpu().make_texture(desc);
    std::uint16_t* m = t->write();
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 8; ++c) {
        const qfloat16 v(float(r * 8 + c));
        std::memcpy(m + r * (t->pitch() / 2) + c * 4, &v, 2);
      }
    return t;
  };
  // No new picture: the deadline passes; with 0 ms after one attempt.
  world->clear_calls();
  EXPECT_FALSE(d.grab({0, 0, 4, 4}, 0));
  EXPECT_EQ(count("IDXGIOutputDuplication::AcquireNextFrame"), 1u);
  EXPECT_FALSE(d.grab({0, 0, 4, 4}, 20));
  // Pointer-only frames are given back unread, then a new picture comes.
  world->push_frame({0, 0, frame(10)});
  world->push_frame({0, 5, frame(10)});
  // The area is cut to the 8 columns of the frame, not to the duplicator's width of 1920. Rows 2
  // and 3 remain, and the first value is 2 * 8 + 0 = 16.
  auto pic = d.grab({-3, 2, 100, 4}, 1000);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->cols, 8);
  EXPECT_EQ(pic->rows, 2);
  EXPECT_EQ(pic->at(0, 0)[0], 16.0f);
  // A frame in another format fails, and gives the frame back for the next grab.
  world->push_frame({0, 5, frame(87)});
  EXPECT_EQ(message([&] { d.grab({0, 0, 4, 4}); }), "the duplicated frame has DXGI format 87, not FP16");
  world->push_frame({0, 5, nullptr});
  EXPECT_EQ(message([&] { d.grab({0, 0, 4, 4}); }), "the duplicated frame is not an ID3D11Texture2D");
  world->push_frame({DXGI_ERROR_ACCESS_LOST, 0, nullptr});
  EXPECT_EQ(message([&] { d.grab({0, 0, 4, 4}); }),
            "IDXGIOutputDuplication::AcquireNextFrame failed: 0x887A0026 (DXGI_ERROR_ACCESS_LOST)");
  // After three failures in a row the same duplicator still delivers, so none of them kept a frame
  // or closed it.
  world->push_frame({0, 5, frame(10)});
  EXPECT_TRUE(d.grab({0, 0, 4, 4}));
  d.close();
  d.close();
  p.close();
  EXPECT_EQ(world->live(), 0u);
}

}  // namespace
}  // namespace pellium::hdr::testing
