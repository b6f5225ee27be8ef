#include "pellium/render/drive.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "pellium/base/numbers.h"

namespace pellium {
namespace {

constexpr float FLOAT_MAX = std::numeric_limits<float>::max();

// NaN to `nan_as`, the infinities to the largest finite floats.
float finite_or(float v, float nan_as) {
  if (std::isnan(v)) return nan_as;
  if (std::isinf(v)) return v > 0 ? FLOAT_MAX : -FLOAT_MAX;
  return v;
}

float& at(DriveRows& rows, int row, int ring, int channel) { return rows[drive_index(row, ring, channel)]; }

// The mean light of one ring for a kernel width and peak; the terms that
// depend on the kernel alone are worked out once for all rings.
class MeanLight {
 public:
  MeanLight(double sigma, double peak)
      : sigma_(sigma),
        peak_(peak),
        root_(sigma * std::numbers::sqrt2),
        area_(sigma * std::sqrt(2.0 * std::numbers::pi)),
        erf_edge_(sigma > 0.0 ? std::erf(0.5 / root_) : 0.0) {}

  double operator()(double drive, double gamma) const {
    const double d = std::clamp(drive, 0.0, 1.0);
    const double g = std::max(gamma, 1.0);
    if (!(sigma_ > 0.0)) return std::min(d * g, peak_);
    const double excess = d * (g - 1.0);  // what the kernel adds at the middle
    const double room = peak_ - d;        // what may be added before the cap
    const double ratio = excess > room ? excess / std::max(room, 1e-30) : 1.0;
    // Half the width of the stretch around the middle held at the peak.
    const double held = std::clamp(sigma_ * std::sqrt(2.0 * std::log(ratio)), 0.0, 0.5);
    const double tails = area_ * (erf_edge_ - std::erf(held / root_));
    return std::min(2.0 * held * peak_ + d * (1.0 - 2.0 * held) + excess * tails, peak_);
  }

 private:
  double sigma_, peak_, root_, area_, erf_edge_;
};

}  // namespace

DriveRows initial_drive_rows() {
  DriveRows rows{};
  for (int k = 0; k < MAX_BANDS; ++k) {
    at(rows, 0, k, 1) = 1.0f;
    at(rows, 0, k, 3) = 1.0f;
  }
  return rows;
}

int drive_ring_count(double rings) {
  const std::int64_t n = round_half_even_int(rings);
  return static_cast<int>(std::clamp<std::int64_t>(n, 2, MAX_BANDS));
}

const RingPlaces& ring_places(RingPlaces& cache, const std::shared_ptr<const AxisTable>& axis, int nb) {
  if (!axis) throw std::invalid_argument("ring places need an axis table");
  if (nb < 1) throw std::invalid_argument("ring places need at least one ring, not " + std::to_string(nb));
  if (cache.axis == axis && cache.nb == nb) return cache;

  constexpr int N = static_cast<int>(std::tuple_size_v<AxisTable>);
  std::array<double, N> table{};
  for (int i = 0; i < N; ++i) {
    const double v = (*axis)[static_cast<std::size_t>(i)];
    table[static_cast<std::size_t>(i)] = i == 0 ? v : std::max(table[static_cast<std::size_t>(i - 1)], v);
  }

  // Edge j: the radius where the table reaches the axis fraction j / nb.
  std::vector<double> edges(static_cast<std::size_t>(nb) + 1);
  for (int j = 0; j <= nb; ++j) {
    const double x = static_cast<double>(j) / nb;
    double e;
    if (x < table.front()) {
      e = 0.0;
    } else if (x > table.back()) {
      e = 1.0;
    } else {
      // The last index whose entry is at most x: where the table is flat at
      // x, the outermost radius of the flat stretch.
      const auto i = static_cast<int>(std::upper_bound(table.begin(), table.end(), x) - table.begin()) - 1;
      const double ti = table[static_cast<std::size_t>(i)];
      if (ti == x) {
        e = static_cast<double>(i) / (N - 1);
      } else {
        const double next = table[static_cast<std::size_t>(i) + 1];
        e = (i + (x - ti) / (next - ti)) / (N - 1);
      }
    }
    edges[static_cast<std::size_t>(j)] = e;
  }
  edges.front() = 0.0;
  edges.back() = 1.0;

  std::vector<float> middles(static_cast<std::size_t>(nb)), widths(static_cast<std::size_t>(nb));
  for (std::size_t j = 0; j < middles.size(); ++j) {
    middles[j] = static_cast<float>((edges[j] + edges[j + 1]) / 2.0);
    widths[j] = static_cast<float>(std::max(edges[j + 1] - edges[j], 1e-6));
  }
  cache.axis = axis;
  cache.nb = nb;
  cache.middles = std::move(middles);
  cache.widths = std::move(widths);
  return cache;
}

double fill_drive_rows(DriveRows& rows, RingPlaces& geo, const DriveInput& in, double unit, double sigma,
                     double peak) {
  if (!in.axis) throw std::invalid_argument("frame values without \"axis\"");
  const int nb = drive_ring_count(in.rings);

  // Drive.
  for (int k = 0; k < nb; ++k) at(rows, 0, k, 0) = 0.0f;
  const int nd = std::min<int>(nb, static_cast<int>(in.drive.size()));
  for (int k = 0; k < nd; ++k) at(rows, 0, k, 0) = finite_or(in.drive[static_cast<std::size_t>(k)], 0.0f);

  // Rise multiplier.
  for (int k = 0; k < nb; ++k) at(rows, 0, k, 1) = 1.0f;
  if (in.gamma) {
    const int ng = std::min<int>(nb, static_cast<int>(in.gamma->size()));
    for (int k = 0; k < ng; ++k)
      at(rows, 0, k, 1) = std::max(finite_or((*in.gamma)[static_cast<std::size_t>(k)], 1.0f), 1.0f);
  }

  // Places.
  const RingPlaces& places = ring_places(geo, in.axis, nb);
  for (int k = 0; k < nb; ++k) {
    at(rows, 0, k, 2) = places.middles[static_cast<std::size_t>(k)];
    at(rows, 0, k, 3) = places.widths[static_cast<std::size_t>(k)];
  }

  // Mean light, from the values just written.
  const MeanLight mean(sigma, peak);
  for (int k = 0; k < nb; ++k) at(rows, 1, k, 1) = static_cast<float>(mean(at(rows, 0, k, 0), at(rows, 0, k, 1)));

  // Vocal share.
  if (!in.share) {
    for (int k = 0; k < nb; ++k) at(rows, 1, k, 2) = 0.5f;
  } else {
    if (static_cast<int>(in.share->size()) < nb)
      throw std::invalid_argument("a vocal share of " + std::to_string(in.share->size()) + " entries for " +
                                  std::to_string(nb) + " rings");
    for (int k = 0; k < nb; ++k)
      at(rows, 1, k, 2) = std::clamp(finite_or((*in.share)[static_cast<std::size_t>(k)], 0.5f), 0.0f, 1.0f);
  }

  // The most rings on one pixel anywhere along the radius: 255 table steps
  // span the radius, which is 242 x unit pixels long.
  double step = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i + 1 < in.axis->size(); ++i)
    step = std::max(step, static_cast<double>((*in.axis)[i + 1] - (*in.axis)[i]));
  const double span = nb * step * 255.0 / (242.0 * unit);

  if (span > 1.0) {
    // Built in place, without a copy of the light: level 1 pairs the rings'
    // mean light (row 1 G), each later level the cells of the level before
    // (row 1 R), an odd count's last entry paired with 0. A level's cells
    // end before the next level's start, so nothing is read after it is
    // overwritten.
    int from = -1;  // start of the level below in row 1 R; -1: the rings' light
    int count = nb;
    const auto below = [&](int c) {
      if (c >= count) return 0.0f;
      return from < 0 ? at(rows, 1, c, 1) : at(rows, 1, from + c, 0);
    };
    int start = 0;
    for (int size = MAX_BANDS / 2; size >= 1; size /= 2) {
      const int cells = (count + 1) / 2;
      for (int c = 0; c < cells; ++c) at(rows, 1, start + c, 0) = std::max(below(2 * c), below(2 * c + 1));
      from = start;
      count = cells;
      start += size;
    }
  }
  return span;
}

void fill_gathered_rows(GatheredRows& out, const DriveRows& rows, int n, double peak, bool pyramid) {
  n = std::clamp(n, 2, MAX_BANDS);
  auto put = [&out](int row, int texel, int channel) -> float& {
    return out[drive_index(row - DRIVE_ROWS, texel, channel)];
  };
  auto mean = [&rows](int k) { return rows[drive_index(1, k, 1)]; };
  // As the shader's min(D * (1 + (max(G, 1) - 1) * 1), peak), in floats.
  const float top_light = static_cast<float>(peak);
  auto light = [&](int k) {
    const float g = std::max(rows[drive_index(0, k, 1)], 1.0f);
    return std::min(rows[drive_index(0, k, 0)] * (1.0f + (g - 1.0f)), top_light);
  };
  float next = light(0);
  for (int k = 0; k + 1 < n; ++k) {
    const float here = next;
    next = light(k + 1);
    put(2, k, 0) = here;
    put(2, k, 1) = next;
    put(2, k, 2) = mean(k);
    put(2, k, 3) = mean(k + 1);
  }
  if (!pyramid) return;
  for (int c = 0; c < n; ++c)
    for (int i = 0; i < 4; ++i) put(3, c, i) = mean(std::min(c + i, n - 1));
  for (int level = 1; level <= 11; ++level) {
    const int start = MAX_BANDS - ((2 * MAX_BANDS) >> level);
    const int top = (n - 1) >> level;
    for (int c = 0; c <= top && start + c < MAX_BANDS; ++c)
      for (int i = 0; i < 4; ++i) put(4, start + c, i) = rows[drive_index(1, start + std::min(c + i, top), 0)];
  }
}

std::vector<double> ring_mean_light(std::span<const double> drive, std::span<const double> gamma, double sigma,
                                    double peak) {
  if (drive.size() != gamma.size())
    throw std::invalid_argument("mean light of " + std::to_string(drive.size()) + " drives and " +
                                std::to_string(gamma.size()) + " rise multipliers");
  std::vector<double> out(drive.size());
  const MeanLight mean(sigma, peak);
  for (std::size_t i = 0; i < drive.size(); ++i) out[i] = mean(drive[i], gamma[i]);
  return out;
}

double kernel_mean(double sigma) {
  if (!(sigma > 0.0)) return 1.0;
  return sigma * std::sqrt(2.0 * std::numbers::pi) * std::erf(0.5 / (sigma * std::numbers::sqrt2));
}

}  // namespace pellium
