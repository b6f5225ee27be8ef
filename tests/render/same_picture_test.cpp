// RingGL.draw, which draws only the disc's polygon (or the annulus of it
// that the frame's rings light) and the strip's rectangle with programs
// made for each frame, against the whole shader over every
// pixel (tests/render/reference.h): the same frames drawn both ways, every
// pixel compared. In the 8-bit picture everything the whole shader leaves
// black must stay black bit for bit; the disc, whose light is sRGB-encoded
// by a polynomial rather than pow, and the strip, whose colour is worked out
// once per history column on the processor, within one code, and a code
// off in few of the disc's pixels (the polynomial is within a fiftieth of a
// code of the curve). The linear scRGB picture, which reads the same values
// gathered into fewer texels and encodes nothing per channel, within one
// half-float step everywhere (its programs leave out code the whole shader
// shares with the 8-bit picture, and the compiler may then order a
// product's factors otherwise).
#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "pellium/dsp/axis_table.h"
#include "pellium/dsp/constants.h"
#include "pellium/render/ringgl.h"
#include "tests/render/gl_support.h"
#include "tests/render/reference.h"

namespace pellium {
namespace {

using testing::Target;
using testing::TestFrame;

struct Case {
  const char* name;
  int w, h, rings;
  bool linear = false;       // scRGB into a half-float target, else 8-bit sRGB into RGBA8
  bool wave = true;          // the waveform strip
  bool rises = false;        // rise multipliers above 1
  double kernel = 0.0;       // the rise kernel's width
  bool transparent = false;  // the overlay's transparent picture
  bool backdrop = false;
  bool invert = false;
  bool rect = false, fit = false;
  double scale = 1.0, alpha = 1.0;
  std::array<double, 2> offset{};
  // What the frame must be drawn with: the rise kernel's code (for rings at
  // most two pixels wide, their mean light alone) and the pyramid's, and
  // one pass over both parts.
  bool want_kernel = false, want_thin = false, want_pyramid = false, want_both = false;
  // The rings outside this stretch of the ring count are dark: their drive
  // between a half and the whole of `dark` (1e-6: far below an 8-bit code,
  // as rings that have long decayed; 4e-4: about a code).
  std::array<double, 2> lit{0.0, 1.0};
  float dark = 0.0f;
  // The disc's pass covers less than the whole disc.
  bool want_annulus = false;
  bool save = false;  // the drawn picture saved as a PNG for a person to look at
};

// A frame of every ring driven (some dark, some at full light), the usual
// axis table, a history of loud and quiet columns with tones and without.
TestFrame frame_of(const Case& c) {
  TestFrame t(c.rings);
  std::mt19937 rng(static_cast<unsigned>(c.rings) * 7919u + static_cast<unsigned>(c.w));
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int k = 0; k < c.rings; ++k) {
    const float r = u(rng);
    float& drive = (*t.drive)[static_cast<std::size_t>(k)];
    drive = r < 0.15f ? 0.0f : (r > 0.9f ? 1.0f : u(rng));
    if (k < c.lit[0] * c.rings || k >= c.lit[1] * c.rings) drive = c.dark * (0.5f + 0.5f * u(rng));
    if (c.rises) (*t.gamma)[static_cast<std::size_t>(k)] = u(rng) < 0.3f ? 1.0f : 1.0f + 2.5f * u(rng);
  }
  t.axis = std::make_shared<AxisTable>(axis_of_radius(SIZE_BASE[0], SIZE_BASE[1], SIZE_BASE[2]));
  for (std::size_t i = 0; i < t.hist->size(); ++i) {
    const float a = 0.5f * u(rng) * u(rng);
    const float mid = 0.5f + 0.1f * (u(rng) - 0.5f);
    (*t.hist)[i] = {mid - a, mid + a, u(rng) < 0.2f ? 0.0f : u(rng)};
  }
  t.f.head = 137.0;
  t.f.wave = c.wave ? 1.0 : 0.0;
  t.f.kernel = c.kernel;
  t.f.backdrop = c.backdrop ? 1.0 : 0.0;
  t.f.invert = c.invert ? 1.0 : 0.0;
  t.f.shape = c.rect ? 1.0 : 0.0;
  t.f.fit = c.fit ? 1.0 : 0.0;
  t.f.scale = c.scale;
  t.f.alpha = c.alpha;
  t.f.offset = c.offset;
  t.sync();
  return t;
}

// One step of a half float at v: 2^(e - 10) for v in [2^e, 2^(e+1)), the
// subnormal step below 2^-14.
double half_step(double v) {
  v = std::abs(v);
  if (v < std::ldexp(1.0, -14)) return std::ldexp(1.0, -24);
  return std::ldexp(1.0, static_cast<int>(std::floor(std::log2(v))) - 10);
}

double ring_unit(const Case& c) {
  return c.rect && c.fit ? fit_layout(c.w, c.h).unit : layout(c.w, c.h, c.scale, c.rect).unit;
}

// At 640 x 360 more than one of 72 or more rings falls on a pixel near the
// rim, at 1280 x 720 not one of 120.
const Case CASES[] = {
    {.name = "rings10", .w = 640, .h = 360, .rings = 10},
    {.name = "rings90", .w = 1280, .h = 720, .rings = 90},
    {.name = "rings120", .w = 1280, .h = 720, .rings = 120, .backdrop = true, .save = true},
    {.name = "rings1024", .w = 640, .h = 360, .rings = 1024, .want_pyramid = true},
    {.name = "invert", .w = 640, .h = 360, .rings = 120, .invert = true, .offset = {0.1, -0.05},
     .want_pyramid = true},
    {.name = "rect", .w = 640, .h = 360, .rings = 90, .rect = true, .want_pyramid = true},
    {.name = "fit", .w = 480, .h = 400, .rings = 90, .rect = true, .fit = true},
    {.name = "stripOff", .w = 1280, .h = 720, .rings = 120, .wave = false},
    {.name = "transparent", .w = 640, .h = 360, .rings = 120, .transparent = true, .alpha = 0.7,
     .want_pyramid = true},
    {.name = "transparentBackdrop", .w = 1280, .h = 720, .rings = 120, .transparent = true, .backdrop = true,
     .alpha = 0.7},
    {.name = "kernelRises", .w = 1280, .h = 720, .rings = 120, .rises = true, .kernel = GAMMA_SIGMA,
     .want_kernel = true},
    {.name = "kernelRises1024", .w = 640, .h = 360, .rings = 1024, .rises = true, .kernel = GAMMA_SIGMA,
     .want_kernel = true, .want_thin = true, .want_pyramid = true},
    {.name = "kernelWithoutRises", .w = 1280, .h = 720, .rings = 120, .kernel = GAMMA_SIGMA},
    {.name = "risesWithoutKernel", .w = 640, .h = 360, .rings = 120, .rises = true, .want_pyramid = true},
    {.name = "subPixel1080p", .w = 1920, .h = 1080, .rings = 1024, .rises = true, .kernel = GAMMA_SIGMA,
     .want_kernel = true, .want_thin = true, .want_pyramid = true, .save = true},
    {.name = "scRGB", .w = 640, .h = 360, .rings = 120, .linear = true, .alpha = 0.8, .want_pyramid = true},
    {.name = "scRGBKernel", .w = 1280, .h = 720, .rings = 90, .linear = true, .rises = true,
     .kernel = GAMMA_SIGMA, .want_kernel = true},
    {.name = "scRGBBackdrop", .w = 640, .h = 360, .rings = 1024, .linear = true, .rises = true,
     .kernel = GAMMA_SIGMA, .backdrop = true, .want_kernel = true, .want_thin = true, .want_pyramid = true},
    {.name = "scRGBTransparentFit", .w = 400, .h = 480, .rings = 90, .linear = true, .transparent = true,
     .rect = true, .fit = true},
    {.name = "tinyPictureOnePass", .w = 200, .h = 150, .rings = 40, .want_pyramid = true, .want_both = true},
    {.name = "largeAndOffEdge", .w = 640, .h = 360, .rings = 90, .scale = 1.75, .offset = {0.4, 0.3}},
    // Dark rings inside and outside a lit band: the disc's pass covers the
    // lit annulus alone.
    {.name = "litBand", .w = 1280, .h = 720, .rings = 120, .lit = {0.3, 0.7}, .want_annulus = true,
     .save = true},
    {.name = "litBandFaint", .w = 1280, .h = 720, .rings = 120, .backdrop = true, .lit = {0.4, 0.6},
     .dark = 1e-6f, .want_annulus = true},
    {.name = "litBandKernel", .w = 1280, .h = 720, .rings = 90, .rises = true, .kernel = GAMMA_SIGMA,
     .want_kernel = true, .lit = {0.2, 0.5}, .dark = 1e-6f, .want_annulus = true},
    {.name = "litBandPyramid", .w = 640, .h = 360, .rings = 1024, .rises = true, .kernel = GAMMA_SIGMA,
     .want_kernel = true, .want_thin = true, .want_pyramid = true, .lit = {0.5, 0.8}, .want_annulus = true},
    {.name = "litBandInvert", .w = 640, .h = 360, .rings = 120, .invert = true, .offset = {0.1, -0.05},
     .want_pyramid = true, .lit = {0.0, 0.4}, .dark = 1e-6f, .want_annulus = true},
    {.name = "litBandTransparent", .w = 640, .h = 360, .rings = 120, .transparent = true, .alpha = 0.7,
     .want_pyramid = true, .lit = {0.6, 1.0}, .want_annulus = true},
    {.name = "litBandScRGB", .w = 1280, .h = 720, .rings = 90, .linear = true, .rises = true,
     .kernel = GAMMA_SIGMA, .want_kernel = true, .lit = {0.3, 0.6}, .want_annulus = true},
    {.name = "litBandWideRings", .w = 640, .h = 360, .rings = 10, .lit = {0.3, 0.7}, .want_annulus = true},
    // Rings a code bright are drawn.
    {.name = "dimRings", .w = 1280, .h = 720, .rings = 120, .lit = {0.45, 0.55}, .dark = 4e-4f},
    // Where black would still cover what lies behind, the whole disc.
    {.name = "litBandTransparentBackdrop", .w = 1280, .h = 720, .rings = 120, .transparent = true,
     .backdrop = true, .alpha = 0.7, .lit = {0.3, 0.7}},
    {.name = "litBandScRGBTransparent", .w = 640, .h = 480, .rings = 90, .linear = true, .transparent = true,
     .lit = {0.3, 0.6}},
    // Thin bright rings beside rings without light, at the centre and at
    // the rim, where the disc's light changes fastest along the radius.
    {.name = "brightCentre", .w = 1920, .h = 1080, .rings = 1024, .rises = true, .kernel = GAMMA_SIGMA,
     .want_kernel = true, .want_thin = true, .want_pyramid = true, .lit = {0.0, 0.06}, .want_annulus = true},
    {.name = "brightRim", .w = 1920, .h = 1080, .rings = 1024, .rises = true, .kernel = GAMMA_SIGMA,
     .want_kernel = true, .want_thin = true, .want_pyramid = true, .lit = {0.9, 1.0}, .want_annulus = true},
    {.name = "rings1024At4K", .w = 3840, .h = 2160, .rings = 1024, .rises = true, .kernel = GAMMA_SIGMA,
     .want_kernel = true, .want_thin = true, .want_pyramid = true},
    // A kernel far narrower than its rings: edges a fraction of a pixel wide.
    {.name = "sharpKernel", .w = 1920, .h = 1080, .rings = 40, .rises = true, .kernel = 0.02, .want_kernel = true},
    {.name = "sharpKernelInvert", .w = 1920, .h = 1080, .rings = 90, .rises = true, .kernel = 0.02, .invert = true,
     .want_kernel = true, .lit = {0.0, 0.5}, .want_annulus = true},
    // Every ring dark: no disc is drawn, the strip alone.
    {.name = "allDark", .w = 640, .h = 360, .rings = 120, .want_pyramid = true, .lit = {0.0, 0.0},
     .want_annulus = true},
};


class SamePicture : public testing::GlTest {
 protected:
  void TearDown() override {
    reference_.reset();
    ring_.reset();
    GlTest::TearDown();
  }
  // Draws case c both ways with one RingGL, as frames follow one another.
  void check(const Case& c);
  std::unique_ptr<RingGL> ring_;
  std::unique_ptr<testing::ReferenceDraw> reference_;
};

void SamePicture::check(const Case& c) {
  RingGL& ring = *ring_;
  testing::ReferenceDraw& reference = *reference_;
  const Output hdr = hdr_output(BT2020, 240.0, 1000.0);
  const Output* out = c.linear ? &hdr : nullptr;
  const GLenum internal = c.linear ? GL_RGBA16F : GL_RGBA8;
  TestFrame t = frame_of(c);

  Target want(*gl, c.w, c.h, internal);
  ASSERT_TRUE(want.complete);
  reference.draw(ring, t.f, c.w, c.h, c.transparent, out);
  want.read();
  Target got(*gl, c.w, c.h, internal);
  ASSERT_TRUE(got.complete);
  ring.draw(t.f, c.w, c.h, c.transparent, out);
  got.read();
  ASSERT_EQ(gl->glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  // The frame was drawn with the programs it needs, no more.
  ASSERT_FALSE(ring._drawn.empty());
  const std::vector<RingVariant> drawn = ring._drawn;
  const double span = ring._upload_drive(t.f, ring_unit(c), c.kernel);
  const RingVariant& disc = drawn.front();
  EXPECT_EQ(disc.linear, c.linear);
  EXPECT_EQ(disc.kernel, c.want_kernel);
  EXPECT_EQ(disc.thin, c.want_thin);
  EXPECT_EQ(disc.pyramid, c.want_pyramid) << span;
  EXPECT_EQ(disc.part, c.want_both ? RingPart::both : RingPart::disc);
  const bool strip_pass = c.wave && !c.fit && !c.want_both;
  ASSERT_EQ(drawn.size(), strip_pass ? 2u : 1u);
  const Annulus annulus = ring._prepare(t.f, c.w, c.h, out ? *out : *sdr_output(), c.transparent).layout.annulus;
  const Annulus whole{0.0, 242.0 * ring_unit(c) + 1.0};
  EXPECT_EQ(annulus != whole, c.want_annulus) << annulus.inner << " " << annulus.outer;

  // Where the strip may light, in pixels from the top (its rectangle and
  // two pixels round it); elsewhere the picture must be the same bit for bit.
  const bool fitted = c.rect && c.fit;
  const Layout l = layout(c.w, c.h, c.scale, c.rect);
  const double cx = 0.5 * c.w + c.offset[0] * c.w;
  const double cy = 0.5 * c.h - c.offset[1] * c.h - 38.0 * l.unit;
  auto in_strip = [&](int x, int y) {
    if (!c.wave || fitted) return false;
    const double dx = (x + 0.5 - cx) / l.unit, dy = (y + 0.5 - cy) / l.unit;
    const double m = 2.0 / l.unit;
    return std::abs(dx) <= l.strip_half + m && dy >= 252.0 - m && dy <= 308.0 + m;
  };

  int disc_diff = 0, strip_diff = 0, lit = 0, disc_off = 0;
  std::ostringstream first;
  for (int y = 0; y < c.h; ++y) {
    for (int x = 0; x < c.w; ++x) {
      const testing::Pixel a = got.at(x, y), b = want.at(x, y);
      const float ga[4] = {a.r, a.g, a.b, a.a}, gb[4] = {b.r, b.g, b.b, b.a};
      if (b.max_rgb() > 0.0f) ++lit;
      const bool strip = in_strip(x, y);
      const bool black = b.max_rgb() == 0.0f;
      bool off = false;
      for (int k = 0; k < 4; ++k) {
        bool bad;
        if (c.linear) {
          bad = std::abs(ga[k] - gb[k]) > half_step(std::max(std::abs(ga[k]), std::abs(gb[k]))) * 1.0001;
        } else if (!strip && black) {
          bad = ga[k] != gb[k];
        } else {
          const long codes = std::abs(std::lround(ga[k] * 255.0f) - std::lround(gb[k] * 255.0f));
          bad = codes > 1;
          off = off || (codes == 1 && !strip);
        }
        if (!bad) continue;
        (strip ? strip_diff : disc_diff)++;
        if (disc_diff + strip_diff <= 3)
          first << " (" << x << ", " << y << ")[" << k << "] " << ga[k] << " vs " << gb[k] << (strip ? " strip" : "");
        break;
      }
      if (off) ++disc_off;
    }
  }
  EXPECT_EQ(disc_diff, 0) << c.name << first.str();
  EXPECT_LE(disc_off, lit / 20) << c.name << ": a code off in too many pixels";
  EXPECT_EQ(strip_diff, 0) << c.name << first.str();
  if (c.lit[1] > c.lit[0]) {
    EXPECT_GT(lit, c.w * c.h / 50) << c.name << ": too little drawn to compare";
  }

  if (c.save) {
    QImage picture(c.w, c.h, QImage::Format_RGB32);
    auto byte = [](float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const testing::Pixel p = got.at(x, y);
        picture.setPixel(x, y, qRgb(byte(p.r), byte(p.g), byte(p.b)));
      }
    const QString path = QStringLiteral(PELLIUM_BINARY_DIR "/same_picture_") + QString::fromUtf8(c.name) + ".png";
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
  }
}


// One test over the whole table, the cases one after another in one context
// (and so the programs' cache going from one frame's needs to the next's).
TEST_F(SamePicture, AsTheWholeShaderDrawsIt) {
  ring_ = std::make_unique<RingGL>();
  reference_ = std::make_unique<testing::ReferenceDraw>();
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
}  // namespace pellium
