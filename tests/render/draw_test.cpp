// Frames drawn into offscreen framebuffers and read back: which rings light,
// where the sound's axis runs, the colours, the waveform strip, alpha, the
// maxima of sub-pixel rings, the rise kernel and the layout's placement.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QString>

#include <cmath>
#include <numbers>
#include <vector>

#include "pellium/dsp/eq.h"
#include "pellium/frames/frames.h"
#include "pellium/render/caption.h"
#include "pellium/render/ringgl.h"
#include "pellium/settings/settings.h"
#include "tests/render/gl_support.h"

namespace pellium {
namespace {

using testing::Pixel;
using testing::srgb_encode;
using testing::Target;
using testing::TestFrame;

constexpr float STEP = 1.5f / 255;  // one 8-bit step and a half

class Draw : public testing::GlTest {
 protected:
  void SetUp() override {
    GlTest::SetUp();
    if (HasFatalFailure()) return;
    ring = std::make_unique<RingGL>();
  }
  void TearDown() override {
    ring.reset();
    GlTest::TearDown();
  }
  // Draws f into a fresh w x h target of `internal` format and reads it back.
  std::unique_ptr<Target> drawn(const FrameValues& f, int w, int h, bool transparent = false,
                                const Output* out = nullptr, GLenum internal = GL_RGBA8) {
    auto t = std::make_unique<Target>(*gl, w, h, internal);
    EXPECT_TRUE(t->complete);
    ring->draw(f, w, h, transparent, out);
    t->read();
    return t;
  }
  std::unique_ptr<RingGL> ring;
};

// Exactly where a pixel's centre lies on the disc, as a radius fraction.
double radius_of(const testing::DiscPlace& d, std::array<int, 2> px) {
  return std::hypot(px[0] + 0.5 - d.cx, px[1] + 0.5 - d.cy) / d.radius;
}

TEST_F(Draw, DrivenRingLightsAndTheAxisRunsOutwards) {
  const int W = 400, H = 400;
  const auto place = testing::disc_place(W, H);
  TestFrame t(8);
  (*t.drive)[1] = 1.0f;  // ring 1 of 8, its middle at 1.5 / 8 of the radius
  for (double invert : {0.0, 1.0}) {
    t.f.invert = invert;
    auto img = drawn(t.sync(), W, H);
    const double lit_r = invert > 0.5 ? 1 - 1.5 / 8 : 1.5 / 8;
    const double dark_r = invert > 0.5 ? 1.5 / 8 : 1 - 1.5 / 8;
    const Pixel lit = img->at(place.along(lit_r)[0], place.along(lit_r)[1]);
    const Pixel dark = img->at(place.along(dark_r)[0], place.along(dark_r)[1]);
    EXPECT_GT(lit.max_rgb(), 0.95f) << "invert " << invert;
    EXPECT_EQ(dark.max_rgb(), 0.0f) << "invert " << invert;
    for (double r : {0.05, 0.45, 0.6, 0.8})  // the dark rings stay dark
      EXPECT_EQ(img->at(place.along(invert > 0.5 ? 1 - r : r)[0], place.along(r)[1]).max_rgb(), 0.0f) << r;
  }

  // Every ring lit: the lowest band (red) at the centre, the highest (blue
  // and violet) at the rim; reversed when inverted.
  t.drive->fill(1.0f);
  for (double invert : {0.0, 1.0}) {
    t.f.invert = invert;
    auto img = drawn(t.sync(), W, H);
    const Pixel centre = img->at(place.along(0.05)[0], place.along(0.05)[1]);
    const Pixel rim = img->at(place.along(0.95)[0], place.along(0.95)[1]);
    const Pixel& low = invert > 0.5 ? rim : centre;
    const Pixel& high = invert > 0.5 ? centre : rim;
    EXPECT_GT(low.r, 0.9f);
    EXPECT_LT(low.b, 0.3f);  // the deepest red leans a little to magenta
    EXPECT_LT(low.g, 0.1f);
    EXPECT_GT(high.b, 0.5f);
    EXPECT_LT(high.g, 0.2f);
  }
}

TEST_F(Draw, ColoursAreTheOutputsColours) {
  const int W = 400, H = 400;
  const auto place = testing::disc_place(W, H);
  TestFrame t(16);
  t.drive->fill(1.0f);  // equal light everywhere: no hue shift
  t.f.backdrop = 1.0;

  // The 8-bit picture: the sRGB-encoded colour of the axis fraction.
  auto img = drawn(t.sync(), W, H);
  const auto sdr = sdr_output();
  for (double r : {0.03, 0.2, 0.37, 0.5, 0.66, 0.81, 0.97}) {
    const auto px = place.along(r);
    const Vec3 c = sdr->colour(radius_of(place, px));
    const Pixel p = img->at(px[0], px[1]);
    EXPECT_NEAR(p.r, srgb_encode(c[0]), STEP) << r;
    EXPECT_NEAR(p.g, srgb_encode(c[1]), STEP) << r;
    EXPECT_NEAR(p.b, srgb_encode(c[2]), STEP) << r;
    EXPECT_EQ(p.a, 1.0f);
  }

  // The linear picture of an HDR output: its light times its scale, alpha
  // the cover alone even when dimmed.
  const Output hdr = hdr_output(BT2020, 240.0, 1000.0);
  ASSERT_TRUE(hdr.linear);
  auto lin = drawn(t.sync(), W, H, true, &hdr, GL_RGBA32F);
  for (double r : {0.1, 0.45, 0.9}) {
    const auto px = place.along(r);
    const Vec3 c = hdr.colour(radius_of(place, px));
    const Pixel p = lin->at(px[0], px[1]);
    EXPECT_NEAR(p.r, c[0] * hdr.scale, 1e-3 * hdr.scale) << r;
    EXPECT_NEAR(p.g, c[1] * hdr.scale, 1e-3 * hdr.scale) << r;
    EXPECT_NEAR(p.b, c[2] * hdr.scale, 1e-3 * hdr.scale) << r;
    EXPECT_EQ(p.a, 1.0f);
  }
  t.f.alpha = 0.5;
  auto dim = drawn(t.sync(), W, H, true, &hdr, GL_RGBA32F);
  const auto px = place.along(0.45);
  EXPECT_EQ(dim->at(px[0], px[1]).a, 1.0f);
  const double g = std::pow((0.5 + 0.055) / 1.055, 2.4);  // dec(enc(1) x 0.5)
  EXPECT_NEAR(dim->at(px[0], px[1]).b, lin->at(px[0], px[1]).b * g, 1e-3 * hdr.scale);
}

TEST_F(Draw, WaveformStrip) {
  const int W = 400, H = 400;
  const auto place = testing::disc_place(W, H);
  const Layout l = layout(W, H, 1.0);
  TestFrame t(8);
  t.f.head = 100.0;
  for (int c = 40; c < 100; ++c) (*t.hist)[static_cast<std::size_t>(c)] = {0.05f, 0.95f, 0.5f};  // newest 60 loud
  // A pixel of the strip at length fraction q and height v (1 top, -1 bottom).
  auto strip_px = [&](double q, double v) {
    const double x = place.cx + (2 * q - 1) * l.strip_half * l.unit;
    const double y = place.cy + (280 - 28 * v) * l.unit;
    return std::array<int, 2>{static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y))};
  };
  for (double wave : {1.0, 0.0, 0.5}) {  // 0.5 or below: no strip
    t.f.wave = wave;
    auto img = drawn(t.sync(), W, H);
    const auto loud = strip_px(0.97, 0.5), quiet = strip_px(0.5, 0.5), marker = strip_px(1.0, 0.9);
    const Pixel a = img->at(loud[0], loud[1]);
    const Pixel b = img->at(quiet[0], quiet[1]);
    const Pixel m = img->at(marker[0] - 1, marker[1]);
    if (wave > 0.5) {
      // The newest columns at the right end, in the tone's colour.
      const Vec3 c = sdr_output()->colour(0.5);
      EXPECT_NEAR(a.r, srgb_encode(c[0]), STEP);
      EXPECT_NEAR(a.g, srgb_encode(c[1]), STEP);
      EXPECT_NEAR(a.b, srgb_encode(c[2]), STEP);
      EXPECT_EQ(b.max_rgb(), 0.0f);  // silent, older columns: nothing above the zero line
      // The marker of the newest end, whatever the waveform there.
      EXPECT_NEAR(m.r, 200 / 255.0, STEP);
      EXPECT_NEAR(m.b, 205 / 255.0, STEP);
      // Silence still draws a grey line at least 1.5 pixels tall on the zero
      // line: the pixel whose centre is nearest to it is mostly covered.
      const int zx = strip_px(0.5, 0.0)[0];
      const int zy = static_cast<int>(std::lround(place.cy + 280 * l.unit - 0.5));
      const Pixel z = img->at(zx, zy);
      EXPECT_GT(z.g, 0.7f * srgb_encode(0.12));
      EXPECT_LT(z.g, srgb_encode(0.12) + STEP);
      EXPECT_NEAR(z.r, z.g, STEP);
      EXPECT_NEAR(z.b, z.g, STEP);
    } else {
      EXPECT_EQ(a.max_rgb(), 0.0f) << wave;
      EXPECT_EQ(m.max_rgb(), 0.0f) << wave;
    }
  }

  // A tone of 0.01 or less is none: the column is grey; just above, coloured.
  t.f.wave = 1.0;
  for (float tone : {0.01f, 0.0101f}) {
    for (int c = 40; c < 100; ++c) (*t.hist)[static_cast<std::size_t>(c)][2] = tone;
    auto img = drawn(t.sync(), W, H);
    const auto loud = strip_px(0.97, 0.5);
    const Pixel p = img->at(loud[0], loud[1]);
    const Vec3 c = tone > 0.01f ? sdr_output()->colour(tone) : Vec3{0.12, 0.12, 0.12};
    EXPECT_NEAR(p.r, srgb_encode(c[0]), STEP) << tone;
    EXPECT_NEAR(p.g, srgb_encode(c[1]), STEP) << tone;
    EXPECT_NEAR(p.b, srgb_encode(c[2]), STEP) << tone;
  }
}

TEST_F(Draw, AlphaOpaqueAndTransparent) {
  const int W = 200, H = 160;
  TestFrame t(12);
  for (int k = 0; k < 12; k += 2) (*t.drive)[static_cast<std::size_t>(k)] = 0.7f;
  t.f.wave = 1.0;
  t.f.alpha = 0.6;
  auto opaque = drawn(t.sync(), W, H, false);
  bool lit = false;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const Pixel p = opaque->at(x, y);
      ASSERT_EQ(p.a, 1.0f) << x << "," << y;
      lit = lit || p.max_rgb() > 0.2f;
    }
  EXPECT_TRUE(lit);

  auto clear = drawn(t.sync(), W, H, true);
  EXPECT_EQ(clear->at(0, 0).a, 0.0f);
  EXPECT_EQ(clear->at(W - 1, H - 1).a, 0.0f);
  // With the backdrop the disc's alpha is the picture's opacity.
  t.f.backdrop = 1.0;
  auto backed = drawn(t.sync(), W, H, true);
  const auto place = testing::disc_place(W, H);
  const auto px = place.along(0.3);
  EXPECT_NEAR(backed->at(px[0], px[1]).a, 0.6f, STEP);
}

TEST_F(Draw, ThinRingsShowTheBrightestUnderAPixel) {
  // 1024 rings over a 67-pixel radius: about 15 rings per pixel, one lit.
  // Read between the middles of its dark neighbours it would vanish; shown
  // by the brightest ring under each pixel it stays a whole circle, at
  // least half as bright as itself wherever it crosses a pixel.
  const int W = 200, H = 200;
  const auto place = testing::disc_place(W, H);
  TestFrame t(1024);
  for (int lit_ring : {300, 601, 877}) {
    t.drive->fill(0.0f);
    (*t.drive)[static_cast<std::size_t>(lit_ring)] = 1.0f;
    auto img = drawn(t.sync(), W, H);
    const double ring_r = (lit_ring + 0.5) / 1024;
    for (int deg = 0; deg < 360; deg += 15) {
      const double a = deg * std::numbers::pi / 180;
      float brightest = 0.0f;
      double where = -1;
      for (double r = 0; r < place.radius - 1; r += 0.25) {
        const int x = static_cast<int>(std::floor(place.cx + r * std::cos(a)));
        const int y = static_cast<int>(std::floor(place.cy + r * std::sin(a)));
        const float v = img->at(x, y).max_rgb();
        if (v > brightest) brightest = v, where = r / place.radius;
      }
      EXPECT_GT(brightest, srgb_encode(0.5) - STEP) << lit_ring << " at " << deg;
      EXPECT_NEAR(where, ring_r, 1.5 / place.radius) << lit_ring << " at " << deg;
    }
    EXPECT_EQ(img->at(place.along(0.1)[0], place.along(0.1)[1]).max_rgb(), 0.0f);
  }
}

TEST_F(Draw, RiseKernelShapesWideRings) {
  const int W = 400, H = 400;
  const auto place = testing::disc_place(W, H);
  TestFrame t(4);  // rings 33 pixels wide
  t.f.backdrop = 1.0;  // the encoded light itself, not dimmed by its level
  t.drive->fill(0.3f);
  t.gamma->fill(3.0f);
  const auto middle = place.along(1.5 / 4), off = place.along(1.9 / 4);
  for (double kernel : {0.2, 0.0, -1.0}) {
    t.f.kernel = kernel;
    auto img = drawn(t.sync(), W, H);
    const float m = img->at(middle[0], middle[1]).max_rgb(), o = img->at(off[0], off[1]).max_rgb();
    EXPECT_NEAR(m, srgb_encode(0.9), 0.02) << kernel;  // the whole rise at the middle
    if (kernel > 0) {
      EXPECT_LT(o, srgb_encode(0.45)) << kernel;  // falling off across the ring
    } else {
      EXPECT_NEAR(o, m, STEP) << kernel;  // the rise across the whole ring
    }
  }
}

TEST_F(Draw, RimIsSmoothedOverOnePixel) {
  // The disc's cover is the pixel centre's distance inside the rim plus one
  // half: nothing half a pixel or more outside, half on the rim itself.
  const int W = 400, H = 400;
  const auto place = testing::disc_place(W, H);
  TestFrame t(8);
  t.drive->fill(1.0f);
  t.f.backdrop = 1.0;  // alpha is the cover alone
  auto img = drawn(t.sync(), W, H, true);
  int near_rim = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double d = place.radius - radius_of(place, {x, y}) * place.radius;  // pixels inside the rim
      if (d < -3 || d > 3) continue;
      ++near_rim;
      const float a = img->at(x, y).a;
      if (d <= -0.501) {
        ASSERT_EQ(a, 0.0f) << x << "," << y;
      } else {
        ASSERT_NEAR(a, std::clamp(d + 0.5, 0.0, 1.0), 1.0 / 255) << x << "," << y;
      }
    }
  EXPECT_GT(near_rim, 1000);
}

TEST_F(Draw, RingCountAsDrawn) {
  // The count is held to 2 .. 1024 and taken to the nearest whole number. Only
  // the last rings are lit, so a count read otherwise moves the light.
  const int W = 800, H = 800;
  const auto place = testing::disc_place(W, H);
  const struct {
    double rings;
    int n;
    int first_lit;
    double lit_r, dark_r;  // radius fractions that must be lit and dark
  } cases[] = {
      {1.0, 2, 1, 0.75, 0.1},
      {-5.0, 2, 1, 0.75, 0.1},
      {63.5, 64, 63, 63.5 / 64, 61.5 / 64},
      {5000.0, 1024, 1000, 1013.5 / 1024, 900.5 / 1024},
  };
  for (const auto& c : cases) {
    TestFrame t(1);
    t.f.rings = c.rings;
    for (int k = c.first_lit; k < c.n; ++k) (*t.drive)[static_cast<std::size_t>(k)] = 1.0f;
    auto img = drawn(t.sync(), W, H);
    const auto lit = place.along(c.lit_r), dark = place.along(c.dark_r);
    EXPECT_GT(img->at(lit[0], lit[1]).max_rgb(), 0.9f) << c.rings;
    EXPECT_EQ(img->at(dark[0], dark[1]).max_rgb(), 0.0f) << c.rings;
  }
}

TEST_F(Draw, HueShiftFollowsTheLightOfNeighbours) {
  const int W = 400, H = 400;
  const auto place = testing::disc_place(W, H);
  const auto sdr = sdr_output();
  TestFrame t(8);
  t.f.backdrop = 1.0;

  // Equal light on both sides: no shift, the picture is the same either way.
  t.drive->fill(1.0f);
  t.f.blend = 1.0;
  auto on = drawn(t.sync(), W, H);
  t.f.blend = 0.0;
  auto off = drawn(t.sync(), W, H);
  EXPECT_EQ(on->pixels, off->pixels);

  // A frame that says nothing about the hue shift draws with it.
  t.drive->fill(0.0f);
  (*t.drive)[3] = 1.0f;
  t.f.blend = 1.0;
  auto shifted = drawn(t.sync(), W, H);
  FrameValues unsaid;
  unsaid.drive = t.drive;
  unsaid.axis = t.axis;
  unsaid.hist = t.hist;
  unsaid.rings = 8;
  unsaid.alpha = 1.0;
  unsaid.scale = 1.0;
  unsaid.backdrop = 1.0;
  EXPECT_EQ(drawn(unsaid, W, H)->pixels, shifted->pixels);

  // Ring 3 lit, ring 4 dark: between their middles the lit ring's hue reaches
  // across the boundary; without the shift the hue follows the place alone.
  t.drive->fill(0.0f);
  (*t.drive)[3] = 1.0f;
  for (double blend : {1.0, 0.0}) {
    t.f.blend = blend;
    auto img = drawn(t.sync(), W, H);
    for (double r : {0.47, 0.5, 0.53}) {
      const auto px = place.along(r);
      const double f = radius_of(place, px);
      double ts = f * 8 - 0.5 - 3;
      ts = ts * ts * (3 - 2 * ts);
      const double b = 1 - ts;  // the mix of the two rings' light
      const Vec3 c = sdr->colour(blend > 0.5 ? f - ts / 8 : f);
      const Pixel p = img->at(px[0], px[1]);
      EXPECT_NEAR(p.r, srgb_encode(c[0] * b), STEP) << blend << " " << r;
      EXPECT_NEAR(p.g, srgb_encode(c[1] * b), STEP) << blend << " " << r;
      EXPECT_NEAR(p.b, srgb_encode(c[2] * b), STEP) << blend << " " << r;
    }
  }
}

TEST_F(Draw, ThinRingsWithTheKernelShowTheirMeanLight) {
  // 128 rings of about one pixel: too thin for the kernel's shape, so every
  // ring shows its mean light and the picture is even across the rings.
  const int W = 400, H = 400;
  const auto place = testing::disc_place(W, H);
  TestFrame t(128);
  t.drive->fill(0.3f);
  t.gamma->fill(3.0f);
  t.f.kernel = 0.2;
  t.f.backdrop = 1.0;
  auto img = drawn(t.sync(), W, H);
  const double mean = ring_mean_light(std::vector<double>{0.3}, std::vector<double>{3.0}, 0.2)[0];
  const auto sdr = sdr_output();
  for (double r = 0.3; r < 0.7; r += 0.013) {
    const auto px = place.along(r);
    const Vec3 c = sdr->colour(radius_of(place, px));
    EXPECT_NEAR(img->at(px[0], px[1]).max_rgb(), srgb_encode(std::max({c[0], c[1], c[2]}) * mean), 2 * STEP) << r;
  }
}

TEST_F(Draw, EmptyColourTableLegsArePassedOver) {
  // A table whose last leg is empty: the rim reads the end of leg 4 (blue),
  // never the empty leg, whose entries here say green.
  const int W = 400, H = 400;
  const auto place = testing::disc_place(W, H);
  auto bounds = std::make_shared<const Array>(Array{0.0, 0.2, 0.4, 0.6, 0.8, 1.0, 1.0});
  std::vector<float> rows(static_cast<std::size_t>(LEGS) * LEG_ENTRIES);
  for (int i = 0; i < LEGS; ++i)
    for (int n = 0; n < LEG_ENTRIES; ++n)
      rows[static_cast<std::size_t>(i) * LEG_ENTRIES + n] =
          i == 5 ? 2.0f : static_cast<float>(i - 1 + static_cast<double>(n) / (LEG_ENTRIES - 1));
  const Output out(bounds, std::make_shared<const FloatArray>(Shape{LEGS, LEG_ENTRIES}, std::move(rows)));
  ASSERT_EQ(out.colour(1.0), (Vec3{0, 0, 1}));
  TestFrame t(8);
  t.drive->fill(1.0f);
  t.f.backdrop = 1.0;
  auto img = drawn(t.sync(), W, H, true, &out);
  int rim = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double beyond = (radius_of(place, {x, y}) - 1) * place.radius;  // pixels outside the rim
      if (beyond <= 0.05 || beyond >= 0.45) continue;                      // read at the axis' very end
      ++rim;
      const Pixel p = img->at(x, y);
      ASSERT_GT(p.a, 0.0f) << x << "," << y;
      EXPECT_EQ(p.r, 0.0f) << x << "," << y;
      EXPECT_EQ(p.g, 0.0f) << x << "," << y;
      EXPECT_NEAR(p.b, p.a, 1.0f / 255) << x << "," << y;  // premultiplied by the cover
    }
  EXPECT_GT(rim, 100);
}

TEST_F(Draw, LayoutPlacesTheDisc) {
  const int W = 360, H = 300;
  const double U = layout(W, H, 1.0).unit;
  const double UR = layout(W, H, 1.0, true).unit;
  const double UF = fit_layout(W, H).unit;
  const struct {
    const char* name;
    double scale, ox, oy, shape, fit;
    double cx, cy, diameter;
  } cases[] = {
      {"ordinary", 1.0, 0, 0, 0, 0, W / 2.0, H / 2.0 - 38 * U, 484 * U},
      {"offset", 1.0, 0.1, 0.05, 0, 0, W / 2.0 + 36, H / 2.0 - 38 * U - 15, 484 * U},
      {"scaled", 0.5, 0, 0, 0, 0, W / 2.0, H / 2.0 - 19 * U, 242 * U},
      {"fit without the rectangle", 1.0, 0, 0, 0, 1, W / 2.0, H / 2.0 - 38 * U, 484 * U},
      {"rectangle", 1.0, 0, 0, 1, 0, W / 2.0, H / 2.0 - 38 * UR, 484 * UR},
      {"fitted", 0.4, 0.3, -0.2, 1, 1, W / 2.0, H / 2.0, 484 * UF},
  };
  TestFrame t(20);
  t.drive->fill(1.0f);
  t.f.backdrop = 1.0;
  for (const auto& c : cases) {
    t.f.scale = c.scale;
    t.f.offset = {c.ox, c.oy};
    t.f.shape = c.shape;
    t.f.fit = c.fit;
    auto img = drawn(t.sync(), W, H, true);
    int left = W, right = -1, top = H, bottom = -1;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (img->at(x, y).a >= 0.5f) {
          left = std::min(left, x), right = std::max(right, x);
          top = std::min(top, y), bottom = std::max(bottom, y);
        }
    EXPECT_NEAR((left + right + 1) / 2.0, c.cx, 1.0) << c.name;
    EXPECT_NEAR((top + bottom + 1) / 2.0, c.cy, 1.0) << c.name;
    EXPECT_NEAR(right + 1 - left, c.diameter, 1.5) << c.name;
    EXPECT_NEAR(bottom + 1 - top, std::min(c.diameter, static_cast<double>(H)), 1.5) << c.name;
  }
}

// A typical picture, from the analyser and the frame maker fed with a chord
// over a bass line and a little noise, saved as a PNG for a person to look at.
TEST_F(Draw, TypicalFrameSavedAsPng) {
  RingAnalyzer an;
  an.set_rings(300);
  an.reset_stream(48000.0);
  Settings s;
  for (const char* k : {"decay", "alpha", "posx", "posy"}) s.set(k, 0.5);
  s.set("alpha", 0.0);
  s.set("size", 0.5);
  s.set("gate", 0.25);
  s.set("waveform", true);
  s.set("backdrop", false);
  s.set("eq", eq_to_json(EQ_DEFAULT));
  FrameMaker fm(an, s);

  const double sr = 48000.0;
  const int block = 800;  // one frame at 60 frames per second
  // Four voices rich in harmonics (a bass and a chord), a hi-hat of noise
  // bursts on every eighth of a second and a little hiss.
  const double voices[] = {55.0, 220.0, 277.18, 329.63};
  const double gains[] = {0.2, 0.08, 0.07, 0.06};
  std::uint32_t noise = 12345;
  FrameValues f;
  std::vector<float> x(block);
  for (int frame = 0; frame < 150; ++frame) {
    for (int i = 0; i < block; ++i) {
      const double tt = (frame * block + i) / sr;
      double v = 0.0;
      for (int k = 0; k < 4; ++k)
        for (int harmonic = 1; harmonic <= 12; ++harmonic)
          v += gains[k] / harmonic * std::sin(2 * std::numbers::pi * voices[k] * harmonic * tt) *
               (1 + 0.5 * std::sin(tt * (k + harmonic)));
      noise = noise * 1664525u + 1013904223u;
      const double white = (noise >> 8) / 16777216.0 - 0.5;
      v += white * (std::fmod(tt, 0.125) < 0.02 ? 0.3 : 0.02);
      x[static_cast<std::size_t>(i)] = static_cast<float>(v);
    }
    an.feed(x);
    f = fm(1.0 / 60);
  }

  const int W = 1280, H = 720;
  auto img = drawn(f, W, H);
  QImage picture(W, H, QImage::Format_RGB32);
  int lit = 0;
  for (int y = 0; y < H; ++y)
    for (int x0 = 0; x0 < W; ++x0) {
      const Pixel p = img->at(x0, y);
      auto byte = [](float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
      picture.setPixel(x0, y, qRgb(byte(p.r), byte(p.g), byte(p.b)));
      lit += p.max_rgb() > 0.1f;
    }
  EXPECT_GT(lit, 2000);
  {
    QPainter p(&picture);
    draw_caption(p, W, H, QStringLiteral("Orvane"), QStringLiteral("Test chord over a bass line"));
  }
  const QString path = QStringLiteral(PELLIUM_BINARY_DIR "/render_frame.png");
  ASSERT_TRUE(picture.save(path));
  EXPECT_EQ(QImage(path).size(), QSize(W, H));
}

}  // namespace
}  // namespace pellium
