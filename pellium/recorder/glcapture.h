#pragma once
// The GPU side of a recording: a framebuffer of the recording size that the
// ring picture is drawn into, a conversion pass that turns it, with the
// caption strip laid over it, into the planes of one raw video frame
// ("yuv420p", or "p010le" for HDR10: the layouts FFmpeg's rawvideo input
// takes, upright), and two pixel-pack buffers used in turn, so a frame comes
// back one capture late without waiting for the GPU. Also the small GL
// object helpers it is built with.
//
// Made, used and deleted on one thread with one OpenGL 3.3 core context
// current; it never makes a context current itself. Every GL call is
// checked: a GL error raises std::runtime_error naming the call and the
// error code. The picture is bound on texture unit 3, the caption on unit 4,
// and for HDR10 the PQ table on unit PQ_UNIT.

#include <QOpenGLFunctions_3_3_Core>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellium/recorder/hdrrec.h"
#include "pellium/recorder/record.h"

namespace pellium::recorder {

// The conversion's fragment stages. Each fragment stands for two chroma
// samples, one above the other, and their 2 x 4 block of pixels, and writes
// all the planes' elements of the block: its four luma pairs, a row each,
// then Cb and Cr of the upper and of the lower sample (four targets for
// 8-bit, two two-channel targets for HDR10).
extern const std::string _YUV_FRAG;
extern const std::string _P010_FRAG;

// The HDR10 pass reads the PQ curve from a table, straight between its
// knots, and finds the knot from the bits of the light as a float (a share
// of PQ_MAX_NITS) by a shift and a mask: PQ_STEPS knots evenly spaced in
// each of the PQ_OCTAVES octaves below 1, counted by the mantissa's top
// bits, and one span from 0 to the lowest octave. Within 5e-6 of the curve,
// under a hundredth of a 10-bit code. Texel i holds the signal at knot i
// and at knot i + 1 (the last its own twice).
inline constexpr int PQ_STEPS_LOG2 = 6;
inline constexpr int PQ_STEPS = 1 << PQ_STEPS_LOG2;
inline constexpr int PQ_OCTAVES = 40;
inline constexpr int PQ_ENTRIES = PQ_OCTAVES * PQ_STEPS + 2;
// The float bits of 2^-PQ_OCTAVES.
inline constexpr unsigned PQ_LOW_BITS = static_cast<unsigned>(127 - PQ_OCTAVES) << 23;
inline constexpr int PQ_UNIT = 7;
// The light (a share of PQ_MAX_NITS) at knot i.
double _pq_knot(int i);
std::vector<float> _pq_table();

// Seams for tests and benchmarks: what the mapping of a pixel-pack buffer
// and the status check of a framebuffer give, passed through these when
// set; `converted` is called once a capture's conversion is queued, before
// its read-back starts (the benchmark times the two apart there).
struct GlHooks {
  std::function<void*(void*)> map;
  std::function<GLenum(GLenum)> status;
  std::function<void()> converted;
};

GLuint _shader(const std::string& src, GLenum kind);
GLuint _texture(GLenum internal, int w, int h, GLenum fmt, GLenum kind);
// A framebuffer drawing into tex (colour attachment 0) and into each of
// `more` (attachments 1, 2, ...).
GLuint _framebuffer(GLuint tex, const std::string& what, const GlHooks& hooks = {},
                    const std::vector<GLuint>& more = {});
void* _map_address(void* ptr);

using Tag = std::optional<long long>;
using Captured = std::optional<std::pair<std::vector<std::uint8_t>, Tag>>;
using Caption = std::optional<std::pair<std::string, std::string>>;

class GLCapture {
 public:
  GLCapture(int w, int h, std::optional<hdrrec::HdrSpec> hdr = std::nullopt, GlHooks hooks = {});
  // Frees nothing: the objects belong to the context, which may not be
  // current here; the owner calls del() with it current.
  ~GLCapture() = default;
  GLCapture(const GLCapture&) = delete;
  GLCapture& operator=(const GLCapture&) = delete;

  void set_caption(const Caption& cap);
  // Draws with draw(w, h) into the picture framebuffer, converts it and
  // starts reading it back; gives the frame the previous call started.
  Captured capture(const std::function<void(int, int)>& draw, Tag tag = std::nullopt);
  Captured flush();
  void del();

  const int w, h;
  const std::optional<hdrrec::HdrSpec> hdr;
  const long long size;
  int cap_rows() const { return cap_rows_; }
  GLuint captex() const { return captex_; }
  GLuint picture_texture() const { return tex_; }

 private:
  struct Slot {
    bool pending = false;
    Tag tag;
  };
  // One build of the conversion program and its uniforms' locations.
  struct Pass {
    GLuint prog = 0;
    std::map<std::string, GLint> loc;
  };
  void build();
  void link(Pass& pass, const std::string& frag);
  void run(const Pass& pass, int first, int last);
  Captured collect(int j);

  GlHooks hooks_;
  GLuint tex_ = 0, fbo_ = 0, yfbo_ = 0, captex_ = 0, vao_ = 0;
  // The conversion's targets, all of one framebuffer (yfbo_): the four luma
  // pairs of every block, a row each; then the upper and the lower sample's
  // Cb and Cr (8-bit: Cb upper, Cb lower, Cr upper, Cr lower; HDR10: Cb Cr
  // upper, Cb Cr lower).
  std::array<GLuint, 8> targets_{};
  GLuint pqtex_ = 0;  // HDR10 only
  // The conversion with the caption's code, for the blocks in its strip,
  // and without it.
  Pass captioned_, plain_;
  std::array<GLuint, 2> pbos_{0, 0};
  bool have_pbos_ = false;
  int cap_rows_ = 0;
  Caption cap_key_;
  std::array<Slot, 2> tags_;
  int i_ = 0;
};

}  // namespace pellium::recorder
