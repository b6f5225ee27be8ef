/*
 * Measures colour loss by sampling the axis evenly from 0 to 1, working out the exact edge colours
 * there and turning them into signal codes. One measure compares those codes with the codes of a
 * table read at the same samples; the other counts how often the rounded codes change along the
 * axis. Both take their exact colours from the same helper, and the table error sends both sides
 * through the same encoding, so a difference comes from the table alone.
 */
#include "pellium/spectrum/accuracy.h"

#include <cmath>
#include <stdexcept>

#include "pellium/base/numbers.h"
#include "pellium/spectrum/edge.h"

namespace pellium {
namespace {

std::vector<double> axis_samples(std::int64_t samples) {
  // Checked before the cast, which would turn a negative count into a huge one.
  if (samples < 2) throw std::invalid_argument("at least 2 samples of the axis are needed");
  return linspace(0.0, 1.0, static_cast<std::size_t>(samples));
}

// The colours the table stands for: the edge colours of the exact positions,
// held from falling back along the axis.
Array exact_colours(const std::vector<double>& f, const Gamut& gamut, double white_nits, std::string_view model) {
  std::vector<double> pos = edge_position(axis_wavelength(Array(f)), gamut, white_nits, model).values();
  // Positions 0.2, 0.5, 0.4 become 0.2, 0.5, 0.5; this has to happen before the colours are taken
  // from them.
  running_max(pos);
  return edge_rgb(Array(std::move(pos)));
}

}  // namespace

Array _codes(const Array& rgb, const Gamut& gamut, double white_nits, int bits, double floor_nits) {
  // Called for its check alone: the loop below steps by three and relies on a last axis of three
  // channels.
  colour_lead_shape(rgb.shape(), "colour array");
  const Mat3 m = convert_matrix(gamut, BT2020);
  // 4095 for 12 bits, 1023 for 10.
  const double top = std::ldexp(1.0, bits) - 1.0;
  Array out = rgb;
  double* p = out.data();
  for (std::size_t i = 0; i < out.size(); i += 3) {
    // All three channels are read into light before any is overwritten, as each output channel
    // mixes all of them.
    const Vec3 light = mul(m, Vec3{p[i], p[i + 1], p[i + 2]});
    for (int c = 0; c < 3; ++c) p[i + c] = pq_encode(nan_max(light[c] * white_nits, floor_nits)) * top;
  }
  return out;
}

std::pair<double, double> table_error_codes(const Gamut& gamut, double white_nits, int bits, std::string_view model,
                                            int k, double floor_nits, std::int64_t samples, int uniform) {
  const std::vector<double> f = axis_samples(samples);
  const Array exact = exact_colours(f, gamut, white_nits, model);
  const auto n = f.size();

  Array got;
  if (uniform != 0) {
    if (uniform < 0) throw std::invalid_argument("uniform must not be negative");
    if (uniform == 1) throw std::invalid_argument("integer division or modulo by zero");
    // With 400001 samples and uniform = 1001, step is 400000 / 1000 = 400. A uniform above samples
    // gives step 0, which the next test turns away before the loop below could run forever on it.
    const std::int64_t step = (samples - 1) / (uniform - 1);
    if (step * (uniform - 1) != samples - 1)
      throw std::invalid_argument("samples - 1 must be a multiple of uniform - 1");
    std::vector<double> xp, fp(static_cast<std::size_t>(uniform)), out(3 * n);
    for (std::int64_t i = 0; i < samples; i += step) xp.push_back(f[static_cast<std::size_t>(i)]);
    std::vector<double> channel(n);
    for (int c = 0; c < 3; ++c) {
      // Colours lie interleaved, so entry e of the plain table is sample e x step, at 3 times that
      // index plus the channel.
      for (std::size_t e = 0; e < xp.size(); ++e) fp[e] = exact[3 * (e * static_cast<std::size_t>(step)) + c];
      interp(f.data(), n, xp, fp, channel.data());
      for (std::size_t i = 0; i < n; ++i) out[3 * i + c] = channel[i];
    }
    got = Array(exact.shape(), std::move(out));
  } else {
    const ColourTable t = axis_legs(gamut, white_nits, model, k);
    got = legs_rgb(*t.bounds, *t.table, Array(f));
  }

  const Array a = _codes(got, gamut, white_nits, bits, floor_nits);
  const Array b = _codes(exact, gamut, white_nits, bits, floor_nits);
  double largest = 0.0;
  std::size_t off = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double d = 0.0;
    for (int c = 0; c < 3; ++c) d = nan_max(d, std::fabs(a[3 * i + c] - b[3 * i + c]));
    largest = i ? nan_max(largest, d) : d;
    // Half a code exactly is not counted. The comparison uses unrounded codes, so a sample can
    // count as off although both sides round to the same code.
    if (d > 0.5) ++off;
  }
  return {largest, static_cast<double>(off) / static_cast<double>(n)};
}

std::int64_t distinct_colours(const Gamut& gamut, double white_nits, int bits, std::string_view model,
                              std::int64_t samples) {
  const std::vector<double> f = axis_samples(samples);
  const Array codes = _codes(exact_colours(f, gamut, white_nits, model), gamut, white_nits, bits, 0.0);
  // Starts at one for the first sample, which has no predecessor. Triples A, A, B, A give 3. A
  // colour that falls wholly between two samples is missed, so too few samples give too low a
  // count.
  std::int64_t count = 1;
  std::array<std::int64_t, 3> last{};
  for (std::size_t i = 0; i < f.size(); ++i) {
    std::array<std::int64_t, 3> now{};
    for (int c = 0; c < 3; ++c) now[c] = round_half_even_int(codes[3 * i + c]);
    if (i && now != last) ++count;
    last = now;
  }
  return count;
}

}  // namespace pellium
