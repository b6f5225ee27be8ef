// The GLSL text of the light mixer compiled and run by a real OpenGL 3.3
// core driver, against the array functions.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QSurfaceFormat>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "pellium/cam16/cam16.h"
#include "pellium/spectrum/gamut.h"
#include "tests/support/services.h"

namespace pellium::cam16 {
namespace {

// The application object Qt's GL needs, made once on the test thread.
void ensure_application() {
  // Qt allows a single application object per process, so one that already exists is used as it
  // is.
  if (QGuiApplication::instance()) return;
  // Qt refers to argc and argv for as long as the application lives, so they must be static rather
  // than locals of this call.
  static int argc = 1;
  static char name[] = "test_cam16";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);  // lives until the process ends
}

// Starts without a version line because run() puts that line and the mixer's functions in front.
// Every vertex is one case: its inputs are the case's five vectors, and its four outputs are
// captured instead of drawn. Lights with amount 0 go through camAdd as well.
const char* const VERTEX_MAIN = R"(
in vec3 lightA;
in vec3 lightB;
in vec3 lightC;
in vec3 amounts;
in vec3 place;
uniform mat3 toDisplay;
out vec3 ucsA;
out vec3 rgbOfPlace;
out vec3 mixed;
out vec3 squashed;
void main() {
    ucsA = camToUcs(lightA);
    rgbOfPlace = camFromUcs(place);
    vec4 acc = vec4(0.0);
    float lum = 0.0;
    camAdd(lightA, amounts.x, acc, lum);
    camAdd(lightB, amounts.y, acc, lum);
    camAdd(lightC, amounts.z, acc, lum);
    mixed = camMix(acc, lum, toDisplay);
    squashed = camSquash(lightA * 100.0 + 1.0);
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
)";

// Does no work in these tests: run() discards the points before rasterization, and the results
// come from the vertex stage.
const char* const FRAGMENT = R"(#version 330 core
out vec4 colour;
void main() { colour = vec4(1.0); }
)";

// One vertex of input. run() packs the fields in this order, and its list of attribute names has
// to follow the same order.
struct Case {
  Vec3 a, b, c, amounts, place;
};
// Five vectors of three floats for each case.
constexpr int IN_FLOATS = 15;
// Four vectors of three floats for each case, found at offsets 0, 3, 6 and 9.
constexpr int OUT_FLOATS = 12;

// Gives each test a current OpenGL context of its own on an offscreen surface, so no window is
// opened. run() builds its program and buffers anew on every call and deletes them again, so calls
// share nothing but the context.
class GlslMixer : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLIUM_REQUIRE(pellium::testing::require_display);
    ensure_application();
    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    surface_ = std::make_unique<QOffscreenSurface>();
    surface_->setFormat(format);
    surface_->create();
    context_ = std::make_unique<QOpenGLContext>();
    context_->setFormat(format);
    ASSERT_TRUE(context_->create()) << "no OpenGL context";
    ASSERT_TRUE(context_->makeCurrent(surface_.get()));
    // The requested format is only a wish, so the context that was made is checked. Pairs compare
    // the major version first: 4.1 passes and 3.2 does not.
    const auto made = context_->format();
    ASSERT_GE(std::make_pair(made.majorVersion(), made.minorVersion()), std::make_pair(3, 3));
    ASSERT_EQ(made.profile(), QSurfaceFormat::CoreProfile);
    // Owned by the context: usable only while the context lives and is current.
    gl_ = context_->extraFunctions();
  }

  void TearDown() override {
    // The context is missing when SetUp ended before making it.
    if (context_) context_->doneCurrent();
  }

  // Returns the shader even when it does not compile; the failure is recorded with the driver's
  // log and the test goes on. The caller deletes the shader.
  GLuint compile(GLenum kind, const std::string& text) {
    GLuint s = gl_->glCreateShader(kind);
    const char* src = text.c_str();
    gl_->glShaderSource(s, 1, &src, nullptr);
    gl_->glCompileShader(s);
    GLint ok = 0;
    gl_->glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
      char log[4096] = {};
      gl_->glGetShaderInfoLog(s, sizeof log, nullptr, log);
      ADD_FAILURE() << "shader does not compile:\n" << log;
    }
    return s;
  }

  // Runs the mixer on every case with transform feedback: OUT_FLOATS per case.
  std::vector<float> run(const std::vector<Case>& cases, const Mat3& to_display) {
    const GLuint vs = compile(GL_VERTEX_SHADER, std::string("#version 330 core\n") + GLSL + VERTEX_MAIN);
    const GLuint fs = compile(GL_FRAGMENT_SHADER, FRAGMENT);
    const GLuint prog = gl_->glCreateProgram();
    gl_->glAttachShader(prog, vs);
    gl_->glAttachShader(prog, fs);
    const char* outs[] = {"ucsA", "rgbOfPlace", "mixed", "squashed"};
    // Has to come before linking, which is when the choice of captured outputs takes effect.
    // Interleaved means that each vertex writes its four outputs side by side, in the order of
    // this list.
    gl_->glTransformFeedbackVaryings(prog, 4, outs, GL_INTERLEAVED_ATTRIBS);
    gl_->glLinkProgram(prog);
    GLint linked = 0;
    gl_->glGetProgramiv(prog, GL_LINK_STATUS, &linked);
    EXPECT_TRUE(linked) << "program does not link";
    // glUniform calls act on the program in use, so this must precede setting toDisplay.
    gl_->glUseProgram(prog);
    // GLSL's mat3 is filled column by column.
    float m[9];
    // Row 0, column 1 of the matrix, for example, lands in m[3]. The upload therefore asks for no
    // transposing.
    for (int col = 0; col < 3; ++col)
      for (int row = 0; row < 3; ++row) m[3 * col + row] = static_cast<float>(to_display[row][col]);
    gl_->glUniformMatrix3fv(gl_->glGetUniformLocation(prog, "toDisplay"), 1, GL_FALSE, m);

    std::vector<float> in;
    for (const auto& c : cases)
      for (const Vec3* v : {&c.a, &c.b, &c.c, &c.amounts, &c.place})
        for (double x : *v) in.push_back(static_cast<float>(x));
    GLuint vao = 0, vbo = 0, tfo = 0;
    // The core profile has no default vertex array, so one must be bound before attributes are set
    // up.
    gl_->glGenVertexArrays(1, &vao);
    gl_->glBindVertexArray(vao);
    gl_->glGenBuffers(1, &vbo);
    gl_->glBindBuffer(GL_ARRAY_BUFFER, vbo);
    gl_->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(in.size() * sizeof(float)), in.data(), GL_STATIC_DRAW);
    const char* ins[] = {"lightA", "lightB", "lightC", "amounts", "place"};
    for (int i = 0; i < 5; ++i) {
      // The location is -1 for an input the linker has dropped as unused, so every input must
      // affect some output.
      const GLint loc = gl_->glGetAttribLocation(prog, ins[i]);
      EXPECT_GE(loc, 0) << ins[i];
      gl_->glEnableVertexAttribArray(static_cast<GLuint>(loc));
      // The stride is a whole case, 60 bytes. The amounts, with i = 3, start 36 bytes into it.
      gl_->glVertexAttribPointer(static_cast<GLuint>(loc), 3, GL_FLOAT, GL_FALSE, IN_FLOATS * sizeof(float),
                                 reinterpret_cast<const void*>(static_cast<std::uintptr_t>(3 * i * sizeof(float))));
    }
    const auto out_bytes = static_cast<GLsizeiptr>(cases.size() * OUT_FLOATS * sizeof(float));
    gl_->glGenBuffers(1, &tfo);
    gl_->glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, tfo);
    // Only reserves the space: six cases of 12 floats take 288 bytes.
    gl_->glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, out_bytes, nullptr, GL_STATIC_READ);
    gl_->glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, tfo);
    // Ends the pipeline after the capture, so nothing is rasterized or written to a framebuffer.
    gl_->glEnable(GL_RASTERIZER_DISCARD);
    // The mode must agree with the draw call. With points, each input vertex gives exactly one
    // record, in the order of the cases.
    gl_->glBeginTransformFeedback(GL_POINTS);
    gl_->glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(cases.size()));
    gl_->glEndTransformFeedback();
    gl_->glDisable(GL_RASTERIZER_DISCARD);
    // Filled with NaN so that results that could not be read back fail every comparison instead of
    // passing as zeros.
    std::vector<float> out(cases.size() * OUT_FLOATS, NAN);
    // Mapping for reading waits until the driver has finished writing the captured results.
    if (const void* p = gl_->glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, out_bytes, GL_MAP_READ_BIT)) {
      std::memcpy(out.data(), p, static_cast<std::size_t>(out_bytes));
      gl_->glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
    }
    // GL keeps an error until it is asked for, so one check here covers the calls above.
    EXPECT_EQ(gl_->glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    gl_->glDeleteBuffers(1, &tfo);
    gl_->glDeleteBuffers(1, &vbo);
    gl_->glDeleteVertexArrays(1, &vao);
    // GL puts off deleting a program in use and shaders still attached, so the order of these
    // calls does not matter.
    gl_->glDeleteProgram(prog);
    gl_->glDeleteShader(vs);
    gl_->glDeleteShader(fs);
    return out;
  }

  // Declared before the context so that it is destroyed after it; members go in reverse order.
  std::unique_ptr<QOffscreenSurface> surface_;
  std::unique_ptr<QOpenGLContext> context_;
  QOpenGLExtraFunctions* gl_ = nullptr;
};

// Rounds the inputs as the shader receives them. Both sides then start from the same numbers, and
// a difference comes from the calculation alone.
Vec3 as_float(const Vec3& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// Agreement to single precision: the mix runs every light through the
// forward and the inverse model (a few dozen powers and logarithms), so the
// float results carry some tens of float roundings (about 6e-6 of their
// size seen with Mesa); 1e-5 of the size of the result's parts.
void expect_single(const float* got, const Vec3& want, double scale, const std::string& what) {
  // The bound is absolute once scaled: a scale of 100 allows 1e-3.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-5 * scale) << what << " [" << i << "]";
}

TEST_F(GlslMixer, AgreesWithTheArrayFunctions) {
  // Besides ordinary lights the cases have negative and black ones, amounts that are all 0, and a
  // place of negative lightness.
  const std::vector<Case> cases = {
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, to_ucs(Vec3{0.2, 0.5, 0.9})},
      {{-0.3, 1, -0.1}, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, to_ucs(Vec3{1, 1, 1})},
      {{1, 1, 1}, {0.5, 0.2, 0.1}, {-0.2, -0.1, -0.3}, {0.5, 2, 1}, to_ucs(Vec3{-0.1, 0.5, 0.2})},
      {{0.02, 0.3, 0.9}, {2.5, 1.2, 0.1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
      {{-0.1, 0.5, 0.2}, {1, 0, 0}, {0, 1, 0}, {0.3, 0.7, 0}, {-4, 0, 0}},
      {{0, 0, 0}, {0.9, 0.9, 0.2}, {0.1, 0.2, 1}, {3, 0.25, 0.75}, to_ucs(Vec3{2.5, 1.2, 0.1})},
  };
  // The identity stands for a BT.709 display; the second matrix moves the limit to that of
  // BT.2020.
  for (const Mat3& display : {IDENTITY3, convert_matrix(SRGB, BT2020)}) {
    const std::vector<float> out = run(cases, display);
    ASSERT_EQ(out.size(), cases.size() * OUT_FLOATS);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const Case& c = cases[k];
      // The records follow one another, so case 2 starts at float 24.
      const float* o = &out[k * OUT_FLOATS];
      const std::string what = "case " + std::to_string(k);
      const Vec3 a = as_float(c.a);
      // Scaled by 100 because that is the lightness of white.
      expect_single(o, to_ucs(a), 100.0, what + " camToUcs");
      const Vec3 back = from_ucs(as_float(c.place));
      // The scale is the largest component but at least 1, so that results near 0 are not held to
      // a bound finer than float arithmetic can meet.
      expect_single(o + 3, back, std::max({1.0, std::fabs(back[0]), std::fabs(back[1]), std::fabs(back[2])}),
                    what + " camFromUcs");
      const Array lights({3, 3}, {as_float(c.a)[0], as_float(c.a)[1], as_float(c.a)[2], as_float(c.b)[0],
                                  as_float(c.b)[1], as_float(c.b)[2], as_float(c.c)[0], as_float(c.c)[1],
                                  as_float(c.c)[2]});
      const Vec3 w = as_float(c.amounts);
      const Array m = mix(lights, Array{w[0], w[1], w[2]}, display);
      expect_single(o + 6, {m[0], m[1], m[2]}, std::max({1.0, std::fabs(m[0]), std::fabs(m[1]), std::fabs(m[2])}),
                    what + " camMix");
      // The argument is formed in double here and in float by the shader; a component of 1 gives
      // 101.
      expect_single(o + 9, {_squash(a[0] * 100 + 1), _squash(a[1] * 100 + 1), _squash(a[2] * 100 + 1)}, 100.0,
                    what + " camSquash");
    }
  }
}

}  // namespace
}  // namespace pellium::cam16
