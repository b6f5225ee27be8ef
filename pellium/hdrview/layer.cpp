// The HDR view's caption layer (the painter's 8-bit sRGB laid over the scRGB
// picture at the desktop's white), the reset of GL switches, and the
// read-backs of the presented frame.
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLPaintDevice>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "pellium/hdrview/level.h"
#include "pellium/hdrview/view.h"
#include "pellium/render/caption.h"
#include "pellium/render/glcheck.h"
#include "pellium/render/shader.h"

namespace pellium {

const char* const _LAYER_FRAG = R"(#version 330 core
out vec4 fragColor;
uniform sampler2D layerTex;
uniform float iScale;

float dec(float c) {
  return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}

void main() {
  vec4 p = texelFetch(layerTex, ivec2(gl_FragCoord.xy), 0);
  if (p.a <= 0.0) discard;
  vec3 c = clamp(p.rgb / p.a, 0.0, 1.0);
  fragColor = vec4(vec3(dec(c.r), dec(c.g), dec(c.b)) * iScale * p.a, p.a);
}
)";

LayerArea layer_area(int w, int h, double dpr, double view_w, double view_h, bool panel) {
  if (panel) return {0, 0, w, h, true};
  // The caption keeps to the top 69 s device-independent rows; one row more
  // takes in the edge of its last antialiased pixels.
  const double s = std::min(view_h / 720.0, view_w / 1280.0);
  const int rows = std::clamp(static_cast<int>(std::ceil(69.0 * s * dpr)) + 1, 1, std::max(h, 1));
  return {0, h - rows, w, rows, false};
}

void _plain_state() {
  QOpenGLFunctions_3_3_Core& gl = _gl33();
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glDisable(GL_DEPTH_TEST);
  gl.glDisable(GL_STENCIL_TEST);
  gl.glDisable(GL_CULL_FACE);
  gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl.glBlendEquation(GL_FUNC_ADD);
  gl.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
}

void HdrRingView::_draw_layer(int w, int h, double dpr) {
  QOpenGLFunctions_3_3_Core& gl = _gl33();
  if (!_layer || _layer->width() != w || _layer->height() != h) {
    QOpenGLFramebufferObjectFormat format;
    format.setAttachment(QOpenGLFramebufferObject::CombinedDepthStencil);
    auto fresh = std::make_unique<QOpenGLFramebufferObject>(w, h, format);
    if (!fresh->isValid()) throw std::runtime_error("the caption layer's framebuffer could not be made");
    _layer = std::move(fresh);
  }
  if (!_layer->bind()) throw std::runtime_error("the caption layer's framebuffer could not be bound");
  gl.glViewport(0, 0, w, h);
  gl_check(gl, "glViewport");
  // Only what the painters may touch is cleared and laid over the picture:
  // on a software renderer a pass over every pixel of a large picture costs
  // more than the ring drawing itself. Outside the area the layer keeps
  // whatever it held, and nothing of it is read.
  const bool panel = dev && dev->visible;
  const LayerArea area = layer_area(w, h, dpr, QWindow::width(), QWindow::height(), panel);
  const auto scissor = [&] {
    if (area.whole) return;
    gl.glEnable(GL_SCISSOR_TEST);
    gl.glScissor(area.x, area.y, area.w, area.h);
    gl_check(gl, "glScissor");
  };
  scissor();
  gl.glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  gl_check(gl, "glClearColor");
  gl.glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  gl_check(gl, "glClear");
  gl.glDisable(GL_SCISSOR_TEST);
  {
    QOpenGLPaintDevice device(w, h);
    device.setDevicePixelRatio(dpr);
    QPainter p(&device);
    if (!caption.title.isEmpty() || !caption.song.isEmpty())
      draw_caption(p, QWindow::width(), QWindow::height(), caption.title, caption.song);
    if (panel) dev->paint(p, QWindow::width(), QWindow::height(), dpr);
    p.end();
  }
  _plain_state();
  gl_check(gl, "the painter's pass");
  gl.glBindFramebuffer(GL_FRAMEBUFFER, _fbo);
  gl_check(gl, "glBindFramebuffer");
  gl.glViewport(0, 0, w, h);
  gl_check(gl, "glViewport");
  gl.glEnable(GL_BLEND);
  gl_check(gl, "glEnable");
  // Colour: layer + picture x (1 - layer alpha); the picture's alpha stays.
  gl.glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
  gl_check(gl, "glBlendFuncSeparate");
  gl.glUseProgram(_layer_prog);
  gl_check(gl, "glUseProgram");
  gl.glActiveTexture(GL_TEXTURE0);
  gl_check(gl, "glActiveTexture");
  gl.glBindTexture(GL_TEXTURE_2D, _layer->texture());
  gl_check(gl, "glBindTexture");
  gl.glUniform1i(_layer_tex_at, 0);
  gl_check(gl, "glUniform1i");
  const double white = info ? sdr_white_of(*info) : SDR_WHITE_FALLBACK;
  gl.glUniform1f(_layer_scale_at, static_cast<GLfloat>(white / 80.0));
  gl_check(gl, "glUniform1f");
  gl.glBindVertexArray(_vao);
  gl_check(gl, "glBindVertexArray");
  scissor();
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  gl_check(gl, "glDrawArrays");
  gl.glDisable(GL_SCISSOR_TEST);
  gl_check(gl, "glDisable");
  gl.glBindVertexArray(0);
  gl_check(gl, "glBindVertexArray");
  gl.glUseProgram(0);
  gl_check(gl, "glUseProgram");
  gl.glDisable(GL_BLEND);
  gl_check(gl, "glDisable");
}

std::optional<Light> HdrRingView::grab_light() {
  if (!_presenter || !make_current()) return std::nullopt;
  const hdr::Picture picture = _presenter->read_shared_d3d();
  Light light;
  light.rows = picture.rows;
  light.cols = picture.cols;
  light.rgb.resize(std::size_t(picture.rows) * picture.cols * 3);
  for (std::size_t i = 0, n = std::size_t(picture.rows) * picture.cols; i < n; ++i)
    for (std::size_t c = 0; c < 3; ++c) light.rgb[i * 3 + c] = picture.data[i * 4 + c];
  return light;
}

std::uint8_t light_byte(float light, float scale) {
  float lin = light / scale;
  if (!(lin > 0.0f)) lin = 0.0f;  // negative (outside sRGB) or not a number
  if (lin > 1.0f) lin = 1.0f;
  const float enc = lin <= 0.0031308f ? 12.92f * lin : 1.055f * std::pow(lin, 0.4166666666666667f) - 0.055f;
  return static_cast<std::uint8_t>(std::nearbyint(enc * 255.0f));  // the default mode: halves to even
}

QImage HdrRingView::grabFramebuffer() {
  const std::optional<Light> light = grab_light();
  if (!light || !output) return QImage();
  const float scale = static_cast<float>(output->scale);
  std::vector<std::uint8_t> bytes(light->rgb.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = light_byte(light->rgb[i], scale);
  QImage image = QImage(bytes.data(), light->cols, light->rows, 3 * light->cols, QImage::Format_RGB888).copy();
  image.setDevicePixelRatio(devicePixelRatio());
  return image;
}

}  // namespace pellium
