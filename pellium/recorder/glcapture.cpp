#include "pellium/recorder/glcapture.h"

#include <QImage>
#include <QPainter>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "pellium/recorder/encoders.h"
#include "pellium/render/caption.h"
#include "pellium/render/glcheck.h"
#include "pellium/render/ringgl.h"
#include "pellium/render/shader.h"

namespace pellium::recorder {

// One fragment per two chroma samples, one above the other, over a w/2 x
// h/4 target: it reads its 2 x 4 block of pixels once and writes their
// eight luma elements (as four pairs, one per row of the block) and the two
// samples' Cb and Cr, each row of elements to its own target. The
// arithmetic of every element is that of a pass with one fragment per
// element of the frame, term for term, so the bytes are the same; but such
// a pass has to find its element by integer division, branches between
// luma and chroma (a software rasteriser runs both sides), and reads and
// converts every pixel three times. Two samples a fragment rather than one
// halve what a software rasteriser pays per fragment (setting it up, its
// position, its writes), the larger part of this pass for 8-bit; stacked
// rather than side by side, every target reads back as rows of the frame
// for any width.
namespace {
// The picture pixel at column x and row y counted from the top (OpenGL
// draws the picture bottom-up; the caption strip is stored top-down), with
// the premultiplied caption laid over the strip's rows. Compiled twice:
// with CAPTION defined for the blocks that reach into the strip, and
// without for the rest, since a software rasteriser pays for the caption's
// code on every pixel even where its test fails.
const std::string YUV_PIXEL = R"(#version 330 core
uniform sampler2D img;
uniform sampler2D cap;
uniform ivec2 size;
uniform int capRows;
layout(location = 0) out vec4 y0;
layout(location = 1) out vec4 y1;
layout(location = 2) out vec4 y2;
layout(location = 3) out vec4 y3;
const vec3 KY = vec3(0.2126, 0.7152, 0.0722);
vec3 px(int x, int y) {
  vec3 c = texelFetch(img, ivec2(x, size.y - 1 - y), 0).rgb;
#ifdef CAPTION
  if (y < capRows) {
    vec4 k = texelFetch(cap, ivec2(x, y), 0);
    c = k.rgb + c * (1.0 - k.a);
  }
#endif
  return c;
}
)";

// The same for HDR10, as PQ-encoded BT.2020 R'G'B': the caption, un-
// premultiplied and decoded from sRGB, laid over at the caption's white in
// linear light; then BT.2020 light in cd/m2 held at the peak, and its PQ
// signal from the table (glcapture.h): a few integer steps and one fetch a
// channel in place of two pow (the index from the float's bits rather than
// from its fourth root saves two square roots a channel). The bits' sign is
// dropped, for a -0 the clamp may keep.
const std::string P010_PIXEL = R"(#version 330 core
uniform sampler2D img;
uniform sampler2D cap;
uniform ivec2 size;
uniform int capRows;
uniform float iWhite;
uniform float iPeak;
uniform mat3 iTo2020;
uniform sampler2D pq;
layout(location = 0) out vec4 y0;
layout(location = 1) out vec4 y1;
layout(location = 2) out vec4 y2;
layout(location = 3) out vec4 y3;
const vec3 KY = vec3(0.2627, 0.6780, 0.0593);
const int PQ_N = )" + std::to_string(PQ_ENTRIES) + R"(;
const uint PQ_LOW = )" + std::to_string(PQ_LOW_BITS) + R"(u;
const int PQ_SHIFT = )" + std::to_string(23 - PQ_STEPS_LOG2) + R"(;
const uint PQ_MASK = )" + std::to_string((1u << (23 - PQ_STEPS_LOG2)) - 1) + R"(u;
const float PQ_SPAN = )" + std::to_string(1u << (23 - PQ_STEPS_LOG2)) + R"(.0;
const float PQ_BELOW = )" + std::to_string(1LL << PQ_OCTAVES) + R"(.0;
float pqOf(float L) {
  float y = clamp(L / 10000.0, 0.0, 1.0);
  uint b = floatBitsToUint(y) & 0x7FFFFFFFu;
  bool low = b < PQ_LOW;
  int i = low ? 0 : min(int((b - PQ_LOW) >> PQ_SHIFT) + 1, PQ_N - 1);
  float f = low ? y * PQ_BELOW : float(b & PQ_MASK) / PQ_SPAN;
  vec2 e = texelFetch(pq, ivec2(i, 0), 0).rg;
  return mix(e.x, e.y, f);
}
float dec(float v) { return v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4); }
vec3 px(int x, int y) {
  vec3 c = texelFetch(img, ivec2(x, size.y - 1 - y), 0).rgb;
#ifdef CAPTION
  if (y < capRows) {
    vec4 k = texelFetch(cap, ivec2(x, y), 0);
    if (k.a > 0.0) {
      vec3 s = clamp(k.rgb / k.a, 0.0, 1.0);
      vec3 d = vec3(dec(s.r), dec(s.g), dec(s.b));
      c = d * iWhite * k.a + c * (1.0 - k.a);
    }
  }
#endif
  vec3 L = clamp(iTo2020 * c * 80.0, 0.0, iPeak);
  return vec3(pqOf(L.r), pqOf(L.g), pqOf(L.b));
}
// A 10-bit code, rounded, as the 16-bit word that holds it in its top bits.
float word(float code) { return floor(clamp(code, 0.0, 1023.0) + 0.5) * 64.0 / 65535.0; }
)";

// The block of the two chroma samples under the fragment: the upper
// sample's four pixels a b over c d and the lower one's e f over g k, and
// their means (summed in this order). Below the picture's last row (an odd
// number of chroma rows) the lower sample is read from the last two rows:
// its elements are not read back.
const char* const BLOCK = R"(
void main() {
  ivec2 q = ivec2(2, 4) * ivec2(gl_FragCoord.xy);
  int l = min(q.y + 2, size.y - 2);
  vec3 a = px(q.x, q.y), b = px(q.x + 1, q.y), c = px(q.x, q.y + 1), d = px(q.x + 1, q.y + 1);
  vec3 e = px(q.x, l), f = px(q.x + 1, l), g = px(q.x, l + 1), k = px(q.x + 1, l + 1);
  vec3 m = (a + b + c + d) * 0.25, n = (e + f + g + k) * 0.25;
  float Y = dot(KY, m), Z = dot(KY, n);
  y0 = vec4(luma(a), luma(b), 0.0, 1.0);
  y1 = vec4(luma(c), luma(d), 0.0, 1.0);
  y2 = vec4(luma(e), luma(f), 0.0, 1.0);
  y3 = vec4(luma(g), luma(k), 0.0, 1.0);
)";
}  // namespace

const std::string _YUV_FRAG = YUV_PIXEL + R"(layout(location = 4) out vec4 u0;
layout(location = 5) out vec4 u1;
layout(location = 6) out vec4 v0;
layout(location = 7) out vec4 v1;
float luma(vec3 c) { return (16.0 + 219.0 * dot(KY, c)) / 255.0; }
float cb(vec3 c, float y) { return (128.0 + 224.0 * (c.b - y) / 1.8556) / 255.0; }
float cr(vec3 c, float y) { return (128.0 + 224.0 * (c.r - y) / 1.5748) / 255.0; }
)" + BLOCK + R"(  u0 = vec4(cb(m, Y), 0.0, 0.0, 1.0);
  u1 = vec4(cb(n, Z), 0.0, 0.0, 1.0);
  v0 = vec4(cr(m, Y), 0.0, 0.0, 1.0);
  v1 = vec4(cr(n, Z), 0.0, 0.0, 1.0);
}
)";

// Cb and Cr side by side in one two-channel target per sample row: read
// back as GL_RG it is p010le's interleaved chroma plane as it stands.
const std::string _P010_FRAG = P010_PIXEL + R"(layout(location = 4) out vec4 o0;
layout(location = 5) out vec4 o1;
float luma(vec3 c) { return word(64.0 + 876.0 * dot(KY, c)); }
vec4 chroma(vec3 c, float y) {
  return vec4(word(512.0 + 896.0 * (c.b - y) / 1.8814), word(512.0 + 896.0 * (c.r - y) / 1.4746), 0.0, 1.0);
})" + BLOCK + R"(  o0 = chroma(m, Y);
  o1 = chroma(n, Z);
}
)";

double _pq_knot(int i) {
  if (i == 0) return 0.0;
  const int k = i - 1;
  return std::ldexp(1.0 + static_cast<double>(k % PQ_STEPS) / PQ_STEPS, k / PQ_STEPS - PQ_OCTAVES);
}

std::vector<float> _pq_table() {
  std::vector<double> signal(PQ_ENTRIES);
  for (int i = 0; i < PQ_ENTRIES; ++i)
    signal[static_cast<std::size_t>(i)] = hdrrec::pq_encode(_pq_knot(i) * hdrrec::PQ_MAX_NITS);
  std::vector<float> pairs(2 * signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i) {
    pairs[2 * i] = static_cast<float>(signal[i]);
    pairs[2 * i + 1] = static_cast<float>(signal[std::min(i + 1, signal.size() - 1)]);
  }
  return pairs;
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

GLuint _framebuffer(GLuint tex, const std::string& what, const GlHooks& hooks, const std::vector<GLuint>& more) {
  auto& gl = _gl33();
  GLuint f = 0;
  GLC(gl, glGenFramebuffers(1, &f));
  GLC(gl, glBindFramebuffer(GL_FRAMEBUFFER, f));
  GLC(gl, glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0));
  if (!more.empty()) {
    std::vector<GLenum> draw{GL_COLOR_ATTACHMENT0};
    for (GLuint t : more) {
      draw.push_back(static_cast<GLenum>(GL_COLOR_ATTACHMENT0 + draw.size()));
      GLC(gl, glFramebufferTexture2D(GL_FRAMEBUFFER, draw.back(), GL_TEXTURE_2D, t, 0));
    }
    GLC(gl, glDrawBuffers(static_cast<GLsizei>(draw.size()), draw.data()));
  }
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
  // Two chroma rows a target row: the upper sample's, and the lower one's
  // (none below an odd number of rows).
  const int cw = w / 2, bh = (h / 2 + 1) / 2;
  const int n = hdr ? 6 : 8;
  if (hdr) {
    tex_ = _texture(GL_RGBA16F, w, h, GL_RGBA, GL_FLOAT);
    fbo_ = _framebuffer(tex_, wh + " HDR", hooks_);
    for (int k = 0; k < n; ++k)
      targets_[static_cast<std::size_t>(k)] = _texture(GL_RG16, cw, bh, GL_RG, GL_UNSIGNED_SHORT);
    pqtex_ = _texture(GL_RG32F, PQ_ENTRIES, 1, GL_RG, GL_FLOAT);
    const std::vector<float> table = _pq_table();
    GLC(gl, glBindTexture(GL_TEXTURE_2D, pqtex_));
    GLC(gl, glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, PQ_ENTRIES, 1, GL_RG, GL_FLOAT, table.data()));
    GLC(gl, glBindTexture(GL_TEXTURE_2D, 0));
  } else {
    tex_ = _texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
    fbo_ = _framebuffer(tex_, wh, hooks_);
    for (int k = 0; k < n; ++k)
      targets_[static_cast<std::size_t>(k)] =
          k < 4 ? _texture(GL_RG8, cw, bh, GL_RG, GL_UNSIGNED_BYTE) : _texture(GL_R8, cw, bh, GL_RED, GL_UNSIGNED_BYTE);
  }
  yfbo_ = _framebuffer(targets_[0], wh + (hdr ? " (10-bit YUV)" : " (YUV)"), hooks_,
                       std::vector<GLuint>(targets_.begin() + 1, targets_.begin() + n));
  captex_ = _texture(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
  const std::string& frag = hdr ? _P010_FRAG : _YUV_FRAG;
  link(plain_, frag);
  link(captioned_, "#version 330 core\n#define CAPTION\n" + frag.substr(frag.find('\n') + 1));
  GLC(gl, glGenVertexArrays(1, &vao_));
  GLC(gl, glGenBuffers(2, pbos_.data()));
  have_pbos_ = true;
  for (GLuint b : pbos_) {
    GLC(gl, glBindBuffer(GL_PIXEL_PACK_BUFFER, b));
    GLC(gl, glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(size), nullptr, GL_STREAM_READ));
  }
  GLC(gl, glBindBuffer(GL_PIXEL_PACK_BUFFER, 0));
}

void GLCapture::link(Pass& pass, const std::string& frag) {
  auto& gl = _gl33();
  pass.prog = gl.glCreateProgram();
  gl_check(gl, "glCreateProgram");
  GLuint vs = 0, fs = 0;
  try {
    vs = _shader(VERT, GL_VERTEX_SHADER);
    fs = _shader(frag, GL_FRAGMENT_SHADER);
    GLC(gl, glAttachShader(pass.prog, vs));
    GLC(gl, glAttachShader(pass.prog, fs));
    GLC(gl, glLinkProgram(pass.prog));
  } catch (...) {
    if (vs) gl.glDeleteShader(vs);
    if (fs) gl.glDeleteShader(fs);
    throw;
  }
  GLC(gl, glDeleteShader(vs));
  GLC(gl, glDeleteShader(fs));
  GLint ok = 0;
  GLC(gl, glGetProgramiv(pass.prog, GL_LINK_STATUS, &ok));
  if (!ok)
    throw log_error(gl, pass.prog, &QOpenGLFunctions_3_3_Core::glGetProgramiv,
                    &QOpenGLFunctions_3_3_Core::glGetProgramInfoLog);
  for (const char* name : {"img", "cap", "size", "capRows", "iWhite", "iPeak", "iTo2020", "pq"}) {
    pass.loc[name] = gl.glGetUniformLocation(pass.prog, name);
    gl_check(gl, "glGetUniformLocation");
  }
}

// The conversion program over the target rows from `first` up to `last`
// (not included): the full-viewport triangle, so gl_FragCoord still counts
// from the target's first row.
void GLCapture::run(const Pass& pass, int first, int last) {
  if (first >= last) return;
  auto& gl = _gl33();
  auto at = [&](const char* name) { return pass.loc.at(name); };
  GLC(gl, glViewport(0, first, w / 2, last - first));
  GLC(gl, glUseProgram(pass.prog));
  GLC(gl, glUniform1i(at("img"), 3));
  GLC(gl, glUniform1i(at("cap"), 4));
  GLC(gl, glUniform2i(at("size"), w, h));
  GLC(gl, glUniform1i(at("capRows"), cap_rows_));
  if (hdr) {
    GLC(gl, glUniform1f(at("iWhite"), static_cast<float>(hdr->white_nits / 80.0)));
    GLC(gl, glUniform1f(at("iPeak"), static_cast<float>(hdr->peak_nits)));
    float m[9];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) m[r * 3 + c] = static_cast<float>(hdrrec::TO_BT2020[r][c]);
    // Rows as given: GL_TRUE makes them the matrix's rows.
    GLC(gl, glUniformMatrix3fv(at("iTo2020"), 1, GL_TRUE, m));
    GLC(gl, glUniform1i(at("pq"), PQ_UNIT));
  }
  GLC(gl, glDrawArrays(GL_TRIANGLES, 0, 3));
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
  const int cw = w / 2, ch = h / 2, bh = (ch + 1) / 2;
  GLC(gl, glBindFramebuffer(GL_FRAMEBUFFER, yfbo_));
  GLC(gl, glDisable(GL_BLEND));
  GLC(gl, glActiveTexture(GL_TEXTURE3));
  GLC(gl, glBindTexture(GL_TEXTURE_2D, tex_));
  GLC(gl, glActiveTexture(GL_TEXTURE4));
  GLC(gl, glBindTexture(GL_TEXTURE_2D, captex_));
  if (hdr) {
    GLC(gl, glActiveTexture(GL_TEXTURE0 + PQ_UNIT));
    GLC(gl, glBindTexture(GL_TEXTURE_2D, pqtex_));
  }
  GLC(gl, glActiveTexture(GL_TEXTURE0));
  GLC(gl, glBindVertexArray(vao_));
  // The blocks that reach into the caption strip, then the rest.
  const int strip = std::min(bh, (cap_rows_ + 3) / 4);
  run(captioned_, 0, strip);
  run(plain_, strip, bh);
  GLC(gl, glBindVertexArray(0));
  GLC(gl, glUseProgram(0));
  if (hooks_.converted) hooks_.converted();
  // Every target goes to its place in the raw frame, each read only queuing
  // its copy: a target's rows are rows of its plane four luma rows (two
  // chroma rows) apart, the upper sample's targets one row more than the
  // lower's where the chroma rows are odd.
  const int j = i_;
  const std::size_t unit = hdr ? 2 : 1, row = static_cast<std::size_t>(w) * unit;
  const std::size_t luma = row * static_cast<std::size_t>(h), crow = static_cast<std::size_t>(cw) * unit;
  const GLenum kind = hdr ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE;
  auto read = [&](int attachment, bool lower, GLenum fmt, std::size_t offset) {
    const int n = lower ? ch / 2 : bh;
    if (n == 0) return;
    GLC(gl, glReadBuffer(static_cast<GLenum>(GL_COLOR_ATTACHMENT0 + attachment)));
    GLC(gl, glReadPixels(0, 0, cw, n, fmt, kind, reinterpret_cast<void*>(offset)));
  };
  GLC(gl, glBindBuffer(GL_PIXEL_PACK_BUFFER, pbos_[static_cast<std::size_t>(j)]));
  GLC(gl, glPixelStorei(GL_PACK_ALIGNMENT, 1));
  GLC(gl, glPixelStorei(GL_PACK_ROW_LENGTH, 2 * w));  // in pairs: four frame rows
  for (int k = 0; k < 4; ++k) read(k, k >= 2, GL_RG, static_cast<std::size_t>(k) * row);
  GLC(gl, glPixelStorei(GL_PACK_ROW_LENGTH, 2 * cw));  // two chroma rows
  if (hdr) {
    // Interleaved Cb Cr pairs: a chroma row of them is as long as a luma row.
    for (int k = 0; k < 2; ++k) read(4 + k, k == 1, GL_RG, luma + static_cast<std::size_t>(k) * row);
  } else {
    // Cb's upper and lower rows, then Cr's.
    const std::size_t plane = crow * static_cast<std::size_t>(ch);
    for (int k = 0; k < 4; ++k) {
      const std::size_t at = luma + static_cast<std::size_t>(k / 2) * plane + static_cast<std::size_t>(k % 2) * crow;
      read(4 + k, k % 2 == 1, GL_RED, at);
    }
  }
  GLC(gl, glPixelStorei(GL_PACK_ROW_LENGTH, 0));
  GLC(gl, glReadBuffer(GL_COLOR_ATTACHMENT0));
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
    const auto* at = static_cast<const std::uint8_t*>(_map_address(mapped));
    gl_check(gl, "glMapBufferRange");
    // Straight from the mapping into the frame's own storage: nothing is
    // filled first.
    buf.assign(at, at + size);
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
  for (GLuint* t : {&tex_, &captex_, &pqtex_})
    if (*t) {
      GLC(gl, glDeleteTextures(1, t));
      *t = 0;
    }
  for (GLuint& t : targets_)
    if (t) {
      GLC(gl, glDeleteTextures(1, &t));
      t = 0;
    }
  if (vao_) {
    GLC(gl, glDeleteVertexArrays(1, &vao_));
    vao_ = 0;
  }
  for (Pass* p : {&captioned_, &plain_})
    if (p->prog) {
      GLC(gl, glDeleteProgram(p->prog));
      p->prog = 0;
    }
}

}  // namespace pellium::recorder
