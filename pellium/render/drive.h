#pragma once
// The drive texture's contents, worked out on the processor once per frame:
// for every ring its drive, rise multiplier, place on the disc and mean light
// across its own width, and, where more than one ring falls on one pixel, a
// pyramid of maxima of that mean light from which the ring shader shows the
// brightest ring under a pixel.
//
// The texture is MAX_BANDS texels wide and 5 rows high, RGBA 32-bit floats:
//   row 0, texel k: R drive, G rise multiplier (at least 1), B radius of the
//                   ring's middle, A its width (at least 1e-6);
//   row 1, texel k: G mean light, B vocal share (0..1), A unused;
//   row 1, R:       the pyramid. Level L (1..10) holds cells of 2^L rings
//                   from texel MAX_BANDS - 2 MAX_BANDS 2^-L on; texel 1023
//                   belongs to no level.
// Rows 2 to 4 hold the same values gathered for the shader's per-pixel
// reads, so that a pixel fetches in one texel what it would otherwise fetch
// from up to four (see fill_gathered_rows).
// Radii are fractions of the disc's radius from where the sound's axis
// starts. Only rings below this frame's count (and each level's cells that
// hold them) are written; the shader reads nothing beyond them.
//
// The light the shader makes across a ring, at the place s (-0.5 .. 0.5 from
// edge to edge): min(D (1 + (gamma - 1) K(s)), peak), K(s) = exp(-s^2 / 2
// sigma^2); with sigma 0, min(D gamma, peak) all across.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pellium/dsp/axis_table.h"
#include "pellium/dsp/constants.h"

namespace pellium {

inline constexpr int DRIVE_ROWS = 2;
// The drive texture's memory copy: row, then ring, then R, G, B, A.
using DriveRows = std::array<float, DRIVE_ROWS * MAX_BANDS * 4>;
// The gathered rows after them, and the texture's whole height.
inline constexpr int GATHERED_ROWS = 3;
inline constexpr int DRIVE_TEXTURE_ROWS = DRIVE_ROWS + GATHERED_ROWS;
using GatheredRows = std::array<float, GATHERED_ROWS * MAX_BANDS * 4>;

// Index of one component in DriveRows.
constexpr std::size_t drive_index(int row, int ring, int channel) {
  return (static_cast<std::size_t>(row) * MAX_BANDS + static_cast<std::size_t>(ring)) * 4 +
         static_cast<std::size_t>(channel);
}

// First texel of pyramid level `level` (1..10) in row 1.
constexpr int pyramid_start(int level) { return MAX_BANDS - (2 * MAX_BANDS >> level); }

// The rows as construction leaves them: all 0 but row 0's G and A, 1 for
// every ring.
DriveRows initial_drive_rows();

// The ring places of the last computation: the axis table (held, so that its
// identity cannot pass to another table while cached), the ring count and
// per ring the radius of its middle and its width.
struct RingPlaces {
  std::shared_ptr<const AxisTable> axis;
  int nb = 0;
  std::vector<float> middles;
  std::vector<float> widths;
};

// The places of nb rings on the disc for an axis table: where the table
// (made never falling, read as straight lines between its 256 points) reaches
// the axis fractions j / nb. Reuses `cache` when it holds this very table
// object and nb; otherwise recomputes and stores into it. The returned
// places are the cache's.
const RingPlaces& ring_places(RingPlaces& cache, const std::shared_ptr<const AxisTable>& axis, int nb);

// The ring count of a frame: rounded half to even, held to 2..MAX_BANDS. A
// count that is not a number raises std::invalid_argument.
int drive_ring_count(double rings);

// What one frame gives the drive texture. drive and axis are required;
// gamma and share may be absent (1 and 0.5 are used). Arrays shorter than
// the ring count leave the remaining rings at 0 (drive) and 1 (gamma).
struct DriveInput {
  double rings = 0.0;
  std::span<const float> drive;
  std::optional<std::span<const float>> gamma;
  std::optional<std::span<const float>> share;
  std::shared_ptr<const AxisTable> axis;
};

// Rewrites `rows` for one frame (and `geo` when the places change). unit:
// pixels per layout unit (more than 0); sigma: the kernel's width, 0 or more;
// peak: the most light a ring may show, at least 1. Not-a-number drives
// become 0, rise multipliers 1, shares 0.5; infinities become the largest
// finite floats. The pyramid is rebuilt only when more than one ring falls
// on one pixel somewhere; otherwise row 1 R keeps what it held. A missing
// axis table raises std::invalid_argument; so does a share shorter than the
// ring count. Returns the most rings that fall on one pixel anywhere along
// the radius (the pyramid is built when it is above 1).
double fill_drive_rows(DriveRows& rows, RingPlaces& geo, const DriveInput& in, double unit, double sigma,
                     double peak = 1.0);

// Rewrites the gathered rows from `rows` for a shader that reads n rings
// (2..MAX_BANDS) with the most light `peak`, each texel holding values the
// shader would read from rows 0 and 1 (bit for bit, the same floats):
//   row 2, texel k < n - 1: R, G the light at the whole rise multiplier of
//          rings k and k + 1, min(D (1 + (gamma - 1)), peak) in floats as the
//          shader works it out; B, A their mean light;
//   row 3, texel c < n: the mean light of rings min(c + i, n - 1), i = 0..3;
//   row 4, the pyramid: level L's texel at pyramid_start(L) + c, c up to
//          top = (n - 1) >> L, holds its cells min(c + i, top), i = 0..3.
// The pyramid's rows (3 and 4) are written only with `pyramid`.
void fill_gathered_rows(GatheredRows& out, const DriveRows& rows, int n, double peak, bool pyramid);

// The mean over each ring's width of the light above, in closed form with the
// error function: drive held to 0..1, gamma to at least 1. drive and gamma
// must have equal lengths (else std::invalid_argument); peak at least 1.
std::vector<double> ring_mean_light(std::span<const double> drive, std::span<const double> gamma, double sigma,
                                    double peak = 1.0);

// The mean of the kernel K(s) alone over a ring's width; 1 without a kernel
// (sigma 0 or less).
double kernel_mean(double sigma);

}  // namespace pellium
