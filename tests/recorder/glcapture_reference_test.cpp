// The frame capture's conversion against the single pass it replaced (kept
// here only as the reference: one fragment per element of a w x 1.5h
// target, which finds its element by integer division and branches between
// luma and chroma): the same pictures through both, every byte of the 8-bit
// frame equal, and every word of the HDR10 frame within one 10-bit code (its
// PQ signal comes from a table within a hundredth of a code of the curve,
// where the reference takes two pow, so a code lying that close to a
// rounding may round the other way), and off in few of them. Pictures: rings under the caption strip, sizes whose chroma planes
// have odd sides, a caption strip of an odd number of rows and one as tall
// as the picture, 8-bit and HDR10, light far above white and below black.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "pellium/recorder/glcapture.h"
#include "pellium/render/shader.h"
#include "tests/render/gl_support.h"

namespace pellium::recorder {
namespace {

const char* const REFERENCE_YUV_FRAG = R"(#version 330 core
uniform sampler2D img;
uniform sampler2D cap;
uniform ivec2 size;
uniform int capRows;
out vec4 o;
const vec3 KY = vec3(0.2126, 0.7152, 0.0722);
vec3 px(int x, int y) {
  vec3 c = texelFetch(img, ivec2(x, size.y - 1 - y), 0).rgb;
  if (y < capRows) {
    vec4 k = texelFetch(cap, ivec2(x, y), 0);
    c = k.rgb + c * (1.0 - k.a);
  }
  return c;
}
void main() {
  int w = size.x, h = size.y;
  int n = int(gl_FragCoord.y) * w + int(gl_FragCoord.x);
  float v;
  if (n < w * h) {
    v = (16.0 + 219.0 * dot(KY, px(n % w, n / w))) / 255.0;
  } else {
    int m = n - w * h;
    int cw = w / 2, ch = h / 2;
    bool isV = m >= cw * ch;
    if (isV) m -= cw * ch;
    int x = 2 * (m % cw), y = 2 * (m / cw);
    vec3 c = (px(x, y) + px(x + 1, y) + px(x, y + 1) + px(x + 1, y + 1)) * 0.25;
    float Y = dot(KY, c);
    v = isV ? (128.0 + 224.0 * (c.r - Y) / 1.5748) / 255.0 : (128.0 + 224.0 * (c.b - Y) / 1.8556) / 255.0;
  }
  o = vec4(v, 0.0, 0.0, 1.0);
}
)";

const char* const REFERENCE_P010_FRAG = R"(#version 330 core
uniform sampler2D img;
uniform sampler2D cap;
uniform ivec2 size;
uniform int capRows;
uniform float iWhite;
uniform float iPeak;
uniform mat3 iTo2020;
out vec4 o;
const vec3 KY = vec3(0.2627, 0.6780, 0.0593);
float dec(float v) { return v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4); }
vec3 px(int x, int y) {
  vec3 c = texelFetch(img, ivec2(x, size.y - 1 - y), 0).rgb;
  if (y < capRows) {
    vec4 k = texelFetch(cap, ivec2(x, y), 0);
    if (k.a > 0.0) {
      vec3 s = clamp(k.rgb / k.a, 0.0, 1.0);
      vec3 d = vec3(dec(s.r), dec(s.g), dec(s.b));
      c = d * iWhite * k.a + c * (1.0 - k.a);
    }
  }
  vec3 L = clamp(iTo2020 * c * 80.0, 0.0, iPeak);
  vec3 p = pow(clamp(L / 10000.0, 0.0, 1.0), vec3(0.1593017578125));
  return pow((0.8359375 + 18.8515625 * p) / (1.0 + 18.6875 * p), vec3(78.84375));
}
void main() {
  int w = size.x, h = size.y;
  int n = int(gl_FragCoord.y) * w + int(gl_FragCoord.x);
  float code;
  if (n < w * h) {
    code = 64.0 + 876.0 * dot(KY, px(n % w, n / w));
  } else {
    int m = n - w * h;
    int col = m % w, row = m / w;
    int x = 2 * (col / 2), y = 2 * row;
    vec3 c = (px(x, y) + px(x + 1, y) + px(x, y + 1) + px(x + 1, y + 1)) * 0.25;
    float Y = dot(KY, c);
    code = (col % 2 == 1) ? 512.0 + 896.0 * (c.r - Y) / 1.4746 : 512.0 + 896.0 * (c.b - Y) / 1.8814;
  }
  code = floor(clamp(code, 0.0, 1023.0) + 0.5);
  o = vec4(code * 64.0 / 65535.0, 0.0, 0.0, 1.0);
}
)";

// The reference pass over the capture's own picture and caption textures
// (as its last capture left them), read back as one raw frame.
std::vector<std::uint8_t> reference_frame(QOpenGLFunctions_3_3_Core& gl, const GLCapture& c) {
  const int th = c.h * 3 / 2;
  const GLenum kind = c.hdr ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE;
  GLuint tex = 0, fbo = 0, vao = 0;
  gl.glGenTextures(1, &tex);
  gl.glBindTexture(GL_TEXTURE_2D, tex);
  gl.glTexImage2D(GL_TEXTURE_2D, 0, c.hdr ? GL_R16 : GL_R8, c.w, th, 0, GL_RED, kind, nullptr);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  gl.glGenFramebuffers(1, &fbo);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  const GLuint vs = _shader(VERT, GL_VERTEX_SHADER);
  const GLuint fs = _shader(c.hdr ? REFERENCE_P010_FRAG : REFERENCE_YUV_FRAG, GL_FRAGMENT_SHADER);
  const GLuint prog = gl.glCreateProgram();
  gl.glAttachShader(prog, vs);
  gl.glAttachShader(prog, fs);
  gl.glLinkProgram(prog);
  gl.glDeleteShader(vs);
  gl.glDeleteShader(fs);
  gl.glUseProgram(prog);
  gl.glActiveTexture(GL_TEXTURE3);
  gl.glBindTexture(GL_TEXTURE_2D, c.picture_texture());
  gl.glActiveTexture(GL_TEXTURE4);
  gl.glBindTexture(GL_TEXTURE_2D, c.captex());
  gl.glActiveTexture(GL_TEXTURE0);
  auto at = [&](const char* name) { return gl.glGetUniformLocation(prog, name); };
  gl.glUniform1i(at("img"), 3);
  gl.glUniform1i(at("cap"), 4);
  gl.glUniform2i(at("size"), c.w, c.h);
  gl.glUniform1i(at("capRows"), c.cap_rows());
  if (c.hdr) {
    gl.glUniform1f(at("iWhite"), static_cast<float>(c.hdr->white_nits / 80.0));
    gl.glUniform1f(at("iPeak"), static_cast<float>(c.hdr->peak_nits));
    float m[9];
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) m[r * 3 + k] = static_cast<float>(hdrrec::TO_BT2020[r][k]);
    gl.glUniformMatrix3fv(at("iTo2020"), 1, GL_TRUE, m);
  }
  gl.glViewport(0, 0, c.w, th);
  gl.glDisable(GL_BLEND);
  gl.glGenVertexArrays(1, &vao);
  gl.glBindVertexArray(vao);
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  gl.glBindVertexArray(0);
  gl.glUseProgram(0);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(c.size));
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glReadPixels(0, 0, c.w, th, GL_RED, kind, out.data());
  gl.glDeleteVertexArrays(1, &vao);
  gl.glDeleteProgram(prog);
  gl.glDeleteFramebuffers(1, &fbo);
  gl.glDeleteTextures(1, &tex);
  return out;
}

// A picture of random light held in a texture, blitted into whatever
// framebuffer the capture binds: for 8-bit every code 0..255, for HDR10
// scRGB from below black to far above the peak (1.0 = 80 cd/m2).
class Noise {
 public:
  Noise(QOpenGLFunctions_3_3_Core& gl, int w, int h, bool hdr) : gl_(gl) {
    std::mt19937 rng(static_cast<unsigned>(w * 7919 + h));
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> p(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (i % 4 == 3) {
        p[i] = 1.0f;
      } else if (!hdr) {
        p[i] = u(rng);
      } else {
        const float r = u(rng);
        // Black, ordinary light, light above the ring's and the caption's
        // white, above the peak, and below black.
        p[i] = r < 0.2f ? 0.0f : r < 0.5f ? u(rng) : r < 0.8f ? 2.5f + 10.0f * u(rng) : r < 0.9f ? 200.0f * u(rng)
                                                                                          : -u(rng);
      }
    }
    gl_.glGenTextures(1, &tex_);
    gl_.glBindTexture(GL_TEXTURE_2D, tex_);
    gl_.glTexImage2D(GL_TEXTURE_2D, 0, hdr ? GL_RGBA16F : GL_RGBA8, w, h, 0, GL_RGBA, GL_FLOAT, p.data());
    gl_.glBindTexture(GL_TEXTURE_2D, 0);
    gl_.glGenFramebuffers(1, &fbo_);
    gl_.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
    gl_.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex_, 0);
  }
  ~Noise() {
    gl_.glDeleteFramebuffers(1, &fbo_);
    gl_.glDeleteTextures(1, &tex_);
  }
  void draw(int w, int h) {
    gl_.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
    gl_.glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }

 private:
  QOpenGLFunctions_3_3_Core& gl_;
  GLuint tex_ = 0, fbo_ = 0;
};

// Rings of every kind of drive, with the waveform strip.
pellium::testing::TestFrame rings(int w) {
  pellium::testing::TestFrame t(96);
  std::mt19937 rng(static_cast<unsigned>(w));
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (auto& d : *t.drive) d = u(rng) < 0.2f ? 0.0f : u(rng);
  for (auto& g : *t.gamma) g = u(rng) < 0.5f ? 1.0f : 1.0f + 2.0f * u(rng);
  for (auto& c : *t.hist) c = {0.4f, 0.6f, u(rng)};
  t.f.wave = 1.0;
  t.sync();
  return t;
}

// Random premultiplied texels over the whole caption strip (transparent,
// half and fully covering), so that its every row, the last included,
// changes the picture.
void fill_caption(QOpenGLFunctions_3_3_Core& gl, const GLCapture& c) {
  std::mt19937 rng(static_cast<unsigned>(c.cap_rows()));
  std::uniform_int_distribution<int> u(0, 255);
  std::vector<std::uint8_t> t(static_cast<std::size_t>(c.w * c.cap_rows() * 4));
  for (std::size_t i = 0; i < t.size(); i += 4) {
    const int a = std::array<int, 4>{0, 255, u(rng), u(rng)}[static_cast<std::size_t>(u(rng) % 4)];
    for (int k = 0; k < 3; ++k) t[i + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(a ? u(rng) % (a + 1) : 0);
    t[i + 3] = static_cast<std::uint8_t>(a);
  }
  gl.glBindTexture(GL_TEXTURE_2D, c.captex());
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, c.w, c.cap_rows(), GL_RGBA, GL_UNSIGNED_BYTE, t.data());
  gl.glBindTexture(GL_TEXTURE_2D, 0);
}

struct Case {
  const char* name;
  int w, h;
  bool hdr;
  bool noise;  // else rings; noise has a caption strip of noise too
  bool caption = true;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ConversionAsBefore : public pellium::testing::GlTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ConversionAsBefore, EveryByteEqual) {
  const Case& c = GetParam();
  const std::optional<hdrrec::HdrSpec> hdr = c.hdr ? std::optional(hdrrec::HdrSpec::standard()) : std::nullopt;
  GLCapture cap(c.w, c.h, hdr);
  if (c.caption) cap.set_caption(Caption{{"Orvane reference", "Every byte, as before"}});
  ASSERT_EQ(cap.cap_rows() > 0, c.caption);
  RingGL ring;
  auto frame = rings(c.w);
  const std::shared_ptr<const Output> look = hdr ? hdr->output() : nullptr;
  std::unique_ptr<Noise> noise;
  if (c.noise) noise = std::make_unique<Noise>(*gl, c.w, c.h, c.hdr);
  if (c.noise && c.caption) fill_caption(*gl, cap);
  EXPECT_FALSE(cap.capture([&](int w, int h) {
    if (noise)
      noise->draw(w, h);
    else
      ring.draw(frame.f, w, h, false, look.get());
  }));
  const auto got = cap.flush();
  ASSERT_TRUE(got);
  const auto want = reference_frame(*gl, cap);
  ASSERT_EQ(got->first.size(), want.size());
  std::size_t differ = 0, first = want.size(), off = 0;
  if (!c.hdr) {
    for (std::size_t i = 0; i < want.size(); ++i)
      if (got->first[i] != want[i]) {
        ++differ;
        first = std::min(first, i);
      }
  } else {
    // Little-endian words, each a code times 64.
    for (std::size_t i = 0; i + 1 < want.size(); i += 2) {
      const int a = got->first[i] | (got->first[i + 1] << 8), b = want[i] | (want[i + 1] << 8);
      if (a == b) continue;
      ++off;
      if (std::abs(a - b) <= 64 && a % 64 == 0) continue;
      ++differ;
      first = std::min(first, i);
    }
    EXPECT_LE(off, want.size() / 2 / 100) << "words a code off";
  }
  EXPECT_EQ(differ, 0u) << "of " << want.size() << " bytes; the first at " << first;
  // Not all one colour: the comparison saw a picture.
  EXPECT_TRUE(std::any_of(want.begin(), want.end(), [&](std::uint8_t b) { return b != want[1]; }));
  cap.del();
  EXPECT_EQ(gl->glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Caption strips: 124 rows at 1080p, 67 (odd: a row of blocks half in the
// strip) at 1002 x 602, 72 in portrait, the whole picture at 1280 x 4 and
// at the tiny sizes.
INSTANTIATE_TEST_SUITE_P(
    Pictures, ConversionAsBefore,
    ::testing::Values(Case{"Rings1080p", 1920, 1080, false, false}, Case{"Rings1080pHdr10", 1920, 1080, true, false},
                      Case{"Rings720pHdr10NoCaption", 1280, 720, true, false, false},
                      Case{"RingsPortraitHdr10", 1080, 1920, true, false},
                      Case{"NoiseOddChroma", 1002, 602, false, true}, Case{"NoiseOddChromaHdr10", 1002, 602, true, true},
                      Case{"NoiseStripIsPicture", 1280, 4, false, true},
                      Case{"NoiseStripIsPictureHdr10", 1280, 4, true, true}, Case{"NoiseTiny", 6, 2, false, true},
                      Case{"NoiseTinyHdr10", 2, 6, true, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace pellium::recorder
