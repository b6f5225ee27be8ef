#include "pellium/recorder/glcapture.h"

#include <QImage>
#include <QPainter>
#include <QString>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "pellium/recorder/encoders.h"
#include "pellium/render/caption.h"
#include "pellium/render/ringgl.h"
#include "pellium/render/shader.h"

namespace pellium::recorder {

const char* const _YUV_FRAG = R"(#version 330 core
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

const char* const _P010_FRAG = R"(#version 330 core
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

void gl_check(QOpenGLFunctions_3_3_Core& gl, const char* call) {
  const GLenum e = gl.glGetError();
  if (e == GL_NO_ERROR) return;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s failed with GL error 0x%04x", call, e);
  throw std::runtime_error(buf);
}

namespace {
// Runs one GL call and checks the error state after it, naming the call.
#define GLC(gl, call)          \
  do {                         \
    (gl).call;                 \
    gl_check((gl), #call);     \
  } while (0)

// The info log of a shader or program, as "Recording shader: " and the
// driver's text (invalid bytes replaced, not trimmed).
template <class Getiv, class GetLog>
RecordError log_error(QOpenGLFunctions_3_3_Core& gl, GLuint obj, Getiv getiv, GetLog getlog) {
  GLint n = 0;
  (gl.*getiv)(obj, GL_INFO_LOG_LENGTH, &n);
  gl_check(gl, "glGet*iv(GL_INFO_LOG_LENGTH)");
  std::vector<char> log(static_cast<std::size_t>(std::max(n, 1)));
  GLsizei got = 0;
  (gl.*getlog)(obj, static_cast<GLsizei>(log.size()), &got, log.data());
  gl_check(gl, "glGet*InfoLog");
  return RecordError("Recording shader: " +
                     QString::fromUtf8(log.data(), static_cast<qsizetype>(got)).toStdString());
}
}  // namespace

GLuint _shader(const std::string& src, GLenum kind) {
  auto& gl = _gl33();
  const GLuint s = gl.glCreateShader(kind);
  gl_check(gl, "glCreateShader");
  const char* text = src.c_str();
  const GLint len = static_cast<GLint>(src.size());
  GLC(gl, glShaderSource(s, 1, &text, &len));
  GLC(gl, glCompileShader(s));
  GLint ok = 0;
  GLC(gl, glGetShaderiv(s, GL_COMPILE_STATUS, &ok));
  if (ok) return s;
  const RecordError e =
      log_error(gl, s, &QOpenGLFunctions_3_3_Core::glGetShaderiv, &QOpenGLFunctions_3_3_Core::glGetShaderInfoLog);
  GLC(gl, glDeleteShader(s));
  throw e;
}

GLuint _texture(GLenum internal, int w, int h, GLenum fmt, GLenum kind) {
  auto& gl = _gl33();
  GLuint t = 0;
  GLC(gl, glGenTextures(1, &t));
  GLC(gl, glBindTexture(GL_TEXTURE_2D, t));
  GLC(gl, glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST));
  GLC(gl, glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST));
  GLC(gl, glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0));
  GLC(gl, glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), w, h, 0, fmt, kind, nullptr));
  GLC(gl, glBindTexture(GL_TEXTURE_2D, 0));
  return t;
}

GLuint _framebuffer(GLuint tex, const std::string& what, const GlHooks& hooks) {
  auto& gl = _gl33();
  GLuint f = 0;
  GLC(gl, glGenFramebuffers(1, &f));
  GLC(gl, glBindFramebuffer(GL_FRAMEBUFFER, f));
  GLC(gl, glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0));
  GLenum status = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER);
  gl_check(gl, "glCheckFramebufferStatus");
  if (hooks.status) status = hooks.status(status);
  if (status == GL_FRAMEBUFFER_COMPLETE) return f;
  GLC(gl, glDeleteFramebuffers(1, &f));
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", status);
  throw RecordError("The graphics card cannot draw a " + what + " picture (framebuffer status 0x" + hex + ").");
}

void* _map_address(void* ptr) {
  if (!ptr) throw RecordError("Could not read the picture back from the graphics card.");
  return ptr;
}

GLCapture::GLCapture(int w_, int h_, std::optional<hdrrec::HdrSpec> hdr_, GlHooks hooks)
    : w(w_), h(h_), hdr(std::move(hdr_)), size(_frame_bytes(w_, h_, hdr.has_value())), hooks_(std::move(hooks)) {
  try {
    build();
  } catch (...) {
    try {
      del();
    } catch (...) {
    }
    throw;
  }
}

void GLCapture::build() {
  auto& gl = _gl33();
  const std::string wh = std::to_string(w) + " x " + std::to_string(h);
  const int th = h * 3 / 2;
  if (hdr) {
    tex_ = _texture(GL_RGBA16F, w, h, GL_RGBA, GL_FLOAT);
    fbo_ = _framebuffer(tex_, wh + " HDR", hooks_);
    ytex_ = _texture(GL_R16, w, th, GL_RED, GL_UNSIGNED_SHORT);
    yfbo_ = _framebuffer(ytex_, wh + " (10-bit YUV)", hooks_);
  } else {
    tex_ = _texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
    fbo_ = _framebuffer(tex_, wh, hooks_);
    ytex_ = _texture(GL_R8, w, th, GL_RED, GL_UNSIGNED_BYTE);
    yfbo_ = _framebuffer(ytex_, wh + " (YUV)", hooks_);
  }
  captex_ = _texture(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
  prog_ = gl.glCreateProgram();
  gl_check(gl, "glCreateProgram");
  GLuint vs = 0, fs = 0;
  try {
    vs = _shader(VERT, GL_VERTEX_SHADER);
    fs = _shader(hdr ? _P010_FRAG : _YUV_FRAG, GL_FRAGMENT_SHADER);
    GLC(gl, glAttachShader(prog_, vs));
    GLC(gl, glAttachShader(prog_, fs));
    GLC(gl, glLinkProgram(prog_));
  } catch (...) {
    if (vs) gl.glDeleteShader(vs);
    if (fs) gl.glDeleteShader(fs);
    throw;
  }
  GLC(gl, glDeleteShader(vs));
  GLC(gl, glDeleteShader(fs));
  GLint ok = 0;
  GLC(gl, glGetProgramiv(prog_, GL_LINK_STATUS, &ok));
  if (!ok)
    throw log_error(gl, prog_, &QOpenGLFunctions_3_3_Core::glGetProgramiv,
                    &QOpenGLFunctions_3_3_Core::glGetProgramInfoLog);
  for (const char* name : {"img", "cap", "size", "capRows", "iWhite", "iPeak", "iTo2020"}) {
    loc_[name] = gl.glGetUniformLocation(prog_, name);
    gl_check(gl, "glGetUniformLocation");
  }
  GLC(gl, glGenVertexArrays(1, &vao_));
  GLC(gl, glGenBuffers(2, pbos_.data()));
  have_pbos_ = true;
  for (GLuint b : pbos_) {
    GLC(gl, glBindBuffer(GL_PIXEL_PACK_BUFFER, b));
    GLC(gl, glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(size), nullptr, GL_STREAM_READ));
  }
  GLC(gl, glBindBuffer(GL_PIXEL_PACK_BUFFER, 0));
}

void GLCapture::set_caption(const Caption& cap) {
  Caption key;
  if (cap && !(cap->first.empty() && cap->second.empty())) key = cap;
  if (key == cap_key_) return;
  cap_key_ = key;
  if (!key) {
    cap_rows_ = 0;
    return;
  }
  const int rows =
      std::min(h, static_cast<int>(std::ceil(80.0 * std::min(h / 720.0, w / 1280.0))) + 4);
  QImage img(w, rows, QImage::Format_RGBA8888_Premultiplied);
  img.fill(0);
  {
    QPainter p(&img);
    draw_caption(p, w, h, QString::fromStdString(key->first), QString::fromStdString(key->second));
  }
  auto& gl = _gl33();
  GLC(gl, glActiveTexture(GL_TEXTURE4));
  GLC(gl, glBindTexture(GL_TEXTURE_2D, captex_));
  GLC(gl, glPixelStorei(GL_UNPACK_ALIGNMENT, 4));
  // The image's rows are w * 4 bytes with no padding, so its bytes are the strip's.
  GLC(gl, glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, rows, 0, GL_RGBA, GL_UNSIGNED_BYTE, img.constBits()));
  GLC(gl, glActiveTexture(GL_TEXTURE0));
  cap_rows_ = rows;
}

Captured GLCapture::capture(const std::function<void(int, int)>& draw, Tag tag) {
  auto& gl = _gl33();
  GLC(gl, glBindFramebuffer(GL_FRAMEBUFFER, fbo_));
  draw(w, h);
  const int th = h * 3 / 2;
  GLC(gl, glBindFramebuffer(GL_FRAMEBUFFER, yfbo_));
  GLC(gl, glViewport(0, 0, w, th));
  GLC(gl, glDisable(GL_BLEND));
  GLC(gl, glUseProgram(prog_));
  GLC(gl, glActiveTexture(GL_TEXTURE3));
  GLC(gl, glBindTexture(GL_TEXTURE_2D, tex_));
  GLC(gl, glActiveTexture(GL_TEXTURE4));
  GLC(gl, glBindTexture(GL_TEXTURE_2D, captex_));
  GLC(gl, glActiveTexture(GL_TEXTURE0));
  GLC(gl, glUniform1i(loc_["img"], 3));
  GLC(gl, glUniform1i(loc_["cap"], 4));
  GLC(gl, glUniform2i(loc_["size"], w, h));
  GLC(gl, glUniform1i(loc_["capRows"], cap_rows_));
  if (hdr) {
    GLC(gl, glUniform1f(loc_["iWhite"], static_cast<float>(hdr->white_nits / 80.0)));
    GLC(gl, glUniform1f(loc_["iPeak"], static_cast<float>(hdr->peak_nits)));
    float m[9];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) m[r * 3 + c] = static_cast<float>(hdrrec::TO_BT2020[r][c]);
    // Rows as given: GL_TRUE makes them the matrix's rows.
    GLC(gl, glUniformMatrix3fv(loc_["iTo2020"], 1, GL_TRUE, m));
  }
  GLC(gl, glBindVertexArray(vao_));
  GLC(gl, glDrawArrays(GL_TRIANGLES, 0, 3));
  GLC(gl, glBindVertexArray(0));
  GLC(gl, glUseProgram(0));
  const int j = i_;
  GLC(gl, glBindBuffer(GL_PIXEL_PACK_BUFFER, pbos_[static_cast<std::size_t>(j)]));
  GLC(gl, glPixelStorei(GL_PACK_ALIGNMENT, 1));
  GLC(gl, glReadBuffer(GL_COLOR_ATTACHMENT0));
  GLC(gl, glReadPixels(0, 0, w, th, GL_RED, hdr ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE, nullptr));
  tags_[static_cast<std::size_t>(j)] = Slot{true, tag};
  i_ = 1 - j;
  Captured out = collect(i_);
  GLC(gl, glBindBuffer(GL_PIXEL_PACK_BUFFER, 0));
  return out;
}

Captured GLCapture::collect(int j) {
  Slot& slot = tags_[static_cast<std::size_t>(j)];
  if (!slot.pending) return std::nullopt;
  auto& gl = _gl33();
  GLC(gl, glBindBuffer(GL_PIXEL_PACK_BUFFER, pbos_[static_cast<std::size_t>(j)]));
  void* real = gl.glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(size), GL_MAP_READ_BIT);
  void* mapped = hooks_.map ? hooks_.map(real) : real;
  std::vector<std::uint8_t> buf;
  try {
    // A failed mapping is told as the read-back failing, which is what the
    // user can act on; a GL error of the map call itself follows it.
    const void* at = _map_address(mapped);
    gl_check(gl, "glMapBufferRange");
    buf.resize(static_cast<std::size_t>(size));
    std::memcpy(buf.data(), at, buf.size());
  } catch (...) {
    if (real) gl.glUnmapBuffer(GL_PIXEL_PACK_BUFFER);  // nothing is mapped to give back otherwise
    gl.glGetError();  // the map's own error, if any, is not this failure's
    throw;
  }
  gl.glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
  gl_check(gl, "glUnmapBuffer");
  Tag tag = slot.tag;
  slot = Slot{};
  return std::make_pair(std::move(buf), tag);
}

Captured GLCapture::flush() {
  Captured out = collect(1 - i_);
  auto& gl = _gl33();
  GLC(gl, glBindBuffer(GL_PIXEL_PACK_BUFFER, 0));
  return out;
}

void GLCapture::del() {
  auto& gl = _gl33();
  if (have_pbos_) {
    GLC(gl, glDeleteBuffers(2, pbos_.data()));
    pbos_ = {0, 0};
    have_pbos_ = false;
  }
  for (GLuint* f : {&fbo_, &yfbo_})
    if (*f) {
      GLC(gl, glDeleteFramebuffers(1, f));
      *f = 0;
    }
  for (GLuint* t : {&tex_, &ytex_, &captex_})
    if (*t) {
      GLC(gl, glDeleteTextures(1, t));
      *t = 0;
    }
  if (vao_) {
    GLC(gl, glDeleteVertexArrays(1, &vao_));
    vao_ = 0;
  }
  if (prog_) {
    GLC(gl, glDeleteProgram(prog_));
    prog_ = 0;
  }
}

}  // namespace pellium::recorder
