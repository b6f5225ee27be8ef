#pragma once
// The frequency axis and the ring counts.
//
// An axis fraction u in 0..1 stands for 40 x 500^u Hz; ring k of n covers u
// from k/n to (k+1)/n. The Rings control moves through the stops of
// RING_STEPS; its 0..1 position is linear in the index of the stop.

#include <array>
#include <cstddef>
#include <vector>

#include "pellium/dsp/constants.h"

namespace pellium {

namespace detail {
constexpr int bit_length(unsigned v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}
constexpr std::size_t ring_steps_size(unsigned top) {
  return 118 + 64 * static_cast<std::size_t>(bit_length(top / 128) - 1) + 1;
}
template <unsigned Top>
constexpr std::array<int, ring_steps_size(Top)> make_ring_steps() {
  std::array<int, ring_steps_size(Top)> out{};
  std::size_t k = 0;
  for (int n = MIN_RINGS; n < 128; ++n) out[k++] = n;
  int doublings = bit_length(Top / 128) - 1;
  for (int j = 0; j < doublings; ++j)
    for (int i = 0; i < 64; ++i) out[k++] = 128 * (1 << j) + i * (1 << (j + 1));
  out[k++] = static_cast<int>(Top);
  return out;
}
}  // namespace detail

// The stops of the Rings control: 10..127, then 128..254 by 2, 256..508 by 4,
// 512..1016 by 8, then 1024.
inline constexpr auto RING_STEPS = detail::make_ring_steps<MAX_BANDS>();

// 40 x 500^u Hz; no clamp, so u outside 0..1 leaves 40 Hz..20 kHz.
double axis_freq(double u);
std::vector<double> axis_freq(const std::vector<double>& u);

// The stops for a top count (a power of two, 128 or more): every count from
// 10 to 127, then 64 counts per doubling, then top itself. Other tops raise
// std::invalid_argument.
std::vector<int> ring_steps(int top);

// The ring count for a Rings position: p held to 0..1 (NaN as 0), times 310,
// rounded half to even, as an index into RING_STEPS.
int ring_count(double p);

// The Rings position of the stop nearest to n (the smaller on a tie; NaN and
// infinities give the first stop): its index / 310.
double ring_param(double n);

// Radius (0 centre .. 1 rim) of axis point u in the default layout: straight
// lines through (0,0), (0.1,0.2), (0.4,0.65), (1,1); no clamp.
double default_radius(double u);

}  // namespace pellium
