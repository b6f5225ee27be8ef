#include "pellium/render/ringgl.h"

#include <QByteArray>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLVersionFunctionsFactory>
#include <QString>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include "pellium/render/shader.h"

namespace pellium {
namespace {

// GL_INFO is written once and read by the usage hook; the lock costs nothing
// and keeps a reader on another thread safe.
std::mutex& info_lock() {
  static std::mutex m;
  return m;
}
GlInfo& info() {
  static GlInfo i;
  return i;
}

std::string utf8_text(const GLubyte* s) {
  if (!s) return {};
  // fromUtf8 puts U+FFFD in place of every invalid sequence.
  return QString::fromUtf8(reinterpret_cast<const char*>(s)).toStdString();
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

std::array<float, 9> row_major(const Mat3& m) {
  std::array<float, 9> out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      out[static_cast<std::size_t>(r * 3 + c)] = static_cast<float>(m[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]);
  return out;
}

// The largest channel that m makes of a colour whose channels are 0..1.
double colour_max(const Mat3& m) {
  double most = 0.0;
  for (const auto& row : m) {
    double sum = 0.0;
    for (double v : row) sum += std::abs(v);
    most = std::max(most, sum);
  }
  return most;
}

int channels(GLenum fmt) {
  switch (fmt) {
    case GL_RED: return 1;
    case GL_RG: return 2;
    case GL_RGB: return 3;
    case GL_RGBA: return 4;
    default: throw std::invalid_argument("unknown pixel format " + std::to_string(fmt));
  }
}

}  // namespace

std::string info_log(QOpenGLFunctions_3_3_Core& gl, GLuint object, GetIv get_iv, GetLog get_log) {
  GLint size = 0;
  (gl.*get_iv)(object, GL_INFO_LOG_LENGTH, &size);
  std::vector<char> log(static_cast<std::size_t>(std::max(size, 1)));
  GLsizei written = 0;
  (gl.*get_log)(object, static_cast<GLsizei>(log.size()), &written, log.data());
  return QString::fromUtf8(log.data(), std::max<GLsizei>(0, written)).toStdString();
}

// ---- GL_INFO ------------------------------------------------------------------

GlInfo GL_INFO() {
  std::lock_guard<std::mutex> g(info_lock());
  return info();
}

void _note_gl(const GlStringReader& get) {
  {
    std::lock_guard<std::mutex> g(info_lock());
    if (!info().empty()) return;
  }
  try {
    GlInfo read;
    read.renderer = utf8_text(get(GL_RENDERER));
    read.vendor = utf8_text(get(GL_VENDOR));
    read.version = utf8_text(get(GL_VERSION));
    read.filled = true;
    std::lock_guard<std::mutex> g(info_lock());
    if (info().empty()) info() = std::move(read);
  } catch (...) {
    // Left empty: the next RingGL tries again.
  }
}

void _note_gl() {
  QOpenGLContext* c = QOpenGLContext::currentContext();
  if (!c) return;
  QOpenGLFunctions* fn = c->functions();
  _note_gl([fn](GLenum name) { return fn->glGetString(name); });
}

void _reset_gl_info() {
  std::lock_guard<std::mutex> g(info_lock());
  info() = GlInfo{};
}

// ---- Shaders and textures -----------------------------------------------------

namespace {
// The innermost scope on each thread; only that thread reads or changes it.
thread_local const GlScope* innermost_scope = nullptr;
}  // namespace

GlScope::GlScope(QOpenGLFunctions_3_3_Core& functions, const void* context)
    : functions_(&functions), context_(context), outer_(innermost_scope) {
  innermost_scope = this;
}

GlScope::~GlScope() { innermost_scope = outer_; }

const void* _current_gl_context() {
  if (innermost_scope) return innermost_scope->context();
  return QOpenGLContext::currentContext();
}

QOpenGLFunctions_3_3_Core& _gl33() {
  if (innermost_scope) return innermost_scope->functions();
  QOpenGLContext* c = QOpenGLContext::currentContext();
  if (!c) throw std::runtime_error("no OpenGL context is current");
  auto* fn = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(c);
  if (!fn) throw std::runtime_error("the OpenGL context offers no OpenGL 3.3 core profile");
  return *fn;
}

GLuint _compile(const std::string& src, GLenum kind) {
  QOpenGLFunctions_3_3_Core& gl = _gl33();
  const GLuint shader = gl.glCreateShader(kind);
  const char* text = src.c_str();
  const GLint length = static_cast<GLint>(src.size());
  gl.glShaderSource(shader, 1, &text, &length);
  gl.glCompileShader(shader);
  GLint ok = GL_FALSE;
  gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok)
    throw std::runtime_error(info_log(gl, shader, &QOpenGLFunctions_3_3_Core::glGetShaderiv,
                                      &QOpenGLFunctions_3_3_Core::glGetShaderInfoLog));
  return shader;
}

std::string _fill_placeholders(std::string text) {
  text = replace_all(std::move(text), "MAX_RINGS", std::to_string(MAX_BANDS) + ".0");
  return replace_all(std::move(text), "LEG_N", std::to_string(LEG_ENTRIES));
}

namespace {
// The text with the variant's switches defined right after its first line
// (the version line, which must come first).
std::string with_defines(std::string_view text, const RingVariant& v) {
  const std::size_t eol = text.find('\n') + 1;
  return std::string(text.substr(0, eol)) + ring_defines(v) + std::string(text.substr(eol));
}
}  // namespace

std::string _ring_fragment_text(const RingVariant& v) { return _fill_placeholders(with_defines(FRAG, v)); }

std::string _region_vertex_text(const RingVariant& v) { return with_defines(REGION_VERT, v); }

GLuint _tex(int width, GLint internal, GLenum fmt, int rows) {
  QOpenGLFunctions_3_3_Core& gl = _gl33();
  GLuint tex = 0;
  gl.glGenTextures(1, &tex);
  gl.glBindTexture(GL_TEXTURE_2D, tex);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  gl.glTexImage2D(GL_TEXTURE_2D, 0, internal, width, rows, 0, fmt, GL_FLOAT, nullptr);
  return tex;
}

// ---- Layout -------------------------------------------------------------------

Layout layout(double w, double h, double scale, bool rect) {
  const double narrowest = rect ? 2.0 * RECT_HALF + 76.0 : 560.0;
  const double base = std::min(h / 720.0, w / narrowest);
  Layout l;
  l.unit = std::max(base * scale, 1e-6);
  l.strip_half = std::max(40.0, std::min(600.0, 0.5 * w / l.unit - 24.0));
  return l;
}

FitLayout fit_layout(double w, double h) {
  FitLayout l;
  l.unit = std::max(std::min(w, h) / 484.0, 1e-6);
  if (w >= h) {
    l.half = {0.5 * w / l.unit, 242.0};
  } else {
    l.half = {242.0, 0.5 * h / l.unit};
  }
  return l;
}

GLint UniformLocations::operator[](std::string_view name) const {
  for (int i = 0; i < UNIFORM_COUNT; ++i)
    if (name == UNIFORM_NAMES[static_cast<std::size_t>(i)]) return at[static_cast<std::size_t>(i)];
  return -1;
}

// ---- RingGL -------------------------------------------------------------------

RingGL::RingGL() {
  _note_gl();
  gl_ = &_gl33();
  if (innermost_scope)
    own_context_ = innermost_scope->context();
  else
    context_ = QOpenGLContext::currentContext();
  QOpenGLFunctions_3_3_Core& gl = *gl_;

  // The plain 8-bit disc's program now, so that a driver that cannot build
  // the picture fails here; the others when a frame first needs them.
  const RingProgram& plain = _program(RingVariant{});
  prog = plain.prog;
  loc = plain.loc;

  gl.glGenVertexArrays(1, &vao);
  t_drive = _tex(MAX_BANDS, GL_RGBA32F, GL_RGBA, DRIVE_TEXTURE_ROWS);
  _rows = initial_drive_rows();
  t_axis = _tex(static_cast<int>(std::tuple_size_v<AxisTable>), GL_RG32F, GL_RG);
  t_hist = _tex(HIST, GL_RGB32F, GL_RGB);
  t_strip = _tex(HIST, GL_RGBA32F, GL_RGBA);
}

const RingProgram& RingGL::_program(const RingVariant& v) {
  const auto found = _programs.find(v);
  if (found != _programs.end()) return found->second;
  QOpenGLFunctions_3_3_Core& gl = *gl_;
  RingProgram p;
  p.prog = gl.glCreateProgram();
  // Kept with the program's other objects even when the link fails, so that
  // the destructor gives them back.
  programs_made_.push_back(p.prog);
  shaders_.push_back(_compile(_region_vertex_text(v), GL_VERTEX_SHADER));
  gl.glAttachShader(p.prog, shaders_.back());
  shaders_.push_back(_compile(_ring_fragment_text(v), GL_FRAGMENT_SHADER));
  gl.glAttachShader(p.prog, shaders_.back());
  gl.glLinkProgram(p.prog);
  GLint ok = GL_FALSE;
  gl.glGetProgramiv(p.prog, GL_LINK_STATUS, &ok);
  if (!ok)
    throw std::runtime_error(info_log(gl, p.prog, &QOpenGLFunctions_3_3_Core::glGetProgramiv,
                                      &QOpenGLFunctions_3_3_Core::glGetProgramInfoLog));
  for (int i = 0; i < UNIFORM_COUNT; ++i)
    p.loc.at[static_cast<std::size_t>(i)] =
        gl.glGetUniformLocation(p.prog, UNIFORM_NAMES[static_cast<std::size_t>(i)]);
  return _programs.emplace(v, p).first->second;
}

RingGL::~RingGL() {
  if (own_context_ ? _current_gl_context() != own_context_
                   : (!context_ || _current_gl_context() != context_.data()))
    return;
  QOpenGLFunctions_3_3_Core& gl = *gl_;
  for (const TableTexture& t : _tables) gl.glDeleteTextures(1, &t.tex);
  const GLuint textures[] = {t_drive, t_axis, t_hist, t_strip};
  gl.glDeleteTextures(4, textures);
  gl.glDeleteVertexArrays(1, &vao);
  for (GLuint p : programs_made_) gl.glDeleteProgram(p);
  for (GLuint s : shaders_) gl.glDeleteShader(s);
}

GLuint RingGL::_table(const Output& out) {
  for (const TableTexture& t : _tables)
    if (t.table == out.table) return t.tex;
  // Each texel holds its entry and the next (the last its own twice), so
  // that a pixel reads both ends of its stretch in one fetch.
  const GLuint tex = _tex(LEG_ENTRIES, GL_RG32F, GL_RG, LEGS);
  std::vector<float> pairs(2 * static_cast<std::size_t>(LEG_ENTRIES) * LEGS);
  const float* table = out.table->data();
  for (std::size_t leg = 0; leg < static_cast<std::size_t>(LEGS); ++leg) {
    const float* entries = table + leg * LEG_ENTRIES;
    float* to = pairs.data() + 2 * leg * LEG_ENTRIES;
    for (std::size_t i = 0; i < static_cast<std::size_t>(LEG_ENTRIES); ++i) {
      to[2 * i] = entries[i];
      to[2 * i + 1] = entries[std::min<std::size_t>(i + 1, LEG_ENTRIES - 1)];
    }
  }
  gl_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, LEG_ENTRIES, LEGS, GL_RG, GL_FLOAT, pairs.data());
  if (static_cast<int>(_tables.size()) >= TABLE_CACHE) {
    gl_->glDeleteTextures(1, &_tables.front().tex);
    _tables.erase(_tables.begin());
  }
  _tables.push_back({out.table, tex});
  return tex;
}

void RingGL::_upload_axis(const AxisTable& axis) {
  std::array<float, 2 * std::tuple_size_v<AxisTable>> pairs{};
  for (std::size_t i = 0; i < axis.size(); ++i) {
    pairs[2 * i] = axis[i];
    pairs[2 * i + 1] = axis[std::min(i + 1, axis.size() - 1)];
  }
  _upload(t_axis, 1, pairs, GL_RG);
}

void RingGL::_upload_gathered(int n, double peak, bool pyramid) {
  fill_gathered_rows(_gathered, _rows, n, peak, pyramid);
  gl_->glActiveTexture(GL_TEXTURE0);
  gl_->glBindTexture(GL_TEXTURE_2D, t_drive);
  gl_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, DRIVE_ROWS, MAX_BANDS, pyramid ? GATHERED_ROWS : 1, GL_RGBA, GL_FLOAT,
                       _gathered.data());
}

void RingGL::_upload(GLuint tex, int unit, std::span<const float> data, GLenum fmt) {
  const int n = static_cast<int>(data.size()) / channels(fmt);
  gl_->glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
  gl_->glBindTexture(GL_TEXTURE_2D, tex);
  gl_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, n, 1, fmt, GL_FLOAT, data.data());
}

const RingPlaces& RingGL::_ring_places(const std::shared_ptr<const AxisTable>& axis, int nb) {
  return ring_places(_geo, axis, nb);
}

double RingGL::_upload_drive(const FrameValues& f, double unit, double sigma, double peak) {
  if (!f.drive) throw std::invalid_argument("frame values without \"drive\"");
  DriveInput in;
  in.rings = f.rings;
  in.drive = std::span<const float>(*f.drive);
  if (f.gamma) in.gamma = std::span<const float>(*f.gamma);
  if (f.share) in.share = std::span<const float>(*f.share);
  in.axis = f.axis;
  const double span = fill_drive_rows(_rows, _geo, in, unit, sigma, peak);
  gl_->glActiveTexture(GL_TEXTURE0);
  gl_->glBindTexture(GL_TEXTURE_2D, t_drive);
  gl_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, MAX_BANDS, DRIVE_ROWS, GL_RGBA, GL_FLOAT, _rows.data());
  return span;
}

void RingGL::_upload_strip(const HistoryRows& hist, const Output& out) {
  std::array<float, 4 * HIST> texels{};
  const double grey = 0.12;
  for (std::size_t c = 0; c < hist.size(); ++c) {
    // As the shader tells a column without tone: its float against 0.01.
    const Vec3 colour = hist[c][2] <= 0.01f ? Vec3{grey, grey, grey} : out.colour(hist[c][2]);
    for (std::size_t k = 0; k < 3; ++k) texels[4 * c + k] = static_cast<float>(srgb_encode(colour[k]));
  }
  _upload(t_strip, STRIP_UNIT, texels, GL_RGBA);
}

namespace {

// The shader's own ring count: its float rounded half up, held to 2..MAX_BANDS.
int shader_ring_count(double rings) {
  const float n = std::floor(static_cast<float>(rings) + 0.5f);
  return static_cast<int>(std::clamp(n, 2.0f, static_cast<float>(MAX_BANDS)));
}

// Whether the rise kernel can change the light of any of the first n rings:
// without a rise (G 1) a ring's light under the kernel is min(D, peak) all
// across, the same as without it, once its mean light is that too.
bool kernel_shapes(const DriveRows& rows, int n, double peak) {
  const float p = static_cast<float>(peak);
  for (int k = 0; k < n; ++k) {
    if (rows[drive_index(0, k, 1)] != 1.0f) return true;
    if (std::min(rows[drive_index(0, k, 0)], p) != rows[drive_index(1, k, 1)]) return true;
  }
  return false;
}

// Whether each of the first n rings is at most two pixels wide (with a
// margin for the shader's float arithmetic): there the kernel's light goes
// wholly over to the ring's mean light.
bool all_thin(const DriveRows& rows, int n, double unit) {
  for (int k = 0; k < n; ++k)
    if (static_cast<double>(rows[drive_index(0, k, 3)]) * 242.0 * unit > 2.0 * (1.0 - 1e-4)) return false;
  return true;
}

// The rings per pixel that decide the pyramid are worked out by the shader
// in floats; this margin keeps a frame whose largest count is 1 or barely
// less on the program that reads the pyramid, as the shader may find it
// just above 1.
constexpr double PYRAMID_MARGIN = 1e-4;

// Whether the disc's polygon and the strip's rectangle (each a pixel beyond
// what it lights) keep half a pixel apart, so that each can have its own
// pass and no pixel is drawn twice.
bool apart(double unit) {
  const double corner = (242.0 * unit + 1.0) / std::cos(std::numbers::pi / REGION_SIDES);
  return 252.0 * unit - 1.0 - corner >= 0.5;
}

}  // namespace

FramePlan RingGL::_prepare(const FrameValues& f, int w, int h, const Output& out, bool transparent) {
  QOpenGLFunctions_3_3_Core& gl = *gl_;
  FramePlan plan;
  DrawLayout& lay = plan.layout;
  lay.w = w;
  lay.h = h;
  lay.shape = f.shape > 0.5 ? 1.0 : 0.0;
  if (lay.shape == 1.0 && f.fit > 0.5) {
    // The disc's centre in the picture's middle, its diameter the shorter
    // side; no strip, and the frame's scale and offset play no part.
    const FitLayout fl = fit_layout(w, h);
    lay.unit = fl.unit;
    lay.half = fl.half;
    lay.strip_half = 40.0;
    lay.wave = 0.0;
    lay.offset = {0.0, -38.0 * fl.unit};
  } else {
    const Layout l = layout(w, h, f.scale, lay.shape > 0.5);
    lay.unit = l.unit;
    lay.strip_half = l.strip_half;
    lay.half = {RECT_HALF, 242.0};
    lay.wave = f.wave;
    lay.offset = {f.offset[0] * w, f.offset[1] * h};
  }
  lay.sigma = f.kernel > 0.0 ? f.kernel : 0.0;

  const double span = _upload_drive(f, lay.unit, lay.sigma, out.peak);

  gl.glActiveTexture(GL_TEXTURE0 + TABLE_UNIT);
  gl.glBindTexture(GL_TEXTURE_2D, _table(out));

  // The axis table is uploaded again only when the frame hands another
  // array; contents are never compared.
  if (f.axis == _axis) {
    gl.glActiveTexture(GL_TEXTURE1);
    gl.glBindTexture(GL_TEXTURE_2D, t_axis);
  } else {
    _upload_axis(*f.axis);
    _axis = f.axis;
  }

  if (!f.hist) throw std::invalid_argument("frame values without \"hist\"");
  static_assert(sizeof(HistoryRows) == sizeof(float) * 3 * HIST, "history rows are packed");
  _upload(t_hist, 2, std::span<const float>((*f.hist)[0].data(), 3 * static_cast<std::size_t>(HIST)), GL_RGB);
  const bool wave = lay.wave > 0.5;
  if (wave && !out.linear) _upload_strip(*f.hist, out);
  gl.glActiveTexture(GL_TEXTURE0);

  // The shader reads rings up to its own count, which a half-way count
  // rounds one above the drive texture's.
  const int nb = drive_ring_count(f.rings);
  const int read = std::max(nb, shader_ring_count(f.rings));
  RingVariant disc;
  disc.linear = out.linear;
  disc.own_primaries = out.matrix == IDENTITY3;
  disc.kernel = lay.sigma > 0.0 && kernel_shapes(_rows, read, out.peak);
  disc.thin = disc.kernel && all_thin(_rows, read, lay.unit);
  disc.pyramid = span * read / nb > 1.0 - PYRAMID_MARGIN;
  _upload_gathered(read, out.peak, disc.pyramid);
  lay.annulus = {0.0, 242.0 * lay.unit + 1.0};
  // A black pixel of the disc leaves the target as cleared unless the
  // picture keeps its alpha and the disc's alpha is its cover (the backdrop,
  // or the linear picture); then the whole disc is drawn.
  if (!(transparent && (f.backdrop >= 0.5 || out.linear))) {
    AnnulusInput in;
    in.rows = &_rows;
    in.axis = f.axis.get();
    in.n = read;
    in.peak = out.peak;
    in.span = span * read / nb;
    in.pyramid = disc.pyramid;
    in.invert = f.invert > 0.5;
    in.unit = lay.unit;
    lay.annulus = lit_annulus(in, least_light(out.linear, colour_max(out.matrix), f.alpha, out.scale));
  }
  if (!wave) {
    plan.passes = {disc};
  } else if (apart(lay.unit)) {
    plan.passes = {disc, RingVariant{out.linear, false, false, false, RingPart::strip, disc.own_primaries}};
  } else {
    disc.part = RingPart::both;
    plan.passes = {disc};
  }
  return plan;
}

void RingGL::draw(const FrameValues& f, int w, int h, bool transparent, const Output* out) {
  std::shared_ptr<const Output> sdr;
  if (!out) {
    sdr = sdr_output();
    out = sdr.get();
  }
  QOpenGLFunctions_3_3_Core& gl = *gl_;
  const FramePlan plan = _prepare(f, w, h, *out, transparent);
  // Compiled before the target is touched, so a program that cannot be
  // built leaves the picture as it was.
  for (const RingVariant& v : plan.passes) _program(v);

  _clear(w, h, transparent);
  gl.glBindVertexArray(vao);
  for (const RingVariant& v : plan.passes) {
    const RingProgram& p = _program(v);
    gl.glUseProgram(p.prog);
    uniforms(p.loc, f, *out, plan.layout);
    // No disc at all where no ring is lit.
    if (v.part != RingPart::disc || !plan.layout.annulus.empty())
      gl.glDrawArrays(GL_TRIANGLES, 0, region_vertices(v.part));
    if (v.part != RingPart::strip) {
      prog = p.prog;
      loc = p.loc;
    }
  }
  _drawn = plan.passes;
  _finish();
}

void RingGL::_clear(int w, int h, bool transparent) {
  QOpenGLFunctions_3_3_Core& gl = *gl_;
  gl.glViewport(0, 0, w, h);
  gl.glClearColor(0.0f, 0.0f, 0.0f, transparent ? 0.0f : 1.0f);
  gl.glClear(GL_COLOR_BUFFER_BIT);
  gl.glEnable(GL_BLEND);
  if (transparent) {
    gl.glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  } else {
    // The picture over black; the target's alpha stays the cleared 1.
    gl.glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
  }
}

void RingGL::_finish() {
  QOpenGLFunctions_3_3_Core& gl = *gl_;
  gl.glBindVertexArray(0);
  gl.glUseProgram(0);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glDisable(GL_BLEND);
}

void RingGL::uniforms(const UniformLocations& L, const FrameValues& f, const Output& out, const DrawLayout& lay) {
  QOpenGLFunctions_3_3_Core& gl = *gl_;
  using U = Uniform;
  auto f1 = [&](U u, double v) { gl.glUniform1f(L[u], static_cast<float>(v)); };
  auto f2 = [&](U u, double a, double b) { gl.glUniform2f(L[u], static_cast<float>(a), static_cast<float>(b)); };

  gl.glUniform1i(L[U::driveTex], 0);
  gl.glUniform1i(L[U::axisTex], 1);
  gl.glUniform1i(L[U::histTex], 2);
  f2(U::iResolution, lay.w, lay.h);
  f1(U::iAlpha, f.alpha);
  f1(U::iUnit, lay.unit);
  f1(U::iStripHalf, lay.strip_half);
  f1(U::iBackdrop, f.backdrop);
  f1(U::iRings, f.rings);
  f1(U::iHead, f.head);
  f1(U::iWave, lay.wave);
  f1(U::iBlend, f.blend);
  f2(U::iStemBlend, f.stem_blend[0], f.stem_blend[1]);
  f1(U::iSigma, lay.sigma);
  gl.glUniform1i(L[U::colourTex], TABLE_UNIT);
  f1(U::iLinear, out.linear ? 1.0 : 0.0);
  f1(U::iScale, out.scale);
  f1(U::iPeak, out.peak);
  f1(U::iShape, lay.shape);
  f1(U::iInvert, f.invert);
  f2(U::iRectHalf, lay.half[0], lay.half[1]);
  std::array<float, LEGS + 1> bounds{};
  for (std::size_t i = 0; i < bounds.size(); ++i) bounds[i] = static_cast<float>((*out.bounds)[i]);
  gl.glUniform1fv(L[U::iLeg], LEGS + 1, bounds.data());
  const std::array<float, 9> m = row_major(out.matrix);
  gl.glUniformMatrix3fv(L[U::iToOut], 1, GL_TRUE, m.data());
  f2(U::iOffset, lay.offset[0], lay.offset[1]);
  f2(U::iAnnulus, lay.annulus.inner, lay.annulus.outer);

  // The strip's per-column colours, and its marker: already encoded in the
  // 8-bit picture; in the linear one decoded after dimming, times the scale.
  gl.glUniform1i(L[U::stripTex], STRIP_UNIT);
  constexpr std::array<double, 3> MARKER = {200.0 / 255.0, 200.0 / 255.0, 205.0 / 255.0};
  std::array<float, 3> marker{};
  for (std::size_t k = 0; k < 3; ++k)
    marker[k] = static_cast<float>(out.linear ? srgb_decode(MARKER[k] * static_cast<float>(f.alpha)) * out.scale
                                              : MARKER[k]);
  gl.glUniform3f(L[U::iMarker], marker[0], marker[1], marker[2]);
}

}  // namespace pellium
