#pragma once
// How a picture is written: the colour of every place on the sound's axis
// (a colour table made for the display's gamut, and the matrix from the
// display's primaries to the picture's) and what the picture's numbers mean.
// Either 8-bit and sRGB-encoded, or scRGB for a floating-point HDR swap
// chain: linear light in BT.709 primaries with 1.0 = 80 cd/m2.

#include <array>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pellium/spectrum/array.h"
#include "pellium/spectrum/gamut.h"
#include "pellium/spectrum/legs.h"
#include "pellium/spectrum/mat3.h"

namespace pellium {

inline constexpr double SDR_WHITE_NITS = 100.0;  // white level of the 8-bit picture's hues

class Output {
 public:
  // bounds must have LEGS + 1 entries and table the shape (LEGS,
  // LEG_ENTRIES), else std::invalid_argument naming both shapes. The arrays
  // are held as given, never copied, so every Output made from one colour
  // table shares its arrays (and so its texture). peak is held at 1 or more;
  // no matrix means the identity.
  Output(std::shared_ptr<const Array> bounds, std::shared_ptr<const FloatArray> table,
         std::optional<Mat3> matrix = std::nullopt, bool linear = false, double scale = 1.0, double peak = 1.0,
         std::string name = "sRGB");
  explicit Output(const ColourTable& colours, std::optional<Mat3> matrix = std::nullopt, bool linear = false,
                  double scale = 1.0, double peak = 1.0, std::string name = "sRGB");
  // A table of 64-bit floats is converted into a copy of 32-bit floats.
  Output(const Array& bounds, const Array& table, std::optional<Mat3> matrix = std::nullopt, bool linear = false,
         double scale = 1.0, double peak = 1.0, std::string name = "sRGB");

  // The colour at axis fractions as the shader makes it, linear light in the
  // picture's primaries before `scale`: one triple per fraction.
  Vec3 colour(double f) const;
  Array colour(const Array& f) const;

  const std::shared_ptr<const Array> bounds;       // LEGS + 1 leg bounds
  const std::shared_ptr<const FloatArray> table;   // (LEGS, LEG_ENTRIES) edge positions
  const Mat3 matrix;   // display's linear RGB to the picture's: picture = matrix x display
  const bool linear;   // false: 8-bit sRGB-encoded; true: scRGB linear light x scale
  const double scale;  // a full ring's white over 80 cd/m2 (1.0 for the 8-bit picture)
  const double peak;   // how far above a full ring's white light may go, at least 1
  const std::string name;
};

// The 8-bit sRGB output of the hue model in use, made once per model: sRGB's
// table at SDR_WHITE_NITS, identity matrix, not linear. The same object every
// time for one model. Safe from any thread; while it is being made ahead it
// waits for that rather than making it again.
std::shared_ptr<const Output> sdr_output();
// Starts making sdr_output's output for the hue model in use on a thread of
// its own, unless it is made or being made already, so that the start's
// first frame and first painted rainbow do not make it on the GUI thread.
// An error in making it is the error of the sdr_output call that takes it
// (which makes it again). Returns the making, or no future when none was
// started (made already, being made, or no thread to be had): the caller
// waits for it before the run ends, as the thread reads tables that end
// with the program.
std::shared_future<std::shared_ptr<const Output>> make_sdr_output_ahead();
// Waits for every output being made and forgets them all (tests only).
void _forget_sdr_outputs();

// The scRGB output for an HDR display with primaries `gamut`: a full ring's
// white at level_nits (at least 1), light up to peak_nits, hues judged at
// table_nits when given and not zero, else at the level, by the hue model
// `model` (empty: the one in use). Raises the gamut's and the colour table's
// std::invalid_argument; a peak that is not a number raises
// std::invalid_argument too.
Output hdr_output(const Gamut& gamut, double level_nits, double peak_nits,
                  std::optional<double> table_nits = std::nullopt, std::string_view model = "");

// The sRGB transfer function (IEC 61966-2-1), its input held to 0..1, and
// its inverse, unclamped: as the ring shader writes and reads light.
double srgb_encode(double c);
double srgb_decode(double c);

// The ring colour at axis fraction f in the 8-bit sRGB picture: three
// integers 0 .. 255 (red, green, blue).
std::array<int, 3> hue_rgb(double f);

}  // namespace pellium
