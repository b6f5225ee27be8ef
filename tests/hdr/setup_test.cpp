// The presenter's set-up: a failure at each step, with its exact message and
// nothing left referenced; the log, sizes, buffer counts and tearing of a
// set-up that succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/hdr/fixture.h"

namespace pellium::hdr::testing {
namespace {

// Breaks the presenter's set-up one step at a time, then checks what a set-up that succeeds
// reports and creates. A test first bends the scripted world, by failing a named call, withholding
// a library or function, or changing the monitor, and then constructs an HdrPresenter on a real
// OpenGL context. The helpers look at the world afterwards: the libraries loaded, the calls logged
// and the newest swap chain. Because the steps run in a fixed order, the loaded libraries show how
// far a failed set-up got.
class Setup : public GlWorldTest {
 protected:
  // A library whose loading was refused is not listed: the case without opengl32.dll expects false
  // here.
  bool loaded(const std::string& lib) const {
    auto l = world->loaded();
    return std::find(l.begin(), l.end(), lib) != l.end();
  }
  // A prefix is enough, since a logged call may carry its arguments after the name.
  bool called(const std::string& name) const {
    auto c = world->calls();
    return std::any_of(c.begin(), c.end(), [&](const std::string& s) { return s.rfind(name, 0) == 0; });
  }
  // Several tests build presenters in a loop, so the newest chain is the one that counts. Null
  // means that set-up never got as far as creating one.
  std::shared_ptr<SimSwapChain> chain() const {
    auto chains = world->gpu().swap_chains();
    return chains.empty() ? nullptr : chains.back();
  }
};

TEST_F(Setup, EveryStepFailsWithItsOwnMessageAndGivesEverythingBack) {
  struct Case {
    const char* message;
    // The script receives the OpenGL context as well, because one case breaks that and not the
    // world.
    std::function<void(ScriptedWorld&, QOpenGLContext&)> script;
    bool before_gl;   // fails before opengl32.dll is loaded
    bool before_d3d;  // fails before d3d11.dll is loaded
    // The window is asked for its size when none is given, so a failing GetClientRect can be met
    // only by constructing without one.
    bool no_size = false;
  };
  // The rows follow the order of the steps, so the two flags go from true, true through false,
  // true to false, false; a new row belongs where its step runs. Interop errors are reported by
  // their low 16 bits: 0x1234ABCD is expected as 0xabcd. The last two rows fail because set-up
  // itself locks and unlocks the shared texture before any frame.
  const Case cases[] = {
      {"GetClientRect failed for window 0x1234 (error 1400)",
       [](ScriptedWorld& w, QOpenGLContext&) { w.fail("GetClientRect", 1400); }, true, true, true},
      {"the window's monitor is not an output of any DXGI adapter",
       [](ScriptedWorld& w, QOpenGLContext&) { w.set_window(WINDOW, {0x777, {0, 0, 8, 8}, {}, true}); }, true, true},
      {"HDR is off for \\\\.\\DISPLAY1 (DXGI colour space RGB_FULL_G22_NONE_P709 (SDR))",
       [](ScriptedWorld& w, QOpenGLContext&) { w.set_layout(one_hdr_monitor(0)); }, true, true},
      {"opengl32.dll cannot be loaded: The specified module could not be found.",
       [](ScriptedWorld& w, QOpenGLContext&) { w.set_library("opengl32.dll", false); }, true, true},
      {"no OpenGL context is current on this thread", [](ScriptedWorld&, QOpenGLContext& c) { c.doneCurrent(); },
       false, true},
      {"the OpenGL driver does not provide wglGetExtensionsStringARB",
       [](ScriptedWorld& w, QOpenGLContext&) { w.remove_driver_function("wglGetExtensionsStringARB"); }, false, true},
      {"the OpenGL driver has no WGL_NV_DX_interop2 extension (needed to draw into a Direct3D 11 texture)",
       [](ScriptedWorld& w, QOpenGLContext&) { w.set_extensions("WGL_ARB_extensions_string WGL_NV_DX_interop"); },
       false, true},
      {"the OpenGL driver does not provide wglDXLockObjectsNV",
       [](ScriptedWorld& w, QOpenGLContext&) { w.remove_driver_function("wglDXLockObjectsNV"); }, false, true},
      {"d3d11.dll cannot be loaded: The specified module could not be found.",
       [](ScriptedWorld& w, QOpenGLContext&) { w.set_library("d3d11.dll", false); }, false, true},
      {"HDR presenter setup failed: runtime_error: d3d11.dll has no D3D11CreateDevice",
       [](ScriptedWorld& w, QOpenGLContext&) { w.remove_export("d3d11.dll", "D3D11CreateDevice"); }, false, false},
      {"D3D11CreateDevice failed: 0x80004005 (E_FAIL)",
       [](ScriptedWorld& w, QOpenGLContext&) { w.fail("D3D11CreateDevice", coreaudio::E_FAIL); }, false, false},
      {"IDXGIAdapter::GetParent(IDXGIFactory2) failed: 0x887A0001 (DXGI_ERROR_INVALID_CALL)",
       [](ScriptedWorld& w, QOpenGLContext&) { w.fail("IDXGIObject::GetParent", DXGI_ERROR_INVALID_CALL); }, false,
       false},
      {"IDXGIFactory2::CreateSwapChainForHwnd (R16G16B16A16_FLOAT, flip discard) failed: 0x80070005 (E_ACCESSDENIED)",
       [](ScriptedWorld& w, QOpenGLContext&) {
         w.fail("IDXGIFactory2::CreateSwapChainForHwnd", coreaudio::hresult(0x80070005));
       },
       false, false},
      {"IDXGISwapChain3 is not available (the display layer is too old)",
       [](ScriptedWorld& w, QOpenGLContext&) { w.set_swap_chain3(false); }, false, false},
      {"IDXGISwapChain3::CheckColorSpaceSupport(scRGB) failed: 0x80004005 (E_FAIL)",
       [](ScriptedWorld& w, QOpenGLContext&) { w.fail("IDXGISwapChain3::CheckColorSpaceSupport", coreaudio::E_FAIL); },
       false, false},
      {"the swap chain cannot present the scRGB colour space (CheckColorSpaceSupport flags 0x2)",
       [](ScriptedWorld& w, QOpenGLContext&) { w.set_scrgb_support(2); }, false, false},
      {"IDXGISwapChain3::SetColorSpace1(scRGB) failed: 0x80070057 (E_INVALIDARG)",
       [](ScriptedWorld& w, QOpenGLContext&) { w.fail("IDXGISwapChain3::SetColorSpace1", coreaudio::E_INVALIDARG); },
       false, false},
      {"wglDXOpenDeviceNV failed (error 0xabcd): the OpenGL context is probably on a different graphics adapter than "
       "the monitor",
       [](ScriptedWorld& w, QOpenGLContext&) { w.fail("wglDXOpenDeviceNV", 0x1234ABCD); }, false, false},
      {"IDXGISwapChain::GetBuffer(0) failed: 0x887A0005 (DXGI_ERROR_DEVICE_REMOVED)",
       [](ScriptedWorld& w, QOpenGLContext&) { w.fail("IDXGISwapChain::GetBuffer", coreaudio::hresult(0x887A0005)); },
       false, false},
      {"ID3D11Device::CreateTexture2D (shared with OpenGL) failed: 0x8007000E (E_OUTOFMEMORY)",
       [](ScriptedWorld& w, QOpenGLContext&) { w.fail("ID3D11Device::CreateTexture2D", coreaudio::E_OUTOFMEMORY); },
       false, false},
      {"wglDXRegisterObjectNV failed for the FP16 texture (error 0x6e)",
       [](ScriptedWorld& w, QOpenGLContext&) { w.fail("wglDXRegisterObjectNV", 110); }, false, false},
      {"wglDXLockObjectsNV failed (error 0xaa)",
       [](ScriptedWorld& w, QOpenGLContext&) { w.fail("wglDXLockObjectsNV", 170); }, false, false},
      {"wglDXUnlockObjectsNV failed (error 0x9e)",
       [](ScriptedWorld& w, QOpenGLContext&) { w.fail("wglDXUnlockObjectsNV", 158); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Scripted failures would carry over into the next case, so each one gets a new world. The
    // qualified call runs the set-up of WorldTest alone, leaving the OpenGL context and surface as
    // they are.
    world = std::make_shared<ScriptedWorld>();
    WorldTest::SetUp();
    // The case without a current context releases it, so it is made current again before each
    // script runs.
    ASSERT_TRUE(ctx->makeCurrent(surface.get()));
    c.script(*world, *ctx);
    try {
      if (c.no_size) {
        HdrPresenter p(WINDOW);
      } else {
        HdrPresenter p(WINDOW, 640, 360);
      }
      // Reached when the constructor did not throw. ADD_FAILURE is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << "no error";
    } catch (const HdrError& e) {
      // Errors from inside must arrive as HdrError too: the missing D3D11CreateDevice begins as a
      // runtime_error and is expected wrapped, with its type named in the text.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // C++ runs no destructor for an object whose constructor threw, so a count of zero means that
    // the set-up released its own half-made state.
    EXPECT_EQ(world->live(), 0u) << "references or interop handles left";
    EXPECT_EQ(loaded("opengl32.dll"), !c.before_gl);
    EXPECT_EQ(loaded("d3d11.dll"), !c.before_d3d);
    // No device context exists before d3d11.dll is loaded, so there is nothing to clear.
    if (c.before_d3d) {
      EXPECT_FALSE(called("ID3D11DeviceContext::ClearState"));
    }
  }
}

TEST_F(Setup, SucceedsWithTheSevenEntriesThenTheBuffersEntry) {
  HdrPresenter p(WINDOW, 1920, 1080);
  // The whole log is compared, so an added, missing or reordered entry fails. The last entry comes
  // from building the buffers, which a resize does again.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"monitor", "\\\\.\\DISPLAY1 on adapter 0 (Scripted GPU), RGB_FULL_G2084_NONE_P2020 (HDR10)"},
      {"WGL_NV_DX_interop2", "present"},
      {"D3D11CreateDevice", "ok, feature level 0xb100"},
      {"CreateSwapChainForHwnd", "ok, 1920x1080 FP16, flip discard, tearing allowed"},
      {"CheckColorSpaceSupport(scRGB)", "flags 0x1 PRESENT"},
      {"SetColorSpace1(scRGB)", "ok"},
      {"wglDXOpenDeviceNV", "ok"},
      {"wglDXRegisterObjectNV", "ok, 1920x1080"},
  };
  EXPECT_EQ(p.log, want);
  EXPECT_EQ(p.width, 1920);
  EXPECT_EQ(p.height, 1080);
  EXPECT_TRUE(p.tearing);
  EXPECT_EQ(p.sdr_white, 3.0);
  EXPECT_EQ(p.color_space_support, 1u);
  ASSERT_TRUE(chain());
  // The swap chain must be created with the tearing flag, 2048, for a later present to be allowed
  // to tear. Where tearing is not offered, the flags are expected to be 0.
  EXPECT_EQ(chain()->desc().Flags, 2048u);
  EXPECT_EQ(chain()->desc().BufferCount, 2u);
  // DXGI's colour space 1 is full-range RGB with linear gamma and BT.709 primaries, which is
  // scRGB.
  EXPECT_EQ(chain()->color_space(), 1u);
  // Shows that references are being counted at all, so that the zero after close() means
  // something.
  EXPECT_GT(world->live(), 0u);
  // opengl32 is bound before d3d11.
  auto libs = world->loaded();
  // Both searches run over one list, so the smaller iterator is the library loaded earlier.
  EXPECT_LT(std::find(libs.begin(), libs.end(), "opengl32.dll"), std::find(libs.begin(), libs.end(), "d3d11.dll"));
  p.close();
  EXPECT_EQ(world->live(), 0u);
}

TEST_F(Setup, ToleratedRefusalsDoNotStopIt) {
  world->fail("IDXGIFactory::MakeWindowAssociation", coreaudio::E_FAIL);
  // Here the tearing query itself fails, although its answer would have been yes. Set-up takes
  // that as no tearing and goes on.
  world->set_factory5(true, 1, coreaudio::E_FAIL);
  HdrPresenter p(WINDOW, 64, 64);
  EXPECT_FALSE(p.tearing);
  // As many entries as in an undisturbed set-up: the refused window association adds none.
  EXPECT_EQ(p.log.size(), 8u);
}

TEST_F(Setup, SizesComeFromTheClientAreaUnlessBothAreGiven) {
  const struct {
    std::optional<long long> w, h;
    RECT client;
    int want_w, want_h;
    bool asks_window;
  } cases[] = {
      {{}, {}, {0, 0, 1280, 720}, 1280, 720, true},
      {{}, {}, {0, 0, 0, 0}, 1, 1, true},
      {640, {}, {0, 0, 300, 200}, 300, 200, true},
      {0, 0, {0, 0, 300, 200}, 1, 1, false},
      {-5, 7, {0, 0, 300, 200}, 1, 7, false},
  };
  for (const auto& c : cases) {
    world->set_window(WINDOW, {MONITOR, c.client, {}, true});
    // The log still holds the previous round's calls, which would spoil the count of
    // GetClientRect.
    world->clear_calls();
    HdrPresenter p(WINDOW, c.w, c.h);
    EXPECT_EQ(p.width, c.want_w);
    EXPECT_EQ(p.height, c.want_h);
    auto calls = world->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetClientRect"), c.asks_window ? 1 : 0);
  }
}

TEST_F(Setup, BufferCountsTearingAndColourSpaceFlags) {
  // A flip-model swap chain needs at least two buffers, so 0 and 1 are raised to 2, while 3 is
  // kept.
  for (auto [asked, made] : {std::pair{0LL, 2u}, {1LL, 2u}, {3LL, 3u}}) {
    HdrPresenter p(WINDOW, 64, 64, {.buffer_count = asked});
    EXPECT_EQ(chain()->desc().BufferCount, made);
  }
  // No tearing: without IDXGIFactory5, when the check fails or says no.
  for (auto [offered, allow, hr] : {std::tuple{false, 1, 0}, {true, 1, int(coreaudio::E_FAIL)}, {true, 0, 0}}) {
    // The arguments are whether the interface exists, the answer to the tearing query and the
    // query's result code. The first two rounds answer yes, so they pass only if that answer is
    // ignored when the interface is absent or the query fails.
    world->set_factory5(offered, allow, hr);
    HdrPresenter p(WINDOW, 64, 64);
    EXPECT_FALSE(p.tearing);
    EXPECT_EQ(chain()->desc().Flags, 0u);
    EXPECT_EQ(p.log[3].second, "ok, 64x64 FP16, flip discard, tearing no");
  }
  // The value is a set of bits: 3 is PRESENT (1) plus OVERLAY_PRESENT (2). The first bit decides,
  // which is why 2 alone is refused in the table of failures.
  world->set_scrgb_support(3);
  HdrPresenter p(WINDOW, 64, 64);
  EXPECT_EQ(p.log[4].second, "flags 0x3 PRESENT OVERLAY_PRESENT");
  EXPECT_EQ(p.color_space_support, 3u);
}

TEST_F(Setup, SdrMonitorsAreAllowedWhenHdrIsNotRequired) {
  // The same layout makes set-up fail with "HDR is off" when require_hdr is left at its default.
  DisplayLayout l = one_hdr_monitor(0);
  l.paths[0].sdr_white_level.reset();
  world->set_layout(l);
  HdrPresenter p(WINDOW, 64, 64, {.require_hdr = false});
  EXPECT_EQ(p.log[0].second, "\\\\.\\DISPLAY1 on adapter 0 (Scripted GPU), RGB_FULL_G22_NONE_P709 (SDR)");
  // With no white level reported there is nothing to scale by, so the factor stays at 1.0.
  EXPECT_EQ(p.sdr_white, 1.0);
  // Naming one option leaves the others at their defaults, and flipping is on by default.
  EXPECT_TRUE(p.flip_y);
}

}  // namespace
}  // namespace pellium::hdr::testing
