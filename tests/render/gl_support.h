#pragma once
// Shared pieces of the render tests that draw: a current OpenGL 3.3 core
// context on an offscreen surface, a framebuffer to draw into and read back,
// and frame values made by hand.

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QSurfaceFormat>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "pellium/frames/frames.h"
#include "pellium/render/ringgl.h"
#include "tests/support/services.h"

namespace pellium::testing {

inline QSurfaceFormat core33() {
  QSurfaceFormat f;
  f.setVersion(3, 3);
  f.setProfile(QSurfaceFormat::CoreProfile);
  f.setAlphaBufferSize(8);
  return f;
}

// A context of its own, current on an offscreen surface while it lives.
class GlContext {
 public:
  GlContext() {
    ctx.setFormat(core33());
    if (!ctx.create()) return;
    surface.setFormat(ctx.format());
    surface.create();
    ok = ctx.makeCurrent(&surface);
  }
  ~GlContext() {
    if (ok) ctx.doneCurrent();
  }
  QOpenGLContext ctx;
  QOffscreenSurface surface;
  bool ok = false;
};

// A test with a current context; fails (never skips) without a display.
class GlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLIUM_REQUIRE(require_display);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "the tests need the X display's platform";
    context = std::make_unique<GlContext>();
    ASSERT_TRUE(context->ok) << "no OpenGL 3.3 core context";
    gl = &_gl33();
  }
  void TearDown() override { context.reset(); }

  std::unique_ptr<GlContext> context;
  QOpenGLFunctions_3_3_Core* gl = nullptr;
};

struct Pixel {
  float r = 0, g = 0, b = 0, a = 0;
  float max_rgb() const { return std::max(r, std::max(g, b)); }
};

// A framebuffer of w x h pixels with one colour texture, bound for drawing
// while it lives.
class Target {
 public:
  Target(QOpenGLFunctions_3_3_Core& gl, int w, int h, GLenum internal = GL_RGBA8) : gl_(gl), w_(w), h_(h) {
    gl_.glGenTextures(1, &tex_);
    gl_.glBindTexture(GL_TEXTURE_2D, tex_);
    gl_.glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), w, h, 0, GL_RGBA, GL_FLOAT, nullptr);
    gl_.glGenFramebuffers(1, &fbo_);
    gl_.glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    gl_.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex_, 0);
    complete = gl_.glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  }
  ~Target() {
    gl_.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl_.glDeleteFramebuffers(1, &fbo_);
    gl_.glDeleteTextures(1, &tex_);
  }
  // Reads the whole picture back; rows from the top.
  void read() {
    std::vector<float> bottom_up(static_cast<std::size_t>(w_) * h_ * 4);
    gl_.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
    gl_.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl_.glReadPixels(0, 0, w_, h_, GL_RGBA, GL_FLOAT, bottom_up.data());
    pixels.assign(bottom_up.size(), 0.0f);
    const std::size_t row = static_cast<std::size_t>(w_) * 4;
    for (int y = 0; y < h_; ++y)
      std::copy_n(bottom_up.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(h_ - 1 - y)), row,
                  pixels.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(y)));
  }
  // Pixel (x, y), y from the top, of the last read.
  Pixel at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * w_ + x) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
  }
  int width() const { return w_; }
  int height() const { return h_; }
  GLuint fbo() const { return fbo_; }

  bool complete = false;
  std::vector<float> pixels;

 private:
  QOpenGLFunctions_3_3_Core& gl_;
  int w_, h_;
  GLuint tex_ = 0, fbo_ = 0;
};

inline std::shared_ptr<AxisTable> straight_axis() {
  auto a = std::make_shared<AxisTable>();
  for (std::size_t i = 0; i < a->size(); ++i) (*a)[i] = static_cast<float>(i / 255.0);
  return a;
}

inline std::shared_ptr<HistoryRows> silent_history() {
  auto h = std::make_shared<HistoryRows>();
  for (auto& c : *h) c = {0.5f, 0.5f, 0.0f};
  return h;
}

// Frame values made by hand: every ring dark, rise multipliers 1, a straight
// axis table, a silent history; opaque, at scale 1 in the middle, backdrop,
// strip, kernel and inversion off, hue shift on.
struct TestFrame {
  explicit TestFrame(int rings) {
    drive = std::make_shared<RingArray>();
    drive->fill(0.0f);
    gamma = std::make_shared<RingArray>();
    gamma->fill(1.0f);
    axis = straight_axis();
    hist = silent_history();
    f.rings = rings;
    f.alpha = 1.0;
    f.scale = 1.0;
    f.blend = 1.0;
    f.head = 0.0;
    sync();
  }
  // Hands the (possibly changed) arrays to the frame values.
  FrameValues& sync() {
    f.drive = drive;
    f.gamma = gamma;
    f.axis = axis;
    f.hist = hist;
    return f;
  }
  std::shared_ptr<RingArray> drive, gamma;
  std::shared_ptr<AxisTable> axis;
  std::shared_ptr<HistoryRows> hist;
  FrameValues f;
};

// Where the disc lies on a w x h picture in the ordinary layout without
// offset: its centre in pixels (x right, y down from the top) and its radius
// in pixels.
struct DiscPlace {
  double cx, cy, radius, unit;
  // The pixel at radius fraction r along the horizontal line to the right.
  std::array<int, 2> along(double r) const {
    return {static_cast<int>(std::floor(cx + r * radius)), static_cast<int>(std::floor(cy))};
  }
};
inline DiscPlace disc_place(int w, int h, double scale = 1.0) {
  const Layout l = layout(w, h, scale);
  return {0.5 * w, 0.5 * h - 38.0 * l.unit, 242.0 * l.unit, l.unit};
}

inline float srgb_encode(double c) {
  c = std::clamp(c, 0.0, 1.0);
  return static_cast<float>(c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055);
}

}  // namespace pellium::testing
