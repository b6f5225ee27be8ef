#pragma once
// Everything on the graphics card that the ring picture needs in one OpenGL
// context, and the drawing of one frame into whatever framebuffer is bound.
//
// A frame is drawn only where the picture can be (the disc's polygon, or
// only the annulus of it that the frame's rings light, and the waveform
// strip's rectangle), each with a program compiled for what the frame needs
// (shader.h); every other pixel keeps the cleared background, as it would
// under the whole shader.
//
// Every context that draws the ring picture has its own RingGL (the 8-bit
// view, the HDR view, an export's offscreen context, a live recording's own
// context). A RingGL is made with its OpenGL 3.3 core context current and
// used only with that context current, on the thread that holds it; it
// takes no lock. A context Qt does not know (the live recording's EGL one)
// is made current with a GlScope beside it on the same thread.

#include <QtGui/qopengl.h>

#include <QPointer>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellium/frames/frames.h"
#include "pellium/render/annulus.h"
#include "pellium/render/drive.h"
#include "pellium/render/output.h"
#include "pellium/render/shader.h"

class QOpenGLContext;
class QOpenGLFunctions_3_3_Core;

namespace pellium {

// ---- The OpenGL in use ------------------------------------------------------

// The renderer, vendor and version strings of the OpenGL in use: empty until
// the first RingGL whose context could be asked fills it, then unchanged for
// the rest of the run. Filled means the three strings were read, even when a
// driver gave none of them (all three texts empty): it is not asked again.
struct GlInfo {
  std::string renderer;
  std::string vendor;
  std::string version;
  bool filled = false;
  bool empty() const { return !filled; }
  friend bool operator==(const GlInfo&, const GlInfo&) = default;
};
GlInfo GL_INFO();

// Fills GL_INFO from the current context unless it is filled already. Never
// fails: when the strings cannot be read it stays empty and a later call
// tries again.
void _note_gl();
// The same with the strings read through `get` (GL_RENDERER, GL_VENDOR,
// GL_VERSION in that order); a null string is the empty text, bytes are
// decoded as UTF-8 with U+FFFD for invalid sequences, and an exception from
// `get` leaves GL_INFO empty.
using GlStringReader = std::function<const GLubyte*(GLenum name)>;
void _note_gl(const GlStringReader& get);
// Forgets GL_INFO (tests only).
void _reset_gl_info();

// ---- Shaders and textures ---------------------------------------------------

// The 3.3 core functions of the current context; a std::runtime_error when
// no context is current or it offers no OpenGL 3.3 core. Under a GlScope on
// the calling thread, the scope's functions.
QOpenGLFunctions_3_3_Core& _gl33();

// While it lives, `functions` are the OpenGL functions in use on the thread
// that made it, and `context` names the context current there: one made
// outside Qt, whose functions Qt cannot give. The functions must reach
// whatever context is current on the calling thread (the window system's
// dispatching entry points do). Scopes nest; each is ended on its own
// thread, the last made first.
class GlScope {
 public:
  GlScope(QOpenGLFunctions_3_3_Core& functions, const void* context);
  ~GlScope();
  GlScope(const GlScope&) = delete;
  GlScope& operator=(const GlScope&) = delete;
  QOpenGLFunctions_3_3_Core& functions() const { return *functions_; }
  const void* context() const { return context_; }

 private:
  QOpenGLFunctions_3_3_Core* functions_;
  const void* context_;
  const GlScope* outer_;
};

// The current context's identity: the innermost GlScope's context on this
// thread, else Qt's current context; null when none is current.
const void* _current_gl_context();

// The info log of a shader or program object, decoded as UTF-8 (invalid
// bytes become U+FFFD); get_iv and get_log are the object kind's
// glGet...iv and glGet...InfoLog.
using GetIv = void (QOpenGLFunctions_3_3_Core::*)(GLuint, GLenum, GLint*);
using GetLog = void (QOpenGLFunctions_3_3_Core::*)(GLuint, GLsizei, GLsizei*, GLchar*);
std::string info_log(QOpenGLFunctions_3_3_Core& gl, GLuint object, GetIv get_iv, GetLog get_log);

// Compiles one GLSL shader of `kind` (GL_VERTEX_SHADER, GL_FRAGMENT_SHADER)
// in the current context and returns the shader object. A compile failure
// raises std::runtime_error whose message is the driver's info log, unchanged
// (the failed shader object is left).
GLuint _compile(const std::string& src, GLenum kind);

// A shader text with its placeholders filled: "1024.0" for MAX_RINGS and
// "8192" for LEG_N, wherever they stand.
std::string _fill_placeholders(std::string text);
// FRAG for a variant: its switches defined after the version line, the
// placeholders filled.
std::string _ring_fragment_text(const RingVariant& v);
// REGION_VERT for a variant, its switches defined after the version line.
std::string _region_vertex_text(const RingVariant& v);

// A new 2D float texture of width x rows texels with the given internal and
// pixel formats: nearest filtering, level 0 only, storage without data. Left
// bound on the active texture unit.
GLuint _tex(int width, GLint internal, GLenum fmt, int rows = 1);

// ---- Layout -----------------------------------------------------------------

inline constexpr double RECT_HALF = 242.0 * 16.0 / 9.0;  // half the 16:9 rectangle, layout units

struct Layout {
  double unit = 0.0;        // pixels per layout unit, at least 1e-6
  double strip_half = 0.0;  // the waveform strip's half-width, layout units
};
// The picture's layout at `scale` on a w x h pixel picture: 720 units fill
// the height, unless the picture is narrower than 560:720 (with `rect`,
// (2 RECT_HALF + 76):720), where the width decides.
Layout layout(double w, double h, double scale, bool rect = false);

struct FitLayout {
  double unit = 0.0;
  std::array<double, 2> half{};  // half the picture's width and height, layout units
};
// The rectangle fitted to the picture: the shorter side is the disc's diameter.
FitLayout fit_layout(double w, double h);

// ---- The ring program's resources -------------------------------------------

// Uniforms of the ring program, in the order their locations are looked up.
// The last two feed the strip's colour per column (stripTex on STRIP_UNIT)
// and its marker.
enum class Uniform {
  iResolution, iAlpha, iUnit, iBackdrop, iRings, iHead, iWave, iStripHalf, iOffset, iBlend, iSigma, iLinear,
  iScale, iPeak, iShape, iInvert, iRectHalf, iStemBlend, iLeg, iToOut, driveTex, axisTex, histTex, colourTex,
  stripTex, iMarker, iAnnulus,
};
inline constexpr int UNIFORM_COUNT = 27;
inline constexpr std::array<const char*, UNIFORM_COUNT> UNIFORM_NAMES = {
    "iResolution", "iAlpha",  "iUnit",     "iBackdrop",  "iRings",   "iHead",  "iWave",    "iStripHalf",
    "iOffset",     "iBlend",  "iSigma",    "iLinear",    "iScale",   "iPeak",  "iShape",   "iInvert",
    "iRectHalf",   "iStemBlend", "iLeg[0]", "iToOut",    "driveTex", "axisTex", "histTex", "colourTex",
    "stripTex",    "iMarker",   "iAnnulus"};

// Uniform locations of one program made from the ring shader (-1 for a
// uniform the program does not use).
struct UniformLocations {
  std::array<GLint, UNIFORM_COUNT> at{};
  GLint operator[](Uniform u) const { return at[static_cast<std::size_t>(u)]; }
  // By name as listed in UNIFORM_NAMES; -1 for another name.
  GLint operator[](std::string_view name) const;
};

// What the frame's layout gave draw.
struct DrawLayout {
  int w = 0, h = 0;          // target size, pixels
  double unit = 0.0;         // pixels per layout unit
  double strip_half = 0.0;   // layout units
  double wave = 0.0;         // 0 in the fitted layout
  std::array<double, 2> offset{};  // pixels, x right, y up
  std::array<double, 2> half{};    // the rectangle's half sizes, layout units
  double shape = 0.0;
  double sigma = 0.0;
  // What the disc's pass covers (annulus.h): the lit annulus, or the whole
  // disc where black pixels would still change the target.
  Annulus annulus;
};

// One linked ring program and its uniform locations.
struct RingProgram {
  GLuint prog = 0;
  UniformLocations loc;
};

// What draw does for one frame: its layout and the programs it draws with,
// in order (the places of their parts never overlap).
struct FramePlan {
  DrawLayout layout;
  std::vector<RingVariant> passes;
};

class RingGL {
 public:
  static constexpr int TABLE_UNIT = 5;   // texture unit of the colour table
  // Units 3 and 4 belong to the frame capture, which binds its picture and
  // caption there and relies on the rings never disturbing them.
  static constexpr int STRIP_UNIT = 6;   // texture unit of the strip's colour per column
  static constexpr int TABLE_CACHE = 8;  // most colour-table textures held

  // Builds the plain 8-bit disc's program (the other ring programs are made
  // when a frame first needs them) and the textures in the current context
  // (which must offer OpenGL 3.3 core). Fills GL_INFO first. A shader that
  // does not compile or a program that does not link raises
  // std::runtime_error with the driver's info log, unchanged.
  RingGL();
  // Gives the objects back when the context that made them is current;
  // otherwise they go with that context.
  ~RingGL();
  RingGL(const RingGL&) = delete;
  RingGL& operator=(const RingGL&) = delete;

  // Draws one frame into the framebuffer bound for drawing, w x h pixels
  // (the viewport is set to it). transparent keeps the picture's alpha (the
  // desktop overlay); otherwise the result is opaque over black. out: the
  // picture's output, null for the 8-bit sRGB picture of the hue model in
  // use. Only the disc's lit annulus and the strip's rectangle are shaded;
  // every other pixel keeps the cleared background, as under the whole
  // shader. A
  // program the frame needs that is not made yet is made before the target
  // is touched. Expects the scissor, depth and stencil tests and face
  // culling off, the colour mask on and additive blending; leaves blending
  // off, no program or vertex array bound, unit 0 active with the drive
  // texture, the axis texture on unit 1, the history on 2 (the 8-bit strip's
  // colours on STRIP_UNIT) and the colour table on TABLE_UNIT; binds no
  // framebuffer. A frame without drive, axis or hist raises
  // std::invalid_argument, and the state set so far stays.
  void draw(const FrameValues& f, int w, int h, bool transparent = false, const Output* out = nullptr);

  // The part of draw before the clear: the layout, every texture brought up
  // to date for frame f on a w x h target drawn with `out` (transparent as
  // for draw), and the programs the frame needs. Leaves unit 0 active.
  FramePlan _prepare(const FrameValues& f, int w, int h, const Output& out, bool transparent = false);
  // The viewport, the cleared target (alpha 0 when transparent, else 1) and
  // the blending of the premultiplied picture, as draw sets them before its
  // passes; and the state it leaves after them.
  void _clear(int w, int h, bool transparent);
  void _finish();
  // The program of a variant, compiled and linked on first use (a
  // std::runtime_error with the driver's log when that fails).
  const RingProgram& _program(const RingVariant& v);

  // Sets every uniform of a program made from the ring shader, whose
  // locations are L, for frame f drawn with `out` and layout `lay`.
  void uniforms(const UniformLocations& L, const FrameValues& f, const Output& out, const DrawLayout& lay);

  // The texture holding out's colour table (each texel an entry and the
  // next, read as red and green), made and uploaded on first use
  // (bound on the active unit, which must be TABLE_UNIT). Keyed by the table
  // array's identity; holds at most TABLE_CACHE, the one made first going
  // first.
  GLuint _table(const Output& out);
  // Replaces texels 0 .. n - 1 of row 0 of `tex` (bound on `unit`, left
  // active) with `data`: n values for GL_RED, n x 3 for GL_RGB, n x 4 for
  // GL_RGBA.
  void _upload(GLuint tex, int unit, std::span<const float> data, GLenum fmt);
  // The places of nb rings for this axis table, cached by its identity.
  const RingPlaces& _ring_places(const std::shared_ptr<const AxisTable>& axis, int nb);
  // Rewrites _rows from the frame (drive.h) and uploads the whole drive
  // texture, leaving unit 0 active with t_drive bound.
  // Returns the most rings that fall on one pixel anywhere along the radius.
  double _upload_drive(const FrameValues& f, double unit, double sigma, double peak = 1.0);
  // Uploads an axis table into t_axis as neighbour pairs (texel i: entries
  // i and i + 1, the last its own twice), leaving unit 1 active.
  void _upload_axis(const AxisTable& axis);
  // Rewrites the drive texture's gathered rows (drive.h) from _rows for a
  // frame whose shader reads n rings, the pyramid's only with `pyramid`,
  // and uploads them, leaving unit 0 active with t_drive bound.
  void _upload_gathered(int n, double peak, bool pyramid);
  // Writes the 8-bit strip's colour of every history column of `hist` for
  // `out`, sRGB-encoded, into t_strip (bound on STRIP_UNIT, left active).
  void _upload_strip(const HistoryRows& hist, const Output& out);

  // The program the last frame drew its disc with (until then the plain
  // 8-bit disc's), and its uniform locations.
  GLuint prog = 0;
  GLuint vao = 0;
  GLuint t_drive = 0;
  DriveRows _rows;
  GatheredRows _gathered{};
  RingPlaces _geo;
  GLuint t_axis = 0;
  GLuint t_hist = 0;
  GLuint t_strip = 0;
  UniformLocations loc;
  std::map<RingVariant, RingProgram> _programs;
  std::vector<RingVariant> _drawn;  // the passes of the last frame
  std::shared_ptr<const AxisTable> _axis;  // last uploaded into t_axis
  struct TableTexture {
    std::shared_ptr<const FloatArray> table;  // held: its identity is the key
    GLuint tex = 0;
  };
  std::vector<TableTexture> _tables;  // in the order they were made

 private:
  QOpenGLFunctions_3_3_Core* gl_ = nullptr;
  QPointer<QOpenGLContext> context_;  // a context of Qt's
  const void* own_context_ = nullptr;  // one a GlScope named, kept alive by its maker
  std::vector<GLuint> shaders_;
  std::vector<GLuint> programs_made_;
};

}  // namespace pellium
