// The ring program's GL resources: the program and its uniforms, GL_INFO,
// the colour-table texture cache, texture uploads and the state draw leaves.
#include "pellium/render/ringgl.h"

#include <gtest/gtest.h>

#include <QOpenGLFunctions_3_3_Core>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "pellium/render/shader.h"
#include "tests/render/gl_support.h"

namespace pellium {
namespace {

using testing::GlContext;
using testing::GlTest;
using testing::TestFrame;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

const GLubyte* bytes(const char* s) { return reinterpret_cast<const GLubyte*>(s); }

class GlInfoRecord : public ::testing::Test {
 protected:
  void SetUp() override { _reset_gl_info(); }
  void TearDown() override { _reset_gl_info(); }
};

TEST_F(GlInfoRecord, FilledOnceFromTheStrings) {
  int asked = 0;
  _note_gl([&](GLenum) -> const GLubyte* {
    ++asked;
    throw std::runtime_error("lost context");
  });
  EXPECT_TRUE(GL_INFO().empty());  // a failure leaves it empty for the next try

  // Bytes that are not UTF-8 become U+FFFD; a null string is empty.
  _note_gl([](GLenum name) -> const GLubyte* {
    if (name == GL_RENDERER) return bytes("llvm\xff" "pipe \xc3\xa9");
    if (name == GL_VENDOR) return nullptr;
    return bytes("3.3 (Core Profile)");
  });
  const GlInfo want{"llvm\xef\xbf\xbdpipe \xc3\xa9", "", "3.3 (Core Profile)", true};
  EXPECT_EQ(GL_INFO(), want);

  // Filled: later readers are not even asked.
  _note_gl([&](GLenum) -> const GLubyte* {
    ++asked;
    return bytes("other");
  });
  EXPECT_EQ(GL_INFO(), want);
  EXPECT_EQ(asked, 1);
}

TEST_F(GlInfoRecord, ThreeNullStringsStillFillIt) {
  // A driver that answers every query with null has been read all the same:
  // the record holds three empty texts, counts as filled and is not asked again.
  _note_gl([](GLenum) -> const GLubyte* { return nullptr; });
  EXPECT_FALSE(GL_INFO().empty());
  EXPECT_EQ(GL_INFO(), (GlInfo{"", "", "", true}));
  int asked = 0;
  _note_gl([&](GLenum) -> const GLubyte* {
    ++asked;
    return bytes("later");
  });
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(GL_INFO(), (GlInfo{"", "", "", true}));
}

class RingGLTest : public GlTest {
 protected:
  void SetUp() override {
    GlTest::SetUp();
    if (HasFatalFailure()) return;
    _reset_gl_info();
  }
  void TearDown() override {
    ring.reset();
    GlTest::TearDown();
  }
  std::vector<float> texels(GLuint tex, GLenum fmt, std::size_t n) {
    std::vector<float> out(n);
    gl->glBindTexture(GL_TEXTURE_2D, tex);
    gl->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl->glGetTexImage(GL_TEXTURE_2D, 0, fmt, GL_FLOAT, out.data());
    return out;
  }
  std::unique_ptr<RingGL> ring;
};

TEST_F(RingGLTest, ProgramAndResources) {
  ring = std::make_unique<RingGL>();
  GLint linked = 0;
  gl->glGetProgramiv(ring->prog, GL_LINK_STATUS, &linked);
  EXPECT_EQ(linked, GL_TRUE);
  EXPECT_EQ(ring->prog, ring->_program(RingVariant{}).prog);  // the plain disc's, made at once
  EXPECT_NE(ring->vao, 0u);
  // Every uniform the picture reads has a place in some program; the three
  // carried ones, iLinear and iWave (compiled into the programs and their
  // places) may have none.
  const RingVariant variants[] = {{},
                                  {true, true, false, true, RingPart::disc, false},
                                  {false, false, false, false, RingPart::strip},
                                  {true, false, false, false, RingPart::both}};
  for (int i = 0; i < UNIFORM_COUNT; ++i) {
    const std::string name = UNIFORM_NAMES[static_cast<std::size_t>(i)];
    if (name == "iShape" || name == "iStemBlend" || name == "iRectHalf" || name == "iLinear" || name == "iWave")
      continue;
    bool used = false;
    for (const RingVariant& v : variants) {
      const RingProgram& p = ring->_program(v);
      EXPECT_EQ(p.loc[name], gl->glGetUniformLocation(p.prog, name.c_str())) << name;
      used = used || p.loc[name] >= 0;
    }
    EXPECT_TRUE(used) << name;
  }

  // The texture sizes and formats.
  const struct {
    GLuint tex;
    GLint w, h, internal;
  } textures[] = {{ring->t_drive, MAX_BANDS, DRIVE_TEXTURE_ROWS, GL_RGBA32F}, {ring->t_axis, 256, 1, GL_RG32F},
                  {ring->t_hist, HIST, 1, GL_RGB32F}};
  for (const auto& t : textures) {
    GLint w = 0, h = 0, internal = 0;
    gl->glBindTexture(GL_TEXTURE_2D, t.tex);
    gl->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    gl->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    gl->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
    EXPECT_EQ(w, t.w);
    EXPECT_EQ(h, t.h);
    EXPECT_EQ(internal, t.internal);
  }
  EXPECT_EQ(ring->_rows, initial_drive_rows());

  // The OpenGL in use was noted, the context's own strings.
  const GlInfo info = GL_INFO();
  EXPECT_EQ(info.renderer, reinterpret_cast<const char*>(gl->glGetString(GL_RENDERER)));
  EXPECT_EQ(info.vendor, reinterpret_cast<const char*>(gl->glGetString(GL_VENDOR)));
  EXPECT_EQ(info.version, reinterpret_cast<const char*>(gl->glGetString(GL_VERSION)));
}

TEST_F(RingGLTest, GlInfoStaysAsTheFirstFilledIt) {
  _note_gl([](GLenum) { return bytes("first"); });
  ring = std::make_unique<RingGL>();
  {
    GlContext other;  // a second context, another RingGL
    ASSERT_TRUE(other.ok);
    RingGL second;
  }
  EXPECT_EQ(GL_INFO(), (GlInfo{"first", "first", "first", true}));
}

TEST_F(RingGLTest, FragmentTextAndCompileErrors) {
  const RingVariant v{true, false, false, true, RingPart::both};
  const std::string text = _ring_fragment_text(v);
  EXPECT_EQ(count(text, "MAX_RINGS"), 0u);
  EXPECT_EQ(count(text, "LEG_N"), 0u);
  EXPECT_EQ(count(text, "1024.0"), count(FRAG, "MAX_RINGS") + count(FRAG, "1024.0"));
  EXPECT_EQ(count(text, "8192"), count(FRAG, "LEG_N") + count(FRAG, "8192"));
  EXPECT_GT(count(FRAG, "MAX_RINGS"), 0u);
  // The switches right after the version line, which stays first.
  EXPECT_EQ(text.rfind("#version 330 core\n#define LINEAR 1\n#define KERNEL 0\n#define THIN 0\n#define PYRAMID 1\n"
                       "#define PART_DISC 1\n#define PART_STRIP 1\n",
                       0),
            0u);
  EXPECT_EQ(_region_vertex_text(v).rfind("#version 330 core\n#define LINEAR 1\n", 0), 0u);
  EXPECT_EQ(std::string(VERT).rfind("#version 330 core", 0), 0u);

  // A syntax error: the message is the driver's log, nothing added.
  const std::string bad = "#version 330 core\nout vec4 c;\nvoid main() { c = vec4(1.0) }\n";
  std::string message;
  try {
    _compile(bad, GL_FRAGMENT_SHADER);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  const GLuint s = gl->glCreateShader(GL_FRAGMENT_SHADER);
  const char* src = bad.c_str();
  gl->glShaderSource(s, 1, &src, nullptr);
  gl->glCompileShader(s);
  char log[4096] = {};
  gl->glGetShaderInfoLog(s, sizeof log, nullptr, log);
  gl->glDeleteShader(s);
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message, log);
}

TEST_F(RingGLTest, ColourTableCache) {
  ring = std::make_unique<RingGL>();
  const ColourTable base = axis_legs(SRGB, 100.0);
  // Nine tables, each a copy of the sRGB table with its first value marked.
  std::vector<Output> outs;
  for (int i = 0; i < 9; ++i) {
    FloatArray t = *base.table;
    t[0] = static_cast<float>(-i - 1);
    outs.emplace_back(base.bounds, std::make_shared<const FloatArray>(std::move(t)));
  }
  gl->glActiveTexture(GL_TEXTURE0 + RingGL::TABLE_UNIT);
  std::vector<GLuint> tex;
  for (int i = 0; i < 8; ++i) tex.push_back(ring->_table(outs[static_cast<std::size_t>(i)]));
  for (GLuint t : tex) EXPECT_TRUE(gl->glIsTexture(t));
  EXPECT_EQ(texels(tex[3], GL_RED, LEG_ENTRIES * LEGS), outs[3].table->values());

  const GLuint ninth = ring->_table(outs[8]);  // pushes out the first made
  EXPECT_FALSE(gl->glIsTexture(tex[0]));
  EXPECT_EQ(ring->_tables.size(), 8u);
  EXPECT_EQ(ring->_table(outs[1]), tex[1]);  // a hit: no new texture
  EXPECT_EQ(ring->_table(outs[8]), ninth);
  const GLuint again = ring->_table(outs[0]);  // made anew; now the second goes
  EXPECT_TRUE(gl->glIsTexture(again));
  EXPECT_FALSE(gl->glIsTexture(tex[1]));
  EXPECT_EQ(texels(again, GL_RED, LEG_ENTRIES * LEGS)[0], -1.0f);
  EXPECT_EQ(ring->_tables.front().table, outs[2].table);

  // Outputs over one table array share its texture; an equal copy does not.
  const Output a(outs[5].bounds, outs[5].table, std::nullopt, true, 3.0, 2.0, "other");
  EXPECT_EQ(ring->_table(a), tex[5]);
  const Output copy(outs[5].bounds, std::make_shared<const FloatArray>(*outs[5].table));
  EXPECT_NE(ring->_table(copy), tex[5]);
}

TEST_F(RingGLTest, UploadsReplaceTheirTexels) {
  ring = std::make_unique<RingGL>();
  std::vector<float> axis(256), hist(HIST * 3);
  for (std::size_t i = 0; i < axis.size(); ++i) axis[i] = static_cast<float>(i) / 255.0f;
  for (std::size_t i = 0; i < hist.size(); ++i) hist[i] = static_cast<float>(i % 7) / 7.0f;
  ring->_upload(ring->t_axis, 1, axis, GL_RED);
  GLint active = 0, bound = 0;
  gl->glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  gl->glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(active, GL_TEXTURE1);
  EXPECT_EQ(static_cast<GLuint>(bound), ring->t_axis);
  EXPECT_EQ(texels(ring->t_axis, GL_RED, 256), axis);
  ring->_upload(ring->t_hist, 2, hist, GL_RGB);
  EXPECT_EQ(texels(ring->t_hist, GL_RGB, HIST * 3), hist);

  // The drive upload replaces the whole texture from the memory copy.
  TestFrame t(300);
  (*t.drive)[7] = 0.5f;
  ring->_upload_drive(t.sync(), 0.1, 0.2);
  EXPECT_EQ(ring->_rows[drive_index(0, 7, 0)], 0.5f);
  const std::vector<float> drive = texels(ring->t_drive, GL_RGBA, 4 * MAX_BANDS * DRIVE_TEXTURE_ROWS);
  EXPECT_EQ(0, std::memcmp(drive.data(), ring->_rows.data(), sizeof(ring->_rows)));
  gl->glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  EXPECT_EQ(active, GL_TEXTURE0);
}

TEST_F(RingGLTest, DrawUploadsTheAxisTableByIdentity) {
  ring = std::make_unique<RingGL>();
  testing::Target target(*gl, 64, 64);
  TestFrame t(10);
  ring->draw(t.sync(), 64, 64);
  EXPECT_EQ(texels(ring->t_axis, GL_RED, 256)[128], (*t.axis)[128]);

  // Changed in place: the same array object, not uploaded again.
  (*t.axis)[128] = 0.25f;
  ring->draw(t.sync(), 64, 64);
  EXPECT_NE(texels(ring->t_axis, GL_RED, 256)[128], 0.25f);
  // An equal copy is another array: uploaded.
  t.axis = std::make_shared<AxisTable>(*t.axis);
  ring->draw(t.sync(), 64, 64);
  EXPECT_EQ(texels(ring->t_axis, GL_RED, 256)[128], 0.25f);
  EXPECT_EQ(ring->_axis, t.axis);
}

TEST_F(RingGLTest, StateLeftByDraw) {
  ring = std::make_unique<RingGL>();
  testing::Target target(*gl, 96, 80);
  ASSERT_TRUE(target.complete);
  GLuint read_fbo = 0;
  gl->glGenFramebuffers(1, &read_fbo);
  gl->glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fbo);
  // A frame capture keeps its picture and caption on units 3 and 4 between
  // draws; the rings, strip included, must leave them bound.
  GLuint capture_tex[2] = {};
  gl->glGenTextures(2, capture_tex);
  for (int i = 0; i < 2; ++i) {
    gl->glActiveTexture(GL_TEXTURE3 + static_cast<GLenum>(i));
    gl->glBindTexture(GL_TEXTURE_2D, capture_tex[i]);
  }
  gl->glActiveTexture(GL_TEXTURE0);
  TestFrame t(40);
  t.f.wave = 1.0;
  ring->draw(t.sync(), 96, 80, true);

  auto get = [&](GLenum what) {
    GLint v = 0;
    gl->glGetIntegerv(what, &v);
    return v;
  };
  auto bound_on = [&](int unit) {
    gl->glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    return static_cast<GLuint>(get(GL_TEXTURE_BINDING_2D));
  };
  EXPECT_FALSE(gl->glIsEnabled(GL_BLEND));
  EXPECT_EQ(get(GL_BLEND_SRC_RGB), GL_ONE);
  EXPECT_EQ(get(GL_BLEND_DST_RGB), GL_ONE_MINUS_SRC_ALPHA);
  EXPECT_EQ(get(GL_BLEND_DST_ALPHA), GL_ONE_MINUS_SRC_ALPHA);
  EXPECT_EQ(get(GL_CURRENT_PROGRAM), 0);
  EXPECT_EQ(get(GL_VERTEX_ARRAY_BINDING), 0);
  EXPECT_EQ(get(GL_ACTIVE_TEXTURE), GL_TEXTURE0);
  GLint viewport[4] = {};
  gl->glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], 96);
  EXPECT_EQ(viewport[3], 80);
  EXPECT_EQ(static_cast<GLuint>(get(GL_DRAW_FRAMEBUFFER_BINDING)), target.fbo());
  EXPECT_EQ(static_cast<GLuint>(get(GL_READ_FRAMEBUFFER_BINDING)), read_fbo);
  GLfloat clear[4] = {};
  gl->glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
  EXPECT_EQ(clear[3], 0.0f);
  EXPECT_EQ(bound_on(0), ring->t_drive);
  EXPECT_EQ(bound_on(1), ring->t_axis);
  EXPECT_EQ(bound_on(2), ring->t_hist);
  EXPECT_EQ(bound_on(RingGL::TABLE_UNIT), ring->_tables.at(0).tex);
  EXPECT_EQ(bound_on(3), capture_tex[0]);
  EXPECT_EQ(bound_on(4), capture_tex[1]);
  gl->glActiveTexture(GL_TEXTURE0);
  EXPECT_EQ(ring->_tables.at(0).table, sdr_output()->table);  // no output: the 8-bit picture's

  // Opaque drawing keeps the target's alpha.
  gl->glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  ring->draw(t.sync(), 96, 80, false);
  EXPECT_EQ(get(GL_BLEND_SRC_ALPHA), GL_ZERO);
  EXPECT_EQ(get(GL_BLEND_DST_ALPHA), GL_ONE);
  gl->glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
  EXPECT_EQ(clear[3], 1.0f);
  gl->glDeleteFramebuffers(1, &read_fbo);
  EXPECT_EQ(gl->glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(RingGLTest, UniformsOfADrawnFrame) {
  // What the ring program holds after a frame: read back from the program,
  // so a value sent to the wrong uniform, in the wrong unit or with the
  // matrix the wrong way round shows here.
  ring = std::make_unique<RingGL>();
  const int W = 300, H = 200;
  testing::Target target(*gl, W, H, GL_RGBA32F);
  const Gamut wide{{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}, {0.3127, 0.329}};
  const Output hdr = hdr_output(wide, 240.0, 600.0);
  TestFrame t(37);
  t.f.rings = 37.4;  // drawn as 37 rings; the uniform carries the frame's own value
  t.f.alpha = 0.75;
  t.f.backdrop = 1.0;
  t.f.head = 17.0;
  t.f.wave = 1.0;
  t.f.blend = 0.0;
  t.f.kernel = -0.3;  // drawn as 0
  t.f.invert = 1.0;
  t.f.scale = 0.8;
  t.f.offset = {0.1, -0.25};

  // A uniform as every program of the frame that reads it holds it (they
  // must agree); empty when none reads it.
  auto value = [&](const char* name) {
    std::vector<float> seen;
    for (const RingVariant& v : ring->_drawn) {
      const GLuint p = ring->_program(v).prog;
      const GLint at = gl->glGetUniformLocation(p, name);
      if (at < 0) continue;
      GLfloat got[9] = {};
      gl->glGetUniformfv(p, at, got);
      const std::vector<float> here(got, got + 9);
      if (!seen.empty()) {
        EXPECT_EQ(here, seen) << name;
      }
      seen = here;
    }
    return seen;
  };
  auto unit_of = [&](const char* name) {
    GLint unit = -1;
    for (const RingVariant& v : ring->_drawn) {
      const GLuint p = ring->_program(v).prog;
      const GLint at = gl->glGetUniformLocation(p, name);
      if (at >= 0) gl->glGetUniformiv(p, at, &unit);
    }
    return unit;
  };

  const struct {
    const char* name;
    double shape, fit;
    const Output* out;
    double unit, strip_half, wave, ox, oy;
  } cases[] = {
      {"ordinary, 8-bit", 0.0, 1.0, nullptr, layout(W, H, 0.8).unit, layout(W, H, 0.8).strip_half, 1.0, 30.0, -50.0},
      {"rectangle, HDR", 1.0, 0.0, &hdr, layout(W, H, 0.8, true).unit, layout(W, H, 0.8, true).strip_half, 1.0, 30.0,
       -50.0},
      {"fitted, HDR", 1.0, 1.0, &hdr, fit_layout(W, H).unit, 40.0, 0.0, 0.0, -38.0 * fit_layout(W, H).unit},
  };
  for (const auto& c : cases) {
    t.f.shape = c.shape;
    t.f.fit = c.fit;
    ring->draw(t.sync(), W, H, false, c.out);
    const Output& out = c.out ? *c.out : *sdr_output();
    const struct {
      const char* uniform;
      std::vector<double> want;
    } expect[] = {
        {"iResolution", {W, H}},
        {"iAlpha", {0.75}},
        {"iUnit", {c.unit}},
        {"iBackdrop", {1.0}},
        {"iRings", {37.4}},
        {"iHead", {17.0}},
        {"iWave", {c.wave}},
        {"iStripHalf", {c.strip_half}},
        {"iOffset", {c.ox, c.oy}},
        {"iBlend", {0.0}},
        {"iSigma", {0.0}},
        {"iLinear", {out.linear ? 1.0 : 0.0}},
        {"iScale", {out.scale}},
        {"iPeak", {out.peak}},
        {"iInvert", {1.0}},
    };
    // Compiled into the programs rather than read: iLinear (and with it
    // iScale in the 8-bit picture), and iWave and iSigma in the choice of
    // programs; a frame without strip has no program that reads the strip's
    // uniforms.
    const bool strip = c.wave > 0.5;
    for (const auto& e : expect) {
      const std::vector<float> got = value(e.uniform);
      const std::string u = e.uniform;
      if (u == "iLinear" || u == "iWave" || u == "iSigma" || (!out.linear && u == "iScale") ||
          (!strip && (u == "iHead" || u == "iStripHalf"))) {
        EXPECT_TRUE(got.empty()) << c.name << " " << u;
        continue;
      }
      ASSERT_FALSE(got.empty()) << c.name << " " << u;
      for (std::size_t i = 0; i < e.want.size(); ++i)
        EXPECT_FLOAT_EQ(got[i], static_cast<float>(e.want[i])) << c.name << " " << e.uniform << "[" << i << "]";
    }
    for (int i = 0; i <= LEGS; ++i) {
      const std::string name = "iLeg[" + std::to_string(i) + "]";
      EXPECT_FLOAT_EQ(value(name.c_str())[0], static_cast<float>((*out.bounds)[static_cast<std::size_t>(i)]))
          << c.name << " " << name;
    }
    // GLSL reads a mat3 column by column: column j holds out.matrix[.][j].
    // The identity is compiled into the programs rather than read.
    const std::vector<float> m = value("iToOut");
    if (out.matrix == IDENTITY3) {
      EXPECT_TRUE(m.empty()) << c.name;
    } else {
      ASSERT_EQ(m.size(), 9u) << c.name;
    }
    for (int row = 0; row < 3 && !m.empty(); ++row)
      for (int col = 0; col < 3; ++col)
        EXPECT_FLOAT_EQ(m[static_cast<std::size_t>(col * 3 + row)],
                        static_cast<float>(out.matrix[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)]))
            << c.name << " iToOut " << row << "," << col;
    EXPECT_EQ(unit_of("driveTex"), 0) << c.name;
    EXPECT_EQ(unit_of("axisTex"), 1) << c.name;
    EXPECT_EQ(unit_of("histTex"), strip ? 2 : -1) << c.name;
    EXPECT_EQ(unit_of("stripTex"), strip && !out.linear ? RingGL::STRIP_UNIT : -1) << c.name;
    EXPECT_EQ(unit_of("colourTex"), RingGL::TABLE_UNIT) << c.name;
  }
  EXPECT_EQ(gl->glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(RingGLTest, FramesWithoutTheirArraysAreRefused) {
  ring = std::make_unique<RingGL>();
  testing::Target target(*gl, 32, 32);
  for (const char* missing : {"drive", "axis", "hist"}) {
    TestFrame t(10);
    FrameValues f = t.sync();
    if (std::string(missing) == "drive") f.drive.reset();
    if (std::string(missing) == "axis") f.axis.reset();
    if (std::string(missing) == "hist") f.hist.reset();
    try {
      ring->draw(f, 32, 32);
      ADD_FAILURE() << "drawn without " << missing;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
  }
  // The next whole frame draws.
  TestFrame t(10);
  EXPECT_NO_THROW(ring->draw(t.sync(), 32, 32));
}

}  // namespace
}  // namespace pellium
