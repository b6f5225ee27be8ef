/*
 * Draws known pictures through the capture and holds the frames it returns against the same
 * conversions worked out on the CPU. A Source puts the picture into whatever framebuffer the
 * capture has bound, caption_texels reads back the strip the capture rendered, and cpu_yuv or
 * cpu_p010 blends and converts the two. The capture runs one frame behind: a call to capture hands
 * out the frame before it, and flush hands out the one still waiting. Other tests cover failure
 * texts, texture units shared with the ring drawing, and FFmpeg decoding a frame.
 */
#include "pellium/recorder/glcapture.h"

#include <gtest/gtest.h>

#include <QFloat16>
#include <cmath>

#include "pellium/recorder/encoders.h"
#include "platform/process/child.h"
#include <filesystem>
#include "tests/render/gl_support.h"

namespace pellium::recorder {
namespace {

using pellium::testing::GlTest;

// Both are even, so 2 x 2 chroma blocks cover the picture exactly, and small enough for the
// gradient to stay within 8 bits: 63 * 4 = 252 and 33 * 7 = 231.
constexpr int W = 64, H = 34;

// A picture held in a texture of its own, copied into whatever framebuffer
// the capture binds for drawing. rgba: W x H pixels, rows from the top.
class Source {
 public:
  Source(QOpenGLFunctions_3_3_Core& gl, const std::vector<float>& rgba, bool hdr) : gl_(gl) {
    // GL takes the first row of an upload as the bottom one, so row 0 goes to row 33 of the copy.
    std::vector<float> bottom_up(rgba.size());
    const std::size_t row = W * 4;
    for (int y = 0; y < H; ++y)
      std::copy_n(rgba.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(y)), row,
                  bottom_up.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(H - 1 - y)));
    gl_.glGenTextures(1, &tex_);
    gl_.glBindTexture(GL_TEXTURE_2D, tex_);
    gl_.glTexImage2D(GL_TEXTURE_2D, 0, hdr ? GL_RGBA16F : GL_RGBA8, W, H, 0, GL_RGBA, GL_FLOAT, bottom_up.data());
    gl_.glBindTexture(GL_TEXTURE_2D, 0);
    gl_.glGenFramebuffers(1, &fbo_);
    gl_.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
    gl_.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex_, 0);
  }
  ~Source() {
    gl_.glDeleteFramebuffers(1, &fbo_);
    gl_.glDeleteTextures(1, &tex_);
  }
  // The returned function keeps a pointer to this Source, which must outlive each capture call
  // that uses it.
  std::function<void(int, int)> draw() {
    return [this](int w, int h) {
      // Bound anew on each call, because the capture's own work may change the read framebuffer in
      // between. The blit copies w x h pixels one to one, without scaling.
      gl_.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
      gl_.glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    };
  }

 private:
  QOpenGLFunctions_3_3_Core& gl_;
  GLuint tex_ = 0, fbo_ = 0;
};

// The test picture: a gradient, its top row red.
std::vector<float> picture(float top) {
  std::vector<float> p(W * H * 4);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      float* q = &p[static_cast<std::size_t>((y * W + x) * 4)];
      if (y == 0) {
        q[0] = top, q[1] = 0, q[2] = 0;
      } else {
        q[0] = static_cast<float>(x * 4) / 255.0f * top;
        q[1] = static_cast<float>(y * 7) / 255.0f * top;
        q[2] = 128.0f / 255.0f * top;
      }
      q[3] = 1;
    }
  return p;
}

// The caption strip as the capture holds it: rows from the top, 0..1.
std::vector<float> caption_texels(QOpenGLFunctions_3_3_Core& gl, const GLCapture& c) {
  // glGetTexImage returns the whole texture and is told no size, so this buffer relies on the
  // strip being W wide and cap_rows() high.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(W * c.cap_rows() * 4));
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, c.captex());
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  std::vector<float> k(bytes.size());
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = bytes[i] / 255.0f;
  return k;
}

struct Rgb {
  double r, g, b;
};

// The conversions of the capture's passes, on the CPU.
std::vector<int> cpu_yuv(const std::vector<float>& p, const std::vector<float>& k, int rows) {
  auto px = [&](int x, int y) {
    const float* q = &p[static_cast<std::size_t>((y * W + x) * 4)];
    // 8-bit storage: the value as the texture holds it.
    Rgb c{std::nearbyint(q[0] * 255) / 255, std::nearbyint(q[1] * 255) / 255, std::nearbyint(q[2] * 255) / 255};
    if (y < rows) {
      const float* t = &k[static_cast<std::size_t>((y * W + x) * 4)];
      // The caption's colours are already multiplied by its alpha, so only the picture is scaled:
      // a texel of alpha 0.25 leaves three quarters of the picture.
      c = {t[0] + c.r * (1 - t[3]), t[1] + c.g * (1 - t[3]), t[2] + c.b * (1 - t[3])};
    }
    return c;
  };
  auto luma = [](Rgb c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; };
  std::vector<int> out;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) out.push_back(static_cast<int>(std::nearbyint(16 + 219 * luma(px(x, y)))));
  for (int plane = 0; plane < 2; ++plane)
    for (int cy = 0; cy < H / 2; ++cy)
      for (int cx = 0; cx < W / 2; ++cx) {
        Rgb m{0, 0, 0};
        for (auto [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
          const Rgb c = px(2 * cx + dx, 2 * cy + dy);
          m = {m.r + c.r / 4, m.g + c.g / 4, m.b + c.b / 4};
        }
        const double Y = luma(m);
        // The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), which keep chroma within 16 to
        // 240. Pure red has Y = 0.2126, so Cr = 128 + 224 * 0.7874 / 1.5748 = 240.
        const double v = plane == 0 ? 128 + 224 * (m.b - Y) / 1.8556 : 128 + 224 * (m.r - Y) / 1.5748;
        out.push_back(static_cast<int>(std::nearbyint(v)));
      }
  return out;
}

// Expects linear light where 1.0 stands for 80 cd/m2, and gives 10-bit codes: the luma plane, then
// rows of alternating Cb and Cr. That is 64 * 34 + 17 * 64 = 3264 values, one for each 16-bit word
// of the frame.
std::vector<int> cpu_p010(const std::vector<float>& p, const std::vector<float>& k, int rows,
                          const hdrrec::HdrSpec& hdr10) {
  auto dec = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  const double white = hdr10.white_nits / 80.0;
  auto px = [&](int x, int y) {
    const float* q = &p[static_cast<std::size_t>((y * W + x) * 4)];
    double c[3] = {q[0], q[1], q[2]};
    if (y < rows) {
      const float* t = &k[static_cast<std::size_t>((y * W + x) * 4)];
      const double a = t[3];
      // The sRGB curve is not linear, so the alpha has to be divided out before decoding and
      // multiplied back after. Fully clear texels are skipped, as they would divide by zero.
      if (a > 0)
        for (int i = 0; i < 3; ++i) c[i] = dec(std::clamp(t[i] / a, 0.0, 1.0)) * white * a + c[i] * (1 - a);
    }
    double e[3];
    for (int r = 0; r < 3; ++r) {
      double L = 0;
      for (int j = 0; j < 3; ++j) L += hdrrec::TO_BT2020[r][j] * c[j] * 80.0;
      // Each channel is limited after the change of primaries, so light beyond the peak clips and
      // no negative value reaches the curve.
      e[r] = hdrrec::pq_encode(std::clamp(L, 0.0, hdr10.peak_nits));
    }
    return Rgb{e[0], e[1], e[2]};
  };
  auto luma = [](Rgb c) { return 0.2627 * c.r + 0.6780 * c.g + 0.0593 * c.b; };
  auto code = [](double v) { return static_cast<int>(std::floor(std::clamp(v, 0.0, 1023.0) + 0.5)); };
  std::vector<int> out;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) out.push_back(code(64 + 876 * luma(px(x, y))));
  for (int row = 0; row < H / 2; ++row)
    for (int col = 0; col < W; ++col) {
      // Columns 2n and 2n + 1 hold the Cb and Cr of one block: columns 6 and 7 both read pixels 6
      // and 7. The mean is taken over PQ-coded values, not over light, which would give another
      // result because the curve is not linear.
      const int bx = 2 * (col / 2), by = 2 * row;
      Rgb m{0, 0, 0};
      for (auto [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
        const Rgb c = px(bx + dx, by + dy);
        m = {m.r + c.r / 4, m.g + c.g / 4, m.b + c.b / 4};
      }
      const double Y = luma(m);
      out.push_back(code(col % 2 ? 512 + 896 * (m.r - Y) / 1.4746 : 512 + 896 * (m.b - Y) / 1.8814));
    }
  return out;
}

class Capture : public GlTest {};

TEST_F(Capture, YuvFrameMatchesTheCpuConversion) {
  GLCapture cap(W, H);
  EXPECT_EQ(cap.size, W * H * 3 / 2);
  cap.set_caption(Caption{{"Orvane test", "a song"}});
  ASSERT_GT(cap.cap_rows(), 0);
  const auto pic = picture(1.0f);
  Source src(*gl, pic, false);
  EXPECT_FALSE(cap.flush());
  EXPECT_FALSE(cap.capture(src.draw(), 1));
  // The first call had no earlier frame to hand out; this one returns it. Both drew the same
  // picture, so the tag tells which frame came back.
  const auto got = cap.capture(src.draw(), 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, 1);
  ASSERT_EQ(static_cast<long long>(got->first.size()), cap.size);
  const auto want = cpu_yuv(pic, caption_texels(*gl, cap), cap.cap_rows());
  int worst = 0;
  for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int(got->first[i]) - want[i]));
  EXPECT_LE(worst, 1);
  const auto last = cap.flush();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->second, 2);
  EXPECT_FALSE(cap.flush());

  // Black without a caption: Y 16, chroma 128; a tag with no value comes back as none.
  cap.set_caption(std::nullopt);
  EXPECT_EQ(cap.cap_rows(), 0);
  const auto black = picture(0.0f);
  Source dark(*gl, black, false);
  cap.capture(dark.draw());
  const auto b = cap.flush();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->second);
  EXPECT_EQ(b->first[0], 16);
  EXPECT_EQ(b->first[static_cast<std::size_t>(W * H)], 128);
  EXPECT_EQ(b->first.back(), 128);
  cap.del();
  cap.del();
  EXPECT_EQ(gl->glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(Capture, P010FrameMatchesTheCpuConversion) {
  const auto hdr10 = hdrrec::HdrSpec::standard();
  GLCapture cap(W, H, hdr10);
  EXPECT_EQ(cap.size, W * H * 3);
  cap.set_caption(Caption{{"Orvane test", ""}});
  ASSERT_GT(cap.cap_rows(), 0);
  // Light up to 4 x 80 cd/m2, and a red top row far above the peak.
  auto pic = picture(4.0f);
  // Each fourth float is a red value: 64 * 80 = 5120 cd/m2 against a peak of 1000, so the clip is
  // put to the test.
  for (int x = 0; x < W; ++x) pic[static_cast<std::size_t>(x * 4)] = 64.0f;
  Source src(*gl, pic, true);
  cap.capture(src.draw(), 7);
  const auto got = cap.flush();
  ASSERT_TRUE(got);
  ASSERT_EQ(static_cast<long long>(got->first.size()), cap.size);
  const auto* words = reinterpret_cast<const std::uint16_t*>(got->first.data());
  // Half floats hold the picture's values exactly (multiples of 4/255 are
  // not all exact: the reference reads what the texture holds).
  std::vector<float> held(pic.size());
  for (std::size_t i = 0; i < pic.size(); ++i) held[i] = static_cast<float>(qfloat16(pic[i]));
  const auto want = cpu_p010(held, caption_texels(*gl, cap), cap.cap_rows(), hdr10);
  int worst = 0, low_bits = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // P010 keeps its ten bits at the top of each word, so the code is read by shifting down 6, and
    // the six bits below must be zero throughout.
    worst = std::max(worst, std::abs(int(words[i] >> 6) - want[i]));
    low_bits |= words[i] & 63;
  }
  EXPECT_LE(worst, 1);
  EXPECT_EQ(low_bits, 0);
  cap.del();
}

TEST_F(Capture, FailuresGiveTheirTexts) {
  GlHooks unsupported;
  unsupported.status = [](GLenum) { return static_cast<GLenum>(GL_FRAMEBUFFER_UNSUPPORTED); };
  try {
    GLCapture cap(W, H, hdrrec::HdrSpec::standard(), unsupported);
    ADD_FAILURE();
  } catch (const RecordError& e) {
    EXPECT_STREQ(e.what(), "The graphics card cannot draw a 64 x 34 HDR picture (framebuffer status 0x8cdd).");
  }
  // A constructor that throws gets no destructor call, so it has to unbind its framebuffer itself.
  // The -1 would show a query that wrote nothing.
  GLint bound = -1;
  gl->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);

  GlHooks null_map;
  null_map.map = [](void*) -> void* { return nullptr; };
  GLCapture cap(W, H, std::nullopt, null_map);
  Source src(*gl, picture(1.0f), false);
  // The first call has no earlier frame to map, so the null mapping shows only in the second.
  cap.capture(src.draw(), 1);
  try {
    cap.capture(src.draw(), 2);
    ADD_FAILURE();
  } catch (const RecordError& e) {
    EXPECT_STREQ(e.what(), "Could not read the picture back from the graphics card.");
  }
  EXPECT_EQ(gl->glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  cap.del();

  try {
    _shader("#version 330 core\nnot glsl at all", GL_FRAGMENT_SHADER);
    ADD_FAILURE();
  } catch (const RecordError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Recording shader: ", 0), 0u);
  }
  EXPECT_EQ(_map_address(&bound), &bound);
}

TEST_F(Capture, RingDrawingLeavesTheCaptureUnitsAlone) {
  GLCapture cap(W, H);
  RingGL ring;
  pellium::testing::TestFrame frame(64);
  const auto first = cap.capture([&](int w, int h) { ring.draw(frame.f, w, h); });
  EXPECT_FALSE(first);
  // The capture bound its picture on unit 3; the rings drew after binding
  // their own textures and must not have touched units 3 and 4.
  gl->glActiveTexture(GL_TEXTURE3);
  GLint on3 = 0;
  gl->glGetIntegerv(GL_TEXTURE_BINDING_2D, &on3);
  gl->glActiveTexture(GL_TEXTURE4);
  GLint on4 = 0;
  gl->glGetIntegerv(GL_TEXTURE_BINDING_2D, &on4);
  gl->glActiveTexture(GL_TEXTURE0);
  // Drawn once more outside a capture, starting from unit 0, to see that the rings alone leave
  // units 3 and 4 as they were.
  ring.draw(frame.f, W, H);
  gl->glActiveTexture(GL_TEXTURE3);
  GLint after3 = 0, after4 = 0;
  gl->glGetIntegerv(GL_TEXTURE_BINDING_2D, &after3);
  gl->glActiveTexture(GL_TEXTURE4);
  gl->glGetIntegerv(GL_TEXTURE_BINDING_2D, &after4);
  gl->glActiveTexture(GL_TEXTURE0);
  EXPECT_EQ(on3, static_cast<GLint>(cap.picture_texture()));
  EXPECT_EQ(on4, static_cast<GLint>(cap.captex()));
  EXPECT_EQ(after3, on3);
  EXPECT_EQ(after4, on4);
  cap.flush();
  cap.del();
}

}  // namespace
}  // namespace pellium::recorder

namespace pellium::recorder {
namespace {

// FFmpeg reading a captured frame as the writer hands it over gives back
// the drawn picture.
TEST_F(Capture, FfmpegDecodesTheFrameAsDrawn) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(FFMPEG, ec)) GTEST_SKIP() << "no FFmpeg in the application folder";
  GLCapture cap(W, H);
  const auto pic = picture(1.0f);
  Source src(*gl, pic, false);
  cap.capture(src.draw());
  const auto frame = cap.flush();
  ASSERT_TRUE(frame);
  cap.del();
  // Raw video has no header, so size, pixel format and colour matrix are all given here. Reading
  // it as yuv420p also checks the plane order: with Cb and Cr swapped the colours would come out
  // wrong.
  process::Child ff({FFMPEG, "-hide_banner", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                     std::to_string(W) + "x" + std::to_string(H), "-i", "-", "-vf",
                     "scale=in_color_matrix=bt709:in_range=limited:out_range=full", "-f", "rawvideo", "-pix_fmt",
                     "rgb24", "-"},
                    {true, true, true});
  const auto o = ff.exchange(std::string(frame->first.begin(), frame->first.end()), std::chrono::seconds(60));
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(o.out.size(), static_cast<std::size_t>(W * H * 3));
  // Row 0 is red over a gradient: chroma shared with row 1 blurs both. The
  // rest, whose green grows downwards, shows the frame upright.
  int worst = 0;
  for (int y = 2; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c) {
        const int want = static_cast<int>(std::nearbyint(pic[static_cast<std::size_t>((y * W + x) * 4 + c)] * 255));
        const int got = static_cast<unsigned char>(o.out[static_cast<std::size_t>((y * W + x) * 3 + c)]);
        worst = std::max(worst, std::abs(got - want));
      }
  EXPECT_LE(worst, 8);
}

}  // namespace
}  // namespace pellium::recorder
